#pragma once

#include <cstdint>
#include <thread>

namespace vostrel {

// The processors this process may run on (its affinity mask, so that a run pinned to one
// processor stays on one thread); at least 1.
int UsableCores();

// Names the calling thread as `top` and perf show it ("sound 2"), within the 15 bytes allowed.
void NameThisThread(const char *role, int instance = 0);

// CPU time spent so far, in seconds: by the whole process, and by one running thread (0 when
// it cannot be told).
double ProcessCpuSeconds();
double ThreadCpuSeconds(std::thread &thread);

// Whether more encoders for one stream would make the conversion faster: its one encoder spent
// `ownSeconds` of CPU time on `ownFrames` frames, while the rest of the process spent
// `otherSeconds` on its part of `otherFrames` frames' time. The rest spreads over the other
// cores; one encoder cannot, so it sets the pace when it costs more per frame than that.
bool SplitPays(double ownSeconds, std::int64_t ownFrames, double otherSeconds,
               std::int64_t otherFrames, int cores);

} // namespace vostrel
