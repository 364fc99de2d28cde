#include "encode/VideoStretches.h"

#include "common/CoreTokens.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vostrel {
namespace {

// Decoded pictures that wait for the later stretches, all instances together. The second
// instance starts once the reader reaches the second stretch, and the last one ends that much
// after the others: the more pictures wait, the sooner. 640x360 pictures fit 140 (of a
// stretch's 250), which keeps the peak within twice a single encoder's; larger ones fewer, and
// none where not even an eighth of a stretch would fit.
constexpr std::size_t maxAheadBytes = 48 << 20;
// The pictures waiting and the planes of every instance but the first (which a single encoder
// has as well): up to 1280x720 both fit whole, and from where an eighth of a stretch no longer
// fits the pictures, a single encoder runs, whose memory is the pipeline's alone.
constexpr std::size_t maxStretchBytes = 96 << 20;
// The pictures waiting within maxAheadBytes keep about two instances busy at once, and a few
// more take up the slack of uneven pictures; each one more costs a warm-up and its encoder's
// memory.
constexpr int maxInstances = 4;

class LavcStretchEncoder : public StretchEncoder {
public:
    LavcStretchEncoder(AVCodecContext &context, CodecContextPtr owned)
        : context_(context), owned_(std::move(owned)) {}

    bool Encode(const AVFrame *frame, const Give &give, std::string &error) override {
        int result = avcodec_send_frame(&context_, frame);
        while (result >= 0) {
            PacketPtr packet = MakePacket();
            if (!packet) {
                result = AVERROR(ENOMEM);
                break;
            }
            result = avcodec_receive_packet(&context_, packet.get());
            if (result >= 0)
                give(std::move(packet));
        }
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        error = std::string("Encoding failed (") + context_.codec->name + "): " + ErrorText(result);
        return false;
    }

    std::unique_ptr<StretchEncoder> Twin(std::string &error) const override {
        const AVCodecContext &from = context_;
        CodecContextPtr twin(avcodec_alloc_context3(from.codec));
        if (!twin) {
            error = "Out of memory";
            return nullptr;
        }
        twin->width = from.width;
        twin->height = from.height;
        twin->pix_fmt = from.pix_fmt;
        twin->sample_aspect_ratio = from.sample_aspect_ratio;
        twin->framerate = from.framerate;
        twin->time_base = from.time_base;
        twin->gop_size = from.gop_size;
        twin->qmin = from.qmin;
        twin->qmax = from.qmax;
        twin->thread_count = from.thread_count;
        twin->bit_rate = from.bit_rate;
        twin->bit_rate_tolerance = from.bit_rate_tolerance;
        twin->rc_min_rate = from.rc_min_rate;
        twin->rc_max_rate = from.rc_max_rate;
        twin->rc_buffer_size = from.rc_buffer_size;
        twin->global_quality = from.global_quality;
        twin->max_b_frames = from.max_b_frames;
        twin->flags = from.flags;
        twin->flags2 = from.flags2;
        twin->strict_std_compliance = from.strict_std_compliance;
        const int result = avcodec_open2(twin.get(), from.codec, nullptr);
        if (result < 0) {
            error = std::string("Cannot open another ") + from.codec->name +
                    " encoder: " + ErrorText(result);
            return nullptr;
        }
        // The stream's headers are the first instance's; the others have to write the same.
        if (twin->extradata_size != from.extradata_size ||
            (from.extradata_size > 0 &&
             std::memcmp(twin->extradata, from.extradata, from.extradata_size) != 0)) {
            error = std::string("Another ") + from.codec->name + " encoder wrote other headers";
            return nullptr;
        }
        AVCodecContext &context = *twin;
        return std::make_unique<LavcStretchEncoder>(context, std::move(twin));
    }

private:
    AVCodecContext &context_;
    CodecContextPtr owned_; // null for the caller's encoder
};

class XvidStretchEncoder : public StretchEncoder {
public:
    XvidStretchEncoder(XvidEncoder &encoder, std::unique_ptr<XvidEncoder> owned)
        : encoder_(encoder), owned_(std::move(owned)) {}

