/*
 * Runs frames through a libavfilter graph with one source and one sink. A FrameFormat, read from a
 * decoder or a frame, supplies the source's arguments; Build keeps it, and Push checks incoming
 * frames against it. Build must succeed before the other calls, as they work on the source and
 * sink it creates. Frames enter through Push and leave through Pull, and Close marks the end so
 * that Pull can drain what the filters still hold.
 */
#include "FilterChain.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace vostrel {
namespace {

struct InOutDeleter {
    void operator()(AVFilterInOut *inOut) const { avfilter_inout_free(&inOut); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

// A fraction stays exact: 30000/1001 has no finite decimal form.
std::string RateText(AVRational rate) {
    return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

// Describes a cleaned copy, so the caller's layout is untouched. The copy must be uninitialised
// afterwards because a custom layout owns memory.
std::string LayoutText(const AVChannelLayout &layout) {
    AVChannelLayout known{};
    CopyKnownLayout(known, layout);
    char text[128] = {};
    av_channel_layout_describe(&known, text, sizeof text);
    av_channel_layout_uninit(&known);
    return text;
}

} // namespace

// A layout without an order, or one that fails the check, is replaced by the default for its
// channel count: 2 channels become stereo, and a count below 1 is taken as 1. The caller releases
// `known`.
void CopyKnownLayout(AVChannelLayout &known, const AVChannelLayout &layout) {
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0)
        av_channel_layout_default(&known, std::max(1, layout.nb_channels));
    else
        av_channel_layout_copy(&known, &layout);
}

FrameFormat FrameFormat::Of(const AVFrame &frame, AVMediaType type, AVRational timeBase) {
    FrameFormat format;
    format.type = type;
    format.format = frame.format;
    format.timeBase = timeBase;
    if (type == AVMEDIA_TYPE_VIDEO) {
        format.width = frame.width;
        format.height = frame.height;
        // An unset aspect becomes 0/1, which libavfilter reads as unknown.
        format.aspect =
            frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio : AVRational{0, 1};
    } else {
        format.sampleRate = frame.sample_rate;
        format.layout = LayoutText(frame.ch_layout);
    }
    return format;
}

// Fills the same fields from the decoder context, so a graph can be set up without a decoded frame
// at hand.
FrameFormat FrameFormat::Of(const AVCodecContext &decoder, AVRational timeBase) {
    FrameFormat format;
    format.type = decoder.codec_type;
    format.timeBase = timeBase;
    if (decoder.codec_type == AVMEDIA_TYPE_VIDEO) {
        format.format = decoder.pix_fmt;
        format.width = decoder.width;
        format.height = decoder.height;
        format.aspect =
            decoder.sample_aspect_ratio.num > 0 ? decoder.sample_aspect_ratio : AVRational{0, 1};
    } else {
        format.format = decoder.sample_fmt;
        format.sampleRate = decoder.sample_rate;
        format.layout = LayoutText(decoder.ch_layout);
    }
    return format;
}

// The aspect is left out: it changes no buffer, and the chain's end fixes the output's.
bool FrameFormat::SameAs(const FrameFormat &other) const {
    // Time bases are compared by value, so 1/25 and 2/50 count as the same.
    return type == other.type && format == other.format && width == other.width &&
           height == other.height && sampleRate == other.sampleRate && layout == other.layout &&
           av_cmp_q(timeBase, other.timeBase) == 0;
}

std::string FrameFormat::SourceArguments() const {
    if (type == AVMEDIA_TYPE_VIDEO)
        return "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
               ":pix_fmt=" + std::to_string(format) + ":time_base=" + RateText(timeBase) +
               ":pixel_aspect=" + RateText(aspect);
    // The name is null for a format FFmpeg doesn't know, and a null pointer must not be added to a
    // string.
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    return "time_base=" + RateText(timeBase) + ":sample_rate=" + std::to_string(sampleRate) +
           ":sample_fmt=" + (name ? name : "none") + ":channel_layout=" + layout;
}

// Can be called again to replace the graph. The filters belong to the graph and die with it, so
// the old pointers are cleared before it is released.
bool FilterChain::Build(const FrameFormat &input, const std::string &description,
                        std::string &error) {
    const bool video = input.type == AVMEDIA_TYPE_VIDEO;
    input_ = input;
    description_ = description;
    source_ = nullptr;
    sink_ = nullptr;
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) {
        error = "Out of memory";
        return false;
    }
    // Our own threads keep both cores busy; threads inside the graph would only compete.
    graph_->nb_threads = 1;
    int result =
        avfilter_graph_create_filter(&source_, avfilter_get_by_name(video ? "buffer" : "abuffer"),
                                     "in", input.SourceArguments().c_str(), nullptr, graph_.get());
    if (result >= 0)
        result = avfilter_graph_create_filter(
            &sink_, avfilter_get_by_name(video ? "buffersink" : "abuffersink"), "out", nullptr,
            nullptr, graph_.get());
    InOutPtr outputs(avfilter_inout_alloc());
    InOutPtr inputs(avfilter_inout_alloc());
    if (result >= 0 && (!outputs || !inputs))
        result = AVERROR(ENOMEM);
    if (result >= 0) {
        // The names are seen from outside the description: its first filter reads from "in", the
        // open output of our source, and its last one feeds "out", the open input of our sink.
        // They are allocated with av_strdup because avfilter_inout_free frees them.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source_;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink_;
        // The parser may free or replace both lists through these pointers, so ownership is given
        // up before the call and whatever remains is taken back after it, on failure too.
        AVFilterInOut *inputsHead = inputs.release();
        AVFilterInOut *outputsHead = outputs.release();
        result = avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &inputsHead,
                                          &outputsHead, nullptr);
        inputs.reset(inputsHead);
        outputs.reset(outputsHead);
    }
    if (result >= 0)
        result = avfilter_graph_config(graph_.get(), nullptr);
    if (result < 0) {
        graph_.reset();
        error = std::string("Cannot set up the ") + (video ? "video" : "audio") + " filters \"" +
                description + "\": " + ErrorText(result);
        return false;
    }
    // A rebuilt graph has a new sink that knows nothing of the earlier setting, so the remembered
    // size is applied again.
    if (frameSize_ > 0)
        av_buffersink_set_frame_size(sink_, static_cast<unsigned>(frameSize_));
    return true;
}

