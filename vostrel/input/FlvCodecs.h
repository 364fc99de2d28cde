#pragma once

// The codec layer of FLV: the legacy codec ids of the tag's first byte, the FourCCs of Enhanced
// RTMP, and the MPEG audio frame headers that MP3 tags are cut and joined by.
#include "common/FFmpeg.h"

#include <cstdint>
#include <string>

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
