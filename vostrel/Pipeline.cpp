#include "vostrel/Pipeline.h"

#include "common/CoreTokens.h"
#include "common/PictureLimit.h"
#include "common/Stop.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

// The longest jump forward in a stream's timestamps that is kept as a real gap whatever the
// other stream does (a recording that lost its signal for a moment); a longer one is a
// discontinuity, unless the other stream played on through it.
constexpr double maxTimestampGap = 3;

// How far decoded sound may stray from where its stamps put it before silence fills the gap
// or sound is dropped: within it, picture and sound stay together within 10 ms.
constexpr double audioTolerance = 0.008;

// Damaged input can decode to samples far outside the full scale, or to values that are not
// numbers at all, which send encoders' rate loops into endless searches: they are limited to
// the full scale.
template <typename Sample> void ClampSamples(Sample *samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!(samples[i] >= -1 && samples[i] <= 1))
            samples[i] = std::isnan(samples[i]) ? 0 : samples[i] > 0 ? 1 : -1;
}

bool CleanSamples(AVFrame &frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL)
        return true;
    if (av_frame_make_writable(&frame) < 0)
        return false;
    const int channels = frame.ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    const int planes = planar ? channels : 1;
    const auto count = static_cast<std::size_t>(frame.nb_samples) * (planar ? 1 : channels);
    for (int plane = 0; plane < planes; ++plane) {
        if (packed == AV_SAMPLE_FMT_FLT)
            ClampSamples(reinterpret_cast<float *>(frame.extended_data[plane]), count);
        else
            ClampSamples(reinterpret_cast<double *>(frame.extended_data[plane]), count);
    }
    return true;
}

// An empty audio frame of `like`'s format for `samples` samples; null when out of memory.
FramePtr MakeAudioFrame(const AVFrame &like, int samples) {
    FramePtr frame = MakeFrame();
    if (!frame)
        return frame;
    frame->format = like.format;
    frame->sample_rate = like.sample_rate;
    frame->nb_samples = samples;
    if (av_channel_layout_copy(&frame->ch_layout, &like.ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0)
        frame.reset();
    return frame;
}

FramePtr MakeSilence(const AVFrame &like, int samples) {
    FramePtr frame = MakeAudioFrame(like, samples);
    if (frame)
        av_samples_set_silence(frame->extended_data, 0, samples, frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(frame->format));
    return frame;
}

// Leaves the frame's samples from `count` on; false when out of memory.
bool DropFirstSamples(AVFrame &frame, int count) {
    FramePtr rest = MakeAudioFrame(frame, frame.nb_samples - count);
    if (!rest)
        return false;
    av_samples_copy(rest->extended_data, frame.extended_data, 0, count, rest->nb_samples,
                    frame.ch_layout.nb_channels, static_cast<AVSampleFormat>(frame.format));
    rest->pts = frame.pts;
    av_frame_unref(&frame);
    av_frame_move_ref(&frame, rest.get());
    return true;
}

// How long the threads have to end after a failure or a stop request.
constexpr std::chrono::seconds abandonAfter{5};

// A stamp relative to the start; any stamp, however damaged, gives a number.
std::int64_t SinceStart(std::int64_t stamp, std::int64_t start) {
    return stamp == AV_NOPTS_VALUE ? stamp : av_sat_sub64(stamp, start);
}

} // namespace

Pipeline::Pipeline(InputFile &input, OutputFile &output, ConversionStream &video,
                   ConversionStream &audio, const std::atomic<bool> &stop)
    : input_(input), output_(output),
      stop_(stop), video_{input.Video(), video, shared_.video, shared_.videoFrames},
      audio_{input.Audio(), audio, shared_.audio, shared_.audioFrames} {}

int Pipeline::Interrupted(void *pipeline) {
    const auto *self = static_cast<const Pipeline *>(pipeline);
    return self->stop_.load() || self->Failed() ? 1 : 0;
}

