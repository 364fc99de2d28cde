#include "common/Cores.h"

#include "util/JobsAtOnce.h"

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

int CoresPerConversion() {
    return std::max(1, UsableCores() / kelvara::JobsFromText(std::getenv(kelvara::jobsVariable)));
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