void FilterChain::SetAudioFrameSize(int samples) {
    frameSize_ = samples;
    av_buffersink_set_frame_size(sink_, static_cast<unsigned>(samples));
}

// Takes only frames that match the format the source was built with. KEEP_REF leaves the caller's
// reference intact, so the caller still has to release the frame. AVERROR_EOF is not a failure:
// the graph wants no more input, and the frame is simply not used.
bool FilterChain::Push(AVFrame *frame, std::string &error) {
    const AVMediaType type = input_.type;
    // The frame is given the graph's own time base, so this compares the other fields; its
    // timestamps must already be in that base.
    if (!FrameFormat::Of(*frame, type, input_.timeBase).SameAs(input_)) {
        error = std::string("Filtering failed: a ") +
                (type == AVMEDIA_TYPE_VIDEO ? "picture" : "sound") +
                " of another format reached filters built for " + input_.SourceArguments();
        return false;
    }
    const int result = av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (result < 0 && result != AVERROR_EOF) {
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    return true;
}

// The PUSH flag sends the end through the graph at once. With a last frame at 99 and `endPts` 100
// in a time base of 1/25, that frame lasts 1/25 s.
bool FilterChain::Close(std::int64_t endPts, std::string &error) {
    const int result = av_buffersrc_close(source_, endPts, AV_BUFFERSRC_FLAG_PUSH);
    if (result < 0) {
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    return true;
}

int FilterChain::Pull(AVFrame &frame) {
    return av_buffersink_get_frame(sink_, &frame);
}

} // namespace vostrel
