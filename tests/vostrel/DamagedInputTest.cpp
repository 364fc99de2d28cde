// Damaged and hostile inputs, made from a clean clip by rewriting its FLV tags: the encoder
// converts what is there at its real length, in bounded memory, or fails cleanly.
#include "FlvWriter.h"
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

namespace kelvara::test {
namespace {

// Compared with ru_maxrss, which Linux reports in kilobytes: 256 * 1024 = 262144 KB, or 256 MiB.
constexpr long memoryBoundKilobytes = 256 * 1024;

using Tags = std::vector<FlvTag>;

// The pointers lead into `tags` itself, so changes through them damage the clip in place.
// Inserting into or erasing from `tags` can leave them dangling.
std::vector<FlvTag *> TagsOf(Tags &tags, int type) {
    std::vector<FlvTag *> found;
    for (FlvTag &tag : tags)
        if (tag.type == type)
            found.push_back(&tag);
    return found;
}

// With 11 matching tags this picks index 5. With none, at(0) throws std::out_of_range; the test
// body checks the tag counts before any damage runs.
FlvTag &Middle(Tags &tags, int type) {
    const std::vector<FlvTag *> found = TagsOf(tags, type);
    return *found.at(found.size() / 2);
}

// Moves the times of the second half of `type`'s tags by `delta` ms.
void ShiftSecondHalf(Tags &tags, int type, std::int64_t delta) {
    const std::vector<FlvTag *> found = TagsOf(tags, type);
    // Only the times change; the tags keep their places in the file. A shift of -1000 takes a tag
    // at 600 ms to 0 rather than below it.
    for (std::size_t i = found.size() / 2; i < found.size(); ++i)
        found[i]->time = std::max<std::int64_t>(0, found[i]->time + delta);
}

// Rewrites a Sorenson H.263 picture header to claim 16000x16000: the size code becomes "16-bit
// width and height" and the rest of the bitstream follows the new fields.
void ClaimHugePicture(FlvTag &tag) {
    // Header fields do not fall on byte borders, so the picture is edited as a text of 0s and 1s.
    // It begins at body[1], because body[0] is FLV's own byte with the frame type and codec.
    QString bits;
    for (std::size_t i = 1; i < tag.body.size(); ++i)
        bits += QString::number(tag.body[i], 2).rightJustified(8, '0');
    // The 3-bit size code follows 30 bits of start code, version and picture number. Code 0 is
    // followed by 8-bit width and height, so the rest begins at 33 + 16 = 49; code 1 by 16-bit
    // ones, so at 65; the other codes have no size fields, so at 33.
    const int sizeCode = bits.mid(30, 3).toInt(nullptr, 2);
    const int rest = 33 + (sizeCode == 0 ? 16 : sizeCode == 1 ? 32 : 0);
    // 16000 has 14 binary digits; the two leading zeros fill the 16-bit field, without which every
    // later bit would shift.
    const QString size = QString::number(16000, 2).rightJustified(16, '0');
    QString rewritten = bits.left(30) + "001" + size + size + bits.mid(rest);
    // The outer remainder matters when the length is already whole bytes: 8 - 0 = 8 would add a
    // zero byte, and 8 % 8 adds nothing.
    rewritten += QString((8 - rewritten.size() % 8) % 8, '0');
    // The first byte is carried over unchanged, so the tag still announces the same codec and
    // frame type.
    Bytes body{tag.body[0]};
    for (int i = 0; i < rewritten.size(); i += 8)
        body.push_back(static_cast<std::uint8_t>(rewritten.mid(i, 8).toInt(nullptr, 2)));
    tag.body = body;
}

constexpr int audio = flvAudio;
constexpr int video = flvVideo;

// A child's exit and its own peak memory, which QProcess does not tell.
struct MeasuredRun {
    // Stays false when the fork fails, the run times out or a signal ends the child, so callers
    // assert it before they look at the other fields.
    bool exited = false;
    int exitCode = -1;
    long peakKilobytes = 0;
    QByteArray standardError;
};

// Forks and executes the encoder in `folder`, then polls until it ends or two minutes pass.
// `folder` must exist and its parent must be writable, since the error text is kept there for the
// length of the run.
MeasuredRun RunMeasured(const QStringList &arguments, const QString &folder) {
    MeasuredRun run;
    // Beside `folder`, not in it: the tests list `folder` to see what the encoder left, and this
    // file would be counted.
    const QString errors = folder + "/../stderr.txt";
    // `texts` owns the characters that `argv` points to, so it is filled completely before the
    // first pointer is taken and must live until execv.
    std::vector<QByteArray> texts = {EncoderPath().toLocal8Bit()};
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // Both paths are converted before the fork. The child has only the calling thread, so
    // allocating there could wait forever on a lock that another thread held.
    const QByteArray errorPath = errors.toLocal8Bit();
    const QByteArray folderPath = folder.toLocal8Bit();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int errorFile = open(errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(errorFile, STDERR_FILENO);
        if (chdir(folderPath.constData()) == 0)
            execv(argv[0], argv.data());
        // Reached when chdir or execv fails. The tests accept only status 0 or 1, so 127 fails
        // them, and _exit leaves without running the test process's exit handlers or flushing its
        // copied buffers.
        _exit(127);
    }
    if (child < 0)
        return run;
    int status = 0;
    rusage usage{};
    // A steady clock keeps the limit at two minutes even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t waited = 0;
    // WNOHANG makes wait4 return 0 while the child still runs. Its usage covers this one child,
    // whereas RUSAGE_CHILDREN would give the largest peak of all children so far.
    while ((waited = wait4(child, &status, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waited == 0) {
        // The second wait4 blocks until the killed child is reaped, so no zombie stays behind.
        // `exited` remains false, which tells the caller of the timeout.
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
        return run;
    }
    // A crash ends the child by a signal, so WIFEXITED is false and the code stays -1, which no
    // real exit status can be.
    run.exited = WIFEXITED(status);
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    QFile file(errors);
    if (file.open(QIODevice::ReadOnly))
        run.standardError = file.readAll();
    QFile::remove(errors);
    return run;
}

// The video stream's own duration: the container's is the longer stream's, which hides a
// picture track that collapsed.
double VideoDuration(const QString &path) {
    // csv=p=0 prints the bare number. Empty or non-numeric text becomes 0, which fails the
    // comparison with a clean clip longer than 1.5 s at a tolerance of 1 s.
    const ProcessResult result = RunProcess("ffprobe",
                                            {"-v", "error", "-select_streams", "v", "-show_entries",
                                             "stream=duration", "-of", "csv=p=0", path},
                                            QDir::tempPath());
    return result.standardOutput.trimmed().toDouble();
}

struct DamageCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::function<void(Tags &)> damage;
    int format;          // -1: the fallback; 99: streams copied as they are
    bool converts;       // else exit status 1 and no file
    const char *message; // on failure
    const char *input = "sorenson_mp3";
};

// Without this, GoogleTest describes a failing parameter by its raw bytes.
std::ostream &operator<<(std::ostream &stream, const DamageCase &testCase) {
    return stream << testCase.name;
}

void Random(Tags &tags) {
    // The fixed seed gives the same times in every run, so a failure can be repeated. The values
    // span all 32 bits and follow no order.
    std::mt19937 random(7);
    for (FlvTag &tag : tags)
        tag.time = static_cast<std::uint32_t>(random());
}

// The flipped bit 22 moves one tag by 4194304 ms, about 70 minutes, and 0x7fffffff ms is nearly 25
// days. Converting cases must still come out within a second of the clean clip's length, so such
// jumps may not stretch the output.
const DamageCase damageCases[] = {
    {"VideoJumpsForward", [](Tags &t) { ShiftSecondHalf(t, video, 60000); }, 3, true, ""},
    {"VideoJumpsBack", [](Tags &t) { ShiftSecondHalf(t, video, -1000); }, 3, true, ""},
    {"AudioJumpsForward", [](Tags &t) { ShiftSecondHalf(t, audio, 60000); }, 3, true, ""},
    {"AudioJumpsBack", [](Tags &t) { ShiftSecondHalf(t, audio, -1000); }, 0, true, ""},
    {"VideoBitFlipped", [](Tags &t) { Middle(t, video).time ^= 1u << 22; }, 3, true, ""},
    {"AudioBitFlipped", [](Tags &t) { Middle(t, audio).time ^= 1u << 22; }, 3, true, ""},
    {"VideoTimeAtMaximum", [](Tags &t) { Middle(t, video).time = 0x7fffffff; }, 1, true, ""},
    {"AllTimesRandom", Random, 3, true, ""},
    {"AllTimesRandomAvi", Random, 2, true, ""},
    {"CopiedAudioBitFlipped", [](Tags &t) { Middle(t, audio).time ^= 1u << 22; }, 99, true, ""},
    {"CopiedVideoTimeAtMaximum", [](Tags &t) { Middle(t, video).time = 0x7fffffff; }, 99, true, ""},
    {"CopiedTimesRandom", Random, 99, true, ""},
    // Long enough for audio durations rounded to milliseconds to drift into a collision.
    {"CopiedTimesRandomLong", Random, 99, true, "", "long"},
    {"TagSizePastTheEnd", [](Tags &t) { t[t.size() * 9 / 10].claimedSize = 0xffffff; }, 3, true,
     ""},
    // 11-byte headers end to end midway, each claiming 16 MB.
    {"LatticeOfFakeHeaders",
     [](Tags &t) {
         // Taken before the insertion, so that the fake headers carry the time of the tag they are
         // placed in front of.
         const std::int64_t time = t[t.size() / 2].time;
         t.insert(t.begin() + t.size() / 2,
                  FlvTag{flvRawBytes, 0, FakeTagHeaders(1 << 20, 11, 0xffffff, time), -1});
     },
     3, true, ""},
    {"HugePictureAtStart", [](Tags &t) { ClaimHugePicture(*TagsOf(t, video).front()); }, 3, false,
     "The picture size 16000x16000 is above the limit"},
    {"HugePictureAtStartXvid", [](Tags &t) { ClaimHugePicture(*TagsOf(t, video).front()); }, 2,
     false, "The picture size 16000x16000 is above the limit"},
    {"HugePictureMidway", [](Tags &t) { ClaimHugePicture(Middle(t, video)); }, 3, false,
     "The picture size 16000x16000 is above the limit"},
    {"HugePictureMidwayXvid", [](Tags &t) { ClaimHugePicture(Middle(t, video)); }, 2, false,
     "The picture size 16000x16000 is above the limit"},
    // Long enough for the AAC sound to be encoded in stretches on several cores.
    {"AudioJumpsForwardAacStretches", [](Tags &t) { ShiftSecondHalf(t, audio, 60000); }, 0, true,
     "", "long"},
    {"HugePictureMidwayAacStretches", [](Tags &t) { ClaimHugePicture(Middle(t, video)); }, 0, false,
     "The picture size 16000x16000 is above the limit", "long"},
};

// 99 is a marker of these tests and is answered here, before FormatArguments can see it.
QStringList OptionsFor(int format) {
    if (format == 99)
        return {"-ovc", "copy", "-oac", "copy"};
    return FormatArguments(format);
}

// Every format but 0 and 3 gets avi, the copied streams of 99 included.
QString ExtensionFor(int format) {
    return format == 0 ? "mp4" : format == 3 ? "mov" : "avi";
}

class DamagedTags : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedTags, ConvertsWhatIsThereOrFailsCleanly) {
    const DamageCase &testCase = GetParam();
    const QString clean = TestInput(testCase.input);
    ASSERT_FALSE(clean.isEmpty());
    const double cleanDuration = Probe(clean).duration;
    // With a tolerance of 1 s below, a shorter clip would let an empty output of length 0 pass.
    ASSERT_GT(cleanDuration, 1.5);
    Tags tags = ReadFlvTags(clean.toStdString());
    // The damage functions take the middle tag or the second half of a type, so both types need
    // enough tags before they run.
    ASSERT_GT(TagsOf(tags, video).size(), 10u);
    ASSERT_GT(TagsOf(tags, audio).size(), 10u);
    testCase.damage(tags);

