#pragma once

#include "common/FFmpeg.h"

#include <memory>
#include <string>

namespace vostrel {

// libpostproc's linear blend deinterlacer (pp=subfilters=lb) run on vertical strips of the
// picture, each copied into a buffer of its own. libpostproc sizes its working buffers by the
// stride it is given, several of them a whole plane each; a strip's stride keeps them at a strip's
// size. Linear blend mixes each pixel only with the ones above and below, so the pictures come out
// byte for byte as from libavfilter's pp filter on the whole picture.
class StripPostprocessor {
public:
    // Whether pictures of `format` and these sides can go through strips: 4:2:0 pictures of at
    // least 32 lines (libpostproc reads above shorter ones, which libavfilter's graph pads).
    static bool Takes(int format, int width, int height);

    StripPostprocessor();
    ~StripPostprocessor();
    StripPostprocessor(const StripPostprocessor &) = delete;
    StripPostprocessor &operator=(const StripPostprocessor &) = delete;

    bool Open(int width, int height, std::string &error);
    // The blended copy of `frame` in `blended`, with its properties.
    bool Run(const AVFrame &frame, FramePtr &blended, std::string &error);

private:
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace vostrel