    bool Encode(const AVFrame *frame, const Give &give, std::string &error) override {
        if (!frame) // Xvid without B-frames holds nothing back
            return true;
        PacketPtr packet = MakePacket();
        if (!packet) {
            error = "Out of memory";
            return false;
        }
        bool produced = false;
        if (!encoder_.Encode(*frame, *packet, produced, error))
            return false;
        if (produced)
            give(std::move(packet));
        return true;
    }

    std::unique_ptr<StretchEncoder> Twin(std::string &error) const override {
        std::unique_ptr<XvidEncoder> twin = encoder_.Twin(error);
        if (!twin)
            return nullptr;
        XvidEncoder &encoder = *twin;
        return std::make_unique<XvidStretchEncoder>(encoder, std::move(twin));
    }

private:
    XvidEncoder &encoder_;
    std::unique_ptr<XvidEncoder> owned_; // null for the caller's encoder
};

// Reads a bitstream most significant bit first.
class BitReader {
public:
    BitReader(const std::uint8_t *data, std::size_t bits, std::size_t position)
        : data_(data), bits_(bits), position_(position) {}
    bool Read(int count, std::uint32_t &value) {
        if (position_ + static_cast<std::size_t>(count) > bits_)
            return false;
        value = 0;
        for (int i = 0; i < count; ++i, ++position_)
            value = value << 1 | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
        return true;
    }
    std::size_t Position() const { return position_; }

private:
    const std::uint8_t *data_;
    std::size_t bits_;
    std::size_t position_;
};

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t> &out) : out_(out) {}
    void Write(int count, std::uint32_t value) {
        for (int i = count - 1; i >= 0; --i) {
            if (free_ == 0) {
                out_.push_back(0);
                free_ = 8;
            }
            --free_;
            out_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << free_);
        }
    }
    // MPEG-4's stuffing: a zero, then ones up to the byte's end.
    void Stuff() {
        Write(1, 0);
        Write(free_, (1u << free_) - 1);
    }

private:
    std::vector<std::uint8_t> &out_;
    int free_ = 0; // bits left in the last byte
};

} // namespace

std::unique_ptr<StretchEncoder> LavcInstance(AVCodecContext &opened) {
    return std::make_unique<LavcStretchEncoder>(opened, nullptr);
}

std::unique_ptr<StretchEncoder> XvidInstance(XvidEncoder &opened) {
    return std::make_unique<XvidStretchEncoder>(opened, nullptr);
}

namespace {

// Where a start code (00 00 01 `code`) begins in [from, size), or `size`.
std::size_t FindStartCode(const std::uint8_t *data, std::size_t size, std::size_t from,
                          std::uint8_t code) {
    for (std::size_t i = from; i + 3 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code)
            return i;
    return size;
}

constexpr std::uint8_t groupStartCode = 0xB3;
constexpr std::uint8_t pictureStartCode = 0xB6;

} // namespace

