#include "vostrel/Timeline.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vostrel {
namespace {

// A step back up to this much is reordering or jitter and is only straightened; a longer one
// is a clock that was reset.
constexpr double maxBackwardSeconds = 0.5;

// How late a stream may start after the file does; a later first stamp is damage.
constexpr double maxStartSeconds = 30;

// Far beyond any real timestamp, yet its sums with a length cannot overflow.
constexpr std::int64_t timeLimit = std::numeric_limits<std::int64_t>::max() / 4;

std::int64_t Seconds(double seconds, AVRational timeBase) {
    return std::max<std::int64_t>(
        1, av_rescale_q(static_cast<std::int64_t>(seconds * 1000), AVRational{1, 1000}, timeBase));
}

} // namespace

Timeline::Timeline(AVRational timeBase, double maxGap)
    : maxForward_(Seconds(maxGap, timeBase)), maxBackward_(Seconds(maxBackwardSeconds, timeBase)),
      maxStart_(Seconds(maxStartSeconds, timeBase)) {}

std::int64_t Timeline::Map(std::int64_t time, std::int64_t length, std::int64_t othersEnd) {
    length = std::clamp<std::int64_t>(length, 1, maxForward_);
    std::int64_t mapped = end_;
    if (time != AV_NOPTS_VALUE && time > -timeLimit && time < timeLimit) {
        mapped = time + offset_;
        const std::int64_t maxForward = last_ == AV_NOPTS_VALUE ? maxStart_ : maxForward_;
        // Where every stream jumps, the first to do so finds the others still behind, and each
        // closes its jump up in turn.
        const bool othersWentOn = othersEnd != AV_NOPTS_VALUE && othersEnd < timeLimit &&
                                  mapped <= othersEnd + maxForward_;
        if ((mapped > end_ + maxForward && !othersWentOn) || mapped < end_ - maxBackward_ ||
            mapped < -timeLimit || mapped > timeLimit) {
            offset_ = end_ - time;
            mapped = end_;
        }
    }
    if (last_ != AV_NOPTS_VALUE && mapped <= last_)
        mapped = last_ + 1;
    last_ = mapped;
    end_ = std::max(end_, mapped + length);
    return mapped;
}

} // namespace vostrel
