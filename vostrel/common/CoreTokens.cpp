#include "common/CoreTokens.h"

#include "common/Cores.h"

#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace vostrel {
namespace {

// The set: the tokens, and the pool's size for those who open it rather than create it.
constexpr unsigned short tokensSemaphore = 0;
constexpr unsigned short sizeSemaphore = 1;
constexpr int semaphores = 2;
constexpr int mostTokens = 32767; // SEMVMX

// semctl's fourth argument, which the caller has to declare.
union SemArgument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

int OnlineCores() {
    return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, long{mostTokens}));
}

enum class Found { Ready, Unusable, Gone };

// Whether an existing set is ours and ready. Its creator fills it right after creating it, so
// until the first semop (sem_otime) it is being made: wait a little. One left unfilled for a
// minute lost its creator in between, and is made again.
Found Examine(int id) {
    const uid_t me = geteuid();
    for (int waited = 0;; ++waited) {
        semid_ds state{};
        SemArgument argument{};
        argument.buf = &state;
        if (semctl(id, 0, IPC_STAT, argument) != 0)
            return errno == EINVAL || errno == EIDRM ? Found::Gone : Found::Unusable;
        if (state.sem_perm.uid != me || state.sem_perm.cuid != me ||
            (state.sem_perm.mode & 0777) != 0600 || state.sem_nsems != semaphores)
            return Found::Unusable;
        if (state.sem_otime != 0)
            return Found::Ready;
        if (waited == 2000) {
            if (std::time(nullptr) - state.sem_ctime < 60)
                return Found::Unusable;
            semctl(id, 0, IPC_RMID);
            return Found::Gone;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The id of the trusted set under `key`, created with `size` tokens if there is none; -1 if
// there is no such set to be had.
int OpenPool(key_t key, int size) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int id = semget(key, semaphores, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            // Without SEM_UNDO: the tokens stay when their creator ends.
            const auto tokens = static_cast<short>(size);
            sembuf fill[] = {{tokensSemaphore, tokens, 0}, {sizeSemaphore, tokens, 0}};
            if (semop(id, fill, semaphores) == 0)
                return id;
            semctl(id, 0, IPC_RMID);
            return -1;
        }
        if (errno != EEXIST)
            return -1;
        id = semget(key, 0, 0);
        if (id < 0 && errno != ENOENT)
            return -1;
        if (id >= 0) {
            const Found found = Examine(id);
            if (found != Found::Gone)
                return found == Found::Ready ? id : -1;
        }
    }
    return -1;
}

// A whole number in [least, most], or nothing.
bool ParseNumber(const char *text, long long least, long long most, long long &number) {
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    number = std::strtoll(text, &end, 0);
    return errno == 0 && *end == '\0' && number >= least && number <= most;
}

struct Choice {
    key_t key;
    int size;
};

Choice FromEnvironment() {
    long long tokens = 0;
    ParseNumber(std::getenv("KELVARA_CORE_TOKENS"), 1, mostTokens, tokens);
    const int size = static_cast<int>(tokens);
    const char *pool = std::getenv("KELVARA_CORE_POOL");
    if (pool != nullptr && std::strcmp(pool, "local") == 0)
        return {IPC_PRIVATE, size > 0 ? size : UsableCores()};
    // As ipcs shows keys (0x%08x) or as a key_t.
    long long key = 0;
    if (ParseNumber(pool, INT_MIN, UINT32_MAX, key) && key != IPC_PRIVATE)
        return {static_cast<key_t>(static_cast<std::uint32_t>(key)),
                size > 0 ? size : OnlineCores()};
    if (size > 0)
        return {IPC_PRIVATE, size};
    return {CoreTokens::UserKey(), OnlineCores()};
}

} // namespace

CoreTokens::CoreTokens(key_t key, int size) : size_(std::clamp(size, 1, mostTokens)) {
    if (key != IPC_PRIVATE) {
        semaphore_ = OpenPool(key, size_);
        const int recorded = semaphore_ >= 0 ? semctl(semaphore_, sizeSemaphore, GETVAL) : -1;
        if (recorded > 0) {
            size_ = recorded;
            return;
        }
        semaphore_ = -1;
        size_ = std::min(size_, UsableCores());
    }
    free_ = size_;
}

CoreTokens &CoreTokens::Shared() {
    static const Choice choice = FromEnvironment();
    static CoreTokens pool(choice.key, choice.size);
    return pool;
}

key_t CoreTokens::UserKey() {
    // Positive, apart from the keys a test makes up; 24 bits of the user id are plenty on one
    // machine, and a clash only costs the second user the machine-wide pool.
    return static_cast<key_t>(0x4B000000u | (geteuid() & 0xFFFFFFu));
}

bool CoreTokens::Take(const std::atomic<bool> *stop) {
    if (semaphore_ < 0)
        return TakeLocal(stop);
    sembuf take{tokensSemaphore, -1, SEM_UNDO};
    // Not a poll for tokens (a given one wakes the wait at once): only a look at `stop`.
    const timespec stopCheck{0, 100'000'000};
    for (;;) {
        if (semtimedop(semaphore_, &take, 1, stop != nullptr ? &stopCheck : nullptr) == 0)
            return true;
        if (errno != EINTR && errno != EAGAIN)
            return false;
        if (stop != nullptr && stop->load())
            return false;
    }
}

bool CoreTokens::TryTake() {
    if (semaphore_ < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_ == 0)
            return false;
        --free_;
        return true;
    }
    sembuf take{tokensSemaphore, -1, SEM_UNDO | IPC_NOWAIT};
    int result = 0;
    while ((result = semop(semaphore_, &take, 1)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

void CoreTokens::Give() {
    if (semaphore_ < 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++free_;
        }
        given_.notify_one();
        return;
    }
    sembuf give{tokensSemaphore, 1, SEM_UNDO};
    while (semop(semaphore_, &give, 1) != 0 && errno == EINTR) {
    }
}

bool CoreTokens::TakeLocal(const std::atomic<bool> *stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_ == 0) {
        if (stop == nullptr)
            given_.wait(lock);
        else if (stop->load())
            return false;
        else
            given_.wait_for(lock, std::chrono::milliseconds(100));
    }
    --free_;
    return true;
}

namespace {

CoreTokens &ProcessTokens() {
    static CoreTokens pool(IPC_PRIVATE, UsableCores());
    return pool;
}

} // namespace

EncodeToken::EncodeToken(const std::atomic<bool> *stop)
    : process_(ProcessTokens(), stop), machine_(CoreTokens::Shared(), stop) {}

void HeldEncodeToken::Hold() {
    if (token_ && frames_ < turnFrames) {
        ++frames_;
        return;
    }
    token_.reset();
    token_.emplace(stop_);
    frames_ = 1;
}

} // namespace vostrel
