// Every way a conversion can fail before it starts: exit status 1, a message on stderr, and no
// output file. Failures midway are in OutputTest.cpp.
#include "MediaTools.h"
#include "options/CommandLine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace kelvara::test {
namespace {

// Hidden entries are listed too, so a temporary file with a leading dot that the encoder leaves
// behind counts as output. "." and ".." are left out, which makes an untouched folder give an
// empty list.
QStringList FolderEntries(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// One command line that the encoder must refuse. `name` becomes part of the test's name, so it has
// to be unique in the table and made of letters, digits and underscores, as gtest requires.
struct OptionErrorCase {
    const char *name;
    // These follow a complete "INPUT -o OUTPUT", so a case can give a second -o. The cases for
    // guessed muxers do so, and two of the expected messages quote that later name.
    QStringList options; // after INPUT -o OUTPUT
    const char *message;
    // Refused once the input is open: the status line, never begun, is still ended.
    bool afterOpening = false;
};

// gtest prints the parameter of a failing case through this operator; without it the struct would
// be shown as raw bytes. It has to stay in the struct's namespace to be found.
std::ostream &operator<<(std::ostream &stream, const OptionErrorCase &testCase) {
    return stream << testCase.name;
}

class OptionError : public ::testing::TestWithParam<OptionErrorCase> {};

// Input and output path are the same for each case, so what differs is the options added after
// them. Exit status, both output streams and the folder are checked together: a refusal with the
// right message that also left a half-made file fails here.
TEST_P(OptionError, OneLineOnStderrAndNoOutput) {
    const OptionErrorCase &testCase = GetParam();
    QTemporaryDir folder;
    const QString output = folder.path() + "/out.avi";
    QStringList arguments = {TestInput("sorenson_mp3"), "-o", output};
    arguments += testCase.options;
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError.count('\n'), 1) << result.standardError.toStdString();
    EXPECT_TRUE(result.standardError.endsWith('\n'));
    EXPECT_TRUE(result.standardError.contains(testCase.message))
        << result.standardError.toStdString();
    EXPECT_EQ(result.standardOutput, testCase.afterOpening ? "\n" : "");
    // The folder is also the encoder's working directory, so files that a muxer would open under
    // relative names, such as "out.m3u8", would show up here as well as out.avi.
    EXPECT_TRUE(FolderEntries(folder.path()).isEmpty());
}

// A row is refused for one fault, and the message shows which check found it. The size limit is
// probed close to its edge: in "harddup,scale=4097:2304" the height is exactly at the limit and
// the width one over, with the scale second in the chain. A height of -1 cannot be worked out
// before the input's size is known, hence `afterOpening` there; the lookups in libavcodec are
// refused equally late.
const OptionErrorCase optionErrors[] = {
    {"UnknownOption", {"-ovc", "lavc", "-oac", "lavc", "-frobnicate", "1"}, "Unknown option"},
    {"NoVideoEncoder", {"-oac", "mp3lame"}, "No video encoder (-ovc) selected"},
    {"NoAudioEncoder", {"-ovc", "lavc"}, "No audio encoder (-oac) selected"},
    {"UnknownSuboption",
     {"-ovc", "lavc", "-oac", "lavc", "-lavcopts", "vcodec=mpeg4:turbo=1"},
     "Unknown suboption"},
    {"MalformedSuboptionValue",
     {"-ovc", "lavc", "-oac", "lavc", "-lavcopts", "vbitrate=fast"},
     "Malformed value"},
    {"MalformedQuantType",
     {"-ovc", "xvid", "-oac", "mp3lame", "-xvidencopts", "quant_type=jpeg"},
     "Malformed value"},
    {"UnknownVideoEncoder", {"-ovc", "x265", "-oac", "mp3lame"}, "Unknown video encoder"},
    {"UnknownFilter",
     {"-ovc", "lavc", "-oac", "mp3lame", "-vf", "scale=480:272,blur"},
     "Unknown video filter"},
    {"MissingValue", {"-ovc", "lavc", "-oac", "mp3lame", "-ofps"}, "needs a value"},
    {"EmptyArgument", {"-ovc", "lavc", "-oac", "mp3lame", ""}, "An empty argument names no file"},
    {"MalformedFrameRate", {"-ovc", "lavc", "-oac", "mp3lame", "-ofps", "0/0"}, "Malformed value"},
    // Muxers that open files of their own, named or guessed from the output's name (relative to
    // the folder the encoder runs in).
    {"TeeMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-lavfopts", "format=tee"},
     "Unsupported muxer \"tee\" for -lavfopts format (avi, mov, mp4, psp or ipod)"},
    {"SegmentMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-lavfopts", "format=segment"},
     "Unsupported muxer \"segment\""},
    {"HlsMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-lavfopts", "format=hls"},
     "Unsupported muxer \"hls\""},
    {"ImageMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-lavfopts", "format=image2"},
     "Unsupported muxer \"image2\""},
    {"GuessedPlaylistMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-o", "out.m3u8"},
     "Unsupported muxer \"hls\" for the output name \"out.m3u8\""},
    {"GuessedImageMuxer",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-o", "frame%03d.png"},
     "Unsupported muxer \"image2\""},
    {"NoMuxerForTheName",
     {"-ovc", "lavc", "-oac", "lavc", "-of", "lavf", "-o", "out.nosuch"},
     "Cannot tell the container from the name \"out.nosuch\""},
    {"ScaleFarAboveTheLimit",
     {"-ovc", "lavc", "-oac", "lavc", "-vf", "scale=8192:8192"},
     "The picture size 8192x8192 is above the limit of 4096x2304"},
    {"ScaleOneColumnAboveTheLimit",
     {"-ovc", "lavc", "-oac", "lavc", "-vf", "harddup,scale=4097:2304"},
     "The picture size 4097x2304 is above the limit"},
    // 320x240 scaled to 8192 columns keeps its aspect in 6144 rows.
    {"ScaleThatFollowsTheInputAboveTheLimit",
     {"-ovc", "lavc", "-oac", "lavc", "-vf", "scale=8192:-1"},
     "The picture size 8192x6144 is above the limit",
     true},
    {"FrameRateTooHigh", {"-ovc", "lavc", "-oac", "lavc", "-ofps", "241"}, "Malformed value"},
    {"FrameRateTooLow", {"-ovc", "lavc", "-oac", "lavc", "-ofps", "1/1002"}, "Malformed value"},
    {"FrameRateNegative", {"-ovc", "lavc", "-oac", "lavc", "-ofps", "-25"}, "Malformed value"},
    {"FrameRateInfinite", {"-ovc", "lavc", "-oac", "lavc", "-ofps", "inf"}, "Malformed value"},
    {"FrameRateNotANumber", {"-ovc", "lavc", "-oac", "lavc", "-ofps", "nan"}, "Malformed value"},
    {"SyncCorrectionInfinite", {"-ovc", "lavc", "-oac", "lavc", "-mc", "inf"}, "Malformed value"},
    // Encoders missing from libavcodec, or of the other kind, are named as they were looked for.
    {"MissingVideoEncoder",
     {"-ovc", "lavc", "-oac", "mp3lame", "-lavcopts", "vcodec=nosuch"},
     "No video encoder \"nosuch\" in libavcodec (-lavcopts vcodec=nosuch)",
     true},
    {"AudioCodecAsVideoEncoder",
     {"-ovc", "lavc", "-oac", "mp3lame", "-lavcopts", "vcodec=aac"},
     "No video encoder \"aac\"",
     true},
    {"MissingAudioEncoder",
     {"-ovc", "lavc", "-oac", "lavc", "-lavcopts", "acodec=nosuch"},
     "No audio encoder \"nosuch\" in libavcodec (-lavcopts acodec=nosuch)",
     true},
};

