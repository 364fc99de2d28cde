#pragma once

// The codec layer of FLV: the legacy codec ids of the tag's first byte, the FourCCs of Enhanced
// RTMP, and the MPEG audio frame headers that MP3 tags are cut and joined by.
#include "common/FFmpeg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

constexpr std::uint32_t Fourcc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

// `fourcc` as text, with "?" for a byte that is not printable.
std::string FourccText(std::uint32_t fourcc);

// The codec of an Enhanced RTMP video or audio FourCC; AV_CODEC_ID_NONE for one we do not read.
AVCodecID ExtendedVideoCodec(std::uint32_t fourcc);
AVCodecID ExtendedAudioCodec(std::uint32_t fourcc);

// One track's part of an Enhanced RTMP tag.
struct ExtendedPayload {
    std::uint32_t fourcc = 0;
    int packetType = 0;
    int trackId = 0;
    int offset = 0; // in the tag's body
    int size = 0;
};

constexpr int extendedAudioId = 9; // the codec id that announces an extended audio header
constexpr int extendedModEx = 7;
constexpr int videoMultitrack = 6;
constexpr int audioMultitrack = 5;
// Track ids are a byte: a tag of more tracks repeats an id, and is malformed. The bound also
// keeps a 16 MB tag of empty tracks from listing four million of them.
constexpr std::size_t maxTracksPerTag = 256;

// The payloads of an Enhanced RTMP tag whose first byte ends in its packet type: one, or one a
// track of a multitrack tag. Empty when the tag is malformed.
std::vector<ExtendedPayload> ExtendedPayloads(const std::uint8_t *body, int size,
                                              int multitrackType);

// The video codec of FLV codec id `id`; AV_CODEC_ID_NONE for one we do not read.
AVCodecID LegacyVideoCodec(int id);

// The audio codec of FLV codec id `id` whose samples have `bits` bits, and the rate and channels
// that the id fixes, if any (left as they are otherwise).
AVCodecID LegacyAudioCodec(int id, int bits, int &rate, int &channels);

// Codecs whose decoder takes the sample rate and channels from the container, not the data.
bool RateFromContainer(AVCodecID codec);

struct Mp3Frame {
    int size = 0; // bytes
    int samples = 0;
    int rate = 0;
};

// The MPEG audio frame whose header starts `data` (4 bytes); false when it is none.
bool ParseMp3Header(const std::uint8_t *data, Mp3Frame &frame);

// The size of the MPEG audio frame whose header starts `data` (4 bytes); 0 when it is none.
int Mp3FrameSize(const std::uint8_t *data);

// How many bytes from the start of `data` are whole MPEG audio frames.
int WholeMp3Frames(const std::uint8_t *data, int size);

} // namespace vostrel