bool Pipeline::Run(const std::function<void(const Status &)> &report, std::string &error) {
    for (StreamParts *stream : {&video_, &audio_})
        if (stream->input.index >= 0)
            stream->conversion.reader.timeline.emplace(input_.StreamOf(stream->input).time_base,
                                                       maxTimestampGap);
    started_ = std::chrono::steady_clock::now();
    ForgetVideoDamage();
    std::vector<std::thread> threads;
    shared_.runningThreads = 1;
    threads.emplace_back([this] { ReadInput(); });
    for (StreamParts *stream : {&video_, &audio_}) {
        if (stream->input.index < 0 || stream->input.copy)
            continue;
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            ++shared_.runningThreads;
        }
        threads.emplace_back([this, stream] { EncodeStream(*stream); });
    }
    {
        std::unique_lock<std::mutex> lock(shared_.mutex);
        std::optional<std::chrono::steady_clock::time_point> failedAt;
        while (shared_.runningThreads > 0) {
            shared_.threadsChanged.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            report(Snapshot(false)); // may itself ask to stop: the status line's reader is gone
            if (stop_.load())
                Fail(interruptedText);
            if (Failed() && !failedAt)
                failedAt = std::chrono::steady_clock::now();
            // A thread caught in a library's endless loop never looks at the stop request:
            // the process then ends without it, its partial output removed.
            if (failedAt && std::chrono::steady_clock::now() - *failedAt > abandonAfter) {
                output_.Abandon();
                std::lock_guard<std::mutex> failureLock(shared_.mutex);
                std::fprintf(stderr, "vostrel: %s\n", shared_.failure.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            lock.lock();
        }
    }
    for (std::thread &thread : threads)
        thread.join();
    if (!Failed() && stop_.load())
        Fail(interruptedText);
    if (!Failed()) {
        std::string finishError;
        if (!output_.Finish(finishError))
            Fail(finishError);
    }
    if (Failed()) {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        error = shared_.failure;
        return false;
    }
    report(Snapshot(true));
    return true;
}

void Pipeline::Fail(const std::string &error) {
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        if (shared_.failure.empty())
            shared_.failure = error;
        shared_.failed = true;
        if (shared_.videoStretches)
            shared_.videoStretches->Abort();
        if (shared_.audioStretches)
            shared_.audioStretches->Abort();
    }
    shared_.videoFrames.Abort();
    shared_.audioFrames.Abort();
}

void Pipeline::ThreadDone() {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    --shared_.runningThreads;
    shared_.threadsChanged.notify_all();
}

Status Pipeline::Snapshot(bool finished) {
    Status status;
    status.audioPosition = shared_.audio.position.load();
    // Without pictures the sound tells how far the conversion is.
    status.position =
        video_.input.index >= 0 ? shared_.video.position.load() : status.audioPosition;
    status.frames = shared_.frames.load();
    status.videoBytes = shared_.video.bytes.load();
    status.audioBytes = shared_.audio.bytes.load();
    status.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double duration = input_.Duration();
    double percent =
        duration > 0 ? 100 * status.position / duration : 100 * shared_.inputFraction.load();
    percent = std::clamp(percent, 0.0, finished ? 100.0 : 99.0);
    lastPercent_ = std::max(lastPercent_, finished ? 100.0 : percent);
    status.percent = lastPercent_;
    return status;
}

