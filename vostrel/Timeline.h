#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

namespace vostrel {

// One stream's time as the output sees it: continuous and strictly rising whatever the input's
// timestamps do. Streams recorded or cut and joined again jump or reset their clocks, and a
// damaged tag can claim any time at all; such a jump is a discontinuity, and the stream goes
// on from where it was rather than leaving a gap for the frame-rate conversion to fill.
class Timeline {
public:
    // `timeBase` is the stream's; gaps up to `maxGap` seconds are kept as real gaps, and a
    // stream may start up to 30 s after the file.
    Timeline(AVRational timeBase, double maxGap);

    // The output time of a frame or packet stamped `time` (AV_NOPTS_VALUE when unstamped) that
    // lasts `length`; both in the stream's time base.
    std::int64_t Map(std::int64_t time, std::int64_t length);
    // Where the latest mapped frame ends; 0 before the first.
    std::int64_t End() const { return end_; }
    bool Started() const { return last_ != AV_NOPTS_VALUE; }

private:
    std::int64_t maxForward_;
    std::int64_t maxBackward_;
    std::int64_t maxStart_;
    std::int64_t offset_ = 0; // added to the input's time
    std::int64_t last_ = AV_NOPTS_VALUE;
    std::int64_t end_ = 0;
};

} // namespace vostrel
