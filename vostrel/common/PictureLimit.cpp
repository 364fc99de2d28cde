#include "common/PictureLimit.h"

#include "common/FFmpeg.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace vostrel {
namespace {

// Both sides of the refused size in one word, so that a reader never sees half of an update.
std::atomic<std::uint64_t> refusedPicture{0};
std::atomic<bool> videoDamage{false};

// A video decoder's context, or one of its frame threads' copies.
bool IsVideoDecoder(void *context) {
    if (!context || *static_cast<const AVClass **>(context) != avcodec_get_class())
        return false;
    const auto *codec = static_cast<const AVCodecContext *>(context);
    return codec->codec_type == AVMEDIA_TYPE_VIDEO && codec->codec &&
           av_codec_is_decoder(codec->codec);
}

// How much of the input's start is checked: more than the stream analysis decodes.
constexpr int firstPictures = 16;
constexpr int firstPackets = 400;

void LogFilter(void *context, int level, const char *format, va_list arguments) {
    // libavutil's image size check: "Picture size %ux%u is invalid" or "... exceeds ...".
    static const char prefix[] = "Picture size %ux%u ";
    if (format && std::strncmp(format, prefix, sizeof prefix - 1) == 0) {
        va_list copy;
        va_copy(copy, arguments);
        const unsigned width = va_arg(copy, unsigned);
        const unsigned height = va_arg(copy, unsigned);
        va_end(copy);
        if (std::uint64_t{width} * height > static_cast<std::uint64_t>(maxPicturePixels)) {
            refusedPicture = (std::uint64_t{width} << 32) | height;
            return;
        }
    }
    // Damage shows as errors, and as warnings where the concealment cannot do all it would.
    if (level <= AV_LOG_WARNING && IsVideoDecoder(context))
        videoDamage = true;
    av_log_default_callback(context, level, format, arguments);
}

} // namespace

std::string PictureTooLargeText(std::int64_t width, std::int64_t height) {
    return "The picture size " + std::to_string(width) + "x" + std::to_string(height) +
           " is above the limit of " + std::to_string(maxPictureWidth) + "x" +
           std::to_string(maxPictureHeight) + " (9.4 megapixels)";
}

void WatchPictureRefusals() {
    av_log_set_callback(LogFilter);
    refusedPicture = 0;
}

void ForgetVideoDamage() {
    videoDamage = false;
}

bool VideoDamageReported() {
    return videoDamage.load();
}

bool TakePictureRefusal(std::int64_t &width, std::int64_t &height) {
    const std::uint64_t refused = refusedPicture.exchange(0);
    if (!refused)
        return false;
    width = static_cast<std::int64_t>(refused >> 32);
    height = static_cast<std::int64_t>(refused & 0xffffffffu);
    return true;
}

bool CheckFirstPictures(AVFormatContext &context, std::string &error) {
    std::int64_t width = 0;
    std::int64_t height = 0;
    CodecContextPtr decoder;
    int video = -1;
    int decoded = 0;
    PacketPtr packet = MakePacket();
    FramePtr frame = MakeFrame();
    if (!packet || !frame) {
        error = "Out of memory";
        return false;
    }
    const AVIOInterruptCB &stop = context.interrupt_callback;
    for (int read = 0; read < firstPackets && decoded < firstPictures; ++read) {
        // The caller tells a stop from a completed check.
        if (stop.callback && stop.callback(stop.opaque))
            return true;
        if (av_read_frame(&context, packet.get()) < 0)
            break;
        const AVStream &stream = *context.streams[packet->stream_index];
        if (video < 0 && stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            const AVCodec *codec = avcodec_find_decoder(stream.codecpar->codec_id);
            decoder.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
            if (decoder && avcodec_parameters_to_context(decoder.get(), stream.codecpar) >= 0) {
                decoder->max_pixels = maxPicturePixels;
                decoder->thread_count = 1;
                if (avcodec_open2(decoder.get(), codec, nullptr) >= 0)
                    video = packet->stream_index;
            }
        }
        if (packet->stream_index == video && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                ++decoded;
                av_frame_unref(frame.get());
            }
        av_packet_unref(packet.get());
        if (TakePictureRefusal(width, height)) {
            error = PictureTooLargeText(width, height);
            return false;
        }
    }
    return true;
}

} // namespace vostrel
