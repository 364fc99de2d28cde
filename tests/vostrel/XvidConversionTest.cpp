// Xvid's output format end to end: the bitrate asked for, the quantisation written into the
// stream's VOL header, and no file beside the output.
#include "MediaTools.h"

#include "batch/OutputFormats.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

namespace kelvara::test {
namespace {

// Reads an MPEG-4 Part 2 bitstream most significant bit first; past the end it reads zeros
// and marks itself exhausted.
class BitReader {
public:
    BitReader(const QByteArray &data, int offset) : data_(data), position_(offset * 8LL) {}
    unsigned Read(int bits) {
        unsigned value = 0;
        for (int i = 0; i < bits; ++i, ++position_) {
            const qsizetype byte = static_cast<qsizetype>(position_ / 8);
            if (byte >= data_.size()) {
                exhausted_ = true;
                value <<= 1;
                continue;
            }
            value =
                value << 1 | ((static_cast<std::uint8_t>(data_[byte]) >> (7 - position_ % 8)) & 1);
        }
        return value;
    }
    bool Exhausted() const { return exhausted_; }

private:
    const QByteArray &data_;
    long long position_;
    bool exhausted_ = false;
};

struct VolHeader {
    bool mpegQuant = false;
    int width = 0;
    int height = 0;
    int parWidth = 1;
    int parHeight = 1;
};

// The video object layer header at the start of the elementary stream, up to quant_type.
std::optional<VolHeader> ParseVol(const QByteArray &stream) {
    int start = -1;
    for (int i = 0; i + 3 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (static_cast<std::uint8_t>(stream[i + 3]) & 0xF0) == 0x20) {
            start = i + 4;
            break;
        }
    if (start < 0)
        return std::nullopt;
    BitReader bits(stream, start);
    VolHeader vol;
    bits.Read(1); // random_accessible_vol
    bits.Read(8); // video_object_type_indication
    int verid = 1;
    if (bits.Read(1)) { // is_object_layer_identifier
        verid = static_cast<int>(bits.Read(4));
        bits.Read(3); // priority
    }
    const unsigned aspect = bits.Read(4);
    if (aspect == 15) {
        vol.parWidth = static_cast<int>(bits.Read(8));
        vol.parHeight = static_cast<int>(bits.Read(8));
    }
    if (bits.Read(1)) { // vol_control_parameters
        bits.Read(2);   // chroma_format
        bits.Read(1);   // low_delay
        if (bits.Read(1)) {
            bits.Read(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1); // vbv_parameters
        }
    }
    if (bits.Read(2) != 0) // video_object_layer_shape: only rectangular here
        return std::nullopt;
    bits.Read(1); // marker
    const unsigned resolution = bits.Read(16);
    bits.Read(1);       // marker
    if (bits.Read(1)) { // fixed_vop_rate
        int length = 1;
        while ((1u << length) < resolution)
            ++length;
        bits.Read(length);
    }
    bits.Read(1);
    vol.width = static_cast<int>(bits.Read(13));
    bits.Read(1);
    vol.height = static_cast<int>(bits.Read(13));
    bits.Read(1);
    bits.Read(1);                           // interlaced
    bits.Read(1);                           // obmc_disable
    if (bits.Read(verid == 1 ? 1 : 2) != 0) // sprite_enable: Xvid writes none without GMC
        return std::nullopt;
    if (bits.Read(1)) // not_8_bit
        bits.Read(8);
    vol.mpegQuant = bits.Read(1) == 1;
    if (bits.Exhausted())
        return std::nullopt;
    return vol;
}

// The video stream of an AVI as MPEG-4 elementary stream, copied by ffmpeg.
QByteArray ElementaryVideo(const QString &avi) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/video.m4v";
    const ProcessResult result = RunProcess(
        "ffmpeg", {"-v", "error", "-i", avi, "-map", "0:v", "-c", "copy", "-f", "m4v", path},
        folder.path());
    QFile file(path);
    if (!result.finishedNormally || result.exitCode != 0 || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList FolderEntries(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

TEST(XvidFormat, HitsTheBitrateAndWritesNothingButTheOutput) {
    const QString input = TestInput("xvid_20s");
    ASSERT_FALSE(input.isEmpty()) << "cannot generate the 20 s input";
    // The encoder runs in one empty folder and writes into another: a statistics file would
    // show in either.
    QTemporaryDir workingFolder;
    QTemporaryDir outputFolder;
    const QString output = outputFolder.path() + "/output.avi";
    const ProcessResult result = RunProcess(
        EncoderPath(), QStringList{input, "-o", output} + FormatArguments(2), workingFolder.path());
    ASSERT_TRUE(result.finishedNormally);
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    EXPECT_EQ(FolderEntries(workingFolder.path()), QStringList());
    EXPECT_EQ(FolderEntries(outputFolder.path()), QStringList{"output.avi"});

    const MediaInfo info = Probe(output);
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(info.videoTag, "DIVX");
    EXPECT_NEAR(info.duration, 20, 0.1);
    EXPECT_NEAR(static_cast<double>(VideoBitrate(output)), 640000, 64000);
}

struct VolCase {
    const char *quantType;
    const char *input;
    bool mpegQuant;
    int parWidth; // autoaspect: the source's pixel aspect
    int parHeight;
};

std::ostream &operator<<(std::ostream &stream, const VolCase &testCase) {
    return stream << testCase.quantType << " " << testCase.input;
}

class XvidVolHeader : public ::testing::TestWithParam<VolCase> {};

TEST_P(XvidVolHeader, CarriesTheQuantisationAndThePixelAspect) {
    const VolCase testCase = GetParam();
    const QString input = TestInput(testCase.input);
    ASSERT_FALSE(input.isEmpty());
    QTemporaryDir folder;
    const QString output = folder.path() + "/output.avi";
    // Format 2's own command line, with only the quantisation swapped.
    QString options = EncoderOptions(2);
    options.replace("quant_type=mpeg", QString("quant_type=") + testCase.quantType);
    ASSERT_TRUE(options.contains(QString("quant_type=") + testCase.quantType));
    const ProcessResult result = RunProcess(
        EncoderPath(), QStringList{input, "-o", output} + options.split(' ', Qt::SkipEmptyParts),
        folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();

    const std::optional<VolHeader> vol = ParseVol(ElementaryVideo(output));
    ASSERT_TRUE(vol) << "no readable VOL header";
    EXPECT_EQ(vol->mpegQuant, testCase.mpegQuant);
    const MediaInfo source = Probe(input);
    EXPECT_EQ(vol->width, source.width);
    EXPECT_EQ(vol->height, source.height);
    EXPECT_EQ(vol->parWidth, testCase.parWidth);
    EXPECT_EQ(vol->parHeight, testCase.parHeight);
}

INSTANTIATE_TEST_SUITE_P(Streams, XvidVolHeader,
                         ::testing::Values(VolCase{"mpeg", "sorenson_mp3", true, 1, 1},
                                           VolCase{"h263", "anamorphic", false, 4, 3}),
                         [](const ::testing::TestParamInfo<VolCase> &param) {
                             return std::string(param.param.quantType) + "_" + param.param.input;
                         });

// Above Xvid's largest profile picture the output is brought within it at the same shape (a
// 4K recording would otherwise need far more memory than the conversion is allowed).
TEST(XvidFormat, BringsAPictureAboveItsProfilesWithinThem) {
    QTemporaryDir folder;
    const QString input = folder.path() + "/wide.flv";
    const ProcessResult made =
        RunProcess("ffmpeg",
                   {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=2400x160:rate=25:duration=1",
                    "-c:v", "libx264", "-preset", "ultrafast", input},
                   folder.path());
    ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
    const QString output = folder.path() + "/output.avi";
    const ProcessResult result = RunProcess(
        EncoderPath(), QStringList{input, "-o", output} + FormatArguments(2), folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    EXPECT_TRUE(result.standardError.contains("2400x160 picture is encoded at 1920x128"))
        << result.standardError.toStdString();
    const MediaInfo info = Probe(output);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 128);
    EXPECT_NEAR(info.duration, 1, 0.1);
}

} // namespace
} // namespace kelvara::test
