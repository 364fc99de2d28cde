#include "encode/StripPostprocessor.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libpostproc/postprocess.h>
}

#include <algorithm>
#include <cstring>

namespace vostrel {
namespace {

// A multiple of 16, so that each strip starts on one of libpostproc's 8-pixel blocks in the
// chroma planes as well. libpostproc leaves planes narrower than 16 alone, so the last strip
// takes a narrower rest along: a strip's buffer is up to 16 wider.
constexpr int stripWidth = 256;
constexpr int smallestPlane = 16;
constexpr int widestStrip = stripWidth + smallestPlane;
constexpr int chromaStripWidth = widestStrip / 2;
constexpr int shortestStripped = 32;

struct ContextDeleter {
    void operator()(pp_context *context) const { pp_free_context(context); }
};
struct ModeDeleter {
    void operator()(pp_mode *mode) const { pp_free_mode(mode); }
};
struct MemoryDeleter {
    void operator()(std::uint8_t *memory) const { av_free(memory); }
};
using MemoryPtr = std::unique_ptr<std::uint8_t, MemoryDeleter>;
// A pool frees itself once the last of its buffers is back.
struct PoolDeleter {
    void operator()(AVBufferPool *pool) const { av_buffer_pool_uninit(&pool); }
};
using PoolPtr = std::unique_ptr<AVBufferPool, PoolDeleter>;

constexpr int pictureAlignment = 64;

// The three planes of one strip, one after the other.
struct StripPlanes {
    MemoryPtr memory;
    std::uint8_t *data[3] = {};
    int linesize[3] = {widestStrip, chromaStripWidth, chromaStripWidth};

    bool Allocate(int lumaLines, int chromaLines) {
        const std::size_t luma = std::size_t{widestStrip} * lumaLines;
        const std::size_t chroma = std::size_t{chromaStripWidth} * chromaLines;
        memory.reset(static_cast<std::uint8_t *>(av_mallocz(luma + 2 * chroma)));
        if (!memory)
            return false;
        data[0] = memory.get();
        data[1] = data[0] + luma;
        data[2] = data[1] + chroma;
        return true;
    }
};

void CopyColumns(std::uint8_t *to, int toStride, const std::uint8_t *from, int fromStride,
                 int columns, int lines) {
    for (int line = 0; line < lines; ++line)
        std::memcpy(to + std::ptrdiff_t{line} * toStride, from + std::ptrdiff_t{line} * fromStride,
                    static_cast<std::size_t>(columns));
}

} // namespace

struct StripPostprocessor::Buffers {
    std::unique_ptr<pp_context, ContextDeleter> context;
    std::unique_ptr<pp_mode, ModeDeleter> mode;
    StripPlanes source;
    StripPlanes blended;
    // The blended pictures' memory, used again as libavfilter's own buffers are: a picture's
    // worth of fresh pages each time costs more than the blending.
    PoolPtr pictures;
    int pictureSize = 0;
};

StripPostprocessor::StripPostprocessor() = default;
StripPostprocessor::~StripPostprocessor() = default;

bool StripPostprocessor::Takes(int format, int width, int height) {
    return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
           width >= smallestPlane && height >= shortestStripped;
}

bool StripPostprocessor::Open(int width, int height, std::string &error) {
    width_ = width;
    height_ = height;
    auto buffers = std::make_unique<Buffers>();
    // The same context and mode as libavfilter's pp filter makes, but for a strip's width.
    buffers->context.reset(pp_get_context(widestStrip, height, PP_CPU_CAPS_AUTO | PP_FORMAT_420));
    buffers->mode.reset(pp_get_mode_by_name_and_quality("lb", PP_QUALITY_MAX));
    // Room for whole 16-line blocks below the picture, whatever libpostproc touches there.
    const int lumaLines = FFALIGN(height, 16);
    const int chromaLines = FFALIGN((height + 1) / 2, 16);
    buffers->pictureSize =
        av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, pictureAlignment);
    if (buffers->pictureSize > 0)
        buffers->pictures.reset(
            av_buffer_pool_init(static_cast<std::size_t>(buffers->pictureSize), av_buffer_allocz));
    if (!buffers->context || !buffers->mode || !buffers->pictures ||
        !buffers->source.Allocate(lumaLines, chromaLines) ||
        !buffers->blended.Allocate(lumaLines, chromaLines)) {
        error = "Out of memory";
        return false;
    }
    buffers_ = std::move(buffers);
    return true;
}

