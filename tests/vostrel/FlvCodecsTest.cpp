// The codec layer of FLV: what each codec id and FourCC means, and the MPEG audio frame headers
// that MP3 tags are cut and joined by.
#include "input/FlvCodecs.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace vostrel {
namespace {

// Ids without a codec, such as 1 and 8 for video, must give AV_CODEC_ID_NONE rather than a
// neighbour's codec. For audio two more results come back through references, so a row there
// checks three values.
TEST(LegacyCodecIds, NameTheirCodecs) {
    const struct {
        int id;
        AVCodecID codec;
    } videoCases[] = {
        {2, AV_CODEC_ID_FLV1},  {3, AV_CODEC_ID_FLASHSV},  {4, AV_CODEC_ID_VP6F},
        {5, AV_CODEC_ID_VP6A},  {6, AV_CODEC_ID_FLASHSV2}, {7, AV_CODEC_ID_H264},
        {12, AV_CODEC_ID_HEVC}, {0, AV_CODEC_ID_NONE},     {1, AV_CODEC_ID_NONE},
        {8, AV_CODEC_ID_NONE},  {15, AV_CODEC_ID_NONE},
    };
    for (const auto &testCase : videoCases)
        EXPECT_EQ(LegacyVideoCodec(testCase.id), testCase.codec) << "video id " << testCase.id;

    // The rate and channels an id fixes; 0 where the tag's own bits tell them.
    const struct {
        int id;
        // Decides the codec for id 0: 16 gives AV_CODEC_ID_PCM_S16LE, 8 gives AV_CODEC_ID_PCM_U8.
        int bits;
        AVCodecID codec;
        int rate;
        int channels;
    } audioCases[] = {
        {0, 16, AV_CODEC_ID_PCM_S16LE, 0, 0},     {0, 8, AV_CODEC_ID_PCM_U8, 0, 0},
        {3, 16, AV_CODEC_ID_PCM_S16LE, 0, 0},     {1, 16, AV_CODEC_ID_ADPCM_SWF, 0, 0},
        {2, 16, AV_CODEC_ID_MP3, 0, 0},           {4, 16, AV_CODEC_ID_NELLYMOSER, 16000, 1},
        {5, 16, AV_CODEC_ID_NELLYMOSER, 8000, 1}, {6, 16, AV_CODEC_ID_NELLYMOSER, 0, 0},
        {7, 16, AV_CODEC_ID_PCM_ALAW, 8000, 0},   {8, 16, AV_CODEC_ID_PCM_MULAW, 8000, 0},
        {10, 16, AV_CODEC_ID_AAC, 0, 0},          {11, 16, AV_CODEC_ID_SPEEX, 16000, 1},
        {14, 16, AV_CODEC_ID_MP3, 8000, 0},       {9, 16, AV_CODEC_ID_NONE, 0, 0},
        {15, 16, AV_CODEC_ID_NONE, 0, 0},
    };
    for (const auto &testCase : audioCases) {
        // Reset for each row, since LegacyAudioCodec reports through them. An expected 0 passes
        // whether the function leaves the value alone or sets it to 0; for id 7 the rate becomes
        // 8000 and the channels are still 0.
        int rate = 0;
        int channels = 0;
        EXPECT_EQ(LegacyAudioCodec(testCase.id, testCase.bits, rate, channels), testCase.codec)
            << "audio id " << testCase.id;
        EXPECT_EQ(rate, testCase.rate) << "audio id " << testCase.id;
        EXPECT_EQ(channels, testCase.channels) << "audio id " << testCase.id;
    }
}

// Codes are matched with their case, so "Opus" is a codec and "opus" is none. Video and audio are
// looked up separately: "mp4a" is AAC as sound but unknown as a picture codec.
TEST(EnhancedFourccs, NameTheirCodecs) {
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("avc1")), AV_CODEC_ID_H264);
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("hvc1")), AV_CODEC_ID_HEVC);
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("av01")), AV_CODEC_ID_AV1);
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("vp09")), AV_CODEC_ID_VP9);
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("vp08")), AV_CODEC_ID_NONE);
    EXPECT_EQ(ExtendedVideoCodec(Fourcc("mp4a")), AV_CODEC_ID_NONE);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("mp4a")), AV_CODEC_ID_AAC);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("Opus")), AV_CODEC_ID_OPUS);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("opus")), AV_CODEC_ID_NONE);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("fLaC")), AV_CODEC_ID_FLAC);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("ac-3")), AV_CODEC_ID_AC3);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc("ec-3")), AV_CODEC_ID_EAC3);
    EXPECT_EQ(ExtendedAudioCodec(Fourcc(".mp3")), AV_CODEC_ID_MP3);
    // Named in messages: a byte that would reach a terminal as a control shows as "?".
    EXPECT_EQ(FourccText(Fourcc("xyz1")), "xyz1");
    // The first character is in the top byte: 0x61 is "a", 0x1b is the escape control and turns
    // into "?", 0x63 is "c" and 0x31 is "1".
    EXPECT_EQ(FourccText(0x611b6331), "a?c1");
}

