#include "input/Decoders.h"

#include <algorithm>
#include <cmath>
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
    cores = std::max(1, cores);
    const bool dav1d = std::strcmp(codecName, dav1dName) == 0;
    // Measured at 2560x1440: a picture that libavcodec's HEVC decoder decodes on a thread of
    // its own costs about one and a half of its size, one of dav1d's about eight (its frame
    // contexts' tables).
    const std::size_t pictureCost = (dav1d ? 8 : 2) * std::max<std::size_t>(frameBytes, 1);
    const int sideBySide =
        1 + static_cast<int>(std::min<std::size_t>(decoderAheadBytes / pictureCost,
                                                   static_cast<std::size_t>(cores)));
    if (dav1d) {
        // dav1d's threads work within a picture too, which costs next to nothing; with n of
        // them it decodes up to min(8, ceil(sqrt(n))) pictures side by side, or one when asked
        // for low delay.
        plan.count = cores;
        plan.picturesAtOnce = std::min(8, static_cast<int>(std::ceil(std::sqrt(cores))));
        if (plan.picturesAtOnce > sideBySide) {
            plan.lowDelay = true;
            plan.picturesAtOnce = 1;
        }
        return plan;
    }
    // libavcodec's frame threads each decode a picture; its slice threads, where a codec has
    // them as well, share the same count.
    if ((capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS)) &&
        std::min(cores, sideBySide) > 1) {
        plan.count = std::min(cores, sideBySide);
        plan.picturesAtOnce = capabilities & AV_CODEC_CAP_FRAME_THREADS ? plan.count : 1;
        plan.type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    return plan;
}

} // namespace vostrel