void Pipeline::ReadInput() {
    NameThisThread("read");
    PacketPtr packet = MakePacket();
    bool ok = packet != nullptr;
    if (!ok)
        Fail("Out of memory");
    AVFormatContext &input = input_.Context();
    const std::int64_t size = avio_size(input.pb);
    while (ok && !Failed() && !stop_.load()) {
        // A read error is the end of a damaged or cut file: what was read so far is converted.
        if (input_.ReadPacket(packet.get()) < 0)
            break;
        if (inputLimit_ > 0 && packet->stream_index >= 0 &&
            static_cast<unsigned>(packet->stream_index) < input.nb_streams) {
            const AVRational timeBase = input.streams[packet->stream_index]->time_base;
            const StreamParts *stream = packet->stream_index == video_.input.index   ? &video_
                                        : packet->stream_index == audio_.input.index ? &audio_
                                                                                     : nullptr;
            if (stream && Position(*stream, timeBase) > inputLimit_)
                break;
        }
        if (packet->stream_index == video_.input.index)
            ok = video_.input.copy ? CopyPacket(video_, *packet) : Decode(video_, packet.get());
        else if (packet->stream_index == audio_.input.index)
            ok = audio_.input.copy ? CopyPacket(audio_, *packet) : Decode(audio_, packet.get());
        av_packet_unref(packet.get());
        // The decoder refuses a picture above the limit, or reports damage while it runs frame
        // threads: the conversion fails with it (and is then done again on one thread).
        if (ok && (PictureRefused() || DamagedOnFrameThreads()))
            ok = false;
        if (size > 0)
            shared_.inputFraction = static_cast<double>(avio_tell(input.pb)) / size;
    }
    if (ok && !Failed() && !stop_.load()) {
        if (video_.input.index >= 0 && !video_.input.copy)
            ok = Decode(video_, nullptr) && !DamagedOnFrameThreads();
        if (ok && audio_.input.index >= 0 && !audio_.input.copy)
            Decode(audio_, nullptr);
    }
    for (StreamParts *stream : {&video_, &audio_})
        if (stream->input.index >= 0 && stream->input.copy)
            EndOutput(*stream);
    shared_.videoFrames.Close();
    shared_.audioFrames.Close();
    ThreadDone();
}

bool Pipeline::Decode(StreamParts &stream, const AVPacket *packet) {
    AVCodecContext &decoder = *stream.input.decoder;
    ReaderStream &reader = stream.conversion.reader;
    const bool video = decoder.codec_type == AVMEDIA_TYPE_VIDEO;
    const int sent = avcodec_send_packet(&decoder, packet);
    if (packet)
        ++reader.packetsSent;
    if (video && !PlaceHeldPictures(stream, packet == nullptr))
        return false;
    // Damaged packets are skipped; the decoder resynchronises on the next good one.
    if (sent < 0 && packet)
        return true;
    FramePtr frame = MakeFrame();
    if (!frame) {
        Fail("Out of memory");
        return false;
    }
    while (!Failed()) {
        const int result = avcodec_receive_frame(&decoder, frame.get());
        if (result == AVERROR(EAGAIN))
            return true;
        if (result == AVERROR_EOF || (result < 0 && !packet))
            return Filter(stream, nullptr, video ? StreamEnd(stream) : 0);
        if (result < 0)
            return true;
        if (video && std::int64_t{frame->width} * frame->height > maxPicturePixels) {
            Fail(PictureTooLargeText(frame->width, frame->height));
            return false;
        }
        bool ok = true;
        if (video && packet && stream.input.heldPictures > 0) {
            FramePtr held = MakeFrame();
            if (!held) {
                Fail("Out of memory");
                return false;
            }
            av_frame_move_ref(held.get(), frame.get());
            reader.heldPictures.emplace_back(reader.packetsSent + stream.input.heldPictures,
                                             std::move(held));
        } else {
            ok = video ? PlacePicture(stream, *frame) : PlaceAudio(stream, *frame);
        }
        av_frame_unref(frame.get());
        if (!ok)
            return false;
    }
    return false;
}

// A picture's time on the output's time line, then the filters.
bool Pipeline::PlacePicture(StreamParts &stream, AVFrame &frame) {
    ReaderStream &reader = stream.conversion.reader;
    const std::int64_t time = SinceStart(frame.best_effort_timestamp, stream.input.startOffset);
    frame.pts = reader.timeline->Map(time, VideoFrameLength(frame.pkt_duration), OthersEnd(stream));
    return Filter(stream, &frame, 0);
}