// The tracks of an Enhanced RTMP video tag: where each payload lies in the body.
TEST(EnhancedPayloads, FindEveryTrackOrNoneOfABrokenTag) {
    using Bytes = std::vector<std::uint8_t>;
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Bytes av01 = {'a', 'v', '0', '1'};
    const Bytes hvc1 = {'h', 'v', 'c', '1'};
    // The low four bits hold the packet type: 0x91 gives 1, the type that the expected payloads
    // carry, 0x96 gives 6 and 0x97 gives 7.
    const Bytes codedFrames = {0x91};    // an extended key frame, coded frames
    const Bytes multitrack = {0x96};     // an extended key frame, multitrack
    // The first zero is the modifier's length less one. The real packet type is in the low four
    // bits of the byte after these three, which the case "a modifier first" supplies as 0x01.
    const Bytes modEx = {0x97, 0, 0x00}; // one modifier of one byte, then the real type
    Bytes manyEmpty = cat({multitrack, {0x11}, av01});
    // 257 entries are one more than the ids a byte can tell apart, so id 0 occurs twice. An entry
    // is an id and a three-byte size of zero, well formed on its own; the number of tracks is what
    // must get the tag refused.
    for (int track = 0; track < 257; ++track)
        manyEmpty.insert(manyEmpty.end(), {std::uint8_t(track), 0, 0, 0});
    // Offsets count from the start of the body. For two tracks of one codec, the header byte, kind
    // byte and FourCC take 0 to 5, the first id is at 6 and its size at 7 to 9, so its 2 bytes
    // start at 10; the next id is at 12 and its payload at 16. The kind byte's high half is 0 for
    // one track, 1 for many of one codec and 2 for a FourCC per track; its low half is the real
    // packet type.
    const struct {
        const char *name;
        Bytes body;
        std::vector<ExtendedPayload> payloads; // fourcc, packet type, track, offset, size
    } cases[] = {
        {"one track", cat({codedFrames, av01, {1, 2, 3}}), {{Fourcc("av01"), 1, 0, 5, 3}}},
        {"a modifier first", cat({modEx, {0x01}, av01, {1, 2}}), {{Fourcc("av01"), 1, 0, 8, 2}}},
        {"multitrack, one track",
         cat({multitrack, {0x01}, av01, {7, 9, 9}}),
         {{Fourcc("av01"), 1, 7, 7, 2}}},
        {"multitrack, two tracks of one codec",
         cat({multitrack, {0x11}, av01, {0, 0, 0, 2, 5, 5, 1, 0, 0, 1, 6}}),
         {{Fourcc("av01"), 1, 0, 10, 2}, {Fourcc("av01"), 1, 1, 16, 1}}},
        {"multitrack, two codecs",
         cat({multitrack, {0x21}, av01, {3, 0, 0, 1, 5}, hvc1, {4, 0, 0, 0}}), // a FourCC a track
         {{Fourcc("av01"), 1, 3, 10, 1}, {Fourcc("hvc1"), 1, 4, 19, 0}}},
        {"a track longer than the tag", cat({multitrack, {0x11}, av01, {0, 0, 0, 9, 5}}), {}},
        {"a cut FourCC", cat({codedFrames, {'a', 'v'}}), {}},
        {"multitrack inside multitrack", cat({multitrack, {0x06}, av01, {0, 1}}), {}},
        {"an unknown kind of multitrack", cat({multitrack, {0x31}, av01, {0, 1}}), {}},
        {"a modifier past the end", {0x97, 5, 0}, {}},
        {"257 tracks", manyEmpty, {}},
    };
    for (const auto &testCase : cases) {
        const std::vector<ExtendedPayload> payloads =
            ExtendedPayloads(testCase.body.data(), static_cast<int>(testCase.body.size()), 6);
        // Must stop on a mismatch, as the loop below indexes both lists. For a broken tag the
        // expected list is empty, so this line is the whole check: good tracks before the fault
        // may not be returned either.
        ASSERT_EQ(payloads.size(), testCase.payloads.size()) << testCase.name;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            const ExtendedPayload &found = payloads[i];
            const ExtendedPayload &expected = testCase.payloads[i];
            EXPECT_EQ(found.fourcc, expected.fourcc) << testCase.name;
            EXPECT_EQ(found.packetType, expected.packetType) << testCase.name;
            EXPECT_EQ(found.trackId, expected.trackId) << testCase.name;
            EXPECT_EQ(found.offset, expected.offset) << testCase.name;
            EXPECT_EQ(found.size, expected.size) << testCase.name;
        }
    }
}

