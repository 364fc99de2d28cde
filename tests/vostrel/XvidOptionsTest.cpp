// From -xvidencopts text to what vostrel hands to libxvidcore, without encoding.
#include "options/XvidOptions.h"
#include "options/CommandLine.h"

#include <xvid.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vostrel {
namespace {

// Every row's motion flags start from this set, and vhq=0 and vhq=1 add nothing to it. The
// rate-distortion searches below are ORed on top from vhq=2 upwards.
constexpr int searchPreset = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 |
                             XVID_ME_EXTSEARCH16 | XVID_ME_ADVANCEDDIAMOND8 |
                             XVID_ME_HALFPELREFINE8 | XVID_ME_EXTSEARCH8 | XVID_ME_CHROMA_PVOP |
                             XVID_ME_CHROMA_BVOP;
constexpr int picturePreset =
    XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED;
// Added at vhq=2: rate-distortion refinement of 16x16 blocks only. From vhq=3 the 8x8 blocks are
// refined as well.
constexpr int limitedSearch = XVID_ME_HALFPELREFINE16_RD | XVID_ME_QUARTERPELREFINE16_RD;
constexpr int mediumSearch = limitedSearch | XVID_ME_HALFPELREFINE8_RD |
                             XVID_ME_QUARTERPELREFINE8_RD | XVID_ME_CHECKPREDICTION_RD;

// Rows are filled by position and six of the fields are plain ints, so a value in the wrong place
// still compiles. The first two fields are input, the rest what MakeXvidConfig must return.
struct XvidCase {
    const char *options; // -xvidencopts
    // Counts only under autoaspect: the "pass=1" row gives 4:3 and still expects 1:1.
    AVRational pixelAspect;
    // In bit/s whatever unit the option used: 640 in the text is 640000 here.
    int bitrate;
    int vopFlags;
    int motionFlags;
    int volFlags;
    int parWidth;
    int parHeight;
};

// GoogleTest finds this by argument-dependent lookup and shows a failing row by its option text
// instead of the struct's raw bytes.
std::ostream &operator<<(std::ostream &stream, const XvidCase &testCase) {
    return stream << testCase.options;
}

// The aspect rows fit a ratio into 8 bits a side: 704:640 divides by 64 to 11:10, 32:27 fits as it
// is, and 2000:3, about 667, lies beyond any pair up to 255, so the widest one, 255:1, is
// expected.
const XvidCase cases[] = {
    // The command line of the Xvid output format.
    {"vhq=2:bvhq=1:chroma_opt:quant_type=mpeg:bitrate=640:pass=1:autoaspect",
     {4, 3},
     640000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD | XVID_VOP_CHROMAOPT | XVID_VOP_RD_BVOP,
     searchPreset | limitedSearch,
     XVID_VOL_MPEGQUANT,
     4,
     3},
    // Defaults: 687 kbit/s, vhq=1 (the fast mode decision), H.263 quantisation, square pixels
    // whatever the source's.
    {"pass=1",
     {4, 3},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     1,
     1},
    {"vhq=0", {1, 1}, 687000, picturePreset, searchPreset, 0, 1, 1},
    {"vhq=3",
     {1, 1},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset | mediumSearch,
     0,
     1,
     1},
    // Only the wide search gets the full mode decision.
    {"vhq=4",
     {1, 1},
     687000,
     picturePreset | XVID_VOP_MODEDECISION_RD,
     searchPreset | mediumSearch | XVID_ME_EXTSEARCH_RD,
     0,
     1,
     1},
    {"quant_type=h263:chroma_opt=0:bvhq=0",
     {1, 1},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     1,
     1},
    // kbit/s up to 16000, bit/s above.
    {"bitrate=16000",
     {1, 1},
     16000000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     1,
     1},
    {"bitrate=16001",
     {1, 1},
     16001,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     1,
     1},
    // The VOL header holds 8 bits for each side of the pixel aspect; unknown means square.
    {"autoaspect",
     {704, 640},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     11,
     10},
    {"autoaspect",
     {2000, 3},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     255,
     1},
    {"autoaspect",
     {0, 1},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     1,
     1},
    {"autoaspect",
     {32, 27},
     687000,
     picturePreset | XVID_VOP_FAST_MODEDECISION_RD,
     searchPreset,
     0,
     32,
     27},
};

class XvidSettingsFromOptions : public ::testing::TestWithParam<XvidCase> {};

TEST_P(XvidSettingsFromOptions, GiveXvidsOwnFlagsAndNumbers) {
    const XvidCase &expected = GetParam();
    const ParseResult parsed = ParseCommandLine({"in.flv", "-o", "out.avi", "-ovc", "xvid", "-oac",
                                                 "mp3lame", "-xvidencopts", expected.options});
    // Ends the test on a parse error, since commandLine is dereferenced just below.
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    const XvidConfig config =
        MakeXvidConfig(parsed.commandLine->xvid, AVRational{25, 1}, expected.pixelAspect);
    EXPECT_EQ(config.bitrate, expected.bitrate);
    EXPECT_EQ(config.vopFlags, expected.vopFlags);
    EXPECT_EQ(config.motionFlags, expected.motionFlags);
    EXPECT_EQ(config.volFlags, expected.volFlags);
    EXPECT_EQ(config.parWidth, expected.parWidth);
    EXPECT_EQ(config.parHeight, expected.parHeight);
    // No B-frames: the AVI's frames stay in display order.
    EXPECT_EQ(config.maxBFrames, 0);
    EXPECT_EQ(config.minQuant, 2);
    EXPECT_EQ(config.maxQuant, 31);
}

// Without a name generator the tests are numbered by row, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Options, XvidSettingsFromOptions, ::testing::ValuesIn(cases));

TEST(XvidKeyInterval, IsTenSecondsOfFrames) {
    const XvidSettings settings;
    EXPECT_EQ(MakeXvidConfig(settings, AVRational{25, 1}, {1, 1}).keyInterval, 250);
    // Ten seconds at 30000/1001 frames a second are 299.7 frames; truncation would give 299.
    EXPECT_EQ(MakeXvidConfig(settings, AVRational{30000, 1001}, {1, 1}).keyInterval, 300);
    // Below one frame a second the rule still holds: 10 s at 1/5 frame a second are 2 frames.
    EXPECT_EQ(MakeXvidConfig(settings, AVRational{1, 5}, {1, 1}).keyInterval, 2);
}

} // namespace
} // namespace vostrel
