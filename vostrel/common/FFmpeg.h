/*
 * Ties each FFmpeg object to a unique_ptr whose deleter calls the library's matching free
 * function, so an early return releases what was opened. Most of those functions take a pointer to
 * the pointer and null it; here that is the deleter's own parameter.
 */
#pragma once

// Owning handles for FFmpeg objects and the few helpers every stage of the pipeline shares.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace vostrel {

struct InputContextDeleter {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
// The output's AVIOContext belongs to OutputFile, which writes it into a file of its own.
struct OutputContextDeleter {
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct IoContextDeleter {
    // Flushes buffered output before closing. Fits contexts from avio_open, not those from
    // avio_alloc_context.
    void operator()(AVIOContext *context) const { avio_closep(&context); }
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph *graph) const { avfilter_graph_free(&graph); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

// An AVDictionary that frees itself; pass Address() to the calls that take AVDictionary**.
class Dictionary {
public:
    Dictionary() = default;
    // A copy would hold the same pointer and free it twice.
    Dictionary(const Dictionary &) = delete;
    Dictionary &operator=(const Dictionary &) = delete;
    ~Dictionary() { av_dict_free(&dictionary_); }

    void Set(const char *key, const std::string &value) {
        // With flags 0 the library copies key and value, so temporaries are fine, and a repeated
        // key replaces the earlier value.
        av_dict_set(&dictionary_, key, value.c_str(), 0);
    }
    // Calls such as avcodec_open2 swap in a dictionary of the options they did not use; the
    // destructor frees whatever is left here.
    AVDictionary **Address() { return &dictionary_; }

private:
    AVDictionary *dictionary_ = nullptr;
};

inline std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

inline FramePtr MakeFrame() {
    // Null when memory runs out, so callers check before use.
    return FramePtr(av_frame_alloc());
}
inline PacketPtr MakePacket() {
    return PacketPtr(av_packet_alloc());
}

} // namespace vostrel