TEST(Mp3Headers, GiveTheFrameSize) {
    const struct {
        const char *name;
        std::vector<std::uint8_t> header;
        int size; // 0: not a frame header
        int samples;
        int rate;
    } cases[] = {
        {"MPEG-1 layer III 128 kbit/s 44.1 kHz", {0xff, 0xfb, 0x90, 0x00}, 417, 1152, 44100},
        {"the same, padded", {0xff, 0xfb, 0x92, 0x00}, 418, 1152, 44100},
        {"MPEG-2 layer III 64 kbit/s 22.05 kHz", {0xff, 0xf3, 0x80, 0x00}, 208, 576, 22050},
        {"MPEG-2.5 layer III 8 kbit/s 8 kHz", {0xff, 0xe3, 0x18, 0x00}, 72, 576, 8000},
        {"MPEG-1 layer I 32 kbit/s 44.1 kHz", {0xff, 0xff, 0x10, 0x00}, 32, 384, 44100},
        {"no sync", {0xff, 0x1b, 0x90, 0x00}, 0, 0, 0},
        {"reserved version", {0xff, 0xeb, 0x90, 0x00}, 0, 0, 0},
        {"reserved layer", {0xff, 0xf9, 0x90, 0x00}, 0, 0, 0},
        {"free bitrate", {0xff, 0xfb, 0x00, 0x00}, 0, 0, 0},
        {"bad bitrate", {0xff, 0xfb, 0xf0, 0x00}, 0, 0, 0},
        {"reserved rate", {0xff, 0xfb, 0x9c, 0x00}, 0, 0, 0},
    };
    for (const auto &testCase : cases) {
        Mp3Frame frame;
        EXPECT_EQ(ParseMp3Header(testCase.header.data(), frame), testCase.size > 0)
            << testCase.name;
        EXPECT_EQ(Mp3FrameSize(testCase.header.data()), testCase.size) << testCase.name;
        if (testCase.size > 0) {
            EXPECT_EQ(frame.samples, testCase.samples) << testCase.name;
            EXPECT_EQ(frame.rate, testCase.rate) << testCase.name;
        }
    }
}

// A tag's MP3 data as frames: the whole ones, and where a frame cut by the tag's end begins.
TEST(Mp3Headers, CountOnlyWholeFrames) {
    std::vector<std::uint8_t> data;
    for (int frame = 0; frame < 3; ++frame) {
        const std::vector<std::uint8_t> header = {0xff, 0xfb, 0x90, 0x00};
        data.insert(data.end(), header.begin(), header.end());
        // Fills the frame with zeros up to 417 bytes, the header's 4 included, so the three
        // headers lie at 0, 417 and 834.
        data.resize(data.size() + 417 - 4);
    }
    const int size = static_cast<int>(data.size());
    EXPECT_EQ(WholeMp3Frames(data.data(), size), 3 * 417);
    EXPECT_EQ(WholeMp3Frames(data.data(), size - 1), 2 * 417);
    EXPECT_EQ(WholeMp3Frames(data.data(), 417 + 3), 417); // the next header itself cut
    EXPECT_EQ(WholeMp3Frames(data.data(), 416), 0);
    data[417] = 0; // garbage where the second frame should start
    // Counting stops at the first position without a valid header; the intact frame at 834 is not
    // searched for.
    EXPECT_EQ(WholeMp3Frames(data.data(), size), 417);
}

} // namespace
} // namespace vostrel
