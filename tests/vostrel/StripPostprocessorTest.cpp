#include "encode/StripPostprocessor.h"
#include "encode/FilterChain.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vostrel {
namespace {

struct InOutDeleter {
    void operator()(AVFilterInOut *inOut) const { avfilter_inout_free(&inOut); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

// A graph of libavfilter's own: "source" feeds `description` when `input` is given, otherwise
// `description` starts with a source filter of its own.
class Graph {
public:
    Graph(const FrameFormat *input, const std::string &description) {
        graph_.reset(avfilter_graph_alloc());
        graph_->nb_threads = 1;
        AVFilterInOut *outputs = nullptr;
        AVFilterInOut *inputs = avfilter_inout_alloc();
        avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, graph_.get());
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink_;
        if (input) {
            avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in",
                                         input->SourceArguments().c_str(), nullptr, graph_.get());
            outputs = avfilter_inout_alloc();
            outputs->name = av_strdup("in");
            outputs->filter_ctx = source_;
        }
        ok_ = avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &inputs, &outputs,
                                       nullptr) >= 0 &&
              avfilter_graph_config(graph_.get(), nullptr) >= 0;
        InOutPtr freeInputs(inputs);
        InOutPtr freeOutputs(outputs);
    }
    bool Ok() const { return ok_; }
    bool Push(AVFrame &frame) {
        return av_buffersrc_add_frame_flags(source_, &frame, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0;
    }
    FramePtr Pull() {
        FramePtr frame(av_frame_alloc());
        if (av_buffersink_get_frame(sink_, frame.get()) < 0)
            frame.reset();
        return frame;
    }

private:
    FilterGraphPtr graph_;
    AVFilterContext *source_ = nullptr;
    AVFilterContext *sink_ = nullptr;
    bool ok_ = false;
};

FrameFormat PictureFormat(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    FrameFormat picture;
    picture.type = AVMEDIA_TYPE_VIDEO;
    picture.format = format;
    picture.width = width;
    picture.height = height;
    picture.aspect = AVRational{1, 1};
    picture.timeBase = AVRational{1, 25};
    return picture;
}

// Noise everywhere, the padding right of the picture too: libpostproc reads it there.
FramePtr RandomPicture(int width, int height, std::int64_t pts, std::mt19937 &random) {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->pts = pts;
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        const int lines = plane == 0 ? height : (height + 1) / 2;
        for (int line = 0; line < lines; ++line)
            for (int x = 0; x < frame->linesize[plane]; ++x)
                frame->data[plane][line * frame->linesize[plane] + x] =
                    static_cast<std::uint8_t>(random());
    }
    return frame;
}

// Pictures from libavfilter's test sources: edges, gradients and text as a video has them.
std::vector<FramePtr> GeneratedPictures(const std::string &source, int width, int height,
                                        int count) {
    Graph graph(nullptr, source + "=size=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":rate=25,format=yuv420p");
    std::vector<FramePtr> pictures;
    if (!graph.Ok())
        return pictures;
    for (int i = 0; i < count; ++i)
        if (FramePtr picture = graph.Pull())
            pictures.push_back(std::move(picture));
    return pictures;
}

// Where two pictures differ, or empty. The last chroma line of an odd height is one libpostproc
// does not write, so libavfilter's filter leaves whatever its buffer held: strips keep the
// input's line there.
std::string Difference(const AVFrame &expected, const AVFrame &actual, const AVFrame &input) {
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.format != actual.format)
        return "the picture's format differs";
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? expected.width : (expected.width + 1) / 2;
        const int lines = plane == 0 ? expected.height : (expected.height + 1) / 2;
        const int blended = plane == 0 ? lines : expected.height / 2;
        for (int line = 0; line < lines; ++line) {
            const AVFrame &reference = line < blended ? expected : input;
            const std::uint8_t *want = reference.data[plane] + line * reference.linesize[plane];
            const std::uint8_t *got = actual.data[plane] + line * actual.linesize[plane];
            for (int x = 0; x < width; ++x)
                if (want[x] != got[x])
                    return "plane " + std::to_string(plane) + " line " + std::to_string(line) +
                           " column " + std::to_string(x) + ": " + std::to_string(want[x]) +
                           " expected, " + std::to_string(got[x]) + " made";
        }
    }
    return {};
}

// Each picture through libavfilter's pp=subfilters=lb on the whole picture and through strips,
// in turn, so that what one picture leaves in either's context reaches the next.
void ExpectSameAsLibavfilter(const std::vector<FramePtr> &pictures, const std::string &what) {
    ASSERT_FALSE(pictures.empty()) << what;
    const int width = pictures[0]->width;
    const int height = pictures[0]->height;
    ASSERT_TRUE(StripPostprocessor::Takes(AV_PIX_FMT_YUV420P, width, height)) << what;
    const FrameFormat format = PictureFormat(width, height);
    Graph whole(&format, "pp=subfilters=lb");
    ASSERT_TRUE(whole.Ok()) << what;
    StripPostprocessor strips;
    std::string error;
    ASSERT_TRUE(strips.Open(width, height, error)) << error;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(whole.Push(*pictures[i])) << what;
        FramePtr expected = whole.Pull();
        ASSERT_TRUE(expected) << what;
        FramePtr blended;
        ASSERT_TRUE(strips.Run(*pictures[i], blended, error)) << error;
        EXPECT_EQ(blended->pts, pictures[i]->pts) << what;
        const std::string difference = Difference(*expected, *blended, *pictures[i]);
        EXPECT_TRUE(difference.empty()) << what << ", picture " << i << ": " << difference;
    }
}

