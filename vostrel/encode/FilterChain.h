#pragma once

#include "common/FFmpeg.h"
#include "encode/StripPostprocessor.h"

#include <memory>
#include <string>

namespace vostrel {

// The layout of `layout` as libavfilter and the encoders take it. Decoders that do not know the
// layout tell only the number of channels: the usual layout of that many is assumed. The caller
// uninitialises `known`.
void CopyKnownLayout(AVChannelLayout &known, const AVChannelLayout &layout);

// What a chain's source takes: the properties of the frames it is fed. A decoder's frames may
// change them midway (a new picture size, sample rate or channel layout in the stream).
struct FrameFormat {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    int format = -1; // AVPixelFormat or AVSampleFormat
    int width = 0;
    int height = 0;
    AVRational aspect{0, 1};
    int sampleRate = 0;
    std::string layout; // libavutil's description of the channel layout
    AVRational timeBase{1, 1};

    static FrameFormat Of(const AVFrame &frame, AVMediaType type, AVRational timeBase);
    static FrameFormat Of(const AVCodecContext &decoder, AVRational timeBase);
    // Whether frames of `other` can enter a source built for this one.
    bool SameAs(const FrameFormat &other) const;
    std::string SourceArguments() const;
};

// One libavfilter graph with a single source and a single sink, described in libavfilter's
// syntax, e.g. "pp=subfilters=lb,scale=480:272". It takes only frames of the format it was
// built for; Rebuild() builds it again for another. A leading linear blend of pictures that
// strips can take runs in strips before the graph, which holds the rest.
class FilterChain {
public:
    bool Build(const FrameFormat &input, const std::string &description, std::string &error);
    // The same description for frames of `input`; what the old graph held back is lost, so
    // drain it first (Close, then Pull to the end).
    bool Rebuild(const FrameFormat &input, std::string &error) {
        return Build(input, description_, error);
    }
    // Fixed-size audio frames for encoders that need them.
    void SetAudioFrameSize(int samples);

    bool Built() const { return graph_ != nullptr; }
    const FrameFormat &Input() const { return input_; }
    // False, with the error, for a frame of another format than the source's: filters that
    // were configured for one picture size write past the buffers of another.
    bool Push(AVFrame *frame, std::string &error);
    // Ends the input at `endPts` (in the source's time base), so the last frame keeps its length.
    bool Close(std::int64_t endPts, std::string &error);
    // Takes one filtered frame: 0, AVERROR(EAGAIN) when more input is needed, AVERROR_EOF at
    // the end, or another negative error.
    int Pull(AVFrame &frame);

    AVFilterContext &Sink() const { return *sink_; }

private:
    bool BuildGraph(const FrameFormat &input, const std::string &description, std::string &error);

    FilterGraphPtr graph_;
    std::unique_ptr<StripPostprocessor> strips_;
    AVFilterContext *source_ = nullptr;
    AVFilterContext *sink_ = nullptr;
    FrameFormat input_;
    std::string description_;
    int frameSize_ = 0;
};

} // namespace vostrel