    QTemporaryDir root;
    // The encoder works in its own subfolder while the input stays in the parent, so whatever is
    // listed there came from the run.
    ASSERT_TRUE(QDir(root.path()).mkdir("out"));
    const QString input = root.path() + "/damaged.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));
    const QString folder = root.path() + "/out";
    const QString output = folder + "/output." + ExtensionFor(testCase.format);
    QStringList arguments = {input, "-o", output};
    arguments += OptionsFor(testCase.format);

    const MeasuredRun run = RunMeasured(arguments, folder);
    ASSERT_TRUE(run.exited) << "the encoder did not end by itself";
    EXPECT_LE(run.peakKilobytes, memoryBoundKilobytes);
    if (testCase.converts) {
        EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
        const MediaInfo info = Probe(output);
        ASSERT_TRUE(info.valid);
        EXPECT_TRUE(info.hasVideo);
        EXPECT_TRUE(info.hasAudio);
        EXPECT_NEAR(info.duration, cleanDuration, 1.0);
        EXPECT_NEAR(VideoDuration(output), cleanDuration, 1.0);
        // The listing includes hidden entries, so a leftover temporary file fails the case even
        // when the output is good.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QFileInfo(output).fileName()});
    } else {
        EXPECT_EQ(run.exitCode, 1);
        // Exactly one newline means one line of explanation, with no library messages around it.
        EXPECT_EQ(run.standardError.count('\n'), 1) << run.standardError.toStdString();
        EXPECT_TRUE(run.standardError.contains(testCase.message))
            << run.standardError.toStdString();
        EXPECT_TRUE(QDir(folder)
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
    }
}

std::string DamageCaseName(const ::testing::TestParamInfo<DamageCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTags, ::testing::ValuesIn(damageCases), DamageCaseName);

// Inputs found by scripts/fuzz: each conversion ends by itself in bounded memory, complete or
// failed without a file, with every format's command line and with streams copied.
TEST(FuzzFinding, EndsCleanly) {
    const QDir findings(QStringLiteral(KELVARA_SOURCE_DIR) + "/tests/fixtures/damaged");
    const QStringList names = findings.entryList(QDir::Files);
    // A missing or empty folder lists nothing, and the loops would then pass without testing a
    // single input.
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names)
        for (const int format : {3, 0, 2, 99}) {
            // A new folder for each format, so one run's output cannot be mistaken for what
            // another left.
            QTemporaryDir root;
            ASSERT_TRUE(QDir(root.path()).mkdir("out"));
            const QString folder = root.path() + "/out";
            const QString output = folder + "/output." + ExtensionFor(format);
            QStringList arguments = {findings.filePath(name), "-o", output};
            arguments += OptionsFor(format);
            const MeasuredRun run = RunMeasured(arguments, folder);
            const std::string which = name.toStdString() + ", format " + std::to_string(format);
            ASSERT_TRUE(run.exited) << which;
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << which;
            EXPECT_LE(run.peakKilobytes, memoryBoundKilobytes) << which;
            const QStringList left =
                QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            // There is no clean length to compare with here, so a success only has to give a
            // readable file.
            if (run.exitCode == 0)
                EXPECT_TRUE(Probe(output).valid) << which;
            else
                EXPECT_TRUE(left.isEmpty()) << which;
        }
}

// A text playlist saved under a video's name names a local media file: nothing of it is read.
TEST(HostileInput, PlaylistNamingAnotherFileIsRefused) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkdir("out"));
    const QString other = root.path() + "/other.flv";
    // A real, playable clip, so the refusal cannot come from the named file being absent or
    // broken.
    ASSERT_TRUE(QFile::copy(TestInput("sorenson_mp3"), other));
    // Named relative to the list, as a concatenation list must for ffmpeg to follow it.
    const QString playlists[] = {
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nother.flv\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile 'other.flv'\n",
    };
    for (const QString &text : playlists) {
        const QString input = root.path() + "/video.flv";
        QFile playlist(input);
        // Both texts are written under the same name; Truncate keeps the end of the longer first
        // one from trailing the second.
        ASSERT_TRUE(playlist.open(QIODevice::WriteOnly | QIODevice::Truncate));
        playlist.write(text.toUtf8());
        // Closing flushes the text to disk before the encoder opens it.
        playlist.close();
        const QString folder = root.path() + "/out";
        QStringList arguments = {input, "-o", folder + "/output.mov"};
        arguments += FormatArguments(3);
        const MeasuredRun run = RunMeasured(arguments, folder);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 1) << text.toStdString();
        EXPECT_TRUE(run.standardError.contains("is a list of other files"))
            << run.standardError.toStdString();
        EXPECT_TRUE(QDir(folder)
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
    }
}

