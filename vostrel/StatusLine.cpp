/*
 * Turns one snapshot into text and keeps nothing between calls: speed, time left and final size
 * are averages over the whole run so far, and each shows 0 while its divisor is still 0.
 */
#include "vostrel/StatusLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vostrel {

std::string FormatStatus(const Status &status) {
    const double percent = std::clamp(status.percent, 0.0, 100.0);
    const double fps = status.elapsed > 0 ? status.frames / status.elapsed : 0;
    const double done = percent / 100;
    // Assumes the rest goes at the average pace: 60 s spent at 25 % leaves 60 * 0.75 / 0.25 / 60 =
    // 3 minutes.
    const double remainingMinutes = done > 0 ? status.elapsed * (1 - done) / done / 60 : 0;
    const double bytes = static_cast<double>(status.videoBytes + status.audioBytes);
    const double expectedMegabytes = done > 0 ? bytes / done / (1024 * 1024) : 0;
    const double position = std::max(status.position, 0.0);
    const auto kbits = [position](std::int64_t streamBytes) {
        return position > 0 ? static_cast<long>(std::lround(streamBytes * 8 / position / 1000))
                            : 0L;
    };
    // Without sound written, audioPosition would make the difference grow with the video, so it
    // stays 0.
    const double offset = status.audioBytes > 0 ? status.audioPosition - status.position : 0;
    char line[160];
    std::snprintf(line, sizeof line,
                  "Pos:%6.1fs %6ldf (%3d%%) %6.2ffps Trem:%4ldmin %4ldmb  A-V:%.3f [%ld:%ld]\r",
                  position, status.frames, static_cast<int>(percent), fps,
                  std::lround(remainingMinutes), std::lround(expectedMegabytes), offset,
                  kbits(status.videoBytes), kbits(status.audioBytes));
    return line;
}

} // namespace vostrel
