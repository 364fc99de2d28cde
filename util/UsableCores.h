#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kelvara {

// The processors this process may run on (its affinity mask, so that a run pinned to one
// processor counts one); at least 1.
inline int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return std::max(1, CPU_COUNT(&set));
}

} // namespace kelvara
