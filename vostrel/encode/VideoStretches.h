#pragma once

#include "common/Cores.h"
#include "common/FFmpeg.h"
#include "encode/FrameQueue.h"
#include "encode/XvidEncoder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {

// One instance of a video encoder without B-frames: frames in, their packets out in the same
// order. A frame whose picture type is I starts a stretch and becomes a key frame.
class StretchEncoder {
public:
    virtual ~StretchEncoder() = default;
    using Give = std::function<void(PacketPtr)>;
    // Encodes `frame`; null ends the stream and gives what the encoder still holds.
    virtual bool Encode(const AVFrame *frame, const Give &give, std::string &error) = 0;
    // Another instance with the same settings, which writes the same stream headers.
    virtual std::unique_ptr<StretchEncoder> Twin(std::string &error) const = 0;
};

// The opened encoders as the first instance; they stay owned by the caller.
std::unique_ptr<StretchEncoder> LavcInstance(AVCodecContext &opened);
std::unique_ptr<StretchEncoder> XvidInstance(XvidEncoder &opened);

// An MPEG-4 picture's time as a single encoder writes it: `resolution` ticks a second, a frame
// (a unit of the packets' pts) `increment` ticks on.
struct VopClock {
    int resolution = 0;
    int increment = 0;
};

// Writes the time of the picture in `packet` (its VOP header: the whole seconds since the picture
// before, at `previousPts`, or since its group of pictures' time code, and the ticks within the
// second) as a single encoder that had coded every picture before would. False when the packet
// is not a picture this reads; it is then left as it is.
bool RestampPicture(AVPacket &packet, const VopClock &clock, std::int64_t previousPts);

// How a video stream is split.
struct StretchPlan {
    int instances = 1;
    int frames = 0;                  // pictures a stretch: the key frame interval
    int warmUpFrames = 0;            // encoded before an instance's first stretch, then dropped
    std::size_t aheadBytes = 0;      // decoded pictures waiting for an instance, all together
    std::optional<VopClock> restamp; // the pictures' times, written again as one encoder's
};

// The same number of instances on every machine, so that the stream is the same bytes whatever
// the cores and however busy they are (how many run at once is the core tokens' business): one
// where the pictures waiting for the later stretches, with the planes that each later instance
// holds (`encoderBytes`: its own pictures of `frameBytes`), would not fit in StretchBudget(),
// and for an encoder that may hold frames back (B-frames, a look-ahead) or has no fixed key
// frame interval.
StretchPlan PlanStretches(int keyInterval, int warmUpFrames, std::size_t frameBytes,
                          std::size_t encoderBytes, bool holdsFrames);
// The bytes that the stretches add to a single encoder's memory at most.
std::size_t StretchBudget();
// The full-size pictures that an instance of the video encoder holds: libavcodec's MPEG-4 its
// copy of the input, the picture it reconstructs and the one it predicts from; libxvidcore
// those and the reference's three half-pixel interpolations.
int EncoderPictures(bool xvid);

// Several instances of the video encoder, each on a thread of its own, encode consecutive
// stretches of pictures in turn (instance i the stretches i, i + n, i + 2n...); each stretch
// starts with a key frame where a single encoder puts one, and the packets are written back in
// order as one stream. Decoded pictures wait for their instance within one byte bound.
//
// An instance's rate control starts far from where a running one is, and a single encoder's
// starts only once; so every instance but the first encodes the last pictures of the stretch
// before its first one as well (the plan's warm-up), and drops their packets. From then on it
// runs on from one of its stretches to its next.
class VideoStretches {
public:
    // Writes a packet, in order; false when it failed (it has then called `fail`).
    using Write = std::function<bool(AVPacket &)>;
    using Fail = std::function<void(const std::string &)>;

    VideoStretches(const StretchPlan &plan, std::unique_ptr<StretchEncoder> first, Write write,
                   Fail fail);
    VideoStretches(const VideoStretches &) = delete;
    VideoStretches &operator=(const VideoStretches &) = delete;
    ~VideoStretches();

    // Hands the next picture to its instance; waits while too many pictures wait. False once
    // the conversion failed or was stopped.
    bool Push(FramePtr frame);
    // The pictures ended: waits for every instance and writes the rest.
    bool Finish();
    // Wakes and stops every thread at once; safe from any thread, later calls do nothing.
    void Abort();

private:
    struct Worker {
        std::unique_ptr<StretchEncoder> encoder;
        std::unique_ptr<FrameQueue> frames;
        std::thread thread;
    };
    struct Stretch {
        std::deque<PacketPtr> packets;
        bool complete = false;
    };

    bool StartWorker(int index);
    bool Hand(int index, FramePtr frame);
    void Work(Worker &worker, int index);
    bool WaitForRoom(std::size_t bytes);
    void FreeRoom(std::size_t bytes);
    void Keep(long stretch, PacketPtr packet);
    void Complete(long stretch);
    bool WriteReady();
    bool Aborted();

    const StretchPlan plan_;
    std::unique_ptr<StretchEncoder> first_; // until its worker takes it
    Write write_;
    Fail fail_;
    long pushed_ = 0; // pictures handed on; only the pushing thread touches it

    std::mutex workersMutex_; // guards workers_ and aborted_
    std::vector<std::unique_ptr<Worker>> workers_;
    bool aborted_ = false;

    std::mutex roomMutex_; // guards waitingBytes_
    std::condition_variable roomChanged_;
    std::size_t waitingBytes_ = 0;
    std::atomic<bool> stopped_{false};

    std::mutex stretchesMutex_; // guards stretches_ and nextToWrite_
    std::map<long, Stretch> stretches_;
    long nextToWrite_ = 0;

    std::mutex writeMutex_; // one writer at a time, so that packets go out in order
    std::optional<std::int64_t> writtenPts_; // of the last packet written; under writeMutex_
    bool writeFailed_ = false;               // under writeMutex_
};

} // namespace vostrel
