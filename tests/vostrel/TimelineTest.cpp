// Which jumps in a stream's stamps the output closes up and which it keeps as time that passed:
// stamps in milliseconds, one stream's frames of 40 ms, beside where the other stream has reached.
#include "vostrel/Timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace vostrel {
namespace {

constexpr std::int64_t none = AV_NOPTS_VALUE;

struct Step {
    std::int64_t time;
    std::int64_t othersEnd;
    std::int64_t mapped; // expected
};

struct JumpCase {
    const char *name;
    std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &stream, const JumpCase &testCase) {
    return stream << testCase.name;
}

const JumpCase jumpCases[] = {
    // A still picture over sound: the sound has reached the next picture's time.
    {"PausedWhileTheOtherWentOn", {{0, 0, 0}, {6040, 6000, 6040}, {6080, 6040, 6080}}},
    // Up to the longest gap past where the other stream is, both may have paused a little.
    {"LandsJustPastTheOther", {{0, 0, 0}, {4900, 2000, 4900}}},
    {"LandsFarPastTheOther", {{0, 0, 0}, {5100, 2000, 40}, {5140, 2000, 80}}},
    // A recording started again: each stream finds the other behind, and closes up.
    {"EveryStreamJumps", {{3960, 3990, 3960}, {64000, 4026, 4000}, {64040, 4026, 4040}}},
    {"AloneJumps", {{0, none, 0}, {60000, none, 40}}},
    // A clock set back is a reset, however far the other stream has gone.
    {"SetBackWhileTheOtherWentOn", {{5000, 5000, 5000}, {100, 5100, 5040}}},
    // A first stamp later than a stream may start is kept where the other stream was there.
    {"StartsLateAfterTheOther", {{40000, 40000, 40000}, {40040, 40040, 40040}}},
    {"StartsTooLateAlone", {{40000, none, 0}, {40040, none, 40}}},
    // A damaged stamp far past both streams is closed up, as is the way back from it.
    {"DamagedStampFarAhead", {{0, 0, 0}, {1000000, 40, 40}, {80, 80, 80}}},
};

class Jumps : public ::testing::TestWithParam<JumpCase> {};

TEST_P(Jumps, AreClosedUpOnlyWhereNoOtherStreamWentOn) {
    Timeline timeline(AVRational{1, 1000}, 3);
    for (const Step &step : GetParam().steps)
        EXPECT_EQ(timeline.Map(step.time, 40, step.othersEnd), step.mapped)
            << "the frame stamped " << step.time;
}

std::string JumpCaseName(const ::testing::TestParamInfo<JumpCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Jumps, ::testing::ValuesIn(jumpCases), JumpCaseName);

} // namespace
} // namespace vostrel
