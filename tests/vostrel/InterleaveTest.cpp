// The output's order as a player reads it: in an AVI the sound and the pictures lie side by side
// in the file however fast each encoder ran, a stream that never had a packet is not in the
// header at all, an MP4 or MOV has its index before its media so that it plays while it
// downloads, and the same command line gives the same bytes.
#include "FlvWriter.h"
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

namespace kelvara::test {
namespace {

struct Line {
    const char *name;
    int format; // the program's format whose options it is; -1: the fallback
    const char *extension;
};

std::ostream &operator<<(std::ostream &stream, const Line &line) {
    return stream << line.name;
}

std::string LineName(const ::testing::TestParamInfo<Line> &testInfo) {
    return testInfo.param.name;
}

// Converts into `folder`/`name`; empty when the conversion failed.
QString Convert(const QString &input, const Line &line, const QString &folder,
                const QString &name) {
    const QString output = folder + "/" + name + "." + line.extension;
    QStringList arguments = {input, "-o", output};
    arguments += FormatArguments(line.format);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder);
    EXPECT_TRUE(result.finishedNormally);
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    return result.finishedNormally && result.exitCode == 0 ? output : QString();
}

QStringList FolderEntries(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

struct FilePacket {
    qint64 position; // in the file
    int stream;      // 0 pictures, 1 sound
    double time;     // seconds
};

std::vector<FilePacket> PacketsInFileOrder(const QString &path) {
    const ProcessResult result =
        RunProcess("ffprobe",
                   {"-v", "error", "-show_entries", "packet=codec_type,dts_time,pts_time,pos",
                    "-of", "json", path},
                   QDir::tempPath());
    std::vector<FilePacket> packets;
    const QJsonArray found = QJsonDocument::fromJson(result.standardOutput)["packets"].toArray();
    for (const QJsonValue &value : found) {
        const QJsonObject packet = value.toObject();
        const QString time = packet.contains("dts_time") ? packet["dts_time"].toString()
                                                         : packet["pts_time"].toString();
        packets.push_back({packet["pos"].toString().toLongLong(),
                           packet["codec_type"].toString() == "audio" ? 1 : 0, time.toDouble()});
    }
    std::sort(packets.begin(), packets.end(),
              [](const FilePacket &a, const FilePacket &b) { return a.position < b.position; });
    return packets;
}

// How far at worst a packet of `stream` is ahead of the other stream where it lies in the
// file, while the other stream goes on: its time minus the latest time the other stream has
// reached before it in the file (its first time before it has begun).
double WorstLead(const std::vector<FilePacket> &packets, int stream) {
    const int other = 1 - stream;
    double reached = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
    for (const FilePacket &packet : packets)
        if (packet.stream == other) {
            reached = std::min(reached, packet.time);
            end = std::max(end, packet.time);
        }
    double worst = 0;
    for (const FilePacket &packet : packets) {
        if (packet.stream == other)
            reached = std::max(reached, packet.time);
        else if (packet.time <= end)
            worst = std::max(worst, packet.time - reached);
    }
    return worst;
}

// The AVI lines, on an input of two video stretches whose sound the encoders take on threads
// of their own: however they are scheduled, neither stream is more than half a second ahead
// of the other in the file (libavformat's own interleaving let the sound run up to 17 s ahead
// while the pictures' stretches were encoded).
class AviInterleaving : public ::testing::TestWithParam<Line> {};

TEST_P(AviInterleaving, KeepsSoundAndPicturesTogetherInTheFile) {
    QTemporaryDir folder;
    const QString input = TestInput("xvid_20s");
    ASSERT_FALSE(input.isEmpty());
    const QString output = Convert(input, GetParam(), folder.path(), "output");
    ASSERT_FALSE(output.isEmpty());
    const std::vector<FilePacket> packets = PacketsInFileOrder(output);
    const auto sound = std::count_if(packets.begin(), packets.end(),
                                     [](const FilePacket &packet) { return packet.stream == 1; });
    ASSERT_GT(sound, 100);
    ASSERT_GT(static_cast<long>(packets.size()) - sound, 100);
    EXPECT_LE(WorstLead(packets, 1), 0.5) << "the sound ahead of the pictures";
    EXPECT_LE(WorstLead(packets, 0), 0.5) << "the pictures ahead of the sound";
}

const Line aviLines[] = {
    {"Divx", 1, "avi"},
    {"Xvid", 2, "avi"},
    {"Fallback", -1, "avi"},
    {"AacInAvi", 0, "avi"},
};

INSTANTIATE_TEST_SUITE_P(Lines, AviInterleaving, ::testing::ValuesIn(aviLines), LineName);

const Line everyFormat[] = {
    {"Mp4", 0, "mp4"}, {"Divx", 1, "avi"}, {"Xvid", 2, "avi"}, {"Mov", 3, "mov"}, {"Psp", 4, "mp4"},
};

// `tags` as an FLV through every format's line: 2 s of pictures, and sound or none.
void ExpectStreamsOnEveryFormat(const std::vector<FlvTag> &tags, const QString &folder,
                                bool sound) {
    const QString input = folder + "/input.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));
    for (const Line &line : everyFormat) {
        const QString output = Convert(input, line, folder, "output");
        ASSERT_FALSE(output.isEmpty()) << line.name;
        const MediaInfo info = Probe(output);
        EXPECT_TRUE(info.hasVideo) << line.name;
        EXPECT_EQ(info.hasAudio, sound) << line.name;
        EXPECT_NEAR(info.duration, 2.0, 0.2) << line.name;
        QFile::remove(output);
    }
}

// Pictures and an AAC sound header, but not one sound packet: the sound has no packet on any
// line, and a header that named it would make players lose the sound of the file.
TEST(StreamWithoutPackets, IsNotInTheOutput) {
    QTemporaryDir folder;
    const QString clip = TestInput("h264_aac");
    ASSERT_FALSE(clip.isEmpty());
    std::vector<FlvTag> tags = ReadFlvTags(clip.toStdString());
    const auto soundData = [](const FlvTag &tag) {
        return tag.type == flvAudio && tag.body.size() > 1 && tag.body[1] != 0;
    };
    const auto soundHeaders =
        std::count_if(tags.begin(), tags.end(),
                      [](const FlvTag &tag) { return tag.type == flvAudio; }) -
        std::count_if(tags.begin(), tags.end(), soundData);
    ASSERT_EQ(soundHeaders, 1);
    tags.erase(std::remove_if(tags.begin(), tags.end(), soundData), tags.end());
    ExpectStreamsOnEveryFormat(tags, folder.path(), false);
}

// One MP3 frame at 11025 Hz (576 samples, 52 ms) under 2 s of pictures: fewer samples than the
// MP3 encoder's priming, which the AVI lines take from the input's start to keep the sound in
// sync. The sound is late by at most the priming then, but it is there on every line.
TEST(SoundShorterThanThePriming, KeepsItsStream) {
    QTemporaryDir folder;
    const QString clip = folder.path() + "/clip.flv";
    const ProcessResult made =
        RunProcess("ffmpeg",
                   {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=11025:duration=2", "-c:v",
                    "flv1", "-c:a", "libmp3lame", "-ar", "11025", "-ac", "1", clip},
                   folder.path());
    ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
    std::vector<FlvTag> tags = ReadFlvTags(clip.toStdString());
    bool firstSound = true;
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [&](const FlvTag &tag) {
                                  if (tag.type != flvAudio)
                                      return false;
                                  const bool drop = !firstSound;
                                  firstSound = false;
                                  return drop;
                              }),
               tags.end());
    ExpectStreamsOnEveryFormat(tags, folder.path(), true);
}

