// Streams that change midway, lose tags or start late, through every format's command line:
// the output is complete and its picture and sound stay together. Sync is judged as a viewer
// sees it: each clip flashes the picture white for one frame and beeps for 40 ms at the same
// moments, and the test measures, in the decoded output, how far each beep is from its flash.
#include "FlvWriter.h"
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

namespace kelvara::test {
namespace {

using Tags = std::vector<FlvTag>;

// Drops the tags of `type` stamped in [from, to) ms that `which` accepts.
void Drop(
    Tags &tags, int type, std::int64_t from, std::int64_t to,
    const std::function<bool(const FlvTag &)> &which = [](const FlvTag &) { return true; }) {
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [&](const FlvTag &tag) {
                                  return tag.type == type && tag.time >= from && tag.time < to &&
                                         which(tag);
                              }),
               tags.end());
}

Tags ReadTags(const QString &path) {
    return ReadFlvTags(path.toStdString());
}

// The second recording's tags follow the first's, as a recorder writes a stream whose source
// changed: its sequence headers (H.264, AAC) arrive midway. Its pictures keep the first's
// 25 fps grid, so that the output's frames need no rounding to show them.
std::int64_t FirstVideoTime(const Tags &tags) {
    for (const FlvTag &tag : tags)
        if (tag.type == flvVideo)
            return tag.time;
    return 0;
}

