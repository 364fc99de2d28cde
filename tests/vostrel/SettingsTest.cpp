// From the command line to what it asks of the muxer and the encoders, without encoding: the
// choices that a probe of the output cannot show. (Xvid's are in XvidOptionsTest.cpp.)
#include "options/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vostrel {
namespace {

// INPUT -o OUTPUT, then `options` split at spaces.
CommandLine Parse(const std::string &options) {
    // Options are split only at whitespace, so an option value in the tables below cannot contain
    // a space. An empty string adds nothing and leaves the bare three arguments.
    std::vector<std::string> arguments = {"in.flv", "-o", "out.mp4"};
    std::istringstream words(options);
    for (std::string word; words >> word;)
        arguments.push_back(word);
    const ParseResult parsed = ParseCommandLine(arguments);
    // An ASSERT cannot be used here because it returns from a void function. After a failed parse
    // the caller therefore goes on with a default CommandLine, and any mismatches it reports next
    // follow from this first failure.
    EXPECT_TRUE(parsed.commandLine) << options << ": " << parsed.error;
    return parsed.commandLine.value_or(CommandLine{});
}

struct EncoderCase {
    const char *options;
    VideoEncoder video;
    AudioEncoder audio;
    Container container;
    // Empty where -of lavf comes without a format= in -lavfopts.
    const char *muxer;
    const char *audioEncoder; // libavcodec's name; empty for -oac copy
};

// GoogleTest prints a failing parameter through this operator. Without it the report would show
// the struct's raw bytes instead of the options.
std::ostream &operator<<(std::ostream &stream, const EncoderCase &testCase) {
    return stream << testCase.options;
}

// The rows also fix the defaults and the merging: without -of the container is AVI, -oac lavc
// without acodec means mp2, and a second -lavcopts adds to the first, so the first row keeps
// vcodec=mpeg4 while acodec comes from the later list.
const EncoderCase encoderCases[] = {
    // The program's MP4 format: libfaac is served by FFmpeg's own AAC encoder.
    {"-oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4 -lavcopts "
     "acodec=libfaac",
     VideoEncoder::Lavc, AudioEncoder::Lavc, Container::Lavf, "", "aac"},
    {"-of lavf -ovc lavc -lavfopts format=mov -lavcopts acodec=mp3 -oac mp3lame",
     VideoEncoder::Lavc, AudioEncoder::Mp3Lame, Container::Lavf, "mov", "libmp3lame"},
    {"-oac mp3lame -ovc xvid", VideoEncoder::Xvid, AudioEncoder::Mp3Lame, Container::Avi, "avi",
     "libmp3lame"},
    {"-ovc lavc -oac lavc", VideoEncoder::Lavc, AudioEncoder::Lavc, Container::Avi, "avi", "mp2"},
    {"-ovc lavc -oac lavc -lavcopts acodec=faac", VideoEncoder::Lavc, AudioEncoder::Lavc,
     Container::Avi, "avi", "aac"},
    {"-ovc lavc -oac lavc -lavcopts acodec=mp3", VideoEncoder::Lavc, AudioEncoder::Lavc,
     Container::Avi, "avi", "libmp3lame"},
    {"-ovc lavc -oac pcm -of avi", VideoEncoder::Lavc, AudioEncoder::Pcm, Container::Avi, "avi",
     "pcm_s16le"},
    {"-ovc copy -oac copy -of lavf -lavfopts format=ipod", VideoEncoder::Copy, AudioEncoder::Copy,
     Container::Lavf, "ipod", ""},
};

class EncodersFromOptions : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncodersFromOptions, NameTheEncodersAndTheMuxer) {
    const EncoderCase &expected = GetParam();
    const CommandLine line = Parse(expected.options);
    EXPECT_EQ(line.videoEncoder, expected.video);
    EXPECT_EQ(line.audioEncoder, expected.audio);
    EXPECT_EQ(line.container, expected.container);
    EXPECT_EQ(MuxerName(line), expected.muxer);
    // A copied stream has no encoder to name, so the empty string in the copy row is never
    // compared.
    if (line.audioEncoder != AudioEncoder::Copy) {
        EXPECT_EQ(AudioEncoderName(line), expected.audioEncoder);
    }
}