bool StripPostprocessor::Run(const AVFrame &frame, FramePtr &blended, std::string &error) {
    Buffers &buffers = *buffers_;
    blended = MakeFrame();
    int result = blended ? 0 : AVERROR(ENOMEM);
    if (result >= 0) {
        blended->format = frame.format;
        blended->width = width_;
        blended->height = height_;
        blended->buf[0] = av_buffer_pool_get(buffers.pictures.get());
        if (!blended->buf[0])
            result = AVERROR(ENOMEM);
    }
    if (result >= 0)
        result = av_image_fill_arrays(blended->data, blended->linesize, blended->buf[0]->data,
                                      AV_PIX_FMT_YUV420P, width_, height_, pictureAlignment);
    if (result >= 0)
        result = av_frame_copy_props(blended.get(), &frame);
    if (result < 0) {
        blended.reset();
        error = "Filtering failed: " + ErrorText(result);
        return false;
    }
    // libavfilter's pp filter hands libpostproc the width rounded up to whole 8-pixel blocks,
    // and libpostproc halves it and the height, rounding down, for the chroma planes.
    const int blockedWidth = FFALIGN(width_, 8);
    const int chromaWidth = (width_ + 1) / 2;
    const int chromaHeight = (height_ + 1) / 2;
    const int blendedChromaHeight = height_ / 2;
    for (int left = 0, blocked = 0; left < width_; left += blocked) {
        blocked = blockedWidth - left < widestStrip ? blockedWidth - left : stripWidth;
        const int lumaColumns = std::min(blocked, width_ - left);
        const int chromaLeft = left / 2;
        const int chromaColumns = std::min(blocked / 2, chromaWidth - chromaLeft);
        StripPlanes &source = buffers.source;
        CopyColumns(source.data[0], source.linesize[0], frame.data[0] + left, frame.linesize[0],
                    lumaColumns, height_);
        for (int plane = 1; plane < 3; ++plane)
            CopyColumns(source.data[plane], source.linesize[plane], frame.data[plane] + chromaLeft,
                        frame.linesize[plane], chromaColumns, chromaHeight);
        const std::uint8_t *sourcePlanes[3] = {source.data[0], source.data[1], source.data[2]};
        StripPlanes &out = buffers.blended;
        pp_postprocess(sourcePlanes, source.linesize, out.data, out.linesize, blocked, height_,
                       nullptr, 0, buffers.mode.get(), buffers.context.get(), frame.pict_type);
        CopyColumns(blended->data[0] + left, blended->linesize[0], out.data[0], out.linesize[0],
                    lumaColumns, height_);
        for (int plane = 1; plane < 3; ++plane) {
            std::uint8_t *to = blended->data[plane] + chromaLeft;
            CopyColumns(to, blended->linesize[plane], out.data[plane], out.linesize[plane],
                        chromaColumns, blendedChromaHeight);
            // libpostproc leaves the last chroma line of an odd height alone: it goes unblended.
            if (blendedChromaHeight < chromaHeight)
                std::memcpy(to + std::ptrdiff_t{blendedChromaHeight} * blended->linesize[plane],
                            source.data[plane] +
                                std::ptrdiff_t{blendedChromaHeight} * source.linesize[plane],
                            static_cast<std::size_t>(chromaColumns));
        }
    }
    return true;
}

} // namespace vostrel
