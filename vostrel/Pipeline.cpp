#include "Pipeline.h"

#include "PictureLimit.h"
#include "Stop.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

// The longest jump forward in a stream's timestamps that is kept as a real gap (a recording
// that lost its signal for a moment); a longer one is a discontinuity.
constexpr double maxTimestampGap = 3;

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
        while (shared_.runningThreads > 0) {
            shared_.threadsChanged.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            report(Snapshot(false)); // may itself ask to stop: the status line's reader is gone
            if (stop_.load())
                Fail(interruptedText);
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
    status.position = shared_.video.position.load();
    status.audioPosition = shared_.audio.position.load();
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
    PacketPtr packet = MakePacket();
    bool ok = packet != nullptr;
    if (!ok)
        Fail("Out of memory");
    AVFormatContext &input = input_.Context();
    const std::int64_t size = avio_size(input.pb);
    while (ok && !Failed()) {
        // A read error is the end of a damaged or cut file: what was read so far is converted.
        if (av_read_frame(&input, packet.get()) < 0)
            break;
        if (inputLimit_ > 0 && packet->stream_index >= 0 &&
            static_cast<unsigned>(packet->stream_index) < input.nb_streams) {
            const AVRational timeBase = input.streams[packet->stream_index]->time_base;
            const StreamParts *stream = packet->stream_index == video_.input.index   ? &video_
                                        : packet->stream_index == audio_.input.index ? &audio_
                                                                                     : nullptr;
            if (stream && StreamEnd(*stream) * av_q2d(timeBase) > inputLimit_)
                break;
        }
        if (packet->stream_index == video_.input.index)
            ok = video_.input.copy ? CopyPacket(video_, *packet) : Decode(video_, packet.get());
        else if (packet->stream_index == audio_.input.index)
            ok = audio_.input.copy ? CopyPacket(audio_, *packet) : Decode(audio_, packet.get());
        av_packet_unref(packet.get());
        // The decoder refuses a picture above the limit; the conversion fails with it.
        if (ok && PictureRefused())
            ok = false;
        if (size > 0)
            shared_.inputFraction = static_cast<double>(avio_tell(input.pb)) / size;
    }
    if (ok && !Failed() && !stop_.load()) {
        if (!video_.input.copy)
            ok = Decode(video_, nullptr);
        if (ok && audio_.input.index >= 0 && !audio_.input.copy)
            Decode(audio_, nullptr);
    }
    shared_.videoFrames.Close();
    shared_.audioFrames.Close();
    ThreadDone();
}

bool Pipeline::Decode(StreamParts &stream, const AVPacket *packet) {
    AVCodecContext &decoder = *stream.input.decoder;
    ReaderStream &reader = stream.conversion.reader;
    const bool video = decoder.codec_type == AVMEDIA_TYPE_VIDEO;
    // Damaged packets are skipped; the decoder resynchronises on the next good one.
    if (avcodec_send_packet(&decoder, packet) < 0 && packet)
        return true;
    FramePtr frame = MakeFrame();
    if (!frame) {
        Fail("Out of memory");
        return false;
    }
    for (;;) {
        const int result = avcodec_receive_frame(&decoder, frame.get());
        if (result == AVERROR(EAGAIN))
            return true;
        if (result == AVERROR_EOF || (result < 0 && !packet))
            return Filter(stream, nullptr, StreamEnd(stream));
        if (result < 0)
            return true;
        if (video && std::int64_t{frame->width} * frame->height > maxPicturePixels) {
            Fail(PictureTooLargeText(frame->width, frame->height));
            return false;
        }
        const std::int64_t time =
            SinceStart(frame->best_effort_timestamp, stream.input.startOffset);
        const bool matches =
            video ||
            (frame->sample_rate == decoder.sample_rate && frame->format == decoder.sample_fmt &&
             frame->ch_layout.nb_channels == decoder.ch_layout.nb_channels);
        if (video) {
            frame->pts = reader.timeline->Map(time, VideoFrameLength(frame->pkt_duration));
        } else if (matches) {
            // Audio time is the samples decoded, from where the first of them was stamped.
            if (!reader.timeline->Started())
                reader.timeline->Map(time, 1);
            frame->pts = StreamEnd(stream);
            reader.samples += frame->nb_samples;
        }
        // Audio whose layout or rate changes midway cannot enter the configured graph.
        const bool ok = !matches || Filter(stream, frame.get(), 0);
        av_frame_unref(frame.get());
        if (!ok)
            return false;
    }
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
    FilterChain &filters = stream.conversion.reader.filters;
    std::string error;
    if (!(frame ? filters.Push(frame, error) : filters.Close(endPts, error))) {
        Fail(error);
        return false;
    }
    for (;;) {
        FramePtr filtered = MakeFrame();
        if (!filtered) {
            Fail("Out of memory");
            return false;
        }
        const int result = filters.Pull(*filtered);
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
        packet.dts = reader.timeline->Map(time, VideoFrameLength(packet.duration));
    } else {
        // Audio time is the samples copied, as for decoded audio: durations rounded to the
        // container's time base would drift and collide once the muxer rescales them.
        AVCodecParameters &parameters = *source.codecpar;
        std::int64_t samples = av_get_audio_frame_duration2(&parameters, packet.size);
        if (samples <= 0 && parameters.sample_rate > 0)
            samples = av_rescale_q(std::max<std::int64_t>(packet.duration, 1), timeBase,
                                   AVRational{1, parameters.sample_rate});
        if (!reader.timeline->Started())
            reader.timeline->Map(time, 1);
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

void Pipeline::EncodeStream(StreamParts &stream) {
    FramePtr frame;
    bool ok = true;
    while (ok && stream.frames.Pop(frame)) {
        // The decoder's picture types would force key frames where the source had them.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        ok = Encode(stream, frame.get());
        frame.reset();
    }
    if (ok && !Failed())
        Encode(stream, nullptr);
    ThreadDone();
}

bool Pipeline::Encode(StreamParts &stream, const AVFrame *frame) {
    if (stream.conversion.encoder.xvid)
        return !frame || EncodeXvid(*frame);
    AVCodecContext &encoder = *stream.conversion.encoder.encoder;
    int result = avcodec_send_frame(&encoder, frame);
    PacketPtr packet = MakePacket();
    if (!packet)
        result = AVERROR(ENOMEM);
    const bool video = encoder.codec_type == AVMEDIA_TYPE_VIDEO;
    while (result >= 0) {
        result = avcodec_receive_packet(&encoder, packet.get());
        if (result < 0)
            break;
        if (video && packet->duration <= 0)
            packet->duration = 1;
        const std::int64_t end = packet->pts + packet->duration;
        stream.progress.bytes += packet->size;
        std::string error;
        if (!output_.Write(*packet, stream.conversion.output, encoder.time_base, error)) {
            Fail(error);
            return false;
        }
        stream.progress.position =
            std::max(stream.progress.position.load(), end * av_q2d(encoder.time_base));
        if (video)
            ++shared_.frames;
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        return true;
    Fail(std::string("Encoding failed (") + encoder.codec->name + "): " + ErrorText(result));
    return false;
}

} // namespace vostrel