bool RestampPicture(AVPacket &packet, const VopClock &clock, std::int64_t previousPts) {
    const std::uint8_t *data = packet.data;
    const auto size = static_cast<std::size_t>(std::max(packet.size, 0));
    if (clock.resolution <= 0 || clock.increment <= 0 || packet.pts < previousPts ||
        previousPts < 0 || size < 5 || data[size - 1] == 0)
        return false;
    const std::size_t picture = FindStartCode(data, size, 0, pictureStartCode);
    if (picture >= size)
        return false;
    const std::int64_t time = packet.pts * clock.increment;
    const std::int64_t second = time / clock.resolution;
    // A group of pictures' header sets the whole seconds the picture's time counts from: its
    // time code (hours, minutes, a marker, seconds) is written where it stands.
    std::int64_t fromSecond = previousPts * clock.increment / clock.resolution;
    std::vector<std::uint8_t> out(data, data + picture + 4);
    const std::size_t group = FindStartCode(data, picture, 0, groupStartCode);
    if (group < picture) {
        if (group + 7 > picture)
            return false;
        const std::uint32_t code = static_cast<std::uint32_t>(
            ((second / 3600) % 24) << 13 | ((second / 60) % 60) << 7 | 1 << 6 | (second % 60));
        // 18 bits from the header's first byte on.
        std::uint8_t *at = out.data() + group + 4;
        const std::uint32_t kept = static_cast<std::uint32_t>(at[2] & 0x3F);
        at[0] = static_cast<std::uint8_t>(code >> 10);
        at[1] = static_cast<std::uint8_t>(code >> 2);
        at[2] = static_cast<std::uint8_t>((code & 3) << 6 | kept);
        fromSecond = second;
    }
    // vop_coding_type, modulo_time_base (a one for each second), a marker, vop_time_increment
    // in as many bits as the resolution needs, a marker.
    const int tickBits = av_log2(static_cast<unsigned>(clock.resolution - 1)) + 1;
    BitReader reader(data, size * 8, (picture + 4) * 8);
    std::uint32_t type = 0;
    std::uint32_t bit = 1;
    std::uint32_t seconds = 0;
    std::uint32_t ticks = 0;
    if (!reader.Read(2, type))
        return false;
    while (reader.Read(1, bit) && bit == 1 && seconds < 64)
        ++seconds;
    std::uint32_t marker = 0;
    if (bit != 0 || !reader.Read(1, marker) || marker != 1 || !reader.Read(tickBits, ticks) ||
        !reader.Read(1, marker) || marker != 1)
        return false;
    const std::size_t headerEnd = reader.Position();

    const std::int64_t rightSeconds = second - fromSecond;
    const std::int64_t rightTicks = time % clock.resolution;
    const bool sameGroup = std::equal(out.begin(), out.end(), data);
    if (sameGroup && rightSeconds == seconds && rightTicks == ticks)
        return true;
    if (rightSeconds < 0 || rightSeconds > 64)
        return false;
    // The picture's data ends where its stuffing starts: the last zero bit, followed by at
    // most seven ones.
    const int trailingOnes = __builtin_ctz(~static_cast<unsigned>(data[size - 1]));
    if (trailingOnes >= 8)
        return false;
    const std::size_t dataEnd = (size - 1) * 8 + static_cast<std::size_t>(7 - trailingOnes);
    if (dataEnd < headerEnd)
        return false;

    out.reserve(size + 16);
    BitWriter writer(out);
    writer.Write(2, type);
    for (std::int64_t i = 0; i < rightSeconds; ++i)
        writer.Write(1, 1);
    writer.Write(1, 0);
    writer.Write(1, 1);
    writer.Write(tickBits, static_cast<std::uint32_t>(rightTicks));
    writer.Write(1, 1);
    BitReader rest(data, dataEnd, headerEnd);
    for (std::size_t left = dataEnd - headerEnd; left > 0;) {
        const int count = static_cast<int>(std::min<std::size_t>(left, 24));
        std::uint32_t value = 0;
        rest.Read(count, value);
        writer.Write(count, value);
        left -= static_cast<std::size_t>(count);
    }
    writer.Stuff();

    AVBufferRef *buffer = av_buffer_alloc(out.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buffer)
        return false;
    std::copy(out.begin(), out.end(), buffer->data);
    std::memset(buffer->data + out.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_buffer_unref(&packet.buf);
    packet.buf = buffer;
    packet.data = buffer->data;
    packet.size = static_cast<int>(out.size());
    return true;
}

StretchPlan PlanStretches(int keyInterval, int warmUpFrames, std::size_t frameBytes,
                          std::size_t encoderBytes, bool holdsFrames) {
    StretchPlan plan;
    plan.frames = keyInterval;
    plan.warmUpFrames = warmUpFrames;
    const std::size_t instancesBytes = (maxInstances - 1) * encoderBytes;
    if (holdsFrames || keyInterval <= warmUpFrames || frameBytes == 0 ||
        instancesBytes >= maxStretchBytes)
        return plan;
    const std::size_t ahead = std::min({static_cast<std::size_t>(keyInterval) * frameBytes,
                                        maxAheadBytes, maxStretchBytes - instancesBytes});
    if (ahead / frameBytes < static_cast<std::size_t>(keyInterval) / 8)
        return plan;
    plan.aheadBytes = ahead;
    plan.instances = maxInstances;
    return plan;
}

std::size_t StretchBudget() {
    return maxStretchBytes;
}

int EncoderPictures(bool xvid) {
    return xvid ? 6 : 3;
}

VideoStretches::VideoStretches(const StretchPlan &plan, std::unique_ptr<StretchEncoder> first,
                               Write write, Fail fail)
    : plan_(plan), first_(std::move(first)), write_(std::move(write)), fail_(std::move(fail)),
      workers_(static_cast<std::size_t>(std::max(1, plan.instances))) {}

VideoStretches::~VideoStretches() {
    Abort();
    for (const std::unique_ptr<Worker> &worker : workers_)
        if (worker && worker->thread.joinable())
            worker->thread.join();
}

bool VideoStretches::Aborted() {
    return stopped_.load();
}

void VideoStretches::Abort() {
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        if (aborted_)
            return;
        aborted_ = true;
        for (const std::unique_ptr<Worker> &worker : workers_)
            if (worker)
                worker->frames->Abort();
    }
    {
        std::lock_guard<std::mutex> lock(roomMutex_);
        stopped_ = true;
    }
    roomChanged_.notify_all();
}