// With fewer frame threads than the picture's size allows, each picture waits here for the
// packets that the other threads would have taken first: it then reaches the time line exactly
// where it would on a machine with cores for all of them.
bool Pipeline::PlaceHeldPictures(StreamParts &stream, bool all) {
    ReaderStream &reader = stream.conversion.reader;
    while (!reader.heldPictures.empty() && !Failed() &&
           (all || reader.heldPictures.front().first <= reader.packetsSent)) {
        FramePtr picture = std::move(reader.heldPictures.front().second);
        reader.heldPictures.pop_front();
        if (!PlacePicture(stream, *picture))
            return false;
    }
    return !Failed();
}

// Decoded sound is placed where its stamp says, on a time line that is otherwise counted in
// samples: a real gap in the stamps becomes silence (a recorder that lost packets), sound
// stamped before where the output has reached is dropped, and jumps and resets of the clock
// are closed up by the timeline. Within the tolerance the samples simply follow each other, as
// the stamps' own rounding asks.
bool Pipeline::PlaceAudio(StreamParts &stream, AVFrame &frame) {
    ReaderStream &reader = stream.conversion.reader;
    const int rate = frame.sample_rate;
    if (rate <= 0 || frame.nb_samples <= 0 || frame.ch_layout.nb_channels <= 0)
        return true;
    if (!CleanSamples(frame)) {
        Fail("Out of memory");
        return false;
    }
    const AVRational timeBase = input_.StreamOf(stream.input).time_base;
    const std::int64_t time = SinceStart(frame.best_effort_timestamp, stream.input.startOffset);
    const std::int64_t length = av_rescale_q(frame.nb_samples, AVRational{1, rate}, timeBase);
    const std::int64_t mapped = reader.timeline->Map(time, length, OthersEnd(stream));
    const double gap = time == AV_NOPTS_VALUE ? 0 : mapped * av_q2d(timeBase) - reader.audioSeconds;
    if (gap > audioTolerance) {
        const auto silence = static_cast<std::int64_t>(std::llround(gap * rate));
        if (!FilterSilence(stream, frame, silence))
            return false;
    } else if (gap < -audioTolerance) {
        const auto late = static_cast<std::int64_t>(std::llround(-gap * rate));
        if (late >= frame.nb_samples)
            return true;
        if (!DropFirstSamples(frame, static_cast<int>(late))) {
            Fail("Out of memory");
            return false;
        }
    }
    frame.pts = std::llround(reader.audioSeconds * rate);
    reader.audioSeconds += static_cast<double>(frame.nb_samples) / rate;
    return Filter(stream, &frame, 0);
}

bool Pipeline::FilterSilence(StreamParts &stream, const AVFrame &like, std::int64_t samples) {
    ReaderStream &reader = stream.conversion.reader;
    const int rate = like.sample_rate;
    // In pieces of a second, so that a long gap needs no large buffer.
    while (samples > 0 && !Failed()) {
        const int piece = static_cast<int>(std::min<std::int64_t>(samples, rate));
        FramePtr silence = MakeSilence(like, piece);
        if (!silence) {
            Fail("Out of memory");
            return false;
        }
        silence->pts = std::llround(reader.audioSeconds * rate);
        reader.audioSeconds += static_cast<double>(piece) / rate;
        if (!Filter(stream, silence.get(), 0))
            return false;
        samples -= piece;
    }
    return !Failed();
}

bool Pipeline::DamagedOnFrameThreads() {
    const AVCodecContext *decoder = video_.input.decoder.get();
    if (!decoder || !(decoder->active_thread_type & FF_THREAD_FRAME) || !VideoDamageReported())
        return false;
    damagedOnFrameThreads_ = true;
    Fail("The video is damaged; it is decoded again on one thread");
    return true;
}

bool Pipeline::PictureRefused() {
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (!TakePictureRefusal(width, height))
        return false;
    Fail(PictureTooLargeText(width, height));
    return true;
}

// A video frame lasts at least an output frame: after a discontinuity the next one then starts
// in a slot of its own, even where damaged stamps made the durations libavformat derives tiny.
std::int64_t Pipeline::VideoFrameLength(std::int64_t duration) const {
    const AVRational timeBase = input_.StreamOf(video_.input).time_base;
    return std::max(duration, av_rescale_q(1, av_inv_q(input_.FrameRate()), timeBase));
}

