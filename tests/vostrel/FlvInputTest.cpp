// FLV as recorders, servers and cut downloads leave it, and the codecs that only our own tag
// reader knows, built tag by tag from clips that ffmpeg makes: each converts at its real
// length with the streams it has.
#include "FlvWriter.h"
#include "MediaTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

namespace kelvara::test {
namespace {

// Matches the duration=2 of both sources in Clip(); the two have to change together.
constexpr double clipSeconds = 2.0;

// The clips the cases are built from, made once per test process: 2 s of a test picture at
// 160x120 and a tone, in FLV (H.264 and AAC) and in MP4 for the codecs FLV's writer lacks.
std::string Clip(const std::string &name) {
    // Static, so the clips stay on disk for the cases that follow and go away when the process
    // ends.
    static QTemporaryDir folder;
    // A failed recipe is kept as an empty path, so ffmpeg is not started again for it by later
    // cases.
    static std::map<std::string, std::string> made;
    const auto found = made.find(name);
    if (found != made.end())
        return found->second;
    // The key is also the name of the file that ffmpeg writes, and its extension picks the
    // container. "mp4_under_flv_name.flv" overrides that with "-f mp4", so its content and its
    // name disagree.
    static const std::map<std::string, QStringList> recipes = {
        {"h264_aac.flv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"sorenson_pcm_be.flv", {"-c:v", "flv1", "-c:a", "pcm_s16be"}},
        {"hevc_aac.mp4",
         {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
          "aac"}},
        {"av1_aac.mp4",
         {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-c:a", "aac"}},
        {"vp9_aac.mp4",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "aac"}},
        {"mp4_under_flv_name.flv",
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4"}},
    };
    QStringList arguments = {"-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=160x120:rate=25:duration=2",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=sample_rate=44100:duration=2"};
    // at() throws for a name without a recipe, so a mistyped clip fails loudly. The output name
    // comes last, after the options that apply to it.
    arguments += recipes.at(name);
    arguments += QString::fromStdString(name);
    const ProcessResult result = RunProcess("ffmpeg", arguments, folder.path());
    const std::string path = (folder.path() + "/").toStdString() + name;
    return made[name] = result.finishedNormally && result.exitCode == 0 ? path : std::string();
}

std::vector<FlvTag> Tags() {
    return ReadFlvTags(Clip("h264_aac.flv"));
}

// Takes a copy, so the caller's list is unchanged. The flags of the file header are set separately
// and can go on claiming the removed stream.
std::vector<FlvTag> Without(std::vector<FlvTag> tags, int type) {
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [type](const FlvTag &tag) { return tag.type == type; }),
               tags.end());
    return tags;
}

// An onMetaData whose ECMA array stops in the middle of a property, then a cue point.
std::vector<FlvTag> BrokenScripts() {
    FlvTag broken = MetadataTag(900);
    broken.body.resize(broken.body.size() - 7);
    FlvTag cue = MetadataTag(1);
    const std::string name = "onCuePoint";
    cue.body = {2, 0, static_cast<std::uint8_t>(name.size())};
    cue.body.insert(cue.body.end(), name.begin(), name.end());
    // An AMF object with one property: 3 opens it, a two-byte length precedes "name", 2 marks a
    // string of length 1, and 0, 0, 9 closes it. Unlike the metadata before it, this tag is
    // complete.
    cue.body.insert(cue.body.end(), {3, 0, 4, 'n', 'a', 'm', 'e', 2, 0, 1, 'x', 0, 0, 9});
    return {broken, cue};
}

struct Built {
    explicit Built(std::vector<FlvTag> tagList, FlvLayout layoutUsed = {}, std::size_t cut = 0)
        : tags(std::move(tagList)), layout(layoutUsed), cutBytes(cut) {}

    std::vector<FlvTag> tags;
    FlvLayout layout;
    std::size_t cutBytes; // taken off the end
};

struct FlvCase {
    const char *name;
    // Called by the test body, not when the table is initialised, so ffmpeg runs just for the
    // cases selected.
    std::function<Built()> build;
    // What the output must contain, whatever the file header claims.
    bool video = true;
    bool audio = true;
};

std::ostream &operator<<(std::ostream &stream, const FlvCase &testCase) {
    return stream << testCase.name;
}

FlvLayout WithPreviousSizeError(int error) {
    FlvLayout layout;
    layout.previousSizeError = error;
    return layout;
}

FlvLayout WithHeader(bool header, int flags) {
    FlvLayout layout;
    layout.header = header;
    layout.headerFlags = flags;
    return layout;
}

const FlvCase flvCases[] = {
    {"PreviousTagSizeOffBy4",
     [] {
         return Built{Tags(), WithPreviousSizeError(4)};
     }},
    {"PreviousTagSizeOffBy15",
     [] {
         return Built{Tags(), WithPreviousSizeError(15)};
     }},
    {"GarbageBetweenTags",
     [] { return Built{Interleaved(Tags(), 9, [] { return Garbage(37); })}; }},
    {"ZeroRunsBetweenTags",
     [] { return Built{Interleaved(Tags(), 7, [] { return Bytes(500, 0); })}; }},
    {"Headerless",
     [] {
         return Built{Tags(), WithHeader(false, 0)};
     }},
    {"HeaderClaimsAudioThereIsNone",
     [] {
         // Flags 5 are 4 for audio plus 1 for video, so the header promises sound that no tag
         // holds.
         return Built{Without(Tags(), flvAudio), WithHeader(true, 5)};
     },
     true, false},
    {"HeaderClaimsVideoThereIsNone",
     [] {
         return Built{Without(Tags(), flvVideo), WithHeader(true, 5)};
     },
     false, true},
    {"HeaderClaimsNoStreams",
     [] {
         return Built{Tags(), WithHeader(true, 0)};
     }},
    {"LateAudio",
     [] {
         // The first sound 1.2 s after the first picture, its configuration where it was.
         std::vector<FlvTag> tags = Tags();
         tags.erase(std::remove_if(tags.begin(), tags.end(),
                                   [](const FlvTag &tag) {
                                       // The second body byte is 0 in an AAC configuration tag and
                                       // 1 in a sound tag. Testing for 1 keeps the configuration
                                       // while sound before 1200 ms goes. The size check must come
                                       // first because it guards the index.
                                       return tag.type == flvAudio && tag.body.size() > 1 &&
                                              tag.body[1] == 1 && tag.time < 1200;
                                   }),
                    tags.end());
         return Built{tags};
     }},
    {"ManyMetadataObjectsAndBrokenAmf",
     [] {
         // Each claims a duration of 10 minutes, which the media must win over.
         std::vector<FlvTag> tags = Interleaved(Tags(), 5, [] { return Bytes(); });
         // The empty raw tags just interleaved are placeholders, replaced here by metadata.
         for (FlvTag &tag : tags)
             if (tag.type == flvRawBytes)
                 tag = MetadataTag(600, 0);
         const std::vector<FlvTag> broken = BrokenScripts();
         tags.insert(tags.begin() + 20, broken.begin(), broken.end());
         return Built{tags};
     }},
    {"TruncatedLastTag",
     [] {
         // Tags after the last picture of at least 100 bytes are dropped, so the cut falls inside
         // a picture and not inside sound or a tiny tag.
         std::vector<FlvTag> tags = Tags();
         // The file ends in the middle of a picture.
         while (tags.back().type != flvVideo || tags.back().body.size() < 100)
             tags.pop_back();
         // The 4 bytes are the PreviousTagSize after the tag, and half of the body goes with them:
         // with a body of 1000 bytes, 504 are cut and 500 remain, while the tag's header still
         // claims 1000.
         return Built{tags, {}, 4 + tags.back().body.size() / 2};
     }},
    {"EnhancedAvc",
     [] {
         return Built{TagsFromContainer(Clip("mp4_under_flv_name.flv"), VideoHeader::Enhanced)};
     }},
    {"EnhancedHevc",
     [] { return Built{TagsFromContainer(Clip("hevc_aac.mp4"), VideoHeader::Enhanced)}; }},
    {"HevcUnderCodecId12",
     [] { return Built{TagsFromContainer(Clip("hevc_aac.mp4"), VideoHeader::Legacy)}; }},
    {"EnhancedHevcInMultitrackTags",
     [] { return Built{TagsFromContainer(Clip("hevc_aac.mp4"), VideoHeader::OneTrack)}; }},
    {"EnhancedAv1",
     [] { return Built{TagsFromContainer(Clip("av1_aac.mp4"), VideoHeader::Enhanced)}; }},
    {"EnhancedVp9WithoutCompositionTimes",
     [] { return Built{TagsFromContainer(Clip("vp9_aac.mp4"), VideoHeader::EnhancedX)}; }},
    {"PcmBigEndian", [] { return Built{ReadFlvTags(Clip("sorenson_pcm_be.flv"))}; }},
};

class FlvInput : public ::testing::TestWithParam<FlvCase> {};

// Builds the tags, writes them as a file, converts that and probes the output. Exit status 0 alone
// would not do: a dropped stream or a length taken from wrong times shows up just in the probe.
TEST_P(FlvInput, ConvertsAtItsLengthWithItsStreams) {
    const FlvCase &testCase = GetParam();
    QTemporaryDir folder;
    const Built built = testCase.build();
    // Clip() reports failure as an empty path; this check turns it into a clear message instead of
    // a puzzling conversion error.
    ASSERT_GT(built.tags.size(), 10u) << "the clip could not be made";
    const std::string input = (folder.path() + "/input.flv").toStdString();
    ASSERT_TRUE(WriteFlv(input, built.tags, built.layout));
    // The cut is made in the written file, where it can run through the end of a tag.
    if (built.cutBytes) {
        Bytes data = ReadBytes(input);
        data.resize(data.size() - built.cutBytes);
        ASSERT_TRUE(WriteBytes(input, data));
    }
    const QString output = folder.path() + "/output.mp4";
    QStringList arguments = {QString::fromStdString(input), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    const MediaInfo info = Probe(output);
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(info.hasVideo, testCase.video);
    EXPECT_EQ(info.hasAudio, testCase.audio);
    // Wide enough for audio frames that overhang the end, yet far from the 600 s that the false
    // metadata claims.
    EXPECT_NEAR(info.duration, clipSeconds, 0.3);
    if (testCase.video) {
        EXPECT_EQ(info.width, 160);
        EXPECT_EQ(info.height, 120);
    }
}

std::string FlvCaseName(const ::testing::TestParamInfo<FlvCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlvInput, ::testing::ValuesIn(flvCases), FlvCaseName);

// The MP4 clip goes to the encoder as it is, without WriteFlv, so the container has to be told
// from the content and not from the extension.
TEST(FlvInput, AnotherContainerUnderAnFlvNameConverts) {
    QTemporaryDir folder;
    const std::string input = Clip("mp4_under_flv_name.flv");
    ASSERT_FALSE(input.empty());
    const QString output = folder.path() + "/output.mp4";
    QStringList arguments = {QString::fromStdString(input), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    const MediaInfo info = Probe(output);
    EXPECT_TRUE(info.hasVideo && info.hasAudio);
    EXPECT_NEAR(info.duration, clipSeconds, 0.3);
}

TEST(FlvInput, GarbageIsRefusedClearly) {
    QTemporaryDir folder;
    const std::string input = (folder.path() + "/garbage.flv").toStdString();
    ASSERT_TRUE(WriteBytes(input, Garbage(64 * 1024)));
    const QString output = folder.path() + "/output.mp4";
    QStringList arguments = {QString::fromStdString(input), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardError.contains("garbage.flv")) << result.standardError.toStdString();
    EXPECT_FALSE(QFile::exists(output));
    // The one file is garbage.flv itself; a second one would be a leftover of the refused
    // conversion.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 1);
}

} // namespace
} // namespace kelvara::test