// No name generator is given, so the tests are numbered by their place in the table. A row
// inserted in the middle renumbers those after it, which matters to anyone filtering by test name.
INSTANTIATE_TEST_SUITE_P(Options, EncodersFromOptions, ::testing::ValuesIn(encoderCases));

struct LameCase {
    const char *options;
    std::optional<LameEncoding> expected; // unset: LAME does not encode
};

std::ostream &operator<<(std::ostream &stream, const LameCase &testCase) {
    return stream << testCase.options;
}

// Builds an expectation on one line of the table. The two leading bools sit side by side, so
// swapping them would still compile. An unset algorithmicQuality stands for libavcodec's own, and
// an unset constantBitrate for variable bitrate.
LameEncoding Lame(bool jointStereo, bool mono, std::optional<int> algorithmicQuality,
                  std::optional<long> constantBitrate, int vbrQuality) {
    LameEncoding lame;
    lame.jointStereo = jointStereo;
    lame.mono = mono;
    lame.algorithmicQuality = algorithmicQuality;
    // In bits per second, whereas br= counts thousands: br=128 is expected as 128000.
    lame.constantBitrate = constantBitrate;
    lame.vbrQuality = vbrQuality;
    return lame;
}

// A bare cbr counts as cbr=1, and without br= it means 128000. br= alone does not switch to
// constant bitrate: cbr=0:br=64 still expects an unset bitrate and quality 4. q=2 leaves the
// algorithmic quality at 5.
const LameCase lameCases[] = {
    // Defaults: joint stereo, variable bitrate at quality 4, and -lameopts' own algorithmic
    // quality rather than libavcodec's slower one.
    {"-ovc lavc -oac mp3lame", Lame(true, false, 5, std::nullopt, 4)},
    // The program's AVI format: dual channel is written as plain stereo.
    {"-ovc lavc -oac mp3lame -lameopts mode=2:cbr:br=128", Lame(false, false, 5, 128000, 4)},
    {"-ovc lavc -oac mp3lame -lameopts mode=0:cbr=1:br=320", Lame(false, false, 5, 320000, 4)},
    {"-ovc lavc -oac mp3lame -lameopts mode=3:q=2:vbr=2", Lame(false, true, 5, std::nullopt, 2)},
    {"-ovc lavc -oac mp3lame -lameopts cbr=0:br=64", Lame(true, false, 5, std::nullopt, 4)},
    // LAME through -lavcopts keeps libavcodec's algorithmic quality, and -lameopts still apply.
    {"-ovc lavc -oac lavc -lavcopts acodec=mp3", Lame(true, false, std::nullopt, std::nullopt, 4)},
    {"-ovc lavc -oac lavc -lavcopts acodec=mp3 -lameopts mode=3:cbr",
     Lame(false, true, std::nullopt, 128000, 4)},
    {"-ovc lavc -oac lavc -lavcopts acodec=libfaac -lameopts cbr", std::nullopt},
    {"-ovc lavc -oac pcm", std::nullopt},
    {"-ovc lavc -oac copy -lameopts q=1", std::nullopt},
};

class LameFromOptions : public ::testing::TestWithParam<LameCase> {};

