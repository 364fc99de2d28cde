// The AAC formats encode their sound in stretches on several cores: a tone and a sweep decode
// without a click at any seam (their error against the source is no larger there than
// elsewhere), the packets keep one encoder's times, and picture and sound stay together across
// the seams.
#include "MediaTools.h"

#include "AudioStretches.h"
#include "Cores.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

namespace kelvara::test {
namespace {

struct SoundCase {
    const char *name;
    int format;
    int channels;
    int sourceRate;
    int outputRate; // the format's
    const char *sound;
    int seconds;
    bool split; // longer than two stretches
};

std::ostream &operator<<(std::ostream &stream, const SoundCase &testCase) {
    return stream << testCase.name;
}

const char *const tone = "0.5*sin(2*PI*440*t)";
const char *const sweep = "0.5*sin(2*PI*(100*t+100*t*t))"; // 100 Hz up to 6.1 kHz in 30 s

const SoundCase soundCases[] = {
    {"StereoToneFormat0", 0, 2, 44100, 44100, tone, 30, true},
    {"MonoLowRateToneFormat0", 0, 1, 22050, 22050, tone, 30, true},
    {"StereoSweepFormat0", 0, 2, 44100, 44100, sweep, 30, true},
    {"MonoToneFormat4", 4, 1, 44100, 22050, tone, 30, true},
    {"StereoSweepFormat4", 4, 2, 22050, 22050, sweep, 30, true},
    // Shorter than two stretches: one encoder, as without stretches.
    {"ShortStereoToneFormat0", 0, 2, 44100, 44100, tone, 10, false},
};

// An FLV of a small grey picture and `sound` as 16-bit PCM, so that the source's samples are
// exactly what the encoder is given.
QString MakeSoundInput(const QString &folder, const SoundCase &testCase) {
    const QString path = folder + "/input.flv";
    const QString seconds = QString::number(testCase.seconds);
    const ProcessResult result = RunProcess(
        "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=" + seconds, "-f",
         "lavfi", "-i",
         QString("aevalsrc='%1':s=%2:d=%3")
             .arg(testCase.sound)
             .arg(testCase.sourceRate)
             .arg(seconds),
         "-ac", QString::number(testCase.channels), "-c:v", "flv1", "-c:a", "pcm_s16le", path},
        folder);
    return result.exitCode == 0 && QFile::exists(path) ? path : QString();
}

// The first sound stream of `path`, mixed to one channel at `rate`.
std::vector<float> DecodeSound(const QString &path, int rate, const QString &folder) {
    const QString raw = folder + "/sound.f32";
    const ProcessResult result =
        RunProcess("ffmpeg",
                   {"-v", "error", "-y", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                    QString::number(rate), "-f", "f32le", raw},
                   folder);
    std::vector<float> samples;
    QFile file(raw);
    if (result.exitCode != 0 || !file.open(QIODevice::ReadOnly))
        return samples;
    const QByteArray data = file.readAll();
    samples.resize(static_cast<std::size_t>(data.size()) / sizeof(float));
    std::memcpy(samples.data(), data.constData(), samples.size() * sizeof(float));
    QFile::remove(raw);
    return samples;
}

struct Packet {
    QByteArray time; // "pts,duration"
    long size = 0;
};

std::vector<Packet> SoundPackets(const QString &path) {
    const ProcessResult result =
        RunProcess("ffprobe",
                   {"-v", "error", "-select_streams", "a:0", "-show_entries",
                    "packet=pts,duration,size", "-of", "csv=p=0", path},
                   QDir::tempPath());
    std::vector<Packet> packets;
    for (const QByteArray &line : result.standardOutput.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() >= 3)
            packets.push_back({fields[0] + "," + fields[1], fields[2].toLong()});
    }
    return packets;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double Largest(const std::vector<double> &values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

QStringList Conversion(const QString &input, const QString &output, int format) {
    QStringList arguments = {input, "-o", output};
    arguments += FormatArguments(format);
    return arguments;
}

int FirstUsableCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set))
            return core;
    return -1;
}

class AacSeams : public ::testing::TestWithParam<SoundCase> {};

