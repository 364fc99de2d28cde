// The AAC formats encode their sound in stretches on several cores: a tone and a sweep decode
// without a click at any seam (their error against the source is no larger there than
// elsewhere), the output is the same bytes on any number of cores, and picture and sound stay
// together across the seams.
#include "MediaTools.h"

#include "encode/AudioStretches.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    bool split;             // longer than two stretches, or announced so
    int pictureSeconds = 0; // the file's length where its pictures outlast the sound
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
    // As short, in a file whose pictures run on to 30 s: split as the file's length says.
    {"ShortSweepInALongFileFormat0", 0, 2, 44100, 44100, sweep, 10, true, 30},
};

// An FLV of a small grey picture and `sound` as 16-bit PCM, so that the source's samples are
// exactly what the encoder is given.
QString MakeSoundInput(const QString &folder, const SoundCase &testCase) {
    const QString path = folder + "/input.flv";
    const QString seconds = QString::number(testCase.seconds);
    const QString pictureSeconds =
        QString::number(testCase.pictureSeconds > 0 ? testCase.pictureSeconds : testCase.seconds);
    const ProcessResult result = RunProcess(
        "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=" + pictureSeconds,
         "-f", "lavfi", "-i",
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
    // A sound as long as its file is cut when it is longer than two stretches; one in a longer
    // file when the file is.
    if (testCase.pictureSeconds == 0) {
        ASSERT_EQ(length > 2 * stretch, testCase.split);
    }
    const long seams = testCase.split ? (length - 1) / stretch : 0;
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

    // The stretches are cut by the input alone: on any number of cores, the same bytes.
    QFile converted(output);
    ASSERT_TRUE(converted.open(QIODevice::ReadOnly));
    const QByteArray bytes = converted.readAll();
    for (const int cores : CoreCounts()) {
        const QString again = folder.path() + QString("/cores%1.mp4").arg(cores);
        const ProcessResult pinned =
            RunEncoderOnCores(cores, Conversion(input, again, testCase.format), folder.path());
        ASSERT_EQ(pinned.exitCode, 0) << pinned.standardError.toStdString();
        QFile file(again);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == bytes) << "other bytes on " << cores << " cores";
    }
}

std::string SoundCaseName(const ::testing::TestParamInfo<SoundCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AacSeams, ::testing::ValuesIn(soundCases), SoundCaseName);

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