Tags Join(const Tags &first, const Tags &second) {
    Tags joined;
    std::int64_t end = 0;
    for (const FlvTag &tag : first)
        if (tag.type != flvScript) {
            joined.push_back(tag);
            end = std::max(end, tag.time + 40);
        }
    // Each clip's first picture comes after its audio encoder's priming, which depends on the
    // sample rate.
    const std::int64_t phase =
        (FirstVideoTime(first) + 40 - (end + FirstVideoTime(second)) % 40) % 40;
    for (FlvTag tag : second)
        if (tag.type != flvScript) {
            tag.time += end + phase;
            joined.push_back(tag);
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

QString MakeClip(const QString &folder, const QString &name, const Clip &clip,
                 const QString &extension = "flv") {
    const QString size = QString("%1x%2").arg(clip.width).arg(clip.width * 3 / 4);
    const QString path = folder + "/" + name + "." + extension;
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
// 28x21: the post-processing of formats 2 and the fallback once read above pictures of 16 to 31
// lines.
const Clip sorensonFewLines{"flv1", "libmp3lame", 28, 44100, 2};
const Clip h264{"libx264", "aac", 160, 44100, 1};
const Clip h264Large{"libx264", "aac", 240, 22050, 2};

struct ChangeCase {
    const char *name;
    std::vector<Clip> parts; // joined one after the other
    std::function<void(Tags &)> damage;
    double duration; // of each stream of the output, s
};

std::ostream &operator<<(std::ostream &stream, const ChangeCase &testCase) {
    return stream << testCase.name;
}

bool IsKeyFrame(const FlvTag &tag) {
    return !tag.body.empty() && (tag.body[0] >> 4) == 1;
}

const ChangeCase changeCases[] = {
    {"Clean", {sorenson}, nullptr, 4},
    {"SorensonGrows", {sorenson, sorensonLarge}, nullptr, 8.1},
    {"SorensonShrinks", {sorensonLarge, sorenson}, nullptr, 8.1},
    {"H264GrowsAacRateAndChannels", {h264, h264Large}, nullptr, 8.1},
    {"H264ShrinksAacRateAndChannels", {h264Large, h264}, nullptr, 8.1},
    {"Mp3RateHalves", {sorenson, sorensonLowRate}, nullptr, 8.1},
    {"SorensonOfAFewLines", {sorensonFewLines}, nullptr, 4},
    {"SorensonShrinksToAFewLines", {sorenson, sorensonFewLines}, nullptr, 8.1},
    // A recorder that lost packets: the rest keep their stamps.
    {"AudioGap", {sorenson}, [](Tags &tags) { Drop(tags, flvAudio, 1600, 2300); }, 4},
    {"VideoGap",
     {sorenson},
     [](Tags &tags) {
         Drop(tags, flvVideo, 1600, 2300, [](const FlvTag &t) { return !IsKeyFrame(t); });
     },
     4},
    {"LateAudio", {sorenson}, [](Tags &tags) { Drop(tags, flvAudio, 0, 700); }, 4},
    {"LateVideo", {sorenson}, [](Tags &tags) { Drop(tags, flvVideo, 0, 700); }, 4},
};

// The six command lines: the five formats' and the one for an unknown format.
const int commandLines[] = {0, 1, 2, 3, 4, -1};

QString Extension(int format) {
    return format == 0 || format == 4 ? "mp4" : format == 3 ? "mov" : "avi";
}

// Runs the encoder on `input` with the command line of `format`, in `folder`.
ProcessResult Convert(const QString &input, const QString &output, int format,
                      const QString &folder) {
    return RunProcess(EncoderPath(), QStringList{input, "-o", output} + FormatArguments(format),
                      folder);
}

// Converts `input` with the command line of `format` into `folder`/output.EXT; the output's path,
// empty when the conversion failed.
QString ConvertOnLine(const QString &input, int format, const QString &folder,
                      const std::string &line) {
    const QString output = folder + "/output." + Extension(format);
    QFile::remove(output);
    const ProcessResult result = Convert(input, output, format, folder);
    EXPECT_TRUE(result.finishedNormally) << line;
    EXPECT_EQ(result.exitCode, 0) << line << ": " << result.standardError.toStdString();
    return result.finishedNormally && result.exitCode == 0 ? output : QString();
}

class StreamChange : public ::testing::TestWithParam<ChangeCase> {};

// Every beep of `output` within 10 ms of its flash, and at least `marks` of them. A flash lands
// on the output frame whose slot holds it: where the line changes the frame rate (25 fps in),
// that can be up to one output frame away from the beep.
void ExpectInSync(const QString &output, const MediaInfo &info, const QString &folder,
                  std::size_t marks, const std::string &line) {
    const QStringList rate = info.frameRate.split('/');
    const double fps = rate.size() == 2 ? rate[0].toDouble() / rate[1].toDouble() : 25;
    const double tolerance = 0.010 + (std::abs(fps - 25) > 0.01 ? 1 / fps : 0);
    const std::vector<double> offsets = SyncOffsets(output, folder);
    EXPECT_GE(offsets.size(), marks) << line;
    for (const double offset : offsets)
        EXPECT_LE(std::abs(offset), tolerance)
            << line << ": a beep " << offset * 1000 << " ms from its flash";
}

TEST_P(StreamChange, ConvertsInSyncOnEveryCommandLine) {
    const ChangeCase &testCase = GetParam();
    QTemporaryDir folder;
    Tags tags;
    for (std::size_t i = 0; i < testCase.parts.size(); ++i) {
        const QString part = MakeClip(folder.path(), QString("part%1").arg(i), testCase.parts[i]);
        ASSERT_FALSE(part.isEmpty());
        tags = i == 0 ? ReadTags(part) : Join(tags, ReadTags(part));
    }
    if (testCase.damage)
        testCase.damage(tags);
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));
    const int firstWidth = testCase.parts.front().width;

    for (const int format : commandLines) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = ConvertOnLine(input, format, folder.path(), line);
        ASSERT_FALSE(output.isEmpty()) << line;
        const MediaInfo info = Probe(output);
        ASSERT_TRUE(info.hasVideo && info.hasAudio) << line;
        // The size chosen at the start holds when the input's changes.
        EXPECT_EQ(info.width, format == 4 ? 480 : firstWidth) << line;
        EXPECT_NEAR(StreamDuration(output, "v"), testCase.duration, 0.25) << line;
        EXPECT_NEAR(StreamDuration(output, "a"), testCase.duration, 0.25) << line;

        ExpectInSync(output, info, folder.path(), testCase.parts.size() * 4 - 2, line);
    }
}

std::string ChangeCaseName(const ::testing::TestParamInfo<ChangeCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamChange, ::testing::ValuesIn(changeCases), ChangeCaseName);

