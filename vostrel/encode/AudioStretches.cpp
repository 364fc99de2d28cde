#include "encode/AudioStretches.h"

#include "common/CoreTokens.h"
#include "common/Cores.h"
#include "common/Stop.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace vostrel {
namespace {

// Long enough that the frames encoded twice at each seam cost little, short enough that a
// stretch's packets reach the muxer within its interleaving window and the last stretch does
// not keep one core busy long after the others are done.
constexpr double stretchSeconds = 6;
constexpr std::int64_t minStretchFrames = 2 * AudioStretches::warmUpFrames;

std::size_t FrameBytes(const AVFrame &frame) {
    const int size =
        av_samples_get_buffer_size(nullptr, frame.ch_layout.nb_channels, frame.nb_samples,
                                   static_cast<AVSampleFormat>(frame.format), 1);
    return static_cast<std::size_t>(std::max(size, 0));
}

} // namespace

bool AudioStretches::Suits(const AVCodecContext &encoder) {
    return encoder.codec && std::strcmp(encoder.codec->name, "aac") == 0 &&
           !(encoder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
           encoder.frame_size > 0 && encoder.initial_padding == encoder.frame_size;
}

std::int64_t AudioStretches::StretchFrames(int sampleRate) {
    const auto frames = static_cast<std::int64_t>(std::llround(stretchSeconds * sampleRate / 1024));
    return std::max(frames, minStretchFrames);
}

AudioStretches::AudioStretches(AVCodecContext &encoder, std::function<bool()> abandoned,
                               std::int64_t announcedFrames)
    : model_(encoder), abandoned_(std::move(abandoned)),
      stretchFrames_(StretchFrames(encoder.sample_rate)), announcedFrames_(announcedFrames) {
    try {
        for (int worker = 0; worker < workerCount; ++worker)
            workers_.emplace_back([this, worker] { Work(worker); });
    } catch (const std::system_error &) {
        // The workers already started end with the first frame: the conversion fails.
        std::lock_guard<std::mutex> lock(mutex_);
        FailWith("Cannot start the threads that encode the sound");
    }
}

AudioStretches::~AudioStretches() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &worker : workers_)
        worker.join();
}

bool AudioStretches::Encode(const AVFrame *frame, const PacketWriter &write, std::string &error) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok =
        frame ? Take(*frame, lock, write) && WriteReady(lock, write) : Finish(lock, write);
    if (!ok)
        error = error_.empty() ? interruptedText : error_;
    return ok;
}

bool AudioStretches::Take(const AVFrame &frame, std::unique_lock<std::mutex> &lock,
                          const PacketWriter &write) {
    const std::int64_t index = framesIn_++;
    const std::int64_t stretch = stretchFrames_;
    if (index == 0) {
        // Room for the second stretch, which is handed over at once when the input turns out
        // longer than two.
        maxQueuedBytes_ = static_cast<std::size_t>(stretch + warmUpFrames + 2) *
                          std::max<std::size_t>(FrameBytes(frame), 1);
        if (!Start(0, lock, write))
            return false;
        // The second stretch's worker then starts with its warm-up, while the first works:
        // a stretch's frames are the same either way, and so are the packets.
        split_ = announcedFrames_ > 2 * stretch;
    }
    if (split_) {
        const std::int64_t next = stretches_.back()->index + 1;
        if (index == next * stretch - warmUpFrames && next < workerCount) {
            if (!Start(next, lock, write))
                return false;
        } else if (index == next * stretch - prerollFrames && next >= workerCount) {
            if (!Start(next, lock, write))
                return false;
        }
        std::vector<Stretch *> targets;
        for (const std::unique_ptr<Stretch> &candidate : stretches_)
            if (!candidate->closed && index >= candidate->firstFrame && index < candidate->endFrame)
                targets.push_back(candidate.get());
        for (Stretch *target : targets)
            if (!Give(*target, frame, index, lock, write))
                return false;
        return true;
    }
    // The first stretch gets its own frames and the one past its end; the next two start
    // only once the input is known to be longer than two stretches.
    const std::int64_t heldFrom = stretch - warmUpFrames;
    if (index <= stretch && !Give(*stretches_.front(), frame, index, lock, write))
        return false;
    if (index >= heldFrom) {
        held_.emplace_back(av_frame_clone(&frame));
        if (!held_.back()) {
            FailWith("Out of memory");
            return false;
        }
    }
    if (index < 2 * stretch)
        return true;
    split_ = true;
    stretches_.front()->closed = true;
    if (!Start(1, lock, write) || !Start(2, lock, write))
        return false;
    const std::vector<Stretch *> later = {stretches_[stretches_.size() - 2].get(),
                                          stretches_.back().get()};
    for (std::int64_t held = heldFrom; !held_.empty(); ++held) {
        for (Stretch *target : later)
            if (held >= target->firstFrame && held < target->endFrame &&
                !Give(*target, *held_.front(), held, lock, write))
                return false;
        held_.pop_front();
    }
    return true;
}