// Where the stream's output time has reached, in seconds.
double Pipeline::Position(const StreamParts &stream, AVRational timeBase) const {
    if (&stream == &audio_ && !stream.input.copy)
        return stream.conversion.reader.audioSeconds;
    return StreamEnd(stream) * av_q2d(timeBase);
}

// Where the other stream's output time has reached, in `stream`'s input time base; the timeline
// tells by it a pause of one stream from a jump of all. AV_NOPTS_VALUE without another stream.
std::int64_t Pipeline::OthersEnd(const StreamParts &stream) const {
    const StreamParts &other = &stream == &video_ ? audio_ : video_;
    if (other.input.index < 0)
        return AV_NOPTS_VALUE;
    const double seconds = Position(other, input_.StreamOf(other.input).time_base);
    return std::llround(seconds / av_q2d(input_.StreamOf(stream.input).time_base));
}

// Where the stream's output time has reached, in its input's time base.
std::int64_t Pipeline::StreamEnd(const StreamParts &stream) const {
    const ReaderStream &reader = stream.conversion.reader;
    const Timeline &timeline = *reader.timeline;
    const AVStream &source = input_.StreamOf(stream.input);
    const AVCodecContext *decoder = stream.input.decoder.get();
    const int rate = decoder ? decoder->sample_rate : source.codecpar->sample_rate;
    if (&stream != &audio_ || rate <= 0)
        return timeline.End();
    // The audio timeline maps only the first frame, which it gives a length of 1.
    const std::int64_t start = timeline.Started() ? timeline.End() - 1 : 0;
    return start + av_rescale_q(reader.samples, AVRational{1, rate}, source.time_base);
}

bool Pipeline::Filter(StreamParts &stream, AVFrame *frame, std::int64_t endPts) {
    ReaderStream &reader = stream.conversion.reader;
    FilterChain &filters = reader.filters;
    const bool video = &stream == &video_;
    std::string error;
    if (frame) {
        const AVRational timeBase =
            video ? filters.Input().timeBase : AVRational{1, std::max(1, frame->sample_rate)};
        const FrameFormat format = FrameFormat::Of(*frame, filters.Input().type, timeBase);
        // A new picture size, pixel format, sample rate or layout: what the old filters hold
        // goes on first, then new ones are built for the frame as it really is.
        if (!format.SameAs(filters.Input())) {
            const std::int64_t end = av_rescale_q(frame->pts, timeBase, filters.Input().timeBase);
            if (!filters.Close(end, error) || !Drain(stream) || !filters.Rebuild(format, error)) {
                Fail(error.empty() ? "Filtering failed" : error);
                return false;
            }
        }
        if (!filters.Push(frame, error)) {
            Fail(error);
            return false;
        }
        return Drain(stream);
    }
    if (!video)
        endPts = std::llround(reader.audioSeconds * filters.Input().sampleRate);
    if (!filters.Close(endPts, error) || !Drain(stream)) {
        Fail(error.empty() ? "Filtering failed" : error);
        return false;
    }
    for (FramePtr &dropped : reader.droppedSound)
        if (!PushFiltered(stream, *dropped))
            return false;
    reader.droppedSound.clear();
    const std::int64_t outputEnd = video ? endPts : reader.filteredSamples;
    if (!reader.output.Close(outputEnd, error)) {
        Fail(error);
        return false;
    }
    return DrainOutput(stream);
}

bool Pipeline::Drain(StreamParts &stream) {
    ReaderStream &reader = stream.conversion.reader;
    const bool video = &stream == &video_;
    for (;;) {
        FramePtr filtered = MakeFrame();
        if (!filtered) {
            Fail("Out of memory");
            return false;
        }
        const int result = reader.filters.Pull(*filtered);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0) {
            Fail("Filtering failed: " + ErrorText(result));
            return false;
        }
        if (!video) {
            // Counted in samples, so that filters built again midway go on where the last
            // ones ended.
            if (reader.samplesToDrop > 0) {
                const std::int64_t drop =
                    std::min<std::int64_t>(reader.samplesToDrop, filtered->nb_samples);
                reader.samplesToDrop -= drop;
                if (drop == filtered->nb_samples) {
                    reader.droppedSound.push_back(std::move(filtered));
                    continue;
                }
                if (!DropFirstSamples(*filtered, static_cast<int>(drop))) {
                    Fail("Out of memory");
                    return false;
                }
            }
            reader.droppedSound.clear();
        }
        if (!PushFiltered(stream, *filtered))
            return false;
    }
}

