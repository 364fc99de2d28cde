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
    // Decoded pictures the reader holds back before it places them on the time line, so that
    // each is placed as many packets late as with the full count of frame threads.
    int heldPictures = 0;
};

// The pictures that a decoder may hold beyond a single-threaded one's, all together. 20 MB
// keeps a 4K picture (12 MB, and 4K sits near the memory goal already) on one thread, and
// lets 2560x1440 have two side by side, 1920x1080 four and 1280x720 eight.
constexpr std::size_t decoderAheadBytes = 20 << 20;

// Threads for the decoder `codecName` (with libavcodec's `capabilities`) of pictures of
// `frameBytes`, with `cores` cores for this conversion. Where a picture is placed on the time
// line, among the other stream's, tells a pause of one stream from a jump of all, so it must
// not depend on the machine. libavcodec's frame threads give out each picture as many packets
// late as there are threads: the full count follows the picture's size alone (up to eight, as
// long as the pictures decoded side by side stay within decoderAheadBytes), and where fewer
// run (no more than four, or as many as there are cores), the reader holds each picture back by
// the difference.
// dav1d at low delay gives each picture before it takes the next, whatever its threads.
DecoderThreads PlanDecoderThreads(const char *codecName, int capabilities, std::size_t frameBytes,
                                  int cores);

} // namespace vostrel
