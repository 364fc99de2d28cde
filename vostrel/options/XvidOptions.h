#pragma once

#include "options/Settings.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace vostrel {

// What vostrel hands to libxvidcore for one encode: the flags and numbers of xvid.h, decided
// from -xvidencopts alone, so the choice can be checked without encoding.
struct XvidConfig {
    int bitrate = 0;     // bit/s, for the single-pass rate control
    int volFlags = 0;    // XVID_VOL_*
    int vopFlags = 0;    // XVID_VOP_*
    int motionFlags = 0; // XVID_ME_*
    int globalFlags = 0; // XVID_GLOBAL_*
    int maxBFrames = 0;
    int minQuant = 2;
    int maxQuant = 31;
    int keyInterval = 250; // frames
    int parWidth = 1;      // pixel aspect written into the VOL header
    int parHeight = 1;
};

// The settings for `xvid` at `frameRate`; `pixelAspect` is the picture's after the filters
// (0/1 when unknown) and is used only with autoaspect.
XvidConfig MakeXvidConfig(const XvidSettings &xvid, AVRational frameRate, AVRational pixelAspect);

} // namespace vostrel