// An 8 s clip whose pictures are all key frames, so that any of them may go: grey, flashing
// white at 0.04 s, 1.04 s... (25 fps) where a 1 kHz beep sounds for 40 ms.
QString MakeKeyFrameClip(const QString &folder) {
    const QString path = folder + "/clip.flv";
    const ProcessResult result = RunProcess(
        "ffmpeg",
        {"-v",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "color=c=0x404040:s=160x120:r=25:d=8,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
         "enable='eq(mod(n\\,25)\\,1)'",
         "-f",
         "lavfi",
         "-i",
         "aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t\\,1)\\,0.04\\,0.08)':s=44100:d=8",
         "-ac",
         "2",
         "-c:v",
         "flv1",
         "-g",
         "1",
         "-c:a",
         "libmp3lame",
         path},
        folder);
    return result.exitCode == 0 && QFile::exists(path) ? path : QString();
}

// The picture on screen at `time`: the latest that starts by then.
double LumaShownAt(const std::vector<PictureLuma> &pictures, double time) {
    double luma = -1;
    for (const PictureLuma &picture : pictures)
        if (picture.time <= time + 0.001)
            luma = picture.luma;
    return luma;
}

struct PauseCase {
    const char *name;
    std::function<void(Tags &)> edit;
    double videoDuration; // s
    double audioDuration;
    std::vector<double> greyAt;  // times at which the grey picture is on screen
    std::vector<double> flashAt; // the input's, which the next flash of the output starts at
    std::size_t marks;           // flashes with their beep in the output
};

std::ostream &operator<<(std::ostream &stream, const PauseCase &testCase) {
    return stream << testCase.name;
}

const PauseCase pauseCases[] = {
    // A still picture over sound: the first grey picture, then the flash of 6.04 s, and no
    // picture between. The grey one stays on screen until the flash's time.
    {"PictureHeldThroughAGap",
     [](Tags &tags) {
         int picture = 0;
         tags.erase(std::remove_if(tags.begin(), tags.end(),
                                   [&](const FlvTag &tag) {
                                       return tag.type == flvVideo && picture++ % 151 != 0;
                                   }),
                    tags.end());
     },
     6.08,
     8,
     {0.5, 3, 5.9},
     {6.04},
     1},
    // A microphone that went quiet while the camera went on: silence fills its gap.
    {"SoundPausedWhileThePictureGoesOn",
     [](Tags &tags) { Drop(tags, flvAudio, 1000, 6500); },
     8,
     8,
     {3, 6.5},
     {7.04},
     1},
    // A recording started again, every stream's clock 60 s on: the jump is closed up.
    {"EveryStreamJumps",
     [](Tags &tags) {
         for (FlvTag &tag : tags)
             if (tag.type != flvScript && tag.time >= 4000)
                 tag.time += 60000;
     },
     8,
     8,
     {3.5, 4.5},
     {4.04},
     7},
};

class Pause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(Pause, KeepsTimeThatPassesOnEveryCommandLine) {
    const PauseCase &testCase = GetParam();
    QTemporaryDir folder;
    const QString clip = MakeKeyFrameClip(folder.path());
    ASSERT_FALSE(clip.isEmpty());
    Tags tags = ReadTags(clip);
    testCase.edit(tags);
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));

    for (const int format : commandLines) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = ConvertOnLine(input, format, folder.path(), line);
        ASSERT_FALSE(output.isEmpty()) << line;
        const MediaInfo info = Probe(output);
        ASSERT_TRUE(info.hasVideo && info.hasAudio) << line;
        EXPECT_NEAR(StreamDuration(output, "v"), testCase.videoDuration, 0.1) << line;
        EXPECT_NEAR(StreamDuration(output, "a"), testCase.audioDuration, 0.1) << line;

        const QStringList rate = info.frameRate.split('/');
        const double fps = rate.size() == 2 ? rate[0].toDouble() / rate[1].toDouble() : 25;
        const std::vector<PictureLuma> pictures = PictureLumas(output, folder.path());
        for (const double time : testCase.greyAt) {
            const double luma = LumaShownAt(pictures, time);
            EXPECT_TRUE(luma > 40 && luma < 100) << line << ": luma " << luma << " at " << time;
        }
        for (const double time : testCase.flashAt) {
            const auto flash = std::find_if(pictures.begin(), pictures.end(), [&](const auto &p) {
                return p.time > time - 0.5 && p.luma > 128;
            });
            ASSERT_NE(flash, pictures.end()) << line << ": no flash at " << time;
            EXPECT_NEAR(flash->time, time, 1 / fps + 0.001) << line;
        }
        ExpectInSync(output, info, folder.path(), testCase.marks, line);
    }
}

