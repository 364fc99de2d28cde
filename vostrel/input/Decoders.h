#pragma once

#include "common/FFmpeg.h"

#include <cstddef>

namespace vostrel {

// The fastest decoder this FFmpeg has for `codec`: one that is known to be faster than
// libavcodec's default (dav1d for AV1), taken by name where this build has it, else the
// default. Null when there is none.
const AVCodec *FindFastestDecoder(AVCodecID codec);

// How a video decoder runs beside the rest of the pipeline.
struct DecoderThreads {
    int count = 1;
    int type = 0;          // FF_THREAD_FRAME and/or FF_THREAD_SLICE
    bool lowDelay = false; // one picture at a time (dav1d: AV_CODEC_FLAG_LOW_DELAY)
};

// The pictures that a decoder may hold beyond a single-threaded one's, all together. 20 MB
// keeps a 4K picture (12 MB, and 4K sits near the memory goal already) on one thread, and
// lets 2560x1440 have two side by side, 1920x1080 four and 1280x720 eight.
constexpr std::size_t decoderAheadBytes = 20 << 20;

// Threads for the decoder `codecName` (with libavcodec's `capabilities`) of pictures of
// `frameBytes`, with `cores` cores usable. How late a picture comes out of the decoder must not
// depend on the machine (it decides how a pause of one stream is told from a jump of all), so
// only dav1d's threads, which at low delay never change that, follow the cores; libavcodec's
// frame threads follow the picture's size: up to eight, as long as the pictures decoded side
// by side stay within decoderAheadBytes.
DecoderThreads PlanDecoderThreads(const char *codecName, int capabilities, std::size_t frameBytes,
                                  int cores);

} // namespace vostrel