bool VideoStretches::StartWorker(int index) {
    std::string error;
    auto worker = std::make_unique<Worker>();
    worker->encoder = index == 0 ? std::move(first_) : workers_[0]->encoder->Twin(error);
    if (!worker->encoder) {
        fail_(error.empty() ? "Out of memory" : error);
        return false;
    }
    // The byte bound is the one over all instances, kept by WaitForRoom.
    worker->frames = std::make_unique<FrameQueue>(static_cast<std::size_t>(plan_.frames),
                                                  std::numeric_limits<std::size_t>::max());
    std::lock_guard<std::mutex> lock(workersMutex_);
    if (aborted_)
        return false;
    Worker &started = *worker;
    workers_[static_cast<std::size_t>(index)] = std::move(worker);
    started.thread = std::thread([this, &started, index] { Work(started, index); });
    return true;
}

bool VideoStretches::Push(FramePtr frame) {
    if (Aborted())
        return false;
    const long stretch = pushed_ / plan_.frames;
    const long inStretch = pushed_ % plan_.frames;
    ++pushed_;
    frame->pict_type = inStretch == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const long next = stretch + 1;
    const bool warmsUpNext =
        next < plan_.instances && inStretch >= plan_.frames - plan_.warmUpFrames;
    // The same picture warms up the instance of the next stretch; the pixels are shared.
    FramePtr warmUp(warmsUpNext ? av_frame_clone(frame.get()) : nullptr);
    if (warmsUpNext && !warmUp) {
        fail_("Out of memory");
        return false;
    }
    if (!Hand(static_cast<int>(stretch % plan_.instances), std::move(frame)))
        return false;
    if (!warmUp)
        return true;
    warmUp->pict_type = AV_PICTURE_TYPE_NONE;
    return Hand(static_cast<int>(next), std::move(warmUp));
}

bool VideoStretches::Hand(int index, FramePtr frame) {
    const auto at = static_cast<std::size_t>(index);
    if (!workers_[at] && !StartWorker(index))
        return false;
    return WaitForRoom(FrameBytes(*frame)) && workers_[at]->frames->Push(std::move(frame));
}

bool VideoStretches::Finish() {
    for (const std::unique_ptr<Worker> &worker : workers_)
        if (worker)
            worker->frames->Close();
    for (const std::unique_ptr<Worker> &worker : workers_)
        if (worker && worker->thread.joinable())
            worker->thread.join();
    if (Aborted() || !WriteReady())
        return false;
    std::lock_guard<std::mutex> lock(stretchesMutex_);
    return stretches_.empty();
}

