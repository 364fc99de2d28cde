// The video encoder in stretches: several encoder instances each take stretches of 250 pictures
// (Xvid: ten seconds) in turn, and their packets are written back as one stream. The stream has
// to look like a single encoder's: it decodes cleanly, its key frames are where one encoder puts
// them, its pictures' own times run on evenly across each seam, the bitrate is the one asked
// for, and picture and sound stay together. The cut depends on the input alone: the same bytes
// on one processor or many.
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <ostream>
#include <set>
#include <vector>

namespace kelvara::test {
namespace {

// The inputs, made once per test process: 160x120 Sorenson and MP3, detailed enough that the
// encoders need the bitrate they are given.
//   "ntsc": 30 s at 30000/1001 fps, whose ten seconds are no whole number of pictures' ticks,
//   320x240 and without sound, so that the video encoder sets the pace and every line splits;
//   "flashes": 30 s at 25 fps, a white picture and a 40 ms beep at 0.48 s, 1.48 s...;
//   "short": 4 s, less than one stretch (both streams end together: the muxer's interleaving
//   is then the same however fast each encoder runs);
//   "long": 120 s at 320x240, to be stopped midway;
//   "hd": 24 s at 1280x720, whose key frames cost more than a second of 800 kbit/s.
QString Input(const QString &name) {
    static QTemporaryDir folder;
    const QString path = folder.path() + "/" + name + ".flv";
    if (QFile::exists(path))
        return path;
    const int seconds = name == "short" || name == "wide" ? 4
                        : name == "long"                  ? 120
                        : name == "hd"                    ? 24
                                                          : 30;
    const QString size = name == "hd"                       ? "1280x720"
                         : name == "wide"                   ? "640x360"
                         : name == "long" || name == "ntsc" ? "320x240"
                                                            : "160x120";
    const QString rate = name == "ntsc" ? "30000/1001" : "25";
    QString video = QString("testsrc2=size=%1:rate=%2:duration=%3").arg(size, rate).arg(seconds);
    QString audio = QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds);
    if (name == "flashes") {
        video += ",lutyuv=y=val/3,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                 "enable='eq(mod(n\\,25)\\,12)'";
        audio = QString("aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t\\,1)\\,0.48\\,0.52)':"
                        "s=44100:d=%1")
                    .arg(seconds);
    }
    QStringList arguments = {"-v", "error", "-y", "-f", "lavfi", "-i", video};
    if (name != "ntsc")
        arguments += {"-f", "lavfi", "-i", audio, "-ac", "2", "-c:a", "libmp3lame"};
    arguments += {"-c:v", "flv1", "-q:v", "3", path};
    const ProcessResult result = RunProcess("ffmpeg", arguments, folder.path());
    return result.exitCode == 0 && QFile::exists(path) ? path : QString();
}

// One command line whose video can go in stretches, with the bitrate it is given below.
struct Line {
    const char *name;
    int format; // the program's format whose options it starts from; -1: the fallback
    QStringList more;
    const char *extension;
    int keyInterval; // on the 30000/1001 input, in pictures
    bool changesRate;
};

std::ostream &operator<<(std::ostream &stream, const Line &line) {
    return stream << line.name;
}

constexpr long bitrate = 200000;

const Line lines[] = {
    {"LavcAvi", 1, {"-lavcopts", "vbitrate=200"}, "avi", 250, true},
    {"Xvid", 2, {"-xvidencopts", "bitrate=200"}, "avi", 300, false},
    {"Mov", 3, {"-lavcopts", "vbitrate=200"}, "mov", 250, false},
    {"Fallback", -1, {"-lavcopts", "vbitrate=200"}, "avi", 250, false},
    {"Mp4",
     -1,
     {"-of", "lavf", "-lavfopts", "format=mp4", "-lavcopts", "vglobal=1:vbitrate=200"},
     "mp4",
     250,
     false},
    {"Psp",
     -1,
     {"-of", "lavf", "-lavfopts", "format=psp", "-lavcopts", "vglobal=1:vbitrate=200"},
     "mp4",
     250,
     false},
};

QStringList Arguments(const Line &line, const QString &input, const QString &output) {
    QStringList arguments = {input, "-o", output};
    arguments += FormatArguments(line.format);
    return arguments + line.more;
}

// Converts; empty when the conversion failed.
QString Convert(const Line &line, const QString &input, const QString &folder, const QString &name,
                bool oneProcessor = false) {
    const QString output = folder + "/" + name + "." + line.extension;
    QFile::remove(output);
    QStringList arguments = Arguments(line, input, output);
    QString program = EncoderPath();
    if (oneProcessor) {
        arguments.prepend(program);
        arguments.prepend("0");
        arguments.prepend("-c");
        program = "taskset";
    }
    const ProcessResult result = RunProcess(program, arguments, folder);
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    return result.exitCode == 0 ? output : QString();
}

QList<QByteArray> ProbeLines(const QString &path, const QString &entries) {
    const ProcessResult result = RunProcess(
        "ffprobe",
        {"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path},
        QDir::tempPath());
    QList<QByteArray> found;
    for (const QByteArray &line : result.standardOutput.split('\n'))
        if (!line.trimmed().isEmpty())
            found.push_back(line.trimmed());
    return found;
}

// The indexes of the key frames among the video's packets, and how many there are.
std::set<int> KeyFrames(const QString &path, int &pictures) {
    std::set<int> keys;
    const QList<QByteArray> flags = ProbeLines(path, "packet=flags");
    pictures = static_cast<int>(flags.size());
    for (int i = 0; i < pictures; ++i)
        if (flags[i].startsWith('K'))
            keys.insert(i);
    return keys;
}

// The times that the pictures' own headers give, in ticks, as the decoder reads them.
std::vector<long long> PictureTimes(const QString &path, int pictures) {
    const ProcessResult result = RunProcess(
        "ffmpeg", {"-nostats", "-debug", "pict", "-i", path, "-map", "0:v", "-f", "null", "-"},
        QDir::tempPath());
    std::vector<long long> times;
    const QRegularExpression time(" time:(\\d+) ");
    for (auto match = time.globalMatch(result.standardError); match.hasNext();)
        times.push_back(match.next().captured(1).toLongLong());
    // Reading the file's format decodes its first pictures once more before the real decoding.
    if (times.size() > static_cast<std::size_t>(pictures))
        times.erase(times.begin(), times.end() - pictures);
    return times;
}

QByteArray DecodingWarnings(const QString &path) {
    return RunProcess("ffmpeg", {"-v", "warning", "-i", path, "-f", "null", "-"}, QDir::tempPath())
        .standardError;
}

class Stretches : public ::testing::TestWithParam<Line> {};

TEST_P(Stretches, MakeOneStreamAsOneEncoderWould) {
    const Line &line = GetParam();
    QTemporaryDir folder;
    const QString input = Input("ntsc");
    ASSERT_FALSE(input.isEmpty());
    const QString output = Convert(line, input, folder.path(), "ntsc");
    ASSERT_FALSE(output.isEmpty());

    EXPECT_EQ(DecodingWarnings(output), QByteArray());
    int pictures = 0;
    const std::set<int> keys = KeyFrames(output, pictures);
    std::set<int> expected;
    for (int key = 0; key < pictures; key += line.keyInterval)
        expected.insert(key);
    EXPECT_GT(pictures, 2 * line.keyInterval);
    EXPECT_EQ(keys, expected);

    // A picture that took its time from its own instance's count would step back or jump.
    const std::vector<long long> times = PictureTimes(output, pictures);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(pictures));
    for (int i = 2; i < pictures; ++i)
        ASSERT_EQ(times[i] - times[i - 1], times[1] - times[0]) << "at picture " << i;

    EXPECT_NEAR(VideoBitrate(output), bitrate, bitrate * 0.03);
}

TEST_P(Stretches, KeepPictureAndSoundTogetherAcrossEverySeam) {
    const Line &line = GetParam();
    QTemporaryDir folder;
    const QString input = Input("flashes");
    ASSERT_FALSE(input.isEmpty());
    const QString output = Convert(line, input, folder.path(), "flashes");
    ASSERT_FALSE(output.isEmpty());
    // Where the line changes the frame rate, a flash lands on the output frame whose slot
    // holds it: up to one output frame from its beep.
    const double tolerance = 0.010 + (line.changesRate ? 1001.0 / 24000 : 0);
    const std::vector<double> offsets = SyncOffsets(output, folder.path());
    EXPECT_GE(offsets.size(), 29u);
    for (const double offset : offsets)
        EXPECT_LE(std::abs(offset), tolerance)
            << "a beep " << offset * 1000 << " ms from its flash";
}

TEST_P(Stretches, LeaveAFileShorterThanAStretchAsOneEncoderMakesIt) {
    const Line &line = GetParam();
    QTemporaryDir folder;
    const QString input = Input("short");
    ASSERT_FALSE(input.isEmpty());
    const QString several = Convert(line, input, folder.path(), "several");
    const QString one = Convert(line, input, folder.path(), "one", true);
    ASSERT_FALSE(several.isEmpty() || one.isEmpty());
    QFile first(several);
    QFile second(one);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
    EXPECT_TRUE(first.readAll() == second.readAll());
}

// A key frame larger than the rate control's tolerance is never paid back, and the bitrate runs
// away from there (1.14 Mbit/s where 800 kbit/s were asked, on MOV's line).
TEST(StretchesOfLargePictures, KeepTheBitrate) {
    QTemporaryDir folder;
    const QString input = Input("hd");
    ASSERT_FALSE(input.isEmpty());
    const Line mov{"Mov", 3, {}, "mov", 250, false};
    const QString output = Convert(mov, input, folder.path(), "hd");
    ASSERT_FALSE(output.isEmpty());
    EXPECT_NEAR(VideoBitrate(output), 800000, 800000 * 0.03);
}

// Picture and sound, each line with its own encoders: on 1, 2, 4, 8 and all the processors the
// file is the same, byte for byte, however fast each instance ran.
TEST_P(Stretches, GiveTheSameBytesOnAnyNumberOfCores) {
    const Line &line = GetParam();
    QTemporaryDir folder;
    const QString input = Input("flashes");
    ASSERT_FALSE(input.isEmpty());
    QByteArray first;
    for (const int cores : CoreCounts()) {
        const QString output = folder.path() + QString("/cores%1.").arg(cores) + line.extension;
        const ProcessResult result =
            RunEncoderOnCores(cores, Arguments(line, input, output), folder.path());
        ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        const QByteArray bytes = FileContents(output);
        ASSERT_FALSE(bytes.isEmpty());
        if (first.isEmpty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << "other bytes on " << cores << " cores";
    }
}

std::string LineName(const ::testing::TestParamInfo<Line> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Lines, Stretches, ::testing::ValuesIn(lines), LineName);

// libxvidcore reads memory it allocated before writing it: whatever the heap held before
// (glibc fills every block it hands out with a byte of the tunable's choosing), the Xvid line
// writes the same file.
TEST(XvidMemory, GivesTheSameBytesWhateverTheHeapHeld) {
    const QString input = Input("wide");
    ASSERT_FALSE(input.isEmpty());
    QTemporaryDir folder;
    QByteArray first;
    for (const char *fill : {"", "1", "85", "170"}) {
        const QString output = folder.path() + "/fill" + fill + ".avi";
        QStringList arguments = {*fill ? QString("GLIBC_TUNABLES=glibc.malloc.perturb=") + fill
                                       : QString("GLIBC_TUNABLES="),
                                 EncoderPath(), input, "-o", output};
        arguments += FormatArguments(2);
        const ProcessResult result = RunProcess("env", arguments, folder.path());
        ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        const QByteArray bytes = FileContents(output);
        ASSERT_FALSE(bytes.isEmpty());
        if (first.isEmpty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << "other bytes with the heap filled with " << fill;
    }
}

// A stop while every instance is busy ends the run at once, and leaves nothing behind.
TEST(StretchesStopped, EndPromptlyWithoutOutput) {
    const QString input = Input("long");
    ASSERT_FALSE(input.isEmpty());
    QTemporaryDir folder;
    QProcess encoder;
    encoder.setWorkingDirectory(folder.path());
    encoder.start(EncoderPath(), Arguments(lines[1], input, folder.path() + "/out.avi"));
    ASSERT_TRUE(encoder.waitForStarted());
    // The status line counts the pictures written: past the first stretch, the second
    // instance is at work and the first on the third stretch.
    const QRegularExpression written("(\\d+)f \\(");
    long pictures = 0;
    QByteArray status;
    while (pictures < 300 && encoder.state() == QProcess::Running &&
           encoder.waitForReadyRead(60000)) {
        status += encoder.readAllStandardOutput();
        const qsizetype last = status.lastIndexOf("Pos:");
        const auto match = written.match(QString::fromUtf8(status.mid(last)));
        if (match.hasMatch())
            pictures = match.captured(1).toLong();
    }
    ASSERT_GE(pictures, 300) << "the conversion ended before it could be stopped";
    ASSERT_EQ(encoder.state(), QProcess::Running) << "finished before it could be stopped";
    ::kill(static_cast<pid_t>(encoder.processId()), SIGTERM);
    ASSERT_TRUE(encoder.waitForFinished(60000)) << "still running a minute after SIGTERM";
    EXPECT_EQ(encoder.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(encoder.exitCode(), 1);
    EXPECT_TRUE(encoder.readAllStandardError().contains("Interrupted"));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

} // namespace
} // namespace kelvara::test