TEST_P(AacSeams, DecodeWithoutAClickAndKeepOneEncodersTimes) {
    const SoundCase &testCase = GetParam();
    QTemporaryDir folder;
    const QString input = MakeSoundInput(folder.path(), testCase);
    ASSERT_FALSE(input.isEmpty());
    const QString output = folder.path() + "/output.mp4";
    const ProcessResult result =
        RunProcess(EncoderPath(), Conversion(input, output, testCase.format), folder.path());
    ASSERT_TRUE(result.finishedNormally);
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();

    const std::vector<float> decoded = DecodeSound(output, testCase.outputRate, folder.path());
    const std::vector<float> source = DecodeSound(input, testCase.outputRate, folder.path());
    const auto length = static_cast<long>(std::min(decoded.size(), source.size()));
    ASSERT_GT(length, (testCase.seconds - 1) * testCase.outputRate);

    // The error against the source, in blocks of 256 samples: those from a quarter of a second
    // before each seam to a second after it (where a fresh encoder would still be finding its
    // rate) against all the others, the first and last half second left out.
    const long stretch = vostrel::AudioStretches::StretchFrames(testCase.outputRate) * 1024;
    const int rate = testCase.outputRate;
    const long seams = length > 2 * stretch ? (length - 1) / stretch : 0;
    ASSERT_EQ(seams > 0, testCase.split);
    constexpr int block = 256;
    std::vector<std::vector<double>> nearSeam(static_cast<std::size_t>(seams));
    std::vector<double> elsewhere;
    for (long start = rate / 2; start + block <= length - rate / 2; start += block) {
        double squares = 0;
        for (long i = start; i < start + block; ++i)
            squares += std::pow(decoded[i] - source[i], 2);
        const double error = std::sqrt(squares / block);
        std::vector<double> *errors = &elsewhere;
        for (long seam = 1; seam <= seams; ++seam)
            if (start + block > seam * stretch - rate / 4 && start < seam * stretch + rate)
                errors = &nearSeam[static_cast<std::size_t>(seam - 1)];
        errors->push_back(error);
    }
    ASSERT_FALSE(elsewhere.empty());
    for (std::size_t seam = 0; seam < nearSeam.size(); ++seam) {
        const double seconds = static_cast<double>((seam + 1) * stretch) / rate;
        if (nearSeam[seam].empty())
            continue; // in the last half second
        EXPECT_LE(Largest(nearSeam[seam]), 1.5 * Largest(elsewhere))
            << "a click at the seam at " << seconds << " s";
        EXPECT_LE(Median(nearSeam[seam]), 1.25 * Median(elsewhere))
            << "coarser sound after the seam at " << seconds << " s";
    }

    // Pinned to one core the encoder runs as it did before stretches: one encoder. Its output
    // has the same packet times (the priming, the end trimmed), the same packets before the
    // first seam, and about the same bitrate.
    const QString taskset = QStandardPaths::findExecutable("taskset");
    const int core = FirstUsableCore();
    if (taskset.isEmpty() || core < 0)
        return;
    const QString single = folder.path() + "/single.mp4";
    const ProcessResult pinned =
        RunProcess(taskset,
                   QStringList{"-c", QString::number(core), EncoderPath()} +
                       Conversion(input, single, testCase.format),
                   folder.path());
    ASSERT_EQ(pinned.exitCode, 0) << pinned.standardError.toStdString();
    const std::vector<Packet> packets = SoundPackets(output);
    const std::vector<Packet> expected = SoundPackets(single);
    ASSERT_EQ(packets.size(), expected.size());
    long bytes = 0;
    long expectedBytes = 0;
    const long packetsBeforeSeam = seams > 0 ? stretch / 1024 : static_cast<long>(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].time, expected[i].time) << "packet " << i;
        if (static_cast<long>(i) < packetsBeforeSeam) {
            EXPECT_EQ(packets[i].size, expected[i].size) << "packet " << i;
        }
        bytes += packets[i].size;
        expectedBytes += expected[i].size;
    }
    EXPECT_NEAR(static_cast<double>(bytes) / expectedBytes, 1, 0.03);
}

std::string SoundCaseName(const ::testing::TestParamInfo<SoundCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AacSeams, ::testing::ValuesIn(soundCases), SoundCaseName);

// The sound is split only where its one encoder would be slower than the rest spread over the
// other cores, each judged per frame of the time it covered.
TEST(AacStretches, SplitOnlyWhereTheSoundSetsThePace) {
    struct Costs {
        const char *what;
        double soundSeconds;
        std::int64_t soundFrames;
        double otherSeconds;
        std::int64_t otherFrames;
        int cores;
        bool split;
    };
    const Costs cases[] = {
        {"costly sound beside small pictures", 0.17, 170, 0.22, 516, 2, true},
        {"cheap sound beside costly pictures", 0.24, 259, 0.86, 516, 2, false},
        {"the rest on three cores", 0.24, 259, 0.86, 516, 4, true},
        {"one core", 0.6, 100, 0.1, 200, 1, false},
        {"nothing encoded yet", 0.0, 0, 0.5, 516, 2, false},
        {"nothing else to do", 0.2, 200, 0.0, 516, 2, true},
    };
    for (const Costs &costs : cases)
        EXPECT_EQ(vostrel::SplitPays(costs.soundSeconds, costs.soundFrames, costs.otherSeconds,
                                     costs.otherFrames, costs.cores),
                  costs.split)
            << costs.what;
}

// A 30 s clip that flashes its picture white for one frame and beeps at the same moments, once
// a second: through the AAC formats every beep stays with its flash, across every seam.
TEST(AacStretches, KeepPictureAndSoundTogetherAcrossSeams) {
    QTemporaryDir folder;
    const QString input = folder.path() + "/marks.flv";
    const ProcessResult made = RunProcess(
        "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i",
         "color=c=black:s=160x120:r=25:d=30,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
         "enable='eq(mod(n\\,25)\\,12)'",
         "-f", "lavfi", "-i",
         "aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t\\,1)\\,0.48\\,0.52)':s=44100:d=30", "-ac",
         "2", "-c:v", "flv1", "-c:a", "pcm_s16le", input},
        folder.path());
    ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
    for (const int format : {0, 4}) {
        const QString output = folder.path() + QString("/output%1.mp4").arg(format);
        const ProcessResult result =
            RunProcess(EncoderPath(), Conversion(input, output, format), folder.path());
        ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        // Format 4 makes 29.97 fps of 25: a flash lands on the output frame whose slot holds
        // it, up to one output frame from its beep.
        const double tolerance = 0.010 + (format == 4 ? 1001.0 / 30000 : 0);
        const std::vector<double> offsets = SyncOffsets(output, folder.path());
        EXPECT_GE(offsets.size(), 28u) << "format " << format;
        for (const double offset : offsets)
            EXPECT_LE(std::abs(offset), tolerance)
                << "format " << format << ": a beep " << offset * 1000 << " ms from its flash";
    }
}

} // namespace
} // namespace kelvara::test