TEST_P(LameFromOptions, SetModeAndQuality) {
    const LameCase &testCase = GetParam();
    const std::optional<LameEncoding> lame = ChooseLameEncoding(Parse(testCase.options));
    // This has to stop the test: if only one side were set, the comparisons below would
    // dereference an empty optional.
    ASSERT_EQ(lame.has_value(), testCase.expected.has_value());
    if (!lame)
        return;
    EXPECT_EQ(lame->jointStereo, testCase.expected->jointStereo);
    EXPECT_EQ(lame->mono, testCase.expected->mono);
    EXPECT_EQ(lame->algorithmicQuality, testCase.expected->algorithmicQuality);
    EXPECT_EQ(lame->constantBitrate, testCase.expected->constantBitrate);
    // The VBR quality has no effect at a constant bitrate, so the 4 in those rows is only a filler
    // and is not checked.
    if (!lame->constantBitrate) {
        EXPECT_EQ(lame->vbrQuality, testCase.expected->vbrQuality);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, LameFromOptions, ::testing::ValuesIn(lameCases));

struct HeaderCase {
    const char *lavcopts;
    bool muxerWantsGlobal; // MP4 and MOV do, AVI does not
    HeaderFlags video;
    HeaderFlags audio;
};

// The same options appear once for each kind of muxer, so the muxer is printed too, to tell the
// two rows apart.
std::ostream &operator<<(std::ostream &stream, const HeaderCase &testCase) {
    return stream << testCase.lavcopts << (testCase.muxerWantsGlobal ? " (MP4)" : " (AVI)");
}

// Level 0, or no level at all, follows the muxer; level 1 gives global headers even in AVI; level
// 2 gives both global and local ones. Picture and sound are decided separately, as the rows with
// mixed levels show.
const HeaderCase headerCases[] = {
    {"vcodec=mpeg4", false, {false, false}, {false, false}},
    {"vcodec=mpeg4", true, {true, false}, {true, false}},
    {"vglobal=1:aglobal=1", false, {true, false}, {true, false}},
    {"vglobal=1:aglobal=1", true, {true, false}, {true, false}},
    {"vglobal=2:aglobal=0", false, {true, true}, {false, false}},
    {"vglobal=0:aglobal=2", true, {true, false}, {true, true}},
};

class HeadersFromOptions : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeadersFromOptions, GoWhereTheLevelAndTheMuxerSay) {
    const HeaderCase &testCase = GetParam();
    const CommandLine line =
        Parse(std::string("-ovc lavc -oac lavc -lavcopts ") + testCase.lavcopts);
    // The muxer's wish comes from the row and not from the parsed line, which names no container.
    // Only the two levels are taken from the options.
    const HeaderFlags video = ChooseHeaderFlags(line.lavc.videoGlobal, testCase.muxerWantsGlobal);
    const HeaderFlags audio = ChooseHeaderFlags(line.lavc.audioGlobal, testCase.muxerWantsGlobal);
    EXPECT_EQ(video.global, testCase.video.global);
    EXPECT_EQ(video.local, testCase.video.local);
    EXPECT_EQ(audio.global, testCase.audio.global);
    EXPECT_EQ(audio.local, testCase.audio.local);
}

INSTANTIATE_TEST_SUITE_P(Options, HeadersFromOptions, ::testing::ValuesIn(headerCases));

struct FrameRateCase {
    const char *options;
    AVRational guessed; // from the input's stamps; 0/1 unknown
    AVRational average; // the input's average; 0/1 unknown
    AVRational expected;
};

// The quotes keep an empty option string visible in the report.
std::ostream &operator<<(std::ostream &stream, const FrameRateCase &testCase) {
    return stream << "'" << testCase.options << "' guessed " << testCase.guessed.num << "/"
                  << testCase.guessed.den;
}

// The order of preference is -ofps, then a plausible guess, then the average, then 25. An average
// of 0/0 counts as unknown, like 0/1. Fractions too large for 16 bits are reduced: 90000/3003
// divided by 3 is 30000/1001. A decimal is taken literally, so 29.97 becomes 2997/100 and not
// 30000/1001.
const FrameRateCase frameRateCases[] = {
    {"", {25, 1}, {25, 1}, {25, 1}},
    {"-ofps 24000/1001", {25, 1}, {25, 1}, {24000, 1001}},
    {"-ofps 30000/1001", {15, 1}, {0, 1}, {30000, 1001}},
    {"-ofps 29.97", {25, 1}, {25, 1}, {2997, 100}},
    // A guess above 240 frames a second comes from damaged stamps: the average is taken.
    {"", {1000, 1}, {30, 1}, {30, 1}},
    {"", {0, 1}, {15, 1}, {15, 1}},
    {"", {0, 1}, {0, 1}, {25, 1}},
    {"", {1000, 1}, {0, 0}, {25, 1}},
    // The video's time base holds 16 bits on each side.
    {"", {90000, 3003}, {0, 1}, {30000, 1001}},
    {"", {100000, 4000}, {0, 1}, {25, 1}},
    {"-ofps 1000000/40000", {15, 1}, {15, 1}, {25, 1}},
};

