// The decoders and the memory that pictures take: AV1 is decoded by dav1d, each decoder gets
// threads within a budget of pictures decoded side by side, the stretches' pictures and planes
// stay within theirs at every size up to 4K, and the output is the same bytes on any number of
// cores however many pictures the decoder had in flight.
#include "FlvWriter.h"
#include "MediaTools.h"

#include "common/Cores.h"
#include "encode/VideoStretches.h"
#include "input/Decoders.h"
#include "input/InputFile.h"
#include "options/CommandLine.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>

namespace kelvara::test {
namespace {

// 2 s at 320x240 and a tone, in FLV under Enhanced RTMP's FourCCs: made once per test process,
// with B-frames where the codec has them, so that frame threads reorder. "av1_1440" is a few
// AV1 pictures at 2560x1440, a size that was once decoded on one thread.
QString Clip(const std::string &codec) {
    static QTemporaryDir folder;
    static std::map<std::string, QString> made;
    const auto found = made.find(codec);
    if (found != made.end())
        return found->second;
    static const std::map<std::string, QStringList> encoders = {
        {"av1", {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"}},
        {"av1_1440", {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"}},
        {"hevc", {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=3"}},
        {"h264", {"-c:v", "libx264", "-bf", "3"}},
    };
    // The H.264 clip with garbage in the slice data of every tenth picture after the first
    // second: the decoder conceals what it cannot read.
    if (codec == "h264_damaged") {
        const QString clean = Clip("h264");
        std::vector<FlvTag> tags = ReadFlvTags(clean.toStdString());
        const Bytes garbage = Garbage(64);
        int pictures = 0;
        for (FlvTag &tag : tags)
            if (tag.type == flvVideo && tag.time >= 1000 && tag.body.size() > 100 &&
                ++pictures % 10 == 0)
                std::copy(garbage.begin(), garbage.end(), tag.body.begin() + 24);
        const QString flv = folder.path() + "/h264_damaged.flv";
        const bool ok = !clean.isEmpty() && pictures > 10 && WriteFlv(flv.toStdString(), tags);
        return made[codec] = ok ? flv : QString();
    }
    // The H.264 clip whose pictures jump 3.15 s ahead after the first second while the sound
    // plays on: kept as a pause only if the sound has reached 1.15 s when the first picture
    // after the jump is placed, which it has 7 packets after that picture is read, not before.
    if (codec == "h264_jump") {
        const QString clean = Clip("h264");
        std::vector<FlvTag> tags = ReadFlvTags(clean.toStdString());
        for (FlvTag &tag : tags)
            if (tag.type == flvVideo && tag.time >= 1000)
                tag.time += 3150;
        const QString flv = folder.path() + "/h264_jump.flv";
        const bool ok = !clean.isEmpty() && WriteFlv(flv.toStdString(), tags);
        return made[codec] = ok ? flv : QString();
    }
    const QString mp4 = folder.path() + "/" + QString::fromStdString(codec) + ".mp4";
    const bool large = codec == "av1_1440";
    const QString picture = QString("testsrc2=size=%1:rate=25:duration=%2")
                                .arg(large ? "2560x1440" : "320x240", large ? "0.2" : "2");
    QStringList arguments = {"-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             picture,
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=sample_rate=44100:duration=2"};
    arguments += encoders.at(codec);
    arguments += {"-pix_fmt", "yuv420p", "-c:a", "aac", mp4};
    const QString flv = folder.path() + "/" + QString::fromStdString(codec) + ".flv";
    const ProcessResult result = RunProcess("ffmpeg", arguments, folder.path());
    const bool ok =
        result.exitCode == 0 &&
        WriteFlv(flv.toStdString(), TagsFromContainer(mp4.toStdString(), VideoHeader::Enhanced));
    return made[codec] = ok ? flv : QString();
}

std::size_t PictureBytes(int width, int height) {
    return static_cast<std::size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
}

TEST(FastestDecoder, DecodesAv1WithDav1d) {
    const QString input = Clip("av1_1440");
    ASSERT_FALSE(input.isEmpty());
    QTemporaryDir folder;
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(
        {input.toStdString(), "-o", (folder.path() + "/out.avi").toStdString(), "-ovc", "lavc",
         "-oac", "mp3lame"});
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    const std::atomic<bool> stop{false};
    vostrel::InputFile file(stop, AVIOInterruptCB{});
    std::string error;
    ASSERT_TRUE(file.Open(*parsed.commandLine, error)) << error;
    ASSERT_TRUE(file.Video().decoder);
    EXPECT_STREQ(file.Video().decoder->codec->name, "libdav1d");
    // A 2560x1440 AV1 clip once took twice its length on one thread: dav1d gets the cores.
    if (vostrel::UsableCores() > 1) {
        EXPECT_GT(file.Video().decoder->thread_count, 1);
    }
}

// One decoder's plan: pictures of `width` x `height` on `cores` cores.
struct ThreadCase {
    const char *decoder;
    int capabilities;
    int width;
    int height;
    int cores;
    int threads;   // expected
    int held;      // expected
    bool lowDelay; // expected
};

std::ostream &operator<<(std::ostream &stream, const ThreadCase &c) {
    return stream << c.decoder << " " << c.width << "x" << c.height << " on " << c.cores;
}

// The threads follow the cores up to what the picture's size allows, and up to four frame
// threads; with fewer frame threads, the pictures held back make up the difference, so that
// each reaches the time line as late as with all of them.
TEST(DecoderThreads, FollowTheCoresWithinThePicturesBudget) {
    const int both = AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS;
    const int slices = AV_CODEC_CAP_SLICE_THREADS;
    const ThreadCase cases[] = {
        {"h264", both, 640, 360, 8, 4, 4, false},     {"h264", both, 640, 360, 1, 1, 7, false},
        {"h264", both, 1280, 720, 2, 2, 6, false},    {"hevc", both, 1920, 1080, 8, 4, 0, false},
        {"hevc", both, 1920, 1080, 2, 2, 2, false},   {"hevc", both, 2560, 1440, 8, 2, 0, false},
        {"hevc", both, 3840, 2160, 8, 1, 0, false},   {"h264", both, 4096, 2304, 8, 1, 0, false},
        {"h264", both, 640, 360, 4, 4, 4, false},     {"hevc", both, 1920, 1080, 3, 3, 1, false},
        {"slices", slices, 640, 360, 3, 3, 0, false}, {"slices", slices, 640, 360, 8, 8, 0, false},
        {"flv", 0, 640, 360, 8, 1, 0, false},         {"libdav1d", 0, 640, 360, 8, 8, 0, true},
        {"libdav1d", 0, 2560, 1440, 8, 8, 0, true},   {"libdav1d", 0, 3840, 2160, 4, 4, 0, true},
        {"libdav1d", 0, 2560, 1440, 1, 1, 0, true},
    };
    for (const ThreadCase &c : cases) {
        const std::size_t bytes = PictureBytes(c.width, c.height);
        const vostrel::DecoderThreads plan =
            vostrel::PlanDecoderThreads(c.decoder, c.capabilities, bytes, c.cores);
        EXPECT_EQ(plan.count, c.threads) << c;
        EXPECT_EQ(plan.heldPictures, c.held) << c;
        EXPECT_EQ(plan.lowDelay, c.lowDelay) << c;
    }
}

// The stretches at each size: the pictures that wait, and the later instances' own planes,
// within their budget; 4K has a single encoder, 720p still four.
TEST(StretchBudget, HoldsThePicturesAndTheEncodersPlanesAtEverySize) {
    struct Size {
        int width;
        int height;
        bool split;
    };
    const Size sizes[] = {{320, 240, true},    {640, 360, true},    {1280, 720, true},
                          {1920, 1080, false}, {2560, 1440, false}, {3840, 2160, false}};
    for (const bool xvid : {false, true}) {
        for (const Size &size : sizes) {
            const std::size_t frame = PictureBytes(size.width, size.height);
            const std::size_t encoder = vostrel::EncoderPictures(xvid) * frame;
            const vostrel::StretchPlan plan =
                vostrel::PlanStretches(250, xvid ? 50 : 100, frame, encoder, false);
            const std::size_t held =
                plan.instances > 1 ? plan.aheadBytes + (plan.instances - 1) * encoder : 0;
            EXPECT_LE(held, vostrel::StretchBudget())
                << size.width << "x" << size.height << (xvid ? " xvid" : " lavc");
            EXPECT_EQ(plan.instances > 1, size.split)
                << size.width << "x" << size.height << (xvid ? " xvid" : " lavc");
        }
    }
    // An encoder whose planes alone overflow the budget is never split.
    EXPECT_EQ(vostrel::PlanStretches(250, 100, 1, vostrel::StretchBudget(), false).instances, 1);
}

// However many threads the decoder gets (the cores, the conversions sharing them), the file
// is the same, byte for byte: a jump of the pictures alone is told from a pause the same way
// however late the pictures leave the decoder, and a damaged H.264 video, which libavcodec's
// frame threads may conceal differently from one run to the next, is decoded on one thread.
TEST(DecoderThreads, GiveTheSameBytesOnAnyNumberOfCores) {
    for (const std::string codec : {"av1", "hevc", "h264", "h264_jump", "h264_damaged"}) {
        const QString input = Clip(codec);
        ASSERT_FALSE(input.isEmpty()) << codec;
        QTemporaryDir folder;
        QByteArray first;
        std::vector<int> runs = CoreCounts();
        if (codec == "h264_damaged")
            runs.insert(runs.end(), 3, runs.back());
        for (std::size_t run = 0; run < runs.size(); ++run) {
            const int cores = runs[run];
            const QString output = folder.path() + QString("/run%1.mp4").arg(run);
            QStringList arguments = {input, "-o", output};
            arguments += FormatArguments(0);
            const ProcessResult result = RunEncoderOnCores(cores, arguments, folder.path());
            ASSERT_EQ(result.exitCode, 0) << codec << ": " << result.standardError.toStdString();
            QFile file(output);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            if (first.isEmpty())
                first = bytes;
            EXPECT_TRUE(bytes == first)
                << codec << ": other bytes on " << cores << " cores (run " << run << ")";
        }
        // A conversion started again leaves nothing of its first attempt behind.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(),
                  static_cast<int>(runs.size()))
            << codec;
    }
}

} // namespace
} // namespace kelvara::test