// Gives the part after the last slash, as in
// "Cases/OptionError.OneLineOnStderrAndNoOutput/TeeMuxer", so that one case can be picked with a
// gtest filter by name instead of by index.
std::string OptionCaseName(const ::testing::TestParamInfo<OptionErrorCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionError, ::testing::ValuesIn(optionErrors), OptionCaseName);

// `input` serves three purposes: the name given to TestInput, the switch for the file that does
// not exist, and the test's name. A new entry must therefore keep to letters, digits and
// underscores.
struct InputErrorCase {
    const char *input;
    const char *message;
};

std::ostream &operator<<(std::ostream &stream, const InputErrorCase &testCase) {
    return stream << testCase.input;
}

class InputError : public ::testing::TestWithParam<InputErrorCase> {};

TEST_P(InputError, FailsCleanlyWithoutOutput) {
    QTemporaryDir folder;
    const QString output = folder.path() + "/out.mp4";
    // "missing" is no test input: it becomes a path inside the fresh folder, where nothing has
    // been created, so the file is certain to be absent.
    const QString input = QString(GetParam().input) == "missing" ? folder.path() + "/missing.flv"
                                                                 : TestInput(GetParam().input);
    // An empty path would be refused as an empty argument, a different error from the one under
    // test.
    ASSERT_FALSE(input.isEmpty());
    QStringList arguments = {input, "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardError.contains(GetParam().message))
        << result.standardError.toStdString();
    EXPECT_TRUE(FolderEntries(folder.path()).isEmpty());
}

const InputErrorCase inputErrors[] = {
    {"empty", "Cannot open"},
    {"not_media", "Cannot open"},
    {"missing", "Cannot open"},
};

std::string InputCaseName(const ::testing::TestParamInfo<InputErrorCase> &testInfo) {
    return testInfo.param.input;
}

INSTANTIATE_TEST_SUITE_P(Cases, InputError, ::testing::ValuesIn(inputErrors), InputCaseName);

// Works on a copy, so a failed protection cannot damage the shared test input. Input and output
// are the same path, and the encoder must notice that before it opens the output for writing,
// since that would empty the file.
TEST(OutputError, RefusesToOverwriteItsInput) {
    QTemporaryDir folder;
    const QString input = folder.path() + "/clip.flv";
    ASSERT_TRUE(QFile::copy(TestInput("sorenson_mp3"), input));
    const qint64 size = QFileInfo(input).size();
    QStringList arguments = {input, "-o", input};
    arguments += FormatArguments(-1);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(QFileInfo(input).size(), size);
}

// The parent folders of the output do not exist. The encoder must fail without creating them: a
// leftover folder "no" would make the last check fail.
TEST(OutputError, UnwritableFolderFails) {
    QTemporaryDir folder;
    QStringList arguments = {TestInput("sorenson_mp3"), "-o",
                             folder.path() + "/no/such/folder/out.avi"};
    arguments += FormatArguments(1);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardError.contains("Cannot create"));
    EXPECT_TRUE(FolderEntries(folder.path()).isEmpty());
}