// Opens stretch `index`, once the stretch its worker had before is written.
bool AudioStretches::Start(std::int64_t index, std::unique_lock<std::mutex> &lock,
                           const PacketWriter &write) {
    const auto underWay = static_cast<std::size_t>(workerCount) + 1;
    if (!WaitFor([&] { return stretches_.size() < underWay; }, lock, write))
        return false;
    auto stretch = std::make_unique<Stretch>();
    stretch->index = index;
    stretch->ownFirst = index * stretchFrames_;
    stretch->ownEnd = stretch->ownFirst + stretchFrames_;
    stretch->endFrame = stretch->ownEnd + 1;
    const std::int64_t early = index == 0 ? 0 : index < workerCount ? warmUpFrames : prerollFrames;
    stretch->firstFrame = stretch->ownFirst - early;
    stretches_.push_back(std::move(stretch));
    changed_.notify_all();
    return true;
}

// Queues a reference to `frame` for `stretch` once its queue has room; once the input is split,
// the stretch is closed with its last frame.
bool AudioStretches::Give(Stretch &stretch, const AVFrame &frame, std::int64_t index,
                          std::unique_lock<std::mutex> &lock, const PacketWriter &write) {
    const std::size_t size = FrameBytes(frame);
    const bool hasRoom =
        WaitFor([&] { return stretch.frames.empty() || stretch.bytes + size <= maxQueuedBytes_; },
                lock, write);
    if (!hasRoom)
        return false;
    FramePtr copy(av_frame_clone(&frame));
    if (!copy) {
        FailWith("Out of memory");
        return false;
    }
    stretch.frames.push_back({index, std::move(copy)});
    stretch.bytes += size;
    if (split_ && index == stretch.endFrame - 1)
        stretch.closed = true;
    changed_.notify_all();
    return true;
}

bool AudioStretches::Finish(std::unique_lock<std::mutex> &lock, const PacketWriter &write) {
    if (!stretches_.empty() && !split_) {
        // As one encoder: the first stretch goes on to the end.
        Stretch &only = *stretches_.front();
        for (std::int64_t held = stretchFrames_ - warmUpFrames; !held_.empty(); ++held) {
            if (held > stretchFrames_ && !Give(only, *held_.front(), held, lock, write))
                return false;
            held_.pop_front();
        }
        only.last = true;
        only.closed = true;
    } else if (!stretches_.empty()) {
        // A stretch that got only the frames before its own has nothing to give: the one
        // before it encodes the end.
        Stretch &newest = *stretches_.back();
        Stretch *last = &newest;
        if (framesIn_ <= newest.ownFirst && stretches_.size() >= 2) {
            newest.discarded = true;
            newest.closed = true;
            last = stretches_[stretches_.size() - 2].get();
        }
        last->last = true;
        last->closed = true;
    }
    inputEnded_ = true;
    changed_.notify_all();
    return WaitFor([this] { return stretches_.empty(); }, lock, write);
}

bool AudioStretches::WriteReady(std::unique_lock<std::mutex> &lock, const PacketWriter &write) {
    while (!stretches_.empty() && !Stopping()) {
        Stretch &front = *stretches_.front();
        if (front.discarded) {
            front.packets.clear();
        } else if (!front.packets.empty()) {
            PacketPtr packet = std::move(front.packets.front());
            front.packets.pop_front();
            // Each stretch takes up exactly where the one before ended.
            if (front.index != writtenStretch_ && writtenEnd_ != AV_NOPTS_VALUE &&
                packet->pts != writtenEnd_) {
                FailWith("The audio stretches do not join up");
                return false;
            }
            writtenStretch_ = front.index;
            writtenEnd_ = packet->pts + packet->duration;
            lock.unlock();
            const bool written = write(*packet);
            lock.lock();
            if (!written) {
                stopping_ = true;
                changed_.notify_all();
                return false;
            }
            continue;
        }
        if (!front.finished)
            break;
        stretches_.pop_front();
        changed_.notify_all();
    }
    return !Stopping();
}

bool AudioStretches::WaitFor(const std::function<bool()> &done, std::unique_lock<std::mutex> &lock,
                             const PacketWriter &write) {
    for (;;) {
        if (!WriteReady(lock, write))
            return false;
        if (done())
            return true;
        changed_.wait(lock);
    }
}

