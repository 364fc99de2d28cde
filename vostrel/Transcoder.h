#pragma once

#include "CommandLine.h"
#include "FFmpeg.h"
#include "FilterChain.h"
#include "FrameQueue.h"
#include "OutputFile.h"
#include "StatusLine.h"
#include "Timeline.h"
#include "XvidEncoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel {

// Converts one input into one output with three threads that overlap: the reader (demuxing,
// decoding and filtering), the video encoder and the audio encoder. Bounded queues between
// them keep memory flat whatever the input's length.
class Transcoder {
public:
    // `stop` is raised from outside (a signal) to abandon the conversion.
    Transcoder(const CommandLine &commandLine, const std::atomic<bool> &stop);

    // Opens the input, the filters, the encoders and the output file.
    bool Open(std::string &error);
    // Converts; `report` is called on this thread at least every 250 ms and once at the end.
    // On failure the partial output is removed.
    bool Run(const std::function<void(const Status &)> &report, std::string &error);
    // Puts the converted output in place under its name; until then nobody sees it there.
    bool Commit(std::string &error) { return output_.Commit(error); }
    // Ends the input after `seconds` of media, as if the file ended there.
    void LimitInput(double seconds) { inputLimit_ = seconds; }

private:
    struct Stream {
        int input = -1;
        int output = -1;
        bool copy = false;
        CodecContextPtr decoder;
        CodecContextPtr encoder;
        FilterChain filters;
        std::int64_t startOffset = 0;       // in the input stream's time base
        std::optional<Timeline> timeline;   // video frames, copied packets, audio's start
        std::int64_t samples = 0;           // audio decoded or copied so far
        std::int64_t copiedDts = INT64_MIN; // of the latest copied packet
        std::atomic<std::int64_t> bytes{0};
        std::atomic<double> position{0};
    };

    bool OpenInput(std::string &error);
    bool OpenFile(IoContextPtr &io, InputContextPtr &context, std::string &error);
    bool Stopped(std::string &error) const;
    bool PictureRefused();
    std::int64_t StreamEnd(const Stream &stream) const;
    std::int64_t VideoFrameLength(std::int64_t duration) const;
    void StartVideoAtZero();
    bool OpenDecoder(Stream &stream, std::string &error);
    bool OpenVideoEncoder(std::string &error);
    bool OpenXvidEncoder(AVCodecContext &parameters, std::string &error);
    bool OpenAudioEncoder(std::string &error);
    bool BuildVideoFilters(const std::string &pixelFormat, AVRational frameRate, bool evenSize,
                           std::string &error);
    bool BuildAudioFilters(std::string &error);
    bool AddOutputStreams(std::string &error);

    void ReadInput();
    bool Decode(Stream &stream, const AVPacket *packet, FrameQueue &queue);
    // Filters `frame`, or ends the input at `endPts` when `frame` is null.
    bool Filter(Stream &stream, AVFrame *frame, FrameQueue &queue, std::int64_t endPts);
    bool CopyPacket(Stream &stream, AVPacket &packet);
    void EncodeStream(Stream &stream, FrameQueue &queue);
    bool Encode(Stream &stream, const AVFrame *frame);
    bool EncodeXvid(const AVFrame &frame);

    void Fail(const std::string &error);
    bool Failed() const { return failed_.load(); }
    void ThreadDone();
    Status Snapshot(bool finished);
    static int Interrupted(void *transcoder);

    const CommandLine &commandLine_;
    const std::atomic<bool> &stop_;
    IoContextPtr inputIo_; // outlives input_, which reads through it
    InputContextPtr input_;
    OutputFile output_;
    Stream video_;
    Stream audio_;
    std::unique_ptr<XvidEncoder> xvid_; // -ovc xvid; video_.encoder then only describes the stream
    FrameQueue videoFrames_{8, 24 << 20};
    FrameQueue audioFrames_{32, 8 << 20};
    AVRational frameRate_{25, 1}; // of the output video
    double duration_ = 0;         // seconds; 0 when unknown
    double inputLimit_ = 0;       // seconds; 0 for none
    std::atomic<double> inputFraction_{0};
    std::atomic<long> frames_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable threadsChanged_;
    std::string failure_;
    int runningThreads_ = 0;
    double lastPercent_ = 0;
    std::chrono::steady_clock::time_point started_;
};

} // namespace vostrel
