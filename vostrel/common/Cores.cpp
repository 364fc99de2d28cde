/*
 * Shares the cores out between conversions and labels threads.
 */
#include "common/Cores.h"

#include "util/JobsAtOnce.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vostrel {

int CoresPerConversion() {
    // Integer division rounds down: 4 cores over 8 jobs gives 0, raised to 1.
    return std::max(1, UsableCores() / kelvara::JobsFromText(std::getenv(kelvara::jobsVariable)));
}

void NameThisThread(const char *role, int instance) {
    char name[16];
    // Instances count from 0, so 1 shows as 2.
    if (instance > 0)
        std::snprintf(name, sizeof name, "%s %d", role, instance + 1);
    else
        std::snprintf(name, sizeof name, "%s", role);
    pthread_setname_np(pthread_self(), name);
}

} // namespace vostrel