class FrameRateFromOptions : public ::testing::TestWithParam<FrameRateCase> {};

TEST_P(FrameRateFromOptions, IsConstantAndFitsTheTimeBase) {
    const FrameRateCase &testCase = GetParam();
    const CommandLine line = Parse(std::string("-ovc lavc -oac lavc ") + testCase.options);
    const AVRational rate = ChooseFrameRate(line.outputFps, testCase.guessed, testCase.average);
    // Numerator and denominator are compared one by one, so an equal but unreduced fraction such
    // as 50/2 for 25/1 fails.
    EXPECT_EQ(rate.num, testCase.expected.num);
    EXPECT_EQ(rate.den, testCase.expected.den);
}

INSTANTIATE_TEST_SUITE_P(Options, FrameRateFromOptions, ::testing::ValuesIn(frameRateCases));

TEST(PixelFormat, IsPlanar420WhereverTheEncoderTakesIt) {
    // As in libavcodec, AV_PIX_FMT_NONE ends each list; a search without it would run past the
    // array.
    const AVPixelFormat rgbOnly[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_NONE};
    // 4:2:0 stands second, so that simply taking the first entry would fail the test.
    const AVPixelFormat with420[] = {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    // A null list means that the encoder does not state its formats, and 4:2:0 is then assumed.
    EXPECT_EQ(ChoosePixelFormat(VideoEncoder::Lavc, nullptr), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ChoosePixelFormat(VideoEncoder::Lavc, with420), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ChoosePixelFormat(VideoEncoder::Lavc, rgbOnly), AV_PIX_FMT_RGB24);
    // libxvidcore is fed planar 4:2:0 whatever libavcodec's lists say.
    EXPECT_EQ(ChoosePixelFormat(VideoEncoder::Xvid, rgbOnly), AV_PIX_FMT_YUV420P);
}

TEST(EncodedSize, BringsOnlyXvidsLargePicturesWithinItsProfiles) {
    struct Case {
        VideoEncoder encoder;
        bool userScales;
        PictureSize made;
        PictureSize encoded;
    };
    // The reduced rows fit a box of 1920 by 1088 that turns with the picture, and keep its shape:
    // 2400x160 shrinks by 0.8 to 1920x128, while the square is bound by the shorter side and
    // becomes 1088x1088. Small Xvid pictures only lose their odd line and column, 321x241 giving
    // 320x240. Other encoders keep even an odd height.
    const Case cases[] = {
        {VideoEncoder::Xvid, false, {640, 360}, {640, 360}},
        {VideoEncoder::Xvid, false, {321, 241}, {320, 240}},
        {VideoEncoder::Xvid, false, {1920, 1080}, {1920, 1080}},
        {VideoEncoder::Xvid, false, {1080, 1920}, {1080, 1920}}, // a phone held upright
        {VideoEncoder::Xvid, false, {3840, 2160}, {1920, 1080}},
        {VideoEncoder::Xvid, false, {4096, 2304}, {1920, 1080}},
        {VideoEncoder::Xvid, false, {2160, 3840}, {1080, 1920}},
        {VideoEncoder::Xvid, false, {2400, 160}, {1920, 128}},
        {VideoEncoder::Xvid, false, {1440, 1440}, {1088, 1088}},
        // What the user's own scale asks for is kept.
        {VideoEncoder::Xvid, true, {3840, 2160}, {3840, 2160}},
        {VideoEncoder::Lavc, false, {3840, 2161}, {3840, 2161}},
    };
    for (const Case &testCase : cases) {
        const PictureSize encoded =
            ChooseEncodedSize(testCase.encoder, testCase.userScales, testCase.made);
        // These cases are no test parameters, so GoogleTest does not print them; the message names
        // the size that failed. EXPECT lets the remaining cases run.
        EXPECT_EQ(encoded.width, testCase.encoded.width)
            << testCase.made.width << "x" << testCase.made.height;
        EXPECT_EQ(encoded.height, testCase.encoded.height)
            << testCase.made.width << "x" << testCase.made.height;
    }
}

} // namespace
} // namespace vostrel