void AudioStretches::Abort() {
    aborted_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool AudioStretches::Stopping() const {
    return stopping_ || !error_.empty() || abandoned_();
}

void AudioStretches::FailWith(const std::string &error) {
    if (error_.empty())
        error_ = error;
    stopping_ = true;
    aborted_ = true;
    changed_.notify_all();
}

AudioStretches::Stretch *AudioStretches::Find(std::int64_t index) const {
    for (const std::unique_ptr<Stretch> &stretch : stretches_)
        if (stretch->index == index)
            return stretch.get();
    return nullptr;
}

void AudioStretches::Work(int worker) {
    NameThisThread("sound encode", worker);
    WorkerEncoder encoder;
    if (worker == 0)
        encoder.encoder = &model_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::int64_t index = worker;; index += workerCount) {
        Stretch *stretch = nullptr;
        changed_.wait(lock, [&] {
            stretch = Find(index);
            return stopping_ || stretch || inputEnded_;
        });
        if (stopping_ || !stretch)
            return;
        lock.unlock();
        const bool ok = EncodeStretch(*stretch, encoder);
        lock.lock();
        stretch->finished = true;
        stretch->frames.clear();
        stretch->bytes = 0;
        changed_.notify_all();
        if (!ok)
            return;
    }
}

bool AudioStretches::EncodeStretch(Stretch &stretch, WorkerEncoder &encoder) {
    if (!encoder.encoder) {
        std::string error;
        encoder.own = OpenInstance(error);
        if (!encoder.own) {
            std::lock_guard<std::mutex> lock(mutex_);
            FailWith(error);
            return false;
        }
        encoder.encoder = encoder.own.get();
    }
    HeldEncodeToken token(&aborted_);
    for (;;) {
        QueuedFrame queued;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto ready = [&] {
                return stopping_ || stretch.discarded || !stretch.frames.empty() || stretch.closed;
            };
            if (!ready())
                token.GiveBack();
            changed_.wait(lock, ready);
            if (stopping_ || stretch.discarded)
                return true;
            if (!stretch.frames.empty()) {
                queued = std::move(stretch.frames.front());
                stretch.frames.pop_front();
                stretch.bytes -= std::min(stretch.bytes, FrameBytes(*queued.frame));
                changed_.notify_all();
            } else if (!stretch.last) {
                // It went one frame past its end, so every packet of its own is out.
                return true;
            }
        }
        if (abandoned_()) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
            return false;
        }
        // The packet a frame lets out is the one of the frame given before it.
        const std::int64_t label = encoder.lastFed;
        if (queued.frame)
            encoder.lastFed = queued.index;
        token.Hold();
        int result = avcodec_send_frame(encoder.encoder, queued.frame.get());
        if (result >= 0)
            result = Receive(stretch, encoder, label);
        if (result < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            FailWith("Encoding failed (aac): " + ErrorText(result));
            return false;
        }
        if (!queued.frame)
            return true;
    }
}

// Takes the packets the encoder has ready, the first of them for the frame `label`, and keeps
// those of the stretch's own frames; the others belong to the stretches before. Returns 0 or
// libavcodec's error.
int AudioStretches::Receive(Stretch &stretch, WorkerEncoder &encoder, std::int64_t label) {
    for (;; ++label) {
        PacketPtr packet = MakePacket();
        if (!packet)
            return AVERROR(ENOMEM);
        const int result = avcodec_receive_packet(encoder.encoder, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return 0;
        if (result < 0)
            return result;
        // `last` is set by the thread that hands the frames on.
        std::lock_guard<std::mutex> lock(mutex_);
        if (label < stretch.ownFirst || (!stretch.last && label >= stretch.ownEnd))
            continue;
        stretch.packets.push_back(std::move(packet));
        changed_.notify_all();
    }
}

// An encoder with the first one's settings, which must give the same stream headers.
CodecContextPtr AudioStretches::OpenInstance(std::string &error) const {
    CodecContextPtr instance(avcodec_alloc_context3(model_.codec));
    if (!instance || av_channel_layout_copy(&instance->ch_layout, &model_.ch_layout) < 0 ||
        av_opt_copy(instance->priv_data, model_.priv_data) < 0) {
        error = "Out of memory";
        return nullptr;
    }
    instance->sample_rate = model_.sample_rate;
    instance->sample_fmt = model_.sample_fmt;
    instance->time_base = model_.time_base;
    instance->bit_rate = model_.bit_rate;
    instance->flags = model_.flags;
    instance->flags2 = model_.flags2;
    instance->global_quality = model_.global_quality;
    instance->compression_level = model_.compression_level;
    instance->cutoff = model_.cutoff;
    instance->profile = model_.profile;
    const int result = avcodec_open2(instance.get(), model_.codec, nullptr);
    if (result < 0) {
        error = "Cannot open the aac encoder: " + ErrorText(result);
        return nullptr;
    }
    const bool sameHeaders =
        instance->extradata_size == model_.extradata_size &&
        (model_.extradata_size == 0 ||
         std::memcmp(instance->extradata, model_.extradata, model_.extradata_size) == 0) &&
        instance->frame_size == model_.frame_size &&
        instance->initial_padding == model_.initial_padding;
    if (!sameHeaders) {
        error = "The aac encoder's instances disagree on the stream's headers";
        return nullptr;
    }
    return instance;
}

} // namespace vostrel
