#pragma once

#include <cstdlib>

namespace kelvara {

// How many conversions run at once on this machine: the program tells its encoders (one batch's
// rows side by side, times what it was told itself), and each encoder's decoder takes that share
// of the cores.
inline constexpr char jobsVariable[] = "KELVARA_JOBS";
inline constexpr long maxJobs = 1 << 16;

// The count that the variable's value `text` gives: 1 unless it is a whole number from 1 to
// maxJobs (unset, empty, not a number, out of range).
inline int JobsFromText(const char *text) {
    if (!text || !*text)
        return 1;
    char *end = nullptr;
    const long jobs = std::strtol(text, &end, 10);
    return *end == '\0' && jobs >= 1 && jobs <= maxJobs ? static_cast<int>(jobs) : 1;
}

} // namespace kelvara
