#pragma once

#include "common/FFmpeg.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {

// libavcodec's own AAC encoder on several cores at once. The sound is cut into stretches of
// consecutive frames; stretch k is encoded by worker k mod N, each worker with an encoder
// instance of its own, and the packets come back in order as one encoder would give them: the
// same headers, the priming of the first stretch only, continuous times and the end trimmed
// as that encoder trims it.
//
// A packet's transform spans its frame and the one before, and its window shape is chosen by
// looking one frame ahead, from the attacks seen in the frames before. So a worker starts each
// stretch a few frames early on the same samples and drops those packets, and goes on one frame
// past the stretch's end: at each seam the decoder overlaps two packets that chose their
// windows from the same samples, as one encoder's do, and the sound runs on without a click.
// A worker's encoder runs on from one of its stretches to its next, so that its rate control
// starts each stretch near where the sound has kept it; only its first stretch starts from
// the encoder's initial state, and that one starts `warmUpFrames` early.
//
// An input no longer than two stretches is encoded by the one encoder given, as it would be
// without stretches, unless its file announced it longer (the later stretches then start as
// soon as their frames come, rather than once the input has shown its length). The cut depends on
// the input alone, never on the machine: the same workers on one core or sixteen, so the same
// bytes. Memory stays flat: every stretch's queue of frames is bounded in bytes, and only one
// stretch per worker and the one being read are under way at a time.
class AudioStretches {
public:
    // Frames a stretch starts early when its worker's encoder ran before. The window choice
    // depends on the three frames before (the attack history and the start-stop state of the
    // windows), so from the fourth packet on the encoder chooses what one that ran all along
    // chooses; the seam needs the packet before it to agree as well, and the rate control
    // gets a few frames more to follow a change in the sound.
    static constexpr int prerollFrames = 8;
    // Frames a worker's first stretch starts early: the encoder's rate control starts far from
    // where a running one is (on a steady tone at 224 kbit/s it needs about 50 frames to get
    // there), and until then it quantises coarser.
    static constexpr int warmUpFrames = 64;

    // Whether the opened `encoder` can be run so: libavcodec's own AAC encoder, whose packets
    // follow its fixed-size frames one frame late.
    static bool Suits(const AVCodecContext &encoder);
    // The frames of a stretch at `sampleRate`.
    static std::int64_t StretchFrames(int sampleRate);

    // Writes one packet in order; false stops the encoding (the writer tells why).
    using PacketWriter = std::function<bool(AVPacket &)>;

    // Workers, each on a thread of its own. A third worker's first stretch would start from a
    // fresh encoder far into the sound, where 64 frames of warm-up are too few for its rate
    // control to reach a running one's (a sweep's seam at 12 s then shows); with two, only the
    // second stretch starts fresh, and every later one continues an encoder.
    static constexpr int workerCount = 2;

    // `encoder` is opened and encodes the first stretch; the other workers get instances opened
    // with its settings. `abandoned` tells from any thread that the conversion was given up;
    // whoever gives it up calls Abort() too, so that no wait has to look for it.
    // `announcedFrames` is how many frames the input's file says it holds, 0 if unknown.
    AudioStretches(AVCodecContext &encoder, std::function<bool()> abandoned,
                   std::int64_t announcedFrames = 0);
    AudioStretches(const AudioStretches &) = delete;
    AudioStretches &operator=(const AudioStretches &) = delete;
    // Stops the workers that are still encoding and waits for them.
    ~AudioStretches();

    // Takes the next frame (null at the end, which waits for every packet) and writes the
    // packets that are ready, in order.
    bool Encode(const AVFrame *frame, const PacketWriter &write, std::string &error);
    // Wakes every wait and worker to end them; safe from any thread.
    void Abort();

private:
    struct QueuedFrame {
        std::int64_t index = 0; // of the input's frames, counted from 0
        FramePtr frame;
    };
    struct Stretch {
        std::int64_t index = 0;
        std::int64_t firstFrame = 0;    // the first frame its worker is given
        std::int64_t ownFirst = 0;      // its own frames and packets, from here
        std::int64_t ownEnd = 0;        // to here, unless it is the last stretch
        std::int64_t endFrame = 0;      // one past the last frame its worker is given
        std::deque<QueuedFrame> frames; // under mutex_ from here on
        std::size_t bytes = 0;
        bool closed = false;    // no more frames come
        bool last = false;      // flushed at the end: it encodes the input's end
        bool discarded = false; // the input ended before its own frames: nothing of it is kept
        bool finished = false;  // its worker is done with it
        std::deque<PacketPtr> packets;
    };
    // A worker's encoder and what it was fed last.
    struct WorkerEncoder {
        CodecContextPtr own; // unset for the first worker, which runs the encoder given
        AVCodecContext *encoder = nullptr;
        std::int64_t lastFed = -1; // the index of the frame it was given last
    };

    void Work(int worker);
    bool EncodeStretch(Stretch &stretch, WorkerEncoder &encoder);
    int Receive(Stretch &stretch, WorkerEncoder &encoder, std::int64_t label);
    CodecContextPtr OpenInstance(std::string &error) const;
    Stretch *Find(std::int64_t index) const; // under mutex_

    bool Take(const AVFrame &frame, std::unique_lock<std::mutex> &lock, const PacketWriter &write);
    bool Start(std::int64_t index, std::unique_lock<std::mutex> &lock, const PacketWriter &write);
    bool Give(Stretch &stretch, const AVFrame &frame, std::int64_t index,
              std::unique_lock<std::mutex> &lock, const PacketWriter &write);
    bool Finish(std::unique_lock<std::mutex> &lock, const PacketWriter &write);
    // Writes the ready packets in order; the lock is let go while writing.
    bool WriteReady(std::unique_lock<std::mutex> &lock, const PacketWriter &write);
    // Writes what becomes ready until `done` holds; false on a failure or when abandoned.
    bool WaitFor(const std::function<bool()> &done, std::unique_lock<std::mutex> &lock,
                 const PacketWriter &write);
    bool Stopping() const;                   // under mutex_
    void FailWith(const std::string &error); // under mutex_

    AVCodecContext &model_; // encodes the first stretch
    const std::function<bool()> abandoned_;
    const std::int64_t stretchFrames_;
    const std::int64_t announcedFrames_;
    // The audio thread's.
    std::int64_t framesIn_ = 0;
    std::size_t maxQueuedBytes_ = 0;  // set by the first frame
    bool split_ = false;              // the input is (or is announced) longer than two stretches
    std::deque<FramePtr> held_;       // frames kept for the second stretch until split_ is known
    std::int64_t writtenStretch_ = 0; // that of the last packet written
    std::int64_t writtenEnd_ = AV_NOPTS_VALUE; // where that packet ended

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Stretch>> stretches_; // in order; under mutex_
    bool inputEnded_ = false;                        // under mutex_
    bool stopping_ = false;                          // under mutex_
    std::atomic<bool> aborted_{false};               // a failure or Abort(); any thread
    std::string error_;                              // the first failure; under mutex_
    std::vector<std::thread> workers_;
};

} // namespace vostrel
