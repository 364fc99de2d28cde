/*
 * Passes frames between threads under one mutex and one condition variable, with each waiter
 * rechecking its own condition after a change. Pop moves a frame's bytes from the waiting total to
 * the held one, and the next Pop clears them. Close lets waiting frames drain, while Abort
 * discards them.
 */
#include "encode/FrameQueue.h"

#include <algorithm>

namespace vostrel {

std::size_t FrameBytes(const AVFrame &frame) {
    std::size_t bytes = 0;
    for (const AVBufferRef *buffer : frame.buf)
        if (buffer)
            bytes += buffer->size;
    for (int i = 0; i < frame.nb_extended_buf; ++i)
        bytes += frame.extended_buf[i]->size;
    return bytes;
}

bool FrameQueue::Push(FramePtr frame) {
    const std::size_t size = FrameBytes(*frame);
    std::unique_lock<std::mutex> lock(mutex_);
    // With a bound of 30 bytes, 12 waiting and 12 held, another 12 must wait, as 36 exceeds 30.
    changed_.wait(lock, [this, size] {
        return aborted_ || (frames_.empty() && heldBytes_ == 0) ||
               (frames_.size() < capacity_ && bytes_ + heldBytes_ + size <= maxBytes_);
    });
    if (aborted_)
        return false;
    bytes_ += size;
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    // A frame over the bound is handed over alone: the producer makes no other until the
    // consumer is done with it, so no third large picture is ever held.
    if (size > maxBytes_)
        changed_.wait(lock, [this] { return aborted_ || (frames_.empty() && heldBytes_ == 0); });
    return !aborted_;
}

bool FrameQueue::Pop(FramePtr &frame) {
    frame.reset();
    std::unique_lock<std::mutex> lock(mutex_);
    // Released before waiting: a producer blocked on these bytes could otherwise never push the
    // frame this call waits for.
    heldBytes_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return aborted_ || closed_ || !frames_.empty(); });
    if (aborted_ || frames_.empty())
        return false;
    frame = std::move(frames_.front());
    frames_.pop_front();
    heldBytes_ = FrameBytes(*frame);
    bytes_ -= std::min(bytes_, heldBytes_);
    changed_.notify_all();
    return true;
}

bool FrameQueue::Ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_ || closed_ || !frames_.empty();
}

void FrameQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Wakes a Pop waiting on an empty queue, which then returns false.
    changed_.notify_all();
}

void FrameQueue::Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    frames_.clear();
    bytes_ = 0;
    heldBytes_ = 0;
    changed_.notify_all();
}

} // namespace vostrel