bool Pipeline::PushFiltered(StreamParts &stream, AVFrame &filtered) {
    ReaderStream &reader = stream.conversion.reader;
    if (&stream != &video_) {
        filtered.pts = reader.filteredSamples;
        reader.filteredSamples += filtered.nb_samples;
    }
    std::string error;
    if (!reader.output.Push(&filtered, error)) {
        Fail(error);
        return false;
    }
    return DrainOutput(stream);
}

bool Pipeline::DrainOutput(StreamParts &stream) {
    for (;;) {
        FramePtr filtered = MakeFrame();
        if (!filtered) {
            Fail("Out of memory");
            return false;
        }
        const int result = stream.conversion.reader.output.Pull(*filtered);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0) {
            Fail("Filtering failed: " + ErrorText(result));
            return false;
        }
        if (!stream.frames.Push(std::move(filtered)))
            return false;
    }
}

bool Pipeline::CopyPacket(StreamParts &stream, AVPacket &packet) {
    ReaderStream &reader = stream.conversion.reader;
    const AVStream &source = input_.StreamOf(stream.input);
    const AVRational timeBase = source.time_base;
    // Decoding times rise strictly, as muxers need; the presentation time keeps its distance
    // from the decoding time (a reordering delay), within the longest gap.
    const std::int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    const std::int64_t delay = packet.dts != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE
                                   ? av_sat_sub64(packet.pts, packet.dts)
                                   : 0;
    const std::int64_t time = SinceStart(stamp, stream.input.startOffset);
    if (&stream == &video_) {
        packet.dts =
            reader.timeline->Map(time, VideoFrameLength(packet.duration), OthersEnd(stream));
    } else {
        // Audio time is the samples copied, as for decoded audio: durations rounded to the
        // container's time base would drift and collide once the muxer rescales them.
        AVCodecParameters &parameters = *source.codecpar;
        std::int64_t samples = av_get_audio_frame_duration2(&parameters, packet.size);
        if (samples <= 0 && parameters.sample_rate > 0)
            samples = av_rescale_q(std::max<std::int64_t>(packet.duration, 1), timeBase,
                                   AVRational{1, parameters.sample_rate});
        if (!reader.timeline->Started())
            reader.timeline->Map(time, 1, OthersEnd(stream));
        packet.dts = std::max(StreamEnd(stream), reader.copiedDts + 1);
        reader.samples += samples;
    }
    reader.copiedDts = packet.dts;
    const auto maxDelay = static_cast<std::int64_t>(maxTimestampGap / av_q2d(timeBase));
    packet.pts = packet.dts + std::clamp<std::int64_t>(delay, 0, maxDelay);
    const std::int64_t end = packet.pts + std::max<std::int64_t>(packet.duration, 0);
    stream.progress.position = end * av_q2d(timeBase);
    stream.progress.bytes += packet.size;
    if (&stream == &video_)
        ++shared_.frames;
    std::string error;
    if (!output_.Write(packet, stream.conversion.output, timeBase, error)) {
        Fail(error);
        return false;
    }
    return true;
}

bool Pipeline::EncodeXvid(const AVFrame &frame) {
    PacketPtr packet = MakePacket();
    bool produced = false;
    std::string error;
    if (!packet) {
        Fail("Out of memory");
        return false;
    }
    EncoderStream &video = video_.conversion.encoder;
    if (!video.xvid->Encode(frame, *packet, produced, error)) {
        Fail(error);
        return false;
    }
    if (produced) {
        const AVRational timeBase = video.encoder->time_base;
        shared_.video.bytes += packet->size;
        if (!output_.Write(*packet, video_.conversion.output, timeBase, error)) {
            Fail(error);
            return false;
        }
        shared_.video.position =
            std::max(shared_.video.position.load(), (frame.pts + 1) * av_q2d(timeBase));
        ++shared_.frames;
    }
    return true;
}

