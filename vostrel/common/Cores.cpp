#include "common/Cores.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vostrel {

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&set));
}

namespace {

// A positive count from the environment, or 1 (unset, not a number, out of range).
int JobsFromEnvironment() {
    const char *text = std::getenv("KELVARA_JOBS");
    if (!text || !*text)
        return 1;
    char *end = nullptr;
    const long jobs = std::strtol(text, &end, 10);
    return *end == '\0' && jobs >= 1 && jobs <= 1 << 16 ? static_cast<int>(jobs) : 1;
}

} // namespace

int CoresPerConversion() {
    return std::max(1, UsableCores() / JobsFromEnvironment());
}

void NameThisThread(const char *role, int instance) {
    char name[16];
    if (instance > 0)
        std::snprintf(name, sizeof name, "%s %d", role, instance + 1);
    else
        std::snprintf(name, sizeof name, "%s", role);
    pthread_setname_np(pthread_self(), name);
}

} // namespace vostrel
