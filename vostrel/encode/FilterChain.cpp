/*
 * Runs pictures or sound through a libavfilter graph built from a text description. A FrameFormat,
 * taken from a decoder or a frame, tells what enters; Build turns it into the source's arguments
 * and joins source, described filters and sink, then Push feeds frames, Pull fetches results and
 * Close marks the end. A linear blend that leads a video description may run in a
 * StripPostprocessor ahead of the graph, and a pp filter that takes short pictures is rewritten
 * and the graph built again. Push, Pull, Close and SetAudioFrameSize use the source or sink
 * directly, so a Build must have succeeded before them.
 */
#include "encode/FilterChain.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <vector>

namespace vostrel {
namespace {

// avfilter_inout_free frees the whole linked list, so whatever ends the parser leaves unconnected
// go with its head.
struct InOutDeleter {
    void operator()(AVFilterInOut *inOut) const { avfilter_inout_free(&inOut); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

// libpostproc reads the line above the picture it writes when a plane is 8 to 15 lines high
// (pictures of 16 to 31 lines in 4:2:0). Such a picture goes through it with 16 lines of its own
// top edge above (and its last line and column once more where the height or width is odd, as
// pad keeps 4:2:0 sides even), cut off after: libpostproc's own output, byte for byte where the
// sides are even.
constexpr int shortestRoomless = 32;
constexpr int tallestUnharmed = 15;
// In 4:2:0 this is 8 chroma lines, so the picture keeps its place in libpostproc's grid of 8-line
// blocks in luma and chroma alike.
constexpr int postprocessingRoom = 16;

struct PictureSides {
    int width;
    int height;
};

// The size of the pictures entering each pp filter, in the description's order.
std::vector<PictureSides> PostprocessedSizes(const AVFilterGraph &graph) {
    std::vector<PictureSides> sizes;
    for (unsigned i = 0; i < graph.nb_filters; ++i) {
        const AVFilterContext &filter = *graph.filters[i];
        // A link's width and height are settled by avfilter_graph_config, so the graph must be
        // configured before it is read here.
        if (std::strcmp(filter.filter->name, "pp") == 0 && filter.nb_inputs > 0)
            sizes.push_back({filter.inputs[0]->w, filter.inputs[0]->h});
    }
    return sizes;
}

// The padding goes above the picture, at y = 16, and smear fills it from the picture's edge lines.
// A 33x17 picture becomes pad=34:34:0:16 (17 + 16 + 1 lines), with one line smeared below and one
// column at the right, and crop=33:17:0:16 takes it out again. Without exact=1, crop would round
// an odd size to the chroma grid.
std::string RoomAbove(const std::string &pp, PictureSides sides) {
    const std::string room = std::to_string(postprocessingRoom);
    const int oddWidth = sides.width % 2;
    const int oddHeight = sides.height % 2;
    const std::string width = std::to_string(sides.width);
    const std::string height = std::to_string(sides.height);
    return "pad=" + std::to_string(sides.width + oddWidth) + ":" +
           std::to_string(sides.height + postprocessingRoom + oddHeight) + ":0:" + room +
           ",fillborders=top=" + room + ":bottom=" + std::to_string(oddHeight) +
           ":right=" + std::to_string(oddWidth) + ":mode=smear," + pp + ",crop=" + width + ":" +
           height + ":0:" + room + ":exact=1";
}

// `description` with each pp filter that takes such short pictures given room.
std::string WithRoomAbovePostprocessing(const std::string &description,
                                        const std::vector<PictureSides> &sizes) {
    std::string wrapped;
    std::size_t next = 0;
    // `<=` keeps an empty item after a trailing comma: BuildGraph compares the result with the
    // description, and a lost comma would look like a rewrite.
    for (std::size_t start = 0; start <= description.size();) {
        std::size_t end = description.find(',', start);
        // A comma after a backslash belongs to a filter's argument: "select=gt(n\,10),pp" is two
        // items, not three.
        while (end != std::string::npos && end > start && description[end - 1] == '\\')
            end = description.find(',', end + 1);
        if (end == std::string::npos)
            end = description.size();
        std::string item = description.substr(start, end - start);
        // The name must be followed by "=" or nothing, so that pp7, another filter, is not taken
        // for pp. `next` moves on for tall pictures too, which keeps each size with its own
        // filter.
        if ((item == "pp" || item.rfind("pp=", 0) == 0) && next < sizes.size()) {
            const PictureSides sides = sizes[next++];
            if (sides.height > tallestUnharmed && sides.height < shortestRoomless)
                item = RoomAbove(item, sides);
        }
        wrapped += (wrapped.empty() ? "" : ",") + item;
        start = end + 1;
    }
    return wrapped;
}

constexpr char linearBlend[] = "pp=subfilters=lb";

// The description after a leading linear blend, or nothing when it does not start with one.
bool AfterLinearBlend(const std::string &description, std::string &rest) {
    // Less the terminating null, which `description` does not contain.
    const std::size_t length = sizeof linearBlend - 1;
    if (description.compare(0, length, linearBlend) != 0)
        return false;
    // The graph still needs a filter between source and sink, so a blend on its own leaves the
    // pass-through "null". "pp=subfilters=lb,hflip" leaves "hflip"; any other character after the
    // blend means further pp options, and the whole description then stays with libavfilter.
    if (description.size() == length)
        rest = "null";
    else if (description[length] == ',')
        rest = description.substr(length + 1);
    else
        return false;
    return true;
}

std::string RateText(AVRational rate) {
    return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

std::string LayoutText(const AVChannelLayout &layout) {
    // Zeroed first, because av_channel_layout_copy releases what its destination held before.
    AVChannelLayout known{};
    CopyKnownLayout(known, layout);
    char text[128] = {};
    av_channel_layout_describe(&known, text, sizeof text);
    av_channel_layout_uninit(&known);
    return text;
}

} // namespace

void CopyKnownLayout(AVChannelLayout &known, const AVChannelLayout &layout) {
    // Without a usable order only the channel count counts: two unspecified channels become
    // stereo, and a count of 0 is taken as mono.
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
        format.aspect =
            frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio : AVRational{0, 1};
    } else {
        format.sampleRate = frame.sample_rate;
        // Both overloads put the layout through LayoutText, so an unspecified stereo frame equals
        // a decoder that reports plain stereo, and SameAs sees no change of format.
        format.layout = LayoutText(frame.ch_layout);
    }
    return format;
}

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
    // av_cmp_q compares the values of the time bases, so 1/25 and 2/50 are the same.
    return type == other.type && format == other.format && width == other.width &&
           height == other.height && sampleRate == other.sampleRate && layout == other.layout &&
           av_cmp_q(timeBase, other.timeBase) == 0;
}

std::string FrameFormat::SourceArguments() const {
    if (type == AVMEDIA_TYPE_VIDEO)
        return "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
               ":pix_fmt=" + std::to_string(format) + ":time_base=" + RateText(timeBase) +
               ":pixel_aspect=" + RateText(aspect);
    // The name is null for a format libavutil does not know, and a null pointer cannot be appended
    // to a string.
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    return "time_base=" + RateText(timeBase) + ":sample_rate=" + std::to_string(sampleRate) +
           ":sample_fmt=" + (name ? name : "none") + ":channel_layout=" + layout;
}

bool FilterChain::Build(const FrameFormat &input, const std::string &description,
                        std::string &error) {
    strips_.reset();
    std::string rest;
    bool built = false;
    // The strips take the blend only if they support this format and size; otherwise the full
    // description, blend included, goes to the graph. The graph behind the strips is built for the
    // same `input`, as their output must keep its format and size.
    if (input.type == AVMEDIA_TYPE_VIDEO && AfterLinearBlend(description, rest) &&
        StripPostprocessor::Takes(input.format, input.width, input.height)) {
        strips_ = std::make_unique<StripPostprocessor>();
        built = strips_->Open(input.width, input.height, error) && BuildGraph(input, rest, error);
    } else {
        built = BuildGraph(input, description, error);
    }
    // The description is kept as given, without the split or the added room, and also after a
    // failure.
    description_ = description; // `description` may be description_ itself (Rebuild)
    if (!built) {
        strips_.reset();
        graph_.reset();
    }
    return built;
}

bool FilterChain::BuildGraph(const FrameFormat &input, const std::string &description,
                             std::string &error) {
    const bool video = input.type == AVMEDIA_TYPE_VIDEO;
    input_ = input;
    // Resetting graph_ frees the filters these point to, also when this method calls itself for
    // the rewritten description.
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
        // The names are seen from the description: the source's open output feeds its "in", and
        // its "out" feeds the sink's open input.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source_;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink_;
        // The parser consumes the lists and changes the heads to what is left over, so ownership
        // is given up for the call and taken back after it.
        AVFilterInOut *inputsHead = inputs.release();
        AVFilterInOut *outputsHead = outputs.release();
        result = avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &inputsHead,
                                          &outputsHead, nullptr);
        inputs.reset(inputsHead);
        outputs.reset(outputsHead);
    }
    if (result >= 0)
        result = avfilter_graph_config(graph_.get(), nullptr);
    if (result >= 0 && video) {
        // Picture sizes are known only once the graph is configured, so it is first built as
        // described. The second build ends the recursion: heights of 16 to 31 now reach pp as 32
        // to 48 lines, which need no more room.
        const std::string wrapped =
            WithRoomAbovePostprocessing(description, PostprocessedSizes(*graph_));
        if (wrapped != description)
            return BuildGraph(input, wrapped, error);
    }
    if (result < 0) {
        graph_.reset();
        error = std::string("Cannot set up the ") + (video ? "video" : "audio") + " filters \"" +
                description + "\": " + ErrorText(result);
        return false;
    }
    // A rebuilt graph has a new sink, which must be told the frame size again.
    if (frameSize_ > 0)
        av_buffersink_set_frame_size(sink_, static_cast<unsigned>(frameSize_));
    return true;
}

