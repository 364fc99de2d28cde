// Real conversions: each format's command line on generated inputs, checked with ffprobe.
#include "MediaTools.h"

#include "util/HandedArguments.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace kelvara::test {
namespace {

// What each format's command line must produce. Zero or empty: the input's own value.
struct FormatExpectation {
    // The number handed to FormatArguments and the key that ExpectationFor looks up; -1 stands for
    // the fallback.
    int format;
    const char *extension;
    const char *container; // "avi", "mp4" or "mov"
    const char *videoTag;  // empty: not checked
    int width;
    int height;
    bool evenSize; // the encoder rounds odd sizes down
    // Compared as text with the probed rate, so it is written as a fraction such as "24000/1001"
    // and not as 23.976.
    const char *frameRate;
    const char *audioCodec;
    int sampleRate;
    // Unlike the other zeros, a zero here leaves the bitrate unchecked instead of comparing it
    // with the input's.
    long constantAudioBitrate;
    // Only true is checked, by asking for some video extradata; false makes no claim that there is
    // none.
    bool globalHeaders;
};

// ExpectationFor finds the fallback row by its position, so it has to stay at index 5: a row for
// another format put above it must move that index too.
const FormatExpectation expectations[] = {
    {0, "mp4", "mp4", "mp4v", 0, 0, false, "", "aac", 0, 0, true},
    {1, "avi", "avi", "DX50", 0, 0, false, "24000/1001", "mp3", 32000, 128000, false},
    {2, "avi", "avi", "DIVX", 0, 0, true, "", "mp3", 0, 0, false},
    {3, "mov", "mov", "mp4v", 0, 0, false, "", "mp3", 0, 0, true},
    {4, "mp4", "mp4", "mp4v", 480, 272, false, "30000/1001", "aac", 22050, 0, true},
    // The fallback writes AVI whatever the extension says.
    {-1, "mp4", "avi", "FMP4", 0, 0, false, "", "mp3", 0, 0, false},
};

// A number without a row of its own gets the fallback's expectations rather than a failure.
const FormatExpectation &ExpectationFor(int format) {
    for (const FormatExpectation &expectation : expectations)
        if (expectation.format == format)
            return expectation;
    return expectations[5];
}

// ffprobe gives MP4 and MOV files the same format name, a list starting "mov,mp4", so the major
// brand has to tell them apart. Any other name is returned as it is and shows up in the failed
// comparison.
QString ContainerOf(const MediaInfo &info) {
    if (info.formatName == "avi")
        return "avi";
    if (info.formatName.startsWith("mov,mp4"))
        return info.majorBrand == "qt" ? "mov" : "mp4";
    return info.formatName;
}

// One conversion in a fresh folder that holds nothing else, so stray files show.
struct Conversion {
    // Deleted with its contents when the Conversion is destroyed, so the output can be probed or
    // read only while that object is alive.
    QTemporaryDir folder;
    QString output;
    ProcessResult result;
};

// Runs either encoder with the same arguments, inside the new folder, so that a file written under
// a relative name lands beside the output, where FolderEntries sees it. The extension comes from
// the format's row: -1 writes output.mp4 although AVI is expected inside. The exit code is left
// for the caller to check.
std::unique_ptr<Conversion> Convert(const QString &program, const QString &input, int format) {
    auto conversion = std::make_unique<Conversion>();
    conversion->output = conversion->folder.path() + "/output." + ExpectationFor(format).extension;
    QStringList arguments = {input, "-o", conversion->output};
    arguments += FormatArguments(format);
    conversion->result = RunProcess(program, arguments, conversion->folder.path());
    return conversion;
}

// Hidden entries count as well, so a leftover whose name starts with a dot is not missed.
QStringList FolderEntries(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The status text: pieces ending in carriage returns, each with "<n>f (<p>%) ", the
// percentages rising to 100.
void ExpectStatusLines(const QByteArray &output) {
    // The second group is the percentage, which may be padded: "12f ( 5%) " gives 5. The pattern
    // is not anchored, so other text may stand around it.
    const QRegularExpression shape(R"((\d+)f \(\s*(\d+)%\) )");
    // Starts below zero so that a first line at 0% passes.
    int previous = -1;
    int lines = 0;
    for (const QByteArray &piece : output.split('\r')) {
        // Splitting leaves an empty piece after a final carriage return, or a lone newline after
        // "\r\n"; neither is a status line.
        if (piece.trimmed().isEmpty())
            continue;
        const QRegularExpressionMatch match = shape.match(QString::fromLatin1(piece));
        // A failed assertion here returns from this helper only; the calling test carries on with
        // its own checks.
        ASSERT_TRUE(match.hasMatch()) << piece.toStdString();
        const int percent = match.captured(2).toInt();
        // Equal neighbours pass: 40, 40, 41 is fine, 41, 40 is not.
        EXPECT_GE(percent, previous);
        EXPECT_LE(percent, 100);
        previous = percent;
        ++lines;
    }
    EXPECT_GE(lines, 1);
    EXPECT_EQ(previous, 100);
    // The split pieces no longer tell whether the last one was closed, so the ending is checked on
    // the whole output.
    EXPECT_TRUE(output.trimmed().isEmpty() || output.endsWith("\r\n") || output.endsWith('\r'));
}

// The input is a name that TestInput turns into a generated file, not a path.
struct ConversionCase {
    const char *input;
    int format;
};

// GoogleTest prints a failing parameter through this operator; without it the message would show
// the struct's raw bytes.
std::ostream &operator<<(std::ostream &stream, const ConversionCase &testCase) {
    return stream << testCase.input << " format " << testCase.format;
}

class FormatConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(FormatConversion, WritesTheFormatsContainerAndCodecs) {
    const ConversionCase testCase = GetParam();
    const QString input = TestInput(testCase.input);
    ASSERT_FALSE(input.isEmpty()) << "cannot generate " << testCase.input;
    const MediaInfo source = Probe(input);
    ASSERT_TRUE(source.valid);
    const FormatExpectation &expected = ExpectationFor(testCase.format);

    const auto conversion = Convert(EncoderPath(), input, testCase.format);
    ASSERT_TRUE(conversion->result.finishedNormally);
    ASSERT_EQ(conversion->result.exitCode, 0) << conversion->result.standardError.toStdString();
    ExpectStatusLines(conversion->result.standardOutput);
    // No statistics or temporary file beside the output.
    EXPECT_EQ(FolderEntries(conversion->folder.path()),
              QStringList{QFileInfo(conversion->output).fileName()});

    const MediaInfo output = Probe(conversion->output);
    ASSERT_TRUE(output.valid);
    EXPECT_EQ(ContainerOf(output), expected.container);
    EXPECT_EQ(output.videoCodec, "mpeg4");
    EXPECT_EQ(output.videoTag, expected.videoTag);
    // Clearing the lowest bit rounds an odd size down, 321 to 320, while ~0 changes nothing. The
    // mask applies to the source's size alone, not to a fixed size from the table.
    const int evenMask = expected.evenSize ? ~1 : ~0;
    EXPECT_EQ(output.width, expected.width ? expected.width : source.width & evenMask);
    EXPECT_EQ(output.height, expected.height ? expected.height : source.height & evenMask);
    EXPECT_EQ(output.frameRate, *expected.frameRate ? expected.frameRate : source.frameRate);
    EXPECT_EQ(output.hasBFrames, 0);
    // The test inputs' first pictures come a fraction of a frame after their start: the output
    // shows them from 0 rather than one frame late.
    EXPECT_NEAR(output.videoStart, 0, 0.002);
    if (expected.globalHeaders) {
        EXPECT_GT(output.videoExtradataSize, 0);
    }
    EXPECT_NEAR(output.duration, source.duration, 0.1);
    // Sound must be neither lost nor invented; for a silent input the sound checks below are then
    // skipped.
    ASSERT_EQ(output.hasAudio, source.hasAudio);
    if (source.hasAudio) {
        EXPECT_EQ(output.audioCodec, expected.audioCodec);
        EXPECT_EQ(output.sampleRate, expected.sampleRate ? expected.sampleRate : source.sampleRate);
        if (expected.constantAudioBitrate) {
            EXPECT_EQ(output.audioBitrate, expected.constantAudioBitrate);
        }
    }
}

// Two inputs in six formats and ten chosen pairs make 22 cases. A pair must not appear twice,
// because CaseName builds the test's name from it and GoogleTest wants unique names.
std::vector<ConversionCase> AllCases() {
    std::vector<ConversionCase> cases;
    for (const char *input : {"sorenson_mp3", "h264_aac"})
        for (int format : {0, 1, 2, 3, 4, -1})
            cases.push_back({input, format});
    // The odd sizes meet the three ways a size is settled: rounded down in format 2, replaced by
    // 480x272 in format 4 and kept by the fallback.
    const ConversionCase others[] = {
        {"nellymoser", 0}, {"nellymoser", 1}, {"adpcm", 2},    {"adpcm", 4},    {"silent", 0},
        {"silent", 3},     {"silent", -1},    {"odd_size", 2}, {"odd_size", 4}, {"odd_size", -1},
    };
    cases.insert(cases.end(), std::begin(others), std::end(others));
    return cases;
}

// A minus sign is not allowed in a test name, so -1 is spelled out: "silent_fallback" beside
// "adpcm_format4".
std::string CaseName(const ::testing::TestParamInfo<ConversionCase> &info) {
    const int format = info.param.format;
    return std::string(info.param.input) + "_" +
           (format < 0 ? std::string("fallback") : "format" + std::to_string(format));
}

INSTANTIATE_TEST_SUITE_P(Inputs, FormatConversion, ::testing::ValuesIn(AllCases()), CaseName);

// MEncoder itself, on the same command line, is the reference for the formats it can write.
class SameAsMencoder : public ::testing::TestWithParam<ConversionCase> {};

// Compares what ffprobe reports of the two outputs, not their bytes; durations and bitrates are
// not compared.
TEST_P(SameAsMencoder, MatchesContainerCodecsTagRatesAndSize) {
    const ConversionCase testCase = GetParam();
    const QString input = TestInput(testCase.input);
    ASSERT_FALSE(input.isEmpty());
    const auto reference = Convert("mencoder", input, testCase.format);
    // A missing mencoder fails the test, whereas one that starts but gives no readable file only
    // skips it, as there is then nothing to compare with.
    ASSERT_TRUE(reference->result.started) << "mencoder is not installed (scripts/deps lists it)";
    const MediaInfo wanted = Probe(reference->output);
    if (reference->result.exitCode != 0 || !wanted.valid)
        GTEST_SKIP() << "mencoder cannot run this command line here: "
                     << reference->result.standardError.right(300).toStdString();

    const auto ours = Convert(EncoderPath(), input, testCase.format);
    ASSERT_EQ(ours->result.exitCode, 0) << ours->result.standardError.toStdString();
    const MediaInfo got = Probe(ours->output);
    EXPECT_EQ(ContainerOf(got), ContainerOf(wanted));
    EXPECT_EQ(got.videoCodec, wanted.videoCodec);
    EXPECT_EQ(got.videoTag, wanted.videoTag);
    EXPECT_EQ(got.width, wanted.width);
    EXPECT_EQ(got.height, wanted.height);
    EXPECT_EQ(got.frameRate, wanted.frameRate);
    EXPECT_EQ(got.audioCodec, wanted.audioCodec);
    EXPECT_EQ(got.sampleRate, wanted.sampleRate);
}

// Formats 0 and 4, the two with AAC sound, are not compared with MEncoder.
std::vector<ConversionCase> MencoderCases() {
    std::vector<ConversionCase> cases;
    for (const char *input : {"sorenson_mp3", "h264_aac"})
        for (int format : {1, 2, 3, -1})
            cases.push_back({input, format});
    cases.push_back({"odd_size", -1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, SameAsMencoder, ::testing::ValuesIn(MencoderCases()), CaseName);

TEST(DamagedInput, TruncatedFileConvertsWhatIsThere) {
    const QString input = TestInput("truncated");
    ASSERT_FALSE(input.isEmpty());
    const auto conversion = Convert(EncoderPath(), input, -1);
    ASSERT_EQ(conversion->result.exitCode, 0) << conversion->result.standardError.toStdString();
    ExpectStatusLines(conversion->result.standardOutput);
    const MediaInfo output = Probe(conversion->output);
    ASSERT_TRUE(output.valid);
    EXPECT_TRUE(output.hasVideo);
    // The two bounds rule out an output with next to nothing in it and one stretched to about the
    // length of the whole clip.
    EXPECT_GT(output.duration, 0.3);
    EXPECT_LT(output.duration, Probe(TestInput("sorenson_mp3")).duration - 0.3);
}

// Started ahead of its row, vostrel waits for the row's arguments on its standard input and
// then converts exactly as with them on its command line; a message that does not come whole
// ends it with the reason and nothing written.
TEST(StartedAhead, ConvertsWithTheArgumentsHandedToItOrWritesNothing) {
    const QString input = TestInput("sorenson_mp3");
    ASSERT_FALSE(input.isEmpty());
    // The reference for the byte comparison below; it has to outlive the loop, since its folder
    // holds the file.
    const auto direct = Convert(EncoderPath(), input, 1);
    ASSERT_EQ(direct->result.exitCode, 0) << direct->result.standardError.toStdString();

    QTemporaryDir folder;
    const QString output = folder.path() + "/output.avi";
    // The same order as in Convert. Only the output path differs, and the comparison below expects
    // that to leave no trace in the file.
    std::vector<std::string> arguments = {input.toStdString(), "-o", output.toStdString()};
    for (const QString &argument : FormatArguments(1))
        arguments.push_back(argument.toStdString());
    const std::string whole = PackArguments(arguments);
    struct Case {
        const char *name;
        std::string message;
        bool converts;
    };
    // The last message holds NUL bytes, so its length of 8 is given: "two", "a" and "b" are five
    // letters with three NULs. Without it the string would end after "two".
    const Case cases[] = {
        {"handed whole", whole, true},
        {"nothing came", "", false},
        {"cut short", whole.substr(0, whole.size() / 2), false},
        {"not a count", std::string("two\0a\0b\0", 8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves an output behind, which would make the later ones look as if they
        // had written something.
        QFile::remove(output);
        QProcess encoder;
        // The set given to the process replaces its whole environment, so it starts from the
        // current one and adds the variable.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(handedArgumentsVariable, "1");
        encoder.setProcessEnvironment(environment);
        encoder.setWorkingDirectory(folder.path());
        encoder.start(EncoderPath(), {});
        ASSERT_TRUE(encoder.waitForStarted());
        encoder.write(c.message.data(), static_cast<qint64>(c.message.size()));
        // Ends the child's input once the pending bytes are written; the empty and the cut message
        // are recognised by that end.
        encoder.closeWriteChannel();
        ASSERT_TRUE(encoder.waitForFinished(120000));
        const QByteArray errors = encoder.readAllStandardError();
        if (c.converts) {
            EXPECT_EQ(encoder.exitCode(), 0) << errors.toStdString();
            // Compared inside EXPECT_TRUE so that a failure does not print two whole video files.
            EXPECT_TRUE(FileContents(output) == FileContents(direct->output))
                << "other bytes than from the command line";
        } else {
            EXPECT_EQ(encoder.exitCode(), 1);
            EXPECT_EQ(errors, "vostrel: No arguments came on standard input\n");
        }
        // Checked after a failure too: a refused message must not leave even an empty output file.
        EXPECT_EQ(FolderEntries(folder.path()),
                  c.converts ? QStringList{"output.avi"} : QStringList{});
    }
}

} // namespace
} // namespace kelvara::test