struct Sides {
    int width;
    int height;
};

// Whole strips, a strip and a bit, a rest too narrow for a strip of its own, widths of no whole
// 8-pixel block, odd sides, the shortest pictures strips take, pictures narrower than one strip.
const Sides sizes[] = {{512, 64}, {640, 480}, {257, 33}, {300, 35}, {513, 101}, {255, 32},
                       {771, 37}, {1283, 50}, {17, 32},  {23, 47},  {16, 32},   {1920, 1080}};

TEST(StripPostprocessorTest, RandomPicturesComeOutAsFromLibavfiltersFilter) {
    std::mt19937 random(7);
    for (const Sides sides : sizes) {
        std::vector<FramePtr> pictures;
        for (int i = 0; i < 3; ++i)
            pictures.push_back(RandomPicture(sides.width, sides.height, i, random));
        ExpectSameAsLibavfilter(pictures, "random " + std::to_string(sides.width) + "x" +
                                              std::to_string(sides.height));
    }
}

TEST(StripPostprocessorTest, GeneratedPicturesComeOutAsFromLibavfiltersFilter) {
    struct Case {
        const char *source;
        Sides sides;
    };
    const Case cases[] = {{"testsrc2", {3840, 2160}},
                          {"testsrc2", {853, 481}},
                          {"mandelbrot", {1283, 721}},
                          {"smptehdbars", {1920, 1080}},
                          {"smptehdbars", {300, 35}}};
    for (const Case &test : cases)
        ExpectSameAsLibavfilter(
            GeneratedPictures(test.source, test.sides.width, test.sides.height, 2),
            std::string(test.source) + " " + std::to_string(test.sides.width) + "x" +
                std::to_string(test.sides.height));
}

TEST(StripPostprocessorTest, TakesOnly420PicturesOfAtLeast32Lines) {
    EXPECT_TRUE(StripPostprocessor::Takes(AV_PIX_FMT_YUV420P, 320, 32));
    EXPECT_TRUE(StripPostprocessor::Takes(AV_PIX_FMT_YUVJ420P, 321, 241));
    // libpostproc reads above planes of 8 to 15 lines: the graph gives those room.
    EXPECT_FALSE(StripPostprocessor::Takes(AV_PIX_FMT_YUV420P, 320, 31));
    EXPECT_FALSE(StripPostprocessor::Takes(AV_PIX_FMT_YUV420P, 320, 8));
    // libpostproc leaves planes narrower than 16 alone, whole or in strips.
    EXPECT_FALSE(StripPostprocessor::Takes(AV_PIX_FMT_YUV420P, 15, 240));
    EXPECT_FALSE(StripPostprocessor::Takes(AV_PIX_FMT_YUV422P, 320, 240));
    EXPECT_FALSE(StripPostprocessor::Takes(AV_PIX_FMT_YUV444P, 320, 240));
}

// The chain, with the strips in front of the rest of its graph, against the whole description
// in libavfilter; other pixel formats and other places stay with libavfilter's filter.
TEST(StripPostprocessorTest, FilterChainBlendsInStripsBeforeTheRest) {
    struct Case {
        Sides sides;
        AVPixelFormat format;
        std::string description;
    };
    const Case cases[] = {
        {{721, 405}, AV_PIX_FMT_YUV420P, "pp=subfilters=lb"},
        // An even height: the scale reads the chroma line that libavfilter's filter leaves
        // unwritten at an odd one.
        {{721, 406}, AV_PIX_FMT_YUV420P, "pp=subfilters=lb,scale=480:272,format=yuv420p"},
        {{320, 240}, AV_PIX_FMT_YUV422P, "pp=subfilters=lb,format=yuv420p"},
        {{320, 240}, AV_PIX_FMT_YUV420P, "scale=322:242,pp=subfilters=lb"},
    };
    std::mt19937 random(11);
    for (const Case &test : cases) {
        const std::string what = test.description + " on " + std::to_string(test.sides.width) +
                                 "x" + std::to_string(test.sides.height) + " " +
                                 av_get_pix_fmt_name(test.format);
        const FrameFormat format = PictureFormat(test.sides.width, test.sides.height, test.format);
        FilterChain chain;
        std::string error;
        ASSERT_TRUE(chain.Build(format, test.description, error)) << error;
        Graph whole(&format, test.description);
        ASSERT_TRUE(whole.Ok()) << what;
        for (int i = 0; i < 2; ++i) {
            FramePtr picture(av_frame_alloc());
            picture->format = test.format;
            picture->width = test.sides.width;
            picture->height = test.sides.height;
            picture->pts = i;
            ASSERT_GE(av_frame_get_buffer(picture.get(), 0), 0);
            const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(test.format);
            for (int plane = 0; plane < 3; ++plane) {
                const int lines = plane == 0 ? test.sides.height
                                             : -((-test.sides.height) >> descriptor->log2_chroma_h);
                for (int byte = 0; byte < lines * picture->linesize[plane]; ++byte)
                    picture->data[plane][byte] = static_cast<std::uint8_t>(random());
            }
            ASSERT_TRUE(chain.Push(picture.get(), error)) << error;
            ASSERT_TRUE(whole.Push(*picture)) << what;
            FramePtr made(av_frame_alloc());
            ASSERT_EQ(chain.Pull(*made), 0) << what;
            FramePtr expected = whole.Pull();
            ASSERT_TRUE(expected) << what;
            const std::string difference = Difference(*expected, *made, *picture);
            EXPECT_TRUE(difference.empty()) << what << ", picture " << i << ": " << difference;
        }
    }
}

} // namespace
} // namespace vostrel