// The expected text comes from the UsageText() linked into the test and is compared whole, so the
// option table can change without an edit here, while extra or missing output still fails.
TEST(Help, IsTheTextMadeFromTheOptionTable) {
    const ProcessResult result = RunProcess(EncoderPath(), {"-help"}, QDir::tempPath());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput.toStdString(), vostrel::UsageText());
}

TEST(Help, DocumentsEveryOption) {
    const ProcessResult result = RunProcess(EncoderPath(), {"-help"}, QDir::tempPath());
    EXPECT_EQ(result.exitCode, 0);
    // These are plain substrings of the help. The trailing space in "-o " keeps "-of" and "-ovc"
    // from standing in for it. A new option needs an entry here, as the list is kept by hand.
    for (const char *option :
         {"-o ",        "-of ",         "-lavfopts",      "-ovc",     "-oac",      "-lavcopts",
          "vcodec=",    "vbitrate=",    "vmax_b_frames=", "vglobal=", "aglobal=",  "acodec=",
          "abitrate=",  "-lameopts",    "mode=",          "cbr",      "br=",       "vbr=",
          "q=",         "-xvidencopts", "bitrate=",       "pass=",    "vhq=",      "bvhq",
          "chroma_opt", "quant_type=",  "autoaspect",     "-ffourcc", "-ofps",     "-srate",
          "-stereo",    "-mc ",         "-vf ",           "pp=lb",    "scale=W:H", "harddup",
          "-help"})
        EXPECT_TRUE(result.standardOutput.contains(option)) << option;
}

} // namespace
} // namespace kelvara::test
