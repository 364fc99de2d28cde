#pragma once

#include "FFmpeg.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vostrel {

// A bounded hand-over of frames from one thread to another. The bounds, in frames and in bytes,
// keep memory flat: the producer waits while the consumer is behind. A single frame larger than
// the byte bound still passes on its own.
class FrameQueue {
public:
    FrameQueue(std::size_t capacity, std::size_t maxBytes)
        : capacity_(capacity), maxBytes_(maxBytes) {}

    // False when the queue was aborted; the frame is then dropped.
    bool Push(FramePtr frame);
    // False at the end: the producer closed the queue and everything was taken, or it was aborted.
    bool Pop(FramePtr &frame);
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
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool aborted_ = false;
};

} // namespace vostrel
