#include "options/XvidOptions.h"

#include <xvid.h>

#include <algorithm>
#include <cmath>

namespace vostrel {
namespace {

// The settings -xvidencopts leaves at their defaults: the strongest of Xvid's own motion search
// presets (me_quality=6: advanced diamonds, half-pel and extended search on 16x16 and 8x8
// blocks, chroma in the search) and, for the picture, half-pel, four vectors per macroblock,
// trellis quantisation and high-quality AC prediction.
constexpr int defaultMotion = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 |
                              XVID_ME_EXTSEARCH16 | XVID_ME_ADVANCEDDIAMOND8 |
                              XVID_ME_HALFPELREFINE8 | XVID_ME_EXTSEARCH8 | XVID_ME_CHROMA_PVOP |
                              XVID_ME_CHROMA_BVOP;
constexpr int defaultVop =
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED;

// Xvid's vhq levels search by rate and distortion in the DCT domain: 1 decides macroblock modes
// that way, 2 ("limited search") also refines 16x16 vectors, 3 ("medium") 8x8 vectors too and
// always tries the predicted vector, 4 ("wide") adds a square search. Below 4 the mode decision
// is Xvid's fast one: the full decision doubles the encoding time for 0.05 dB.
int VhqMotionFlags(int vhq) {
    int flags = 0;
    if (vhq >= 2)
        flags |= XVID_ME_HALFPELREFINE16_RD | XVID_ME_QUARTERPELREFINE16_RD;
    if (vhq >= 3)
        flags |=
            XVID_ME_HALFPELREFINE8_RD | XVID_ME_QUARTERPELREFINE8_RD | XVID_ME_CHECKPREDICTION_RD;
    if (vhq >= 4)
        flags |= XVID_ME_EXTSEARCH_RD;
    return flags;
}

int VhqPictureFlags(int vhq) {
    if (vhq <= 0)
        return 0;
    return vhq < 4 ? XVID_VOP_FAST_MODEDECISION_RD : XVID_VOP_MODEDECISION_RD;
}

} // namespace

XvidConfig MakeXvidConfig(const XvidSettings &xvid, AVRational frameRate, AVRational pixelAspect) {
    XvidConfig config;
    config.bitrate = static_cast<int>(std::clamp<long>(xvid.bitrate, 1, 1L << 30));
    config.motionFlags = defaultMotion | VhqMotionFlags(xvid.vhq);
    config.vopFlags = defaultVop | VhqPictureFlags(xvid.vhq);
    if (xvid.chromaOpt)
        config.vopFlags |= XVID_VOP_CHROMAOPT;
    // Only B-frames are decided this way, and none are written: the flag changes nothing.
    if (xvid.bvhq)
        config.vopFlags |= XVID_VOP_RD_BVOP;
    if (xvid.mpegQuant)
        config.volFlags |= XVID_VOL_MPEGQUANT;
    config.globalFlags = XVID_GLOBAL_CLOSED_GOP;
    // B-frames would put the AVI's frames out of display order.
    config.maxBFrames = 0;
    const double fps = frameRate.num > 0 && frameRate.den > 0 ? av_q2d(frameRate) : 25;
    config.keyInterval = std::max(1, static_cast<int>(std::lround(10 * fps)));
    if (xvid.autoAspect && pixelAspect.num > 0 && pixelAspect.den > 0) {
        // The VOL header holds each side of the pixel aspect in 8 bits.
        av_reduce(&config.parWidth, &config.parHeight, pixelAspect.num, pixelAspect.den, 255);
        if (config.parWidth <= 0 || config.parHeight <= 0)
            config.parWidth = config.parHeight = 1;
    }
    return config;
}

} // namespace vostrel
