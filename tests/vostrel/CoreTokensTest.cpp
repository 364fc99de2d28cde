// The core tokens of all the encoders of one user: shared by processes, given back by one that
// is killed, and never taken from a set that someone else could have laid out under the key.
#include "common/CoreTokens.h"

#include "util/UniqueFd.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

union SemArgument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

// A key of this test process's own: negative, so that it is no user's pool, and made of the
// process id, so that tests running at the same time never share one. Its set is removed before
// and after the test.
class TestKey {
public:
    TestKey() : key_(-(1 + ((getpid() << 8) | (serial_++ & 0xFF)))) { Remove(); }
    ~TestKey() { Remove(); }
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    key_t Get() const { return key_; }

    // The value of one semaphore of the set under the key (0: the tokens free, 1: the size).
    int Value(int semaphore) const {
        const int id = semget(key_, 0, 0);
        return id < 0 ? -1 : semctl(id, semaphore, GETVAL);
    }

private:
    void Remove() const {
        const int id = semget(key_, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }

    static inline int serial_ = 0;
    const key_t key_;
};

// Memory that the forked children share with the test.
template <typename T> class SharedMemory {
public:
    SharedMemory()
        : memory_(
              mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
        if (memory_ == MAP_FAILED)
            std::abort();
        new (memory_) T();
    }
    ~SharedMemory() {
        Get().~T();
        munmap(memory_, sizeof(T));
    }
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;

    T &Get() { return *static_cast<T *>(memory_); }

private:
    void *memory_;
};

// A child process that runs `body` and ends with 0 if it returned true.
pid_t Child(const std::function<bool()> &body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    return pid;
}

// The status of a child that has ended, as waitpid gives it.
int Status(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

int ExitCode(pid_t pid) {
    const int status = Status(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Holders {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> untaken{0};
};

TEST(CoreTokensTest, ProcessesSharingAPoolNeverHoldMoreTokensThanItHas) {
    TestKey key;
    CoreTokens pool(key.Get(), 2);
    ASSERT_TRUE(pool.MachineWide());
    ASSERT_EQ(pool.Size(), 2);
    SharedMemory<Holders> shared;
    Holders &holders = shared.Get();
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i)
        children.push_back(Child([&] {
            // An existing pool keeps its size.
            CoreTokens mine(key.Get(), 5);
            if (!mine.MachineWide() || mine.Size() != 2)
                return false;
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                    for (int n = 0; n < 2000; ++n) {
                        CoreToken token(mine);
                        if (!token.Held())
                            ++holders.untaken;
                        const int now = ++holders.now;
                        int most = holders.most;
                        while (now > most && !holders.most.compare_exchange_weak(most, now)) {
                        }
                        // Holding on while the others run, as an encoding thread does.
                        sched_yield();
                        --holders.now;
                    }
                });
            for (std::thread &thread : threads)
                thread.join();
            return true;
        }));
    for (pid_t child : children)
        EXPECT_EQ(ExitCode(child), 0);
    EXPECT_EQ(holders.untaken, 0);
    EXPECT_GE(holders.most, 1);
    EXPECT_LE(holders.most, 2);
    EXPECT_EQ(key.Value(0), 2);
}

TEST(CoreTokensTest, TheTokensOfAKilledProcessComeBack) {
    TestKey key;
    CoreTokens pool(key.Get(), 2);
    ASSERT_TRUE(pool.MachineWide());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    kelvara::UniqueFd readEnd(ends[0]);
    kelvara::UniqueFd writeEnd(ends[1]);
    const pid_t holder = Child([&] {
        CoreTokens mine(key.Get(), 2);
        const char both = mine.MachineWide() && mine.TryTake() && mine.TryTake() ? 'y' : 'n';
        if (write(writeEnd.Get(), &both, 1) != 1)
            return false;
        for (;;)
            pause();
    });
    writeEnd.Reset();
    char both = 0;
    const bool held = read(readEnd.Get(), &both, 1) == 1 && both == 'y' && !pool.TryTake();
    kill(holder, SIGKILL);
    const int status = Status(holder);
    ASSERT_TRUE(held);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(pool.TryTake());
    EXPECT_TRUE(pool.TryTake());
    EXPECT_FALSE(pool.TryTake());
    pool.Give();
    pool.Give();
    EXPECT_EQ(key.Value(0), 2);
}

class CoreTokensWaitTest : public ::testing::TestWithParam<bool> {};

TEST_P(CoreTokensWaitTest, AWaitEndsWithAGivenTokenOrAStop) {
    const bool machineWide = GetParam();
    TestKey key;
    CoreTokens pool(machineWide ? key.Get() : IPC_PRIVATE, 1);
    ASSERT_EQ(pool.MachineWide(), machineWide);
    ASSERT_TRUE(pool.TryTake());

    std::atomic<bool> stop{false};
    bool taken = true;
    std::thread stopped([&] { taken = pool.Take(&stop); });
    stop = true;
    stopped.join();
    EXPECT_FALSE(taken);

    std::thread waiting([&] { taken = pool.Take(); });
    pool.Give();
    waiting.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(pool.TryTake());
    pool.Give();
    EXPECT_TRUE(pool.TryTake());
    pool.Give();
}

INSTANTIATE_TEST_SUITE_P(Pools, CoreTokensWaitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &test) {
                             return std::string(test.param ? "MachineWide" : "Local");
                         });