bool VideoStretches::WaitForRoom(std::size_t bytes) {
    const std::size_t bound = plan_.aheadBytes;
    std::unique_lock<std::mutex> lock(roomMutex_);
    // A picture larger than the whole bound goes on alone.
    roomChanged_.wait(lock, [this, bytes, bound] {
        return stopped_.load() || waitingBytes_ == 0 || waitingBytes_ + bytes <= bound;
    });
    if (stopped_.load())
        return false;
    waitingBytes_ += bytes;
    return true;
}

void VideoStretches::FreeRoom(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(roomMutex_);
        waitingBytes_ -= std::min(waitingBytes_, bytes);
    }
    roomChanged_.notify_all();
}

void VideoStretches::Work(Worker &worker, int index) {
    NameThisThread("video encode", index);
    long stretch = index;
    int inStretch = 0;
    int warmUpLeft = index == 0 ? 0 : plan_.warmUpFrames;
    // Each instance sees its own pictures as one stream, stamped one after the other: rate
    // controls budget by the stamps, and would spend the skipped stretches' bits too. The
    // packets get the pictures' own times back.
    std::int64_t ownPts = 0;
    std::int64_t shift = 0;
    const StretchEncoder::Give keep = [this, &stretch, &shift, &warmUpLeft](PacketPtr packet) {
        // Without frames held back, a picture's packet comes while it is encoded.
        if (warmUpLeft > 0)
            return;
        packet->pts = av_sat_add64(packet->pts, shift);
        packet->dts = av_sat_add64(packet->dts, shift);
        Keep(stretch, std::move(packet));
    };
    std::string error;
    bool ok = true;
    FramePtr frame;
    HeldEncodeToken token(&stopped_);
    while (ok && worker.frames->Pop(frame)) {
        const std::size_t bytes = FrameBytes(*frame);
        shift = frame->pts - ownPts;
        frame->pts = ownPts++;
        token.Hold();
        ok = worker.encoder->Encode(frame.get(), keep, error);
        if (!worker.frames->Ready())
            token.GiveBack();
        frame.reset();
        FreeRoom(bytes);
        if (warmUpLeft > 0) {
            --warmUpLeft;
        } else if (ok && ++inStretch == plan_.frames) {
            Complete(stretch);
            stretch += plan_.instances;
            inStretch = 0;
        }
        ok = ok && WriteReady();
    }
    // The instances hold no frames back (B-frames keep a single encoder), so nothing that
    // the end gives belongs to a stretch already complete. An instance that got only its
    // warm-up has no stretch to end.
    if (ok && !Aborted() && worker.encoder->Encode(nullptr, keep, error) && inStretch > 0)
        Complete(stretch);
    if (!error.empty())
        fail_(error);
    else if (ok && !Aborted())
        WriteReady();
}

void VideoStretches::Keep(long stretch, PacketPtr packet) {
    std::lock_guard<std::mutex> lock(stretchesMutex_);
    stretches_[stretch].packets.push_back(std::move(packet));
}

void VideoStretches::Complete(long stretch) {
    std::lock_guard<std::mutex> lock(stretchesMutex_);
    stretches_[stretch].complete = true;
}

bool VideoStretches::WriteReady() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    while (!writeFailed_) {
        PacketPtr packet;
        {
            std::lock_guard<std::mutex> lock(stretchesMutex_);
            const auto next = stretches_.find(nextToWrite_);
            if (next == stretches_.end())
                return true;
            if (next->second.packets.empty()) {
                if (!next->second.complete)
                    return true;
                stretches_.erase(next);
                ++nextToWrite_;
                continue;
            }
            packet = std::move(next->second.packets.front());
            next->second.packets.pop_front();
        }
        if (plan_.restamp && writtenPts_)
            RestampPicture(*packet, *plan_.restamp, *writtenPts_);
        writtenPts_ = packet->pts;
        writeFailed_ = !write_(*packet);
    }
    return false;
}

} // namespace vostrel
