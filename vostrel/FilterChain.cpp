#include "FilterChain.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace vostrel {
namespace {

struct InOutDeleter {
    void operator()(AVFilterInOut *inOut) const { avfilter_inout_free(&inOut); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

} // namespace

bool FilterChain::Build(AVMediaType type, const std::string &sourceArguments,
                        const std::string &description, std::string &error) {
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) {
        error = "Out of memory";
        return false;
    }
    // Our own threads keep both cores busy; threads inside the graph would only compete.
    graph_->nb_threads = 1;
    int result =
        avfilter_graph_create_filter(&source_, avfilter_get_by_name(video ? "buffer" : "abuffer"),
                                     "in", sourceArguments.c_str(), nullptr, graph_.get());
    if (result >= 0)
        result = avfilter_graph_create_filter(
            &sink_, avfilter_get_by_name(video ? "buffersink" : "abuffersink"), "out", nullptr,
            nullptr, graph_.get());
    InOutPtr outputs(avfilter_inout_alloc());
    InOutPtr inputs(avfilter_inout_alloc());
    if (result >= 0 && (!outputs || !inputs))
        result = AVERROR(ENOMEM);
    if (result >= 0) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source_;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink_;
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
        error = std::string("Cannot set up the ") + (video ? "video" : "audio") + " filters \"" +
                description + "\": " + ErrorText(result);
        return false;
    }
    return true;
}

void FilterChain::SetAudioFrameSize(int samples) {
    av_buffersink_set_frame_size(sink_, static_cast<unsigned>(samples));
}

bool FilterChain::Push(AVFrame *frame, std::string &error) {
    const int result = av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (result < 0 && result != AVERROR_EOF) {
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    return true;
}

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