// Where the encoder allows, several instances of the video encoder take stretches in turn.
StretchPlan Pipeline::PlanVideo() const {
    const EncoderStream &video = video_.conversion.encoder;
    const AVCodecContext &encoder = *video.encoder;
    const int keyInterval = video.xvid ? video.xvid->KeyInterval() : encoder.gop_size;
    const int frameBytes =
        av_image_get_buffer_size(encoder.pix_fmt, encoder.width, encoder.height, 1);
    // libavcodec's MPEG-4 encoder holds no frame back without B-frames; other encoders may
    // (a look-ahead), and only MPEG-4 pictures' times are written again.
    const bool holdsFrames =
        !video.xvid && (encoder.max_b_frames > 0 || encoder.codec_id != AV_CODEC_ID_MPEG4);
    // Measured on 30 s at 200 kbit/s, three stretches: with 50 pictures of warm-up libxvidcore's
    // rate control lands within 2 % of the bitrate, libavcodec's 5.5 % under it (with 100, 0.3 %);
    // an Xvid picture costs several of libavcodec's.
    const int warmUpFrames = video.xvid ? 50 : 100;
    const auto pictureBytes = static_cast<std::size_t>(std::max(frameBytes, 0));
    StretchPlan plan =
        PlanStretches(keyInterval, warmUpFrames, pictureBytes,
                      EncoderPictures(video.xvid != nullptr) * pictureBytes, holdsFrames);
    // The instances stamp their pictures as if each had coded its stretches alone; the times
    // in the stream are written again as one encoder's (both count in the time base's terms,
    // libxvidcore as they are up to 16 bits).
    plan.restamp = VopClock{encoder.time_base.den, encoder.time_base.num};
    if (encoder.time_base.den > 65535 || encoder.time_base.num > 65535)
        plan.instances = 1;
    return plan;
}

void Pipeline::EncodeInStretches(const StretchPlan &plan) {
    EncoderStream &video = video_.conversion.encoder;
    VideoStretches stretches(
        plan, video.xvid ? XvidInstance(*video.xvid) : LavcInstance(*video.encoder),
        [this](AVPacket &packet) { return WriteVideo(packet); },
        [this](const std::string &error) { Fail(error); });
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.videoStretches = &stretches;
    }
    if (Failed())
        stretches.Abort();
    FramePtr frame;
    bool ok = true;
    while (ok && video_.frames.Pop(frame))
        ok = stretches.Push(std::move(frame));
    if (ok && !Failed() && !stretches.Finish() && !Failed())
        Fail("Encoding failed: a stretch of the pictures did not end");
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.videoStretches = nullptr;
}

bool Pipeline::WriteVideo(AVPacket &packet) {
    const EncoderStream &video = video_.conversion.encoder;
    const AVRational timeBase = video.encoder->time_base;
    if (packet.duration <= 0)
        packet.duration = 1;
    packet.pts = av_sat_add64(packet.pts, video.ptsShift);
    packet.dts = av_sat_add64(packet.dts, video.ptsShift);
    const std::int64_t end = packet.pts + packet.duration;
    shared_.video.bytes += packet.size;
    std::string error;
    if (!output_.Write(packet, video_.conversion.output, timeBase, error)) {
        Fail(error);
        return false;
    }
    shared_.video.position = std::max(shared_.video.position.load(), end * av_q2d(timeBase));
    ++shared_.frames;
    return true;
}

