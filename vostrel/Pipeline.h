#pragma once

#include "common/FFmpeg.h"
#include "encode/AudioStretches.h"
#include "encode/FilterChain.h"
#include "encode/FrameQueue.h"
#include "encode/VideoStretches.h"
#include "encode/XvidEncoder.h"
#include "input/InputFile.h"
#include "output/OutputFile.h"
#include "vostrel/StatusLine.h"
#include "vostrel/Timeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrel {

// What the pipeline's threads share: each member is atomic, a queue that is safe from any
// thread, or guarded by `mutex`. Nothing else crosses threads while the pipeline runs.
struct SharedState {
    // One stream's progress: written by the thread that writes its packets, read for the status.
    struct Progress {
        std::atomic<std::int64_t> bytes{0};
        std::atomic<double> position{0}; // seconds of output written
    };
    Progress video;
    Progress audio;
    std::atomic<long> frames{0};          // video frames written
    std::atomic<double> inputFraction{0}; // of the input's bytes read
    std::atomic<bool> failed{false};
    FrameQueue videoFrames{8, 8 << 20};  // from the reader to the video encoder
    FrameQueue audioFrames{32, 8 << 20}; // from the reader to the audio encoder
    std::mutex mutex;
    std::condition_variable threadsChanged; // a thread ended
    std::string failure;                    // the first one; under mutex
    int runningThreads = 0;                 // under mutex
    // Under mutex, while the video or the sound is encoded in stretches.
    VideoStretches *videoStretches = nullptr;
    AudioStretches *audioStretches = nullptr;
};

// One stream on the reader's side: decoded frames go through `filters`, which follow the
// frames' format (built again when it changes midway), then through `output`, which is built
// once for what the encoder takes (the constant frame rate, the audio encoder's frame size).
// Copied packets go straight into the output. Only the reader touches it while the pipeline
// runs.
struct ReaderStream {
    FilterChain filters;
    FilterChain output;
    std::optional<Timeline> timeline;   // the input's stamps, continuous
    std::int64_t samples = 0;           // audio copied so far
    std::int64_t copiedDts = INT64_MIN; // of the latest copied packet
    double audioSeconds = 0;            // decoded audio placed on the output's time line
    std::int64_t filteredSamples = 0;   // audio out of `filters`, at the encoder's rate
    std::int64_t samplesToDrop = 0;     // of the next filtered audio, at the encoder's rate
    // What was dropped while nothing has gone on: a sound shorter than the encoder's priming
    // goes out late rather than not at all.
    std::vector<FramePtr> droppedSound;
    std::int64_t packetsSent = 0; // to the decoder
    // Decoded pictures held back (InputStream::heldPictures), each with the count of packets
    // sent at which it is placed on the time line.
    std::deque<std::pair<std::int64_t, FramePtr>> heldPictures;
};

// One stream's encoder. Only its encoder thread touches it while the pipeline runs.
struct EncoderStream {
    CodecContextPtr encoder;           // with Xvid it only describes the stream to the muxer
    std::unique_ptr<XvidEncoder> xvid; // -ovc xvid
    std::int64_t ptsShift = 0;         // added to its packets' times, in the encoder's time base
};

// One stream of the conversion as the opening prepares it for the pipeline.
struct ConversionStream {
    int output = -1; // the output's stream
    ReaderStream reader;
    EncoderStream encoder;
};

// Runs an opened conversion on three threads that overlap: the reader (demuxing, decoding and
// filtering), the video encoder and the audio encoder. Bounded queues between them keep memory
// flat whatever the input's length.
class Pipeline {
public:
    // `stop` is raised from outside (a signal) to abandon the conversion.
    Pipeline(InputFile &input, OutputFile &output, ConversionStream &video, ConversionStream &audio,
             const std::atomic<bool> &stop);

    // Converts; `report` is called on this thread at least every 250 ms and once at the end.
    bool Run(const std::function<void(const Status &)> &report, std::string &error);
    // Ends the input after `seconds` of media, as if the file ended there.
    void LimitInput(double seconds) { inputLimit_ = seconds; }
    // libavformat's interrupt callback for `pipeline`: stop asked for, or the conversion failed.
    static int Interrupted(void *pipeline);
    // The conversion failed because the video decoder reported damage while it ran frame
    // threads, which may decode it differently on another run: it is to be done again with
    // the decoder on one thread.
    bool DamagedOnThreads() const { return damagedOnFrameThreads_; }

private:
    // One stream's parts on every side: `input` (its decoder and stamps) is the reader's,
    // `conversion` is split by thread, `progress` and `frames` are in shared_.
    struct StreamParts {
        InputStream &input;
        ConversionStream &conversion;
        SharedState::Progress &progress;
        FrameQueue &frames;
    };

    void ReadInput();
    bool Decode(StreamParts &stream, const AVPacket *packet);
    bool PlacePicture(StreamParts &stream, AVFrame &frame);
    // Places the held pictures that are due, or all of them.
    bool PlaceHeldPictures(StreamParts &stream, bool all);
    bool PlaceAudio(StreamParts &stream, AVFrame &frame);
    bool FilterSilence(StreamParts &stream, const AVFrame &like, std::int64_t samples);
    // Filters `frame`, or ends the input at `endPts` when `frame` is null.
    bool Filter(StreamParts &stream, AVFrame *frame, std::int64_t endPts);
    // Moves what `filters` gives into `output`, and what that gives to the encoder.
    bool Drain(StreamParts &stream);
    bool PushFiltered(StreamParts &stream, AVFrame &filtered);
    bool DrainOutput(StreamParts &stream);
    bool CopyPacket(StreamParts &stream, AVPacket &packet);
    bool PictureRefused();
    bool DamagedOnFrameThreads();
    std::int64_t StreamEnd(const StreamParts &stream) const;
    std::int64_t OthersEnd(const StreamParts &stream) const;
    double Position(const StreamParts &stream, AVRational timeBase) const;
    std::int64_t VideoFrameLength(std::int64_t duration) const;

    void EncodeStream(StreamParts &stream);
    // The stream gives the output no more packets.
    void EndOutput(const StreamParts &stream);
    bool Encode(StreamParts &stream, const AVFrame *frame);
    bool WriteEncoded(StreamParts &stream, AVPacket &packet);
    void EncodeSoundInStretches(StreamParts &stream);
    bool EncodeXvid(const AVFrame &frame);
    StretchPlan PlanVideo() const;
    void EncodeInStretches(const StretchPlan &plan);
    bool WriteVideo(AVPacket &packet);

    void Fail(const std::string &error);
    bool Failed() const { return shared_.failed.load(); }
    void ThreadDone();
    Status Snapshot(bool finished);

    InputFile &input_;
    OutputFile &output_; // writes from any thread
    const std::atomic<bool> &stop_;
    SharedState shared_;
    StreamParts video_;
    StreamParts audio_;
    double inputLimit_ = 0;              // seconds; 0 for none
    bool damagedOnFrameThreads_ = false; // the reader's until it ends
    // The status, on the thread that runs the pipeline.
    double lastPercent_ = 0;
    std::chrono::steady_clock::time_point started_;
};

} // namespace vostrel
