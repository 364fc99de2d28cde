#pragma once

#include "common/FFmpeg.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vostrel {

// The bytes a frame's buffers take.
std::size_t FrameBytes(const AVFrame &frame);

// A bounded hand-over of frames from one thread to another. The bounds, in frames and in bytes,
// keep memory flat: the producer waits while the consumer is behind. The frame the consumer took
// last counts against the byte bound until it asks for the next one, so that large pictures
// (a 4K frame is 12 MB) are not held three at a time. A single frame larger than the byte bound
// still passes on its own: once the consumer is done with the one before, and Push returns when
// the consumer is done with it.
class FrameQueue {
public:
    FrameQueue(std::size_t capacity, std::size_t maxBytes)
        : capacity_(capacity), maxBytes_(maxBytes) {}

    // False when the queue was aborted; the frame is then dropped.
    bool Push(FramePtr frame);
    // Drops the frame taken before, then waits for the next one. False at the end: the producer
    // closed the queue and everything was taken, or it was aborted.
    bool Pop(FramePtr &frame);
    // Whether Pop would return at once.
    bool Ready();
    // The producer has no more frames.
    void Close();
    // Wakes and releases both sides at once; later calls do nothing.
    void Abort();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FramePtr> frames_;
    std::size_t capacity_;
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;     // of the frames waiting in the queue
    std::size_t heldBytes_ = 0; // of the frame the consumer took last
    bool closed_ = false;
    bool aborted_ = false;
};

} // namespace vostrel