void Pipeline::EncodeStream(StreamParts &stream) {
    NameThisThread(&stream == &video_ ? "video" : "sound");
    if (&stream == &audio_ && AudioStretches::Suits(*stream.conversion.encoder.encoder)) {
        EncodeSoundInStretches(stream);
        EndOutput(stream);
        ThreadDone();
        return;
    }
    if (&stream == &video_) {
        const StretchPlan plan = PlanVideo();
        if (plan.instances > 1) {
            EncodeInStretches(plan);
            EndOutput(stream);
            ThreadDone();
            return;
        }
    }
    FramePtr frame;
    bool ok = true;
    HeldEncodeToken token(&shared_.failed);
    while (ok && stream.frames.Pop(frame)) {
        // The decoder's picture types would force key frames where the source had them.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        token.Hold();
        ok = Encode(stream, frame.get());
        if (!stream.frames.Ready())
            token.GiveBack();
        frame.reset();
    }
    if (ok && !Failed())
        Encode(stream, nullptr);
    EndOutput(stream);
    ThreadDone();
}

// However the stream ended: until then the output holds the other streams' packets back.
void Pipeline::EndOutput(const StreamParts &stream) {
    std::string error;
    if (!output_.EndStream(stream.conversion.output, error))
        Fail(error);
}

bool Pipeline::Encode(StreamParts &stream, const AVFrame *frame) {
    if (stream.conversion.encoder.xvid)
        return !frame || EncodeXvid(*frame);
    AVCodecContext &encoder = *stream.conversion.encoder.encoder;
    int result = avcodec_send_frame(&encoder, frame);
    PacketPtr packet = MakePacket();
    if (!packet)
        result = AVERROR(ENOMEM);
    while (result >= 0) {
        result = avcodec_receive_packet(&encoder, packet.get());
        if (result < 0)
            break;
        if (!WriteEncoded(stream, *packet))
            return false;
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        return true;
    Fail(std::string("Encoding failed (") + encoder.codec->name + "): " + ErrorText(result));
    return false;
}

bool Pipeline::WriteEncoded(StreamParts &stream, AVPacket &packet) {
    const AVCodecContext &encoder = *stream.conversion.encoder.encoder;
    const bool video = encoder.codec_type == AVMEDIA_TYPE_VIDEO;
    if (video && packet.duration <= 0)
        packet.duration = 1;
    packet.pts = av_sat_add64(packet.pts, stream.conversion.encoder.ptsShift);
    packet.dts = av_sat_add64(packet.dts, stream.conversion.encoder.ptsShift);
    const std::int64_t end = packet.pts + packet.duration;
    stream.progress.bytes += packet.size;
    std::string error;
    if (!output_.Write(packet, stream.conversion.output, encoder.time_base, error)) {
        Fail(error);
        return false;
    }
    stream.progress.position =
        std::max(stream.progress.position.load(), end * av_q2d(encoder.time_base));
    if (video)
        ++shared_.frames;
    return true;
}

// libavcodec's AAC encoder costs as much as the pictures or more: the stretches' workers encode,
// this thread hands them the frames and writes their packets in order.
void Pipeline::EncodeSoundInStretches(StreamParts &stream) {
    AVCodecContext &encoder = *stream.conversion.encoder.encoder;
    // A damaged file may announce any length; a billion seconds is more than any sound.
    double seconds = std::clamp(input_.Duration(), 0.0, 1e9);
    if (inputLimit_ > 0)
        seconds = std::min(seconds, inputLimit_);
    const auto announced =
        static_cast<std::int64_t>(seconds * encoder.sample_rate / std::max(encoder.frame_size, 1));
    AudioStretches stretches(
        encoder, [this] { return Failed() || stop_.load(); }, announced);
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.audioStretches = &stretches;
    }
    if (Failed())
        stretches.Abort();
    const auto write = [this, &stream](AVPacket &packet) { return WriteEncoded(stream, packet); };
    std::string error;
    FramePtr frame;
    bool ok = true;
    while (ok && stream.frames.Pop(frame)) {
        ok = stretches.Encode(frame.get(), write, error);
        frame.reset();
    }
    if (ok && !Failed())
        ok = stretches.Encode(nullptr, write, error);
    if (!ok)
        Fail(error);
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.audioStretches = nullptr;
}

} // namespace vostrel