// A stop request while the input is still being opened (here a pipe that delivers only the
// start of a file) ends the encoder at once, with nothing written.
TEST(HostileInput, TerminateWhileOpeningEnds) {
    QTemporaryDir root;
    const QString pipePath = root.path() + "/input.flv";
    ASSERT_EQ(mkfifo(pipePath.toLocal8Bit().constData(), 0600), 0);
    ASSERT_TRUE(QDir(root.path()).mkdir("out"));
    const QString folder = root.path() + "/out";
    QProcess process;
    process.setWorkingDirectory(folder);
    QStringList arguments = {pipePath, "-o", folder + "/output.mov"};
    arguments += FormatArguments(3);
    process.start(EncoderPath(), arguments);
    ASSERT_TRUE(process.waitForStarted());
    // The pipe opens for writing once the encoder has opened it for reading.
    int pipe = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With O_NONBLOCK the open fails at once while nobody reads the pipe, so the loop can keep its
    // deadline. A blocking open would hang the test if the encoder never opened its input.
    while ((pipe = open(pipePath.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(pipe, 0) << "the encoder never opened its input";
    QFile clean(TestInput("sorenson_mp3"));
    ASSERT_TRUE(clean.open(QIODevice::ReadOnly));
    const QByteArray start = clean.read(200);
    // 200 bytes fit in an empty pipe, so one write takes them all.
    ASSERT_EQ(write(pipe, start.constData(), start.size()), start.size());
    process.terminate();
    const bool ended = process.waitForFinished(10000);
    // The writing end stays open until the wait is over. Closed earlier, it would give the encoder
    // an end of file, and it could end for that reason instead of the signal.
    close(pipe);
    // Cleans up before the assertion below, which leaves the test at once when it fails.
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    ASSERT_TRUE(ended) << "SIGTERM was not honoured while opening";
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

} // namespace
} // namespace kelvara::test