// The top-level boxes of an MP4 or MOV file, in order; empty where one is cut.
QStringList TopLevelBoxes(const QByteArray &file) {
    QStringList boxes;
    for (qint64 at = 0; at + 8 <= file.size();) {
        const auto byte = [&](qint64 i) { return static_cast<quint64>(quint8(file[at + i])); };
        quint64 size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (size == 1 && at + 16 <= file.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | byte(i);
        } else if (size == 0) {
            size = static_cast<quint64>(file.size() - at);
        }
        if (size < 8 || size > static_cast<quint64>(file.size() - at))
            return {};
        boxes.push_back(QString::fromLatin1(file.mid(at + 4, 4)));
        at += static_cast<qint64>(size);
    }
    return boxes;
}

// The index of an MP4, MOV or PSP file comes before its media, and the file is still whole.
class MovieIndex : public ::testing::TestWithParam<Line> {};

TEST_P(MovieIndex, ComesBeforeTheMedia) {
    QTemporaryDir folder;
    const QString input = TestInput("sorenson_mp3");
    ASSERT_FALSE(input.isEmpty());
    const QString output = Convert(input, GetParam(), folder.path(), "output");
    ASSERT_FALSE(output.isEmpty());
    const QStringList boxes = TopLevelBoxes(FileContents(output));
    ASSERT_TRUE(boxes.contains("moov") && boxes.contains("mdat")) << boxes.join(' ').toStdString();
    EXPECT_LT(boxes.indexOf("moov"), boxes.indexOf("mdat")) << boxes.join(' ').toStdString();
    const MediaInfo info = Probe(output);
    EXPECT_TRUE(info.hasVideo && info.hasAudio);
    EXPECT_NEAR(info.duration, 2.0, 0.2);
    EXPECT_EQ(FolderEntries(folder.path()), QStringList{"output." + QString(GetParam().extension)});
}

const Line movieLines[] = {{"Mp4", 0, "mp4"}, {"Mov", 3, "mov"}, {"Psp", 4, "mp4"}};

INSTANTIATE_TEST_SUITE_P(Lines, MovieIndex, ::testing::ValuesIn(movieLines), LineName);

// AAC sound and MPEG-4 pictures, each from a thread of its own, into an MP4 and an AVI: two
// runs give the same bytes.
class SameCommandLine : public ::testing::TestWithParam<Line> {};

TEST_P(SameCommandLine, GivesTheSameBytes) {
    QTemporaryDir folder;
    const QString input = TestInput("sorenson_mp3");
    ASSERT_FALSE(input.isEmpty());
    const QString first = Convert(input, GetParam(), folder.path(), "first");
    const QString second = Convert(input, GetParam(), folder.path(), "second");
    ASSERT_FALSE(first.isEmpty() || second.isEmpty());
    const QByteArray bytes = FileContents(first);
    EXPECT_GT(bytes.size(), 10000);
    EXPECT_TRUE(bytes == FileContents(second));
}

const Line aacLines[] = {{"Mp4", 0, "mp4"}, {"AacInAvi", 0, "avi"}};

INSTANTIATE_TEST_SUITE_P(Lines, SameCommandLine, ::testing::ValuesIn(aacLines), LineName);

} // namespace
} // namespace kelvara::test
