#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vostrel {

// Core tokens: an encoder thread holds one while it encodes one unit of work (a frame, a small
// batch), so that all the conversions of one user on this machine together run no more encoder
// threads at once than there are cores, however many processes they are spread over, while one
// conversion alone still gets them all.
//
// A machine-wide pool is a System V semaphore set that nobody removes: it outlives each process
// because it belongs to all of them. Tokens are taken with SEM_UNDO, so those of a process that
// is killed come back by themselves. A set under the key that this user did not both create and
// own with mode 0600 may be a trap laid by someone else, and is never used: the process then has
// a pool of its own, as it has without System V IPC (some containers).
//
// The environment chooses the pool of Shared():
//   (nothing)               the user's pool: one token per online core
//   KELVARA_CORE_POOL=local a pool of this process's own, one token per core it may run on
//   KELVARA_CORE_POOL=<key> the machine-wide pool under this System V key (decimal or 0x...),
//                           shared only by the processes given the same key: tests, or runs that
//                           should not hold back the user's others
//   KELVARA_CORE_TOKENS=<n> n tokens: in a pool that KELVARA_CORE_POOL=<key> creates (an
//                           existing one keeps its size), else in a pool of the process's own.
//                           The user's pool is always one token per core.
//
// A token is for work on the processor only: a thread holds at most one (threads that each
// hold one and wait for a second wait for ever), and none while it waits for another thread (a
// queue, a lock), which may be waiting for a token itself.
class CoreTokens {
public:
    // The machine-wide pool under `key`, created with `size` tokens unless it exists; or, with
    // IPC_PRIVATE or when that pool is not to be trusted, a pool of this process's own of
    // `size` tokens (no more than the cores it may run on, unless IPC_PRIVATE).
    CoreTokens(key_t key, int size);
    CoreTokens(const CoreTokens &) = delete;
    CoreTokens &operator=(const CoreTokens &) = delete;

    // The pool the environment chooses, opened on first use.
    static CoreTokens &Shared();
    // The key of this user's pool.
    static key_t UserKey();

    // Blocks until a token is free: false if the pool was removed (the caller goes on without
    // tokens), or once `stop` is set. A stop is seen within 100 ms, even while the holders of
    // every token are stopped themselves (Ctrl+Z); without `stop` the wait ends only with a
    // token.
    bool Take(const std::atomic<bool> *stop = nullptr);
    // Takes a token only if one is free now.
    bool TryTake();
    void Give();

    int Size() const { return size_; }
    bool MachineWide() const { return semaphore_ >= 0; }

private:
    bool TakeLocal(const std::atomic<bool> *stop);

    int semaphore_ = -1;
    int size_ = 1;
    std::mutex mutex_;
    std::condition_variable given_;
    int free_ = 0;
};

// One token of a pool, held for the object's lifetime. Unless Held(), there was none to give
// (the pool was removed, or the stop came first) and the work goes on without.
class CoreToken {
public:
    explicit CoreToken(CoreTokens &pool, const std::atomic<bool> *stop = nullptr)
        : pool_(pool), held_(pool.Take(stop)) {}
    ~CoreToken() {
        if (held_)
            pool_.Give();
    }
    CoreToken(const CoreToken &) = delete;
    CoreToken &operator=(const CoreToken &) = delete;

    bool Held() const { return held_; }

private:
    CoreTokens &pool_;
    const bool held_;
};

// Held by an encoder thread while it encodes one frame: one of the cores this process may run
// on (a run pinned to two cores never holds more of the machine's tokens than it can use), then
// one of the machine's. Taken in that order by every thread, so no two wait for each other.
class EncodeToken {
public:
    explicit EncodeToken(const std::atomic<bool> *stop = nullptr);

private:
    CoreToken process_;
    CoreToken machine_;
};

// An encoder thread's token, kept across frames that are ready one after another: a thread
// that gave its core back and took one again for every frame would hand it to another thread
// and wait for it once a frame, the caches cold each time. It is given back before the thread
// waits for work, and after `turnFrames` frames so that the other threads get their turn.
class HeldEncodeToken {
public:
    static constexpr int turnFrames = 8;

    explicit HeldEncodeToken(const std::atomic<bool> *stop) : stop_(stop) {}
    // Before a frame's work.
    void Hold();
    // Before a wait.
    void GiveBack() { token_.reset(); }

private:
    const std::atomic<bool> *stop_;
    std::optional<EncodeToken> token_;
    int frames_ = 0;
};

} // namespace vostrel