std::string PauseCaseName(const ::testing::TestParamInfo<PauseCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Pause, ::testing::ValuesIn(pauseCases), PauseCaseName);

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
    Tags tags = ReadTags(clean);
    for (FlvTag &tag : tags)
        if (tag.type == flvAudio && !tag.body.empty())
            std::fill(tag.body.begin() + 1, tag.body.end(), 0x1f);
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));
    for (const int format : commandLines) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = folder.path() + "/output." + Extension(format);
        const ProcessResult result = Convert(input, output, format, folder.path());
        ASSERT_TRUE(result.finishedNormally) << line;
        EXPECT_EQ(result.exitCode, 0) << line << ": " << result.standardError.toStdString();
        EXPECT_NEAR(StreamDuration(output, "a"), 2.0, 0.2) << line;
        QFile::remove(output);
    }
}

// Enhanced RTMP audio, alone and as the default track of multitrack tags, with Enhanced RTMP
// video: in sync through an MP4 and an AVI line. The clips are Matroska, which keeps no decoding
// times: the first two pictures' stamps repeat later ones, as some recorders write them, and
// must not move the frame rate.
struct ExtendedAudioCase {
    const char *name;
    Clip clip;
    AudioHeader header;
};

std::ostream &operator<<(std::ostream &stream, const ExtendedAudioCase &testCase) {
    return stream << testCase.name;
}

const ExtendedAudioCase extendedAudioCases[] = {
    {"Aac", {"libx264", "aac", 160, 44100, 2}, AudioHeader::Enhanced},
    {"Opus", {"libx264", "libopus", 160, 48000, 2}, AudioHeader::Enhanced},
    {"Flac", {"libx264", "flac", 160, 44100, 1}, AudioHeader::Enhanced},
    {"Ac3", {"libx264", "ac3", 160, 48000, 2}, AudioHeader::Enhanced},
    {"Eac3", {"libx264", "eac3", 160, 32000, 2}, AudioHeader::Enhanced},
    {"Mp3", {"libx264", "libmp3lame", 160, 44100, 2}, AudioHeader::Enhanced},
    {"AacMultitrack", {"libx264", "aac", 160, 44100, 2}, AudioHeader::Multitrack},
    {"OpusMultitrack", {"libx264", "libopus", 160, 48000, 1}, AudioHeader::Multitrack},
};

class ExtendedAudio : public ::testing::TestWithParam<ExtendedAudioCase> {};

TEST_P(ExtendedAudio, ConvertsInSync) {
    const ExtendedAudioCase &testCase = GetParam();
    QTemporaryDir folder;
    const QString clip = MakeClip(folder.path(), "clip", testCase.clip, "mkv");
    ASSERT_FALSE(clip.isEmpty());
    const std::vector<FlvTag> tags =
        TagsFromContainer(clip.toStdString(), VideoHeader::Enhanced, testCase.header);
    ASSERT_GT(tags.size(), 100u);
    const QString input = folder.path() + "/input.flv";
    ASSERT_TRUE(WriteFlv(input.toStdString(), tags));
    for (const int format : {0, 2}) {
        const std::string line = "command line of format " + std::to_string(format);
        const QString output = ConvertOnLine(input, format, folder.path(), line);
        ASSERT_FALSE(output.isEmpty()) << line;
        EXPECT_EQ(Probe(output).frameRate, "25/1") << line;
        EXPECT_NEAR(StreamDuration(output, "v"), 4, 0.25) << line;
        EXPECT_NEAR(StreamDuration(output, "a"), 4, 0.25) << line;
        const std::vector<double> offsets = SyncOffsets(output, folder.path());
        EXPECT_GE(offsets.size(), 3u) << line;
        for (const double offset : offsets)
            EXPECT_LE(std::abs(offset), 0.010)
                << line << ": a beep " << offset * 1000 << " ms from its flash";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExtendedAudio, ::testing::ValuesIn(extendedAudioCases),
                         [](const ::testing::TestParamInfo<ExtendedAudioCase> &testInfo) {
                             return std::string(testInfo.param.name);
                         });

} // namespace
} // namespace kelvara::test
