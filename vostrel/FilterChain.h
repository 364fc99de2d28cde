#pragma once

#include "FFmpeg.h"

#include <string>

namespace vostrel {

// One libavfilter graph with a single source and a single sink, described in libavfilter's
// syntax, e.g. "pp=subfilters=lb,scale=480:272,fps=30000/1001".
class FilterChain {
public:
    // `sourceArguments` configures the "buffer" (video) or "abuffer" (audio) source.
    bool Build(AVMediaType type, const std::string &sourceArguments, const std::string &description,
               std::string &error);
    // Fixed-size audio frames for encoders that need them.
    void SetAudioFrameSize(int samples);

    bool Push(AVFrame *frame, std::string &error);
    // Ends the input at `endPts` (in the source's time base), so the last frame keeps its length.
    bool Close(std::int64_t endPts, std::string &error);
    // Takes one filtered frame: 0, AVERROR(EAGAIN) when more input is needed, AVERROR_EOF at
    // the end, or another negative error.
    int Pull(AVFrame &frame);

    AVFilterContext &Sink() const { return *sink_; }

private:
    FilterGraphPtr graph_;
    AVFilterContext *source_ = nullptr;
    AVFilterContext *sink_ = nullptr;
};

} // namespace vostrel
