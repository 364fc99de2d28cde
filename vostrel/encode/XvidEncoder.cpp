#include "encode/XvidEncoder.h"

#include <malloc.h>
#include <xvid.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace vostrel {
namespace {

bool InitialiseXvid() {
    // libxvidcore detects the CPU's instruction sets once per process.
    static const bool ready = [] {
        xvid_gbl_init_t init{};
        init.version = XVID_VERSION;
        return xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr) >= 0;
    }();
    return ready;
}

// libxvidcore reads some of the memory it allocates for an encoder before it writes it (its
// rate-distortion mode decisions read macroblock fields that no picture has set yet), so its
// stream would follow whatever that memory held before: another run, another allocator or
// other threads' work gave other bytes. While an encoder is created, every block that malloc
// hands out is zeroed, as memory fresh from the system is (glibc's M_PERTURB fills a block with
// the complement of its low byte); encoders are created one at a time.
class ZeroedAllocations {
public:
    ZeroedAllocations() : lock_(Mutex()) { mallopt(M_PERTURB, 0xFF); }
    ~ZeroedAllocations() { mallopt(M_PERTURB, 0); }
    ZeroedAllocations(const ZeroedAllocations &) = delete;
    ZeroedAllocations &operator=(const ZeroedAllocations &) = delete;

private:
    static std::mutex &Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    std::lock_guard<std::mutex> lock_;
};

// Where the first picture (VOP) starts: what comes before it are the stream's headers.
std::size_t FirstPicture(const std::uint8_t *data, std::size_t size) {
    for (std::size_t i = 0; i + 3 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
            return i;
    return 0;
}

} // namespace

XvidEncoder::~XvidEncoder() {
    if (handle_)
        xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
}

bool XvidEncoder::Open(const XvidConfig &config, int width, int height, AVRational frameRate,
                       int threads, std::string &error) {
    if (!InitialiseXvid()) {
        error = "Cannot start libxvidcore";
        return false;
    }
    config_ = config;
    width_ = width;
    height_ = height;
    frameRate_ = frameRate;
    threads_ = threads;

    // A real single pass at the bitrate: this rate control keeps no statistics file.
    xvid_plugin_single_t rateControl{};
    rateControl.version = XVID_VERSION;
    rateControl.bitrate = config.bitrate;
    xvid_enc_plugin_t plugins[] = {{xvid_plugin_single, &rateControl}};

    xvid_enc_create_t create{};
    create.version = XVID_VERSION;
    create.width = width;
    create.height = height;
    create.plugins = plugins;
    create.num_plugins = 1;
    // Xvid's workers each take a band of macroblock rows, at least one row each.
    create.num_threads = threads > 1 ? std::min(threads, (height + 15) / 16) : 0;
    create.max_bframes = config.maxBFrames;
    create.global = config.globalFlags;
    create.fincr = frameRate.den;
    create.fbase = frameRate.num;
    create.max_key_interval = config.keyInterval;
    std::fill(std::begin(create.min_quant), std::end(create.min_quant), config.minQuant);
    std::fill(std::begin(create.max_quant), std::end(create.max_quant), config.maxQuant);
    int result = 0;
    {
        const ZeroedAllocations zeroed;
        result = xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr);
    }
    if (result < 0 || !create.handle) {
        error = "Cannot open the Xvid encoder (error " + std::to_string(result) + ")";
        return false;
    }
    handle_ = create.handle;
    // The most an MPEG-4 frame can take: 3000 bytes a macroblock, and room for the headers.
    const std::size_t macroblocks =
        static_cast<std::size_t>((width + 15) / 16) * static_cast<std::size_t>((height + 15) / 16);
    bufferSize_ = macroblocks * 3000 + (1 << 16);
    buffer_.reset(new (std::nothrow) std::uint8_t[bufferSize_]);
    if (!buffer_) {
        error = "Out of memory";
        return false;
    }
    return true;
}

std::unique_ptr<XvidEncoder> XvidEncoder::Twin(std::string &error) const {
    auto twin = std::make_unique<XvidEncoder>();
    if (!twin->Open(config_, width_, height_, frameRate_, threads_, error))
        return nullptr;
    twin->stripHeaders_ = stripHeaders_;
    return twin;
}

