#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

namespace vostrel {

// One stream's time as the output sees it: continuous and strictly rising whatever the input's
// timestamps do. Streams recorded or cut and joined again jump or reset their clocks, and a
// damaged tag can claim any time at all; such a jump is a discontinuity, and the stream goes
// on from where it was rather than leaving a gap for the frame-rate conversion to fill. A
// stream that only paused while another went on (a still picture over music) jumps as far,
// and there the time really passed: that gap is kept, however long, so that the streams stay
// together.
class Timeline {
public:
    // `timeBase` is the stream's; gaps up to `maxGap` seconds are kept as real gaps, and a
    // stream may start up to 30 s after the file.
    Timeline(AVRational timeBase, double maxGap);

    // The output time of a frame or packet stamped `time` (AV_NOPTS_VALUE when unstamped) that
    // lasts `length`. `othersEnd` is where the other streams' output has reached
    // (AV_NOPTS_VALUE without other streams): a longer jump forward that lands no more than
    // `maxGap` past it is a pause of this stream alone. All three in the stream's time base.
    std::int64_t Map(std::int64_t time, std::int64_t length,
                     std::int64_t othersEnd = AV_NOPTS_VALUE);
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
