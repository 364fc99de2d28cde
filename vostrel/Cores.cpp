/*
 * Measures CPU time and counts usable processors, then weighs such figures to tell whether one
 * stream's encoder holds back the rest. Both CPU clocks are read through one helper, so a failed
 * reading comes back as 0.
 */
#include "Cores.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace vostrel {
namespace {

double Seconds(clockid_t clock) {
    timespec spent{};
    if (clock_gettime(clock, &spent) != 0)
        return 0;
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

} // namespace

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&set));
}

// The buffer holds 15 characters and the terminator; a longer text is cut, since
// pthread_setname_np refuses longer names. Instances count from zero, so 1 gives "sound 2".
void NameThisThread(const char *role, int instance) {
    char name[16];
    if (instance > 0)
        std::snprintf(name, sizeof name, "%s %d", role, instance + 1);
    else
        std::snprintf(name, sizeof name, "%s", role);
    pthread_setname_np(pthread_self(), name);
}

double ProcessCpuSeconds() {
    return Seconds(CLOCK_PROCESS_CPUTIME_ID);
}

double ThreadCpuSeconds(std::thread &thread) {
    clockid_t clock{};
    if (!thread.joinable() || pthread_getcpuclockid(thread.native_handle(), &clock) != 0)
        return 0;
    return Seconds(clock);
}

bool SplitPays(double ownSeconds, std::int64_t ownFrames, double otherSeconds,
               std::int64_t otherFrames, int cores) {
    if (ownFrames <= 0 || otherFrames <= 0 || cores < 2)
        return false;
    // With 10 s on 100 frames against 24 s on 100 frames and 4 cores, 0.1 exceeds 0.24 / 3 = 0.08,
    // so splitting pays.
    const double ownPerFrame = ownSeconds / static_cast<double>(ownFrames);
    const double otherPerFrame =
        std::max(otherSeconds, 0.0) / static_cast<double>(otherFrames) / (cores - 1);
    return ownPerFrame > otherPerFrame;
}

} // namespace vostrel