int XvidEncoder::EncodeRaw(const std::uint8_t *const planes[3], const int strides[3], bool forceKey,
                           bool &key) {
    xvid_enc_frame_t input{};
    input.version = XVID_VERSION;
    input.vol_flags = config_.volFlags;
    input.vop_flags = config_.vopFlags;
    input.motion = config_.motionFlags;
    input.par = XVID_PAR_EXT;
    input.par_width = config_.parWidth;
    input.par_height = config_.parHeight;
    input.type = forceKey ? XVID_TYPE_IVOP : XVID_TYPE_AUTO;
    input.quant = 0; // the rate control decides
    input.input.csp = XVID_CSP_PLANAR;
    for (int plane = 0; plane < 3; ++plane) {
        input.input.plane[plane] = const_cast<std::uint8_t *>(planes[plane]);
        input.input.stride[plane] = strides[plane];
    }
    input.bitstream = buffer_.get();
    input.length = static_cast<int>(bufferSize_);
    xvid_enc_stats_t stats{};
    stats.version = XVID_VERSION;
    const int length = xvid_encore(handle_, XVID_ENC_ENCODE, &input, &stats);
    key = (input.out_flags & XVID_KEYFRAME) != 0;
    return length;
}

bool XvidEncoder::TakeGlobalHeader(bool globalOnly, std::vector<std::uint8_t> &header,
                                   std::string &error) {
    // Xvid writes its headers only before a key frame, so a second encoder with the same
    // settings encodes one grey picture to give them; this one's stream stays untouched.
    XvidEncoder probe;
    if (!probe.Open(config_, width_, height_, frameRate_, 0, error))
        return false;
    const int chromaWidth = (width_ + 1) / 2;
    const int chromaHeight = (height_ + 1) / 2;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width_) * height_, 16);
    std::vector<std::uint8_t> chroma(static_cast<std::size_t>(chromaWidth) * chromaHeight, 128);
    const std::uint8_t *planes[3] = {luma.data(), chroma.data(), chroma.data()};
    const int strides[3] = {width_, chromaWidth, chromaWidth};
    bool key = false;
    const int length = probe.EncodeRaw(planes, strides, false, key);
    const std::size_t headerLength =
        length > 0 ? FirstPicture(probe.buffer_.get(), static_cast<std::size_t>(length)) : 0;
    if (headerLength == 0) {
        error = "Xvid gave no stream headers";
        return false;
    }
    header.assign(probe.buffer_.get(), probe.buffer_.get() + headerLength);
    stripHeaders_ = globalOnly;
    return true;
}

bool XvidEncoder::Encode(const AVFrame &frame, AVPacket &packet, bool &produced,
                         std::string &error) {
    produced = false;
    if (frame.format != AV_PIX_FMT_YUV420P || frame.width != width_ || frame.height != height_) {
        error = "Xvid was given a picture it was not opened for";
        return false;
    }
    const std::uint8_t *planes[3] = {frame.data[0], frame.data[1], frame.data[2]};
    const int strides[3] = {frame.linesize[0], frame.linesize[1], frame.linesize[2]};
    bool key = false;
    const bool forceKey = frame.pict_type == AV_PICTURE_TYPE_I;
    const int length = EncodeRaw(planes, strides, forceKey, key);
    if (length < 0) {
        error = "Encoding failed (Xvid error " + std::to_string(length) + ")";
        return false;
    }
    // Xvid holds back nothing without B-frames; an empty result is a frame it dropped.
    if (length == 0)
        return true;
    const std::size_t skip =
        key && stripHeaders_ ? FirstPicture(buffer_.get(), static_cast<std::size_t>(length)) : 0;
    const int result = av_new_packet(&packet, length - static_cast<int>(skip));
    if (result < 0) {
        error = "Out of memory";
        return false;
    }
    std::memcpy(packet.data, buffer_.get() + skip, static_cast<std::size_t>(packet.size));
    packet.pts = frame.pts;
    packet.dts = frame.pts;
    packet.duration = 1;
    if (key)
        packet.flags |= AV_PKT_FLAG_KEY;
    produced = true;
    return true;
}

} // namespace vostrel