void FilterChain::SetAudioFrameSize(int samples) {
    frameSize_ = samples;
    av_buffersink_set_frame_size(sink_, static_cast<unsigned>(samples));
}

bool FilterChain::Push(AVFrame *frame, std::string &error) {
    const AVMediaType type = input_.type;
    // The graph is fixed to the format it was built for, so a change in mid-stream is refused
    // here. The frame carries no time base in this check: its timestamps must already be in
    // input_.timeBase.
    if (!FrameFormat::Of(*frame, type, input_.timeBase).SameAs(input_)) {
        error = std::string("Filtering failed: a ") +
                (type == AVMEDIA_TYPE_VIDEO ? "picture" : "sound") +
                " of another format reached filters built for " + input_.SourceArguments();
        return false;
    }
    int result = 0;
    if (strips_) {
        FramePtr blended;
        if (!strips_->Run(*frame, blended, error))
            return false;
        // The blended frame is this method's own, so the graph may take over its reference; in the
        // other branch KEEP_REF leaves the caller's frame intact.
        result = av_buffersrc_add_frame_flags(source_, blended.get(), 0);
    } else {
        result = av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    }
    // End of file means that the source accepts no more frames; the frame is dropped and the call
    // succeeds.
    if (result < 0 && result != AVERROR_EOF) {
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    return true;
}

bool FilterChain::Close(std::int64_t endPts, std::string &error) {
    // `endPts` is in the input's time base. The push flag runs the end through the graph at once,
    // so that filters holding frames back release them to Pull.
    const int result = av_buffersrc_close(source_, endPts, AV_BUFFERSRC_FLAG_PUSH);
    if (result < 0) {
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    return true;
}

int FilterChain::Pull(AVFrame &frame) {
    // The code is handed on unchanged: AVERROR(EAGAIN) asks for another Push, AVERROR_EOF says
    // that all output was fetched. On success the caller owns the reference in `frame`.
    return av_buffersink_get_frame(sink_, &frame);
}

} // namespace vostrel
