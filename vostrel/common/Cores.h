#pragma once

#include "util/UsableCores.h"

#include <thread>

namespace vostrel {

// The processors this process may run on; at least 1.
using kelvara::UsableCores;

// The cores one conversion may count on for work outside the core tokens (the decoder's
// threads): the usable cores shared among the conversions that KELVARA_JOBS says run at once on
// this machine (kelvara-cli -j sets it for its encoders); at least 1.
int CoresPerConversion();

// Names the calling thread as `top` and perf show it ("sound 2"), within the 15 bytes allowed.
void NameThisThread(const char *role, int instance = 0);

} // namespace vostrel
