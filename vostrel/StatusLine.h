#pragma once

#include <cstdint>
#include <string>

namespace vostrel {

// A snapshot of the conversion for the status line.
struct Status {
    double position = 0; // seconds of video written
    double audioPosition = 0;
    double percent = 0; // 0 to 100
    long frames = 0;
    double elapsed = 0; // seconds since the start
    std::int64_t videoBytes = 0;
    std::int64_t audioBytes = 0;
};

// The status line in MEncoder's shape, ending in a carriage return:
// "Pos:  12.3s    370f ( 41%)  95.12fps Trem:   0min   2mb  A-V:0.000 [800:128]\r"
std::string FormatStatus(const Status &status);

} // namespace vostrel
