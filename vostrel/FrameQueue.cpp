/*
 * Hands frames from one thread to another under one mutex. Producer and consumer wait on the same
 * condition variable, so changes wake all waiters and each rechecks its own condition. Closing
 * lets Pop drain the queue, while aborting empties it.
 */
#include "FrameQueue.h"

namespace kelvara {

bool FrameQueue::Push(FramePtr frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return aborted_ || frames_.size() < capacity_; });
    if (aborted_)
        return false;
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    return true;
}

bool FrameQueue::Pop(FramePtr &frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return aborted_ || closed_ || !frames_.empty(); });
    // Without an abort, an empty queue here means closed and drained.
    if (aborted_ || frames_.empty())
        return false;
    frame = std::move(frames_.front());
    frames_.pop_front();
    changed_.notify_all();
    return true;
}

void FrameQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void FrameQueue::Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    frames_.clear();
    changed_.notify_all();
}

} // namespace kelvara
