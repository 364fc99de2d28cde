// Streams that change midway, lose tags or start late, through every format's command line:
// the output is complete and its picture and sound stay together. Sync is judged as a viewer
// sees it: each clip flashes the picture white for one frame and beeps for 40 ms at the same
// moments, and the test measures, in the decoded output, how far each beep is from its flash.
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

namespace kelvara::test {
namespace {

constexpr int audioTag = 8;
constexpr int videoTag = 9;
constexpr int scriptTag = 18;

struct Tag {
    int type = 0;
    quint32 time = 0; // ms
    QByteArray body;
};

struct Flv {
    QByteArray header; // with the first "previous tag size"
    std::vector<Tag> tags;

    // Drops the tags of `type` stamped in [from, to) ms that `which` accepts.
    void Drop(
        int type, quint32 from, quint32 to,
        const std::function<bool(const Tag &)> &which = [](const Tag &) { return true; }) {
        std::vector<Tag> kept;
        for (const Tag &tag : tags)
            if (tag.type != type || tag.time < from || tag.time >= to || !which(tag))
                kept.push_back(tag);
        tags = kept;
    }
};

quint32 Read(const QByteArray &data, qint64 at, int bytes) {
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<quint8>(data.at(at + i));
    return value;
}

QByteArray Bytes(quint32 value, int bytes) {
    QByteArray data(bytes, '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        data[i] = static_cast<char>(value & 0xff);
    return data;
}

Flv ReadFlv(const QString &path) {
    QFile file(path);
    Flv flv;
    if (!file.open(QIODevice::ReadOnly))
        return flv;
    const QByteArray data = file.readAll();
    const int headerSize = static_cast<int>(Read(data, 5, 4));
    flv.header = data.left(headerSize + 4);
    for (qint64 at = headerSize + 4; at + 11 <= data.size();) {
        const int size = static_cast<int>(Read(data, at + 1, 3));
        flv.tags.push_back({static_cast<quint8>(data.at(at)),
                            Read(data, at + 4, 3) | Read(data, at + 7, 1) << 24,
                            data.mid(at + 11, size)});
        at += 11 + size + 4;
    }
    return flv;
}

bool WriteFlv(const Flv &flv, const QString &path) {
    QByteArray data = flv.header;
    for (const Tag &tag : flv.tags) {
        data += Bytes(static_cast<quint32>(tag.type), 1) +
                Bytes(static_cast<quint32>(tag.body.size()), 3) + Bytes(tag.time & 0xffffff, 3) +
                Bytes(tag.time >> 24, 1) + Bytes(0, 3) + tag.body +
                Bytes(static_cast<quint32>(11 + tag.body.size()), 4);
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The second recording's tags follow the first's, as a recorder writes a stream whose source
// changed: its sequence headers (H.264, AAC) arrive midway. Its pictures keep the first's
// 25 fps grid, so that the output's frames need no rounding to show them.
quint32 FirstVideoTime(const Flv &flv) {
    for (const Tag &tag : flv.tags)
        if (tag.type == videoTag)
            return tag.time;
    return 0;
}

Flv Join(const Flv &first, const Flv &second) {
    Flv joined{first.header, {}};
    quint32 end = 0;
    for (const Tag &tag : first.tags)
        if (tag.type != scriptTag) {
            joined.tags.push_back(tag);
            end = std::max(end, tag.time + 40);
        }
    // Each clip's first picture comes after its audio encoder's priming, which depends on the
    // sample rate.
    const quint32 phase = (FirstVideoTime(first) + 40 - (end + FirstVideoTime(second)) % 40) % 40;
    for (Tag tag : second.tags)
        if (tag.type != scriptTag) {
            tag.time += end + phase;
            joined.tags.push_back(tag);
        }
    return joined;
}

// A 4 s sync-marked clip: a white frame at 0.48 s, 1.48 s... (25 fps) and a 1 kHz beep at the
// same moments.
struct Clip {
    const char *video; // encoder
    const char *audio;
    int width;
    int sampleRate;
    int channels;
};

QString MakeClip(const QString &folder, const QString &name, const Clip &clip) {
    const QString size = QString("%1x%2").arg(clip.width).arg(clip.width * 3 / 4);
    const QString path = folder + "/" + name + ".flv";
    QStringList arguments = {
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "color=c=black:s=" + size +
            ":r=25:d=4,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\,25)\\,12)'",
        "-f",
        "lavfi",
        "-i",
        QString("aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t\\,1)\\,0.48\\,0.52)':s=%1:d=4")
            .arg(clip.sampleRate),
        "-ac",
        QString::number(clip.channels),
        "-c:v",
        clip.video,
        "-g",
        "25",
        "-c:a",
        clip.audio};
    if (QString(clip.video) == "libx264")
        arguments += {"-pix_fmt", "yuv420p"};
    arguments += path;
    const ProcessResult result = RunProcess("ffmpeg", arguments, folder);
    return result.exitCode == 0 && QFile::exists(path) ? path : QString();
}

double StreamDuration(const QString &path, const char *stream) {
    const ProcessResult result =
        RunProcess("ffprobe",
                   {"-v", "error", "-select_streams", stream, "-show_entries", "stream=duration",
                    "-of", "csv=p=0", path},
                   QDir::tempPath());
    return result.standardOutput.trimmed().toDouble();
}

const Clip sorenson{"flv1", "libmp3lame", 160, 44100, 2};
const Clip sorensonLarge{"flv1", "libmp3lame", 240, 44100, 2};
const Clip sorensonLowRate{"flv1", "libmp3lame", 160, 22050, 2};
const Clip h264{"libx264", "aac", 160, 44100, 1};
const Clip h264Large{"libx264", "aac", 240, 22050, 2};

struct ChangeCase {
    const char *name;
    std::vector<Clip> parts; // joined one after the other
    std::function<void(Flv &)> damage;
    double duration; // of each stream of the output, s
};

std::ostream &operator<<(std::ostream &stream, const ChangeCase &testCase) {
    return stream << testCase.name;
}

bool IsKeyFrame(const Tag &tag) {
    return !tag.body.isEmpty() && (static_cast<quint8>(tag.body.at(0)) >> 4) == 1;
}

const ChangeCase changeCases[] = {
    {"Clean", {sorenson}, nullptr, 4},
    {"SorensonGrows", {sorenson, sorensonLarge}, nullptr, 8.1},
    {"SorensonShrinks", {sorensonLarge, sorenson}, nullptr, 8.1},
    {"H264GrowsAacRateAndChannels", {h264, h264Large}, nullptr, 8.1},
    {"H264ShrinksAacRateAndChannels", {h264Large, h264}, nullptr, 8.1},
    {"Mp3RateHalves", {sorenson, sorensonLowRate}, nullptr, 8.1},
    // A recorder that lost packets: the rest keep their stamps.
    {"AudioGap", {sorenson}, [](Flv &flv) { flv.Drop(audioTag, 1600, 2300); }, 4},
    {"VideoGap",
     {sorenson},
     [](Flv &flv) { flv.Drop(videoTag, 1600, 2300, [](const Tag &t) { return !IsKeyFrame(t); }); },
     4},
    {"LateAudio", {sorenson}, [](Flv &flv) { flv.Drop(audioTag, 0, 700); }, 4},
    {"LateVideo", {sorenson}, [](Flv &flv) { flv.Drop(videoTag, 0, 700); }, 4},
};

// The six command lines: the five formats' and the one for an unknown format.
const int commandLines[] = {0, 1, 2, 3, 4, -1};

QString Extension(int format) {
    return format == 0 || format == 4 ? "mp4" : format == 3 ? "mov" : "avi";
}

class StreamChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(StreamChange, ConvertsInSyncOnEveryCommandLine) {
    const ChangeCase &testCase = GetParam();
    QTemporaryDir folder;
    Flv flv;
    for (std::size_t i = 0; i < testCase.parts.size(); ++i) {
        const QString part = MakeClip(folder.path(), QString("part%1").arg(i), testCase.parts[i]);
        ASSERT_FALSE(part.isEmpty());
        flv = i == 0 ? ReadFlv(part) : Join(flv, ReadFlv(part));
    }
    if (testCase.damage)
        testCase.damage(flv);
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(flv, input));
    const int firstWidth = testCase.parts.front().width;

    for (const int format : commandLines) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = folder.path() + "/output." + Extension(format);
        QFile::remove(output);
        QStringList arguments = {input, "-o", output};
        arguments += FormatArguments(format);
        const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
        ASSERT_TRUE(result.finishedNormally) << line;
        ASSERT_EQ(result.exitCode, 0) << line << ": " << result.standardError.toStdString();
        const MediaInfo info = Probe(output);
        ASSERT_TRUE(info.hasVideo && info.hasAudio) << line;
        // The size chosen at the start holds when the input's changes.
        EXPECT_EQ(info.width, format == 4 ? 480 : firstWidth) << line;
        EXPECT_NEAR(StreamDuration(output, "v"), testCase.duration, 0.25) << line;
        EXPECT_NEAR(StreamDuration(output, "a"), testCase.duration, 0.25) << line;

        // A flash lands on the output frame whose slot holds it: where the line changes the
        // frame rate (25 fps in), that can be up to one output frame away from the beep.
        const QStringList rate = info.frameRate.split('/');
        const double fps = rate.size() == 2 ? rate[0].toDouble() / rate[1].toDouble() : 25;
        const double tolerance = 0.010 + (std::abs(fps - 25) > 0.01 ? 1 / fps : 0);
        const std::vector<double> offsets = SyncOffsets(output, folder.path());
        EXPECT_GE(offsets.size(), testCase.parts.size() * 4 - 2) << line;
        for (const double offset : offsets)
            EXPECT_LE(std::abs(offset), tolerance)
                << line << ": a beep " << offset * 1000 << " ms from its flash";
    }
}

std::string ChangeCaseName(const ::testing::TestParamInfo<ChangeCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamChange, ::testing::ValuesIn(changeCases), ChangeCaseName);

// An input with sound only gives an output with sound only in every format's container (the
// PSP and iPod muxers named as well), and the status line still tells the frames and the
// percent.
TEST(SoundOnly, ConvertsOnEveryCommandLine) {
    QTemporaryDir folder;
    const QString input = TestInput("audio_only");
    ASSERT_FALSE(input.isEmpty());
    std::vector<std::pair<QStringList, QString>> lines;
    for (const int format : commandLines)
        lines.emplace_back(FormatArguments(format), Extension(format));
    for (const char *muxer : {"psp", "ipod"})
        lines.emplace_back(QStringList{"-of", "lavf", "-lavfopts", QString("format=") + muxer,
                                       "-ovc", "lavc", "-oac", "lavc", "-lavcopts",
                                       "aglobal=1:vglobal=1:acodec=libfaac"},
                           "mp4");
    for (const auto &[options, extension] : lines) {
        const std::string line = options.join(' ').toStdString();
        const QString output = folder.path() + "/output." + extension;
        QStringList arguments = {input, "-o", output};
        arguments += options;
        const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
        ASSERT_TRUE(result.finishedNormally) << line;
        ASSERT_EQ(result.exitCode, 0) << line << ": " << result.standardError.toStdString();
        EXPECT_TRUE(result.standardOutput.contains("0f (100%)")) << line;
        const MediaInfo info = Probe(output);
        EXPECT_FALSE(info.hasVideo) << line;
        EXPECT_TRUE(info.hasAudio) << line;
        EXPECT_NEAR(StreamDuration(output, "a"), 1.0, 0.1) << line;
        QFile::remove(output);
    }
}

// Nellymoser tags whose bits are all 0x1f decode to samples near 10^8 times the full scale:
// fed to the AAC encoder as they are, its rate loop searched without end (format 4 spun
// until killed). Every line ends by itself, with the sound at its length.
TEST(DamagedSound, EndsOnEveryCommandLine) {
    QTemporaryDir folder;
    const QString clean = folder.path() + "/clean.flv";
    const ProcessResult made =
        RunProcess("ffmpeg",
                   {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:duration=2",
                    "-f", "lavfi", "-i", "sine=sample_rate=8000:duration=2", "-c:v", "flv1", "-c:a",
                    "nellymoser", clean},
                   folder.path());
    ASSERT_EQ(made.exitCode, 0);
    Flv flv = ReadFlv(clean);
    for (Tag &tag : flv.tags)
        if (tag.type == audioTag)
            tag.body = tag.body.left(1) + QByteArray(tag.body.size() - 1, '\x1f');
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(flv, input));
    for (const int format : commandLines) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = folder.path() + "/output." + Extension(format);
        QStringList arguments = {input, "-o", output};
        arguments += FormatArguments(format);
        const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
        ASSERT_TRUE(result.finishedNormally) << line;
        EXPECT_EQ(result.exitCode, 0) << line << ": " << result.standardError.toStdString();
        EXPECT_NEAR(StreamDuration(output, "a"), 2.0, 0.2) << line;
        QFile::remove(output);
    }
}

} // namespace
} // namespace kelvara::test