// A set under the pool's key that someone could use to hold this user's encoders back or to
// see them: it must be left alone, and the process gets a pool of its own.
struct TrapCase {
    const char *name;
    int semaphores;
    int mode;
    bool byAnotherUser; // made by nobody, then handed to this user
    bool givenAway;     // made by this user, then handed to nobody
};

std::ostream &operator<<(std::ostream &stream, const TrapCase &trap) {
    return stream << trap.name;
}

constexpr uid_t nobody = 65534;

bool LayTrap(key_t key, const TrapCase &trap, uid_t owner) {
    const int id = semget(key, trap.semaphores, IPC_CREAT | IPC_EXCL | trap.mode);
    if (id < 0)
        return false;
    sembuf fill[] = {{0, 5, 0}, {1, 5, 0}};
    if (semop(id, fill, static_cast<size_t>(trap.semaphores)) != 0)
        return false;
    semid_ds state{};
    SemArgument argument{};
    argument.buf = &state;
    if (semctl(id, 0, IPC_STAT, argument) != 0)
        return false;
    state.sem_perm.uid = owner;
    return semctl(id, 0, IPC_SET, argument) == 0;
}

class CoreTokensTrapTest : public ::testing::TestWithParam<TrapCase> {};

TEST_P(CoreTokensTrapTest, ASetNotOursIsLeftAlone) {
    const TrapCase &trap = GetParam();
    TestKey key;
    if (trap.byAnotherUser) {
        if (geteuid() != 0)
            GTEST_SKIP() << "making a set as another user takes root";
        const uid_t me = geteuid();
        const pid_t maker = Child([&] {
            return setresgid(nobody, nobody, nobody) == 0 &&
                   setresuid(nobody, nobody, nobody) == 0 && LayTrap(key.Get(), trap, me);
        });
        ASSERT_EQ(ExitCode(maker), 0);
    } else {
        ASSERT_TRUE(LayTrap(key.Get(), trap, trap.givenAway ? nobody : geteuid()));
    }

    CoreTokens pool(key.Get(), 2);
    EXPECT_FALSE(pool.MachineWide());
    EXPECT_TRUE(pool.TryTake());
    EXPECT_EQ(key.Value(0), 5);
    pool.Give();
}

INSTANTIATE_TEST_SUITE_P(Traps, CoreTokensTrapTest,
                         ::testing::Values(TrapCase{"OpenToAll", 2, 0666, false, false},
                                           TrapCase{"OpenToTheGroup", 2, 0660, false, false},
                                           TrapCase{"OneSemaphore", 1, 0600, false, false},
                                           TrapCase{"GivenAway", 2, 0600, false, true},
                                           TrapCase{"MadeByAnotherUser", 2, 0600, true, false}),
                         [](const ::testing::TestParamInfo<TrapCase> &test) {
                             return std::string(test.param.name);
                         });

// The exit code of a child that opens Shared() under the environment given: 100 + size when
// machine-wide, else 10 + size. A child, because Shared() chooses once per process.
int SharedPool(const char *pool, const char *tokens) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (pool != nullptr)
            setenv("KELVARA_CORE_POOL", pool, 1);
        else
            unsetenv("KELVARA_CORE_POOL");
        if (tokens != nullptr)
            setenv("KELVARA_CORE_TOKENS", tokens, 1);
        else
            unsetenv("KELVARA_CORE_TOKENS");
        const CoreTokens &shared = CoreTokens::Shared();
        _exit((shared.MachineWide() ? 100 : 10) + shared.Size());
    }
    return ExitCode(pid);
}

TEST(CoreTokensTest, TheEnvironmentChoosesThePool) {
    TestKey key;
    const std::string keyText = std::to_string(key.Get());
    EXPECT_EQ(SharedPool(keyText.c_str(), "3"), 103);
    EXPECT_EQ(key.Value(1), 3);
    // It exists now: its size holds.
    EXPECT_EQ(SharedPool(keyText.c_str(), "4"), 103);
    EXPECT_EQ(SharedPool("local", "3"), 13);
    EXPECT_EQ(SharedPool(nullptr, "4"), 14);
}

} // namespace
} // namespace vostrel
