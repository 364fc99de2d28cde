#include "input/Decoders.h"

#include <algorithm>
#include <cstring>

namespace vostrel {
namespace {

struct FasterDecoder {
    AVCodecID codec;
    const char *name;
};

// libavcodec's own decoders are the fastest for the other codecs FLV carries (H.264, HEVC,
// VP6, VP9: libvpx's is slower). Its default for AV1 depends on the build: libaom's, or a
// decoder that needs hardware.
constexpr FasterDecoder fasterDecoders[] = {{AV_CODEC_ID_AV1, "libdav1d"}};

constexpr const char *dav1dName = "libdav1d";

// libavcodec's frame threads, at most: what an 8-core machine keeps busy beside the encoders.
constexpr std::size_t maxFrameThreads = 8;
// Frame threads that decode, at most; the rest of maxFrameThreads is made up by pictures held
// back. Beyond four, libavcodec's H.264 decoder is no faster on an 8-core machine (its threads
// wait for the rows of the pictures they refer to), and each thread more costs its own copy of
// the decoder's context, page by page, as the conversion opens.
constexpr int maxDecodingFrameThreads = 4;

} // namespace

const AVCodec *FindFastestDecoder(AVCodecID codec) {
    for (const FasterDecoder &faster : fasterDecoders)
        if (faster.codec == codec)
            if (const AVCodec *decoder = avcodec_find_decoder_by_name(faster.name))
                return decoder;
    return avcodec_find_decoder(codec);
}

DecoderThreads PlanDecoderThreads(const char *codecName, int capabilities, std::size_t frameBytes,
                                  int cores) {
    DecoderThreads plan;
    if (std::strcmp(codecName, dav1dName) == 0) {
        // dav1d's threads work within a picture too, which costs next to nothing. Its frame
        // threads would hand pictures out as they happen to finish, and when a picture comes
        // out of the decoder tells a pause of one stream from a jump of all: at low delay it
        // gives each picture before it takes the next, on any machine.
        plan.count = std::max(1, cores);
        plan.lowDelay = true;
        return plan;
    }
    // Measured at 2560x1440: a picture that libavcodec's HEVC decoder decodes on a thread of
    // its own costs about one and a half of its size.
    const std::size_t pictureCost = 2 * std::max<std::size_t>(frameBytes, 1);
    const int sideBySide = 1 + static_cast<int>(std::min<std::size_t>(
                                   decoderAheadBytes / pictureCost, maxFrameThreads - 1));
    if (!(capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS)) ||
        sideBySide < 2)
        return plan;
    const bool frameThreads = capabilities & AV_CODEC_CAP_FRAME_THREADS;
    plan.count = std::clamp(
        cores, 1, frameThreads ? std::min(sideBySide, maxDecodingFrameThreads) : sideBySide);
    plan.type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // Slice threads give each picture out at once; frame threads one packet later per thread.
    if (frameThreads)
        plan.heldPictures = sideBySide - plan.count;
    return plan;
}

} // namespace vostrel
