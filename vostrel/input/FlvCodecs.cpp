/*
 * Pure lookup and parsing functions that turn the codec bytes of FLV tags into libavcodec ids and
 * byte ranges. They share no state and copy no media: the extended tag parser returns offsets into
 * the caller's body. FlvReader maps a legacy id or a FourCC to a codec, and treats
 * AV_CODEC_ID_NONE as unsupported. The MPEG audio helpers build on one header parser, whose frame
 * size lets the reader walk, join and split MP3 data.
 */
#include "input/FlvCodecs.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace vostrel {

std::string FourccText(std::uint32_t fourcc) {
    std::string text;
    // The top byte comes first, which undoes Fourcc(): 0x61766331 gives "avc1".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((fourcc >> shift) & 0xff);
        text += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return text;
}

AVCodecID ExtendedVideoCodec(std::uint32_t fourcc) {
    switch (fourcc) {
    case Fourcc("avc1"):
        return AV_CODEC_ID_H264;
    case Fourcc("hvc1"):
        return AV_CODEC_ID_HEVC;
    case Fourcc("av01"):
        return AV_CODEC_ID_AV1;
    case Fourcc("vp09"):
        return AV_CODEC_ID_VP9;
    default:
        return AV_CODEC_ID_NONE;
    }
}

AVCodecID ExtendedAudioCodec(std::uint32_t fourcc) {
    switch (fourcc) {
    case Fourcc("mp4a"):
        return AV_CODEC_ID_AAC;
    case Fourcc("Opus"):
        return AV_CODEC_ID_OPUS;
    case Fourcc("fLaC"):
        return AV_CODEC_ID_FLAC;
    case Fourcc("ac-3"):
        return AV_CODEC_ID_AC3;
    case Fourcc("ec-3"):
        return AV_CODEC_ID_EAC3;
    case Fourcc(".mp3"):
        return AV_CODEC_ID_MP3;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// LooksLikeFlv also asks this whether a lone first tag can be video, so a new id here widens what
// is taken for FLV.
AVCodecID LegacyVideoCodec(int id) {
    switch (id) {
    case 2:
        return AV_CODEC_ID_FLV1;
    case 3:
        return AV_CODEC_ID_FLASHSV;
    case 4:
        return AV_CODEC_ID_VP6F;
    case 5:
        return AV_CODEC_ID_VP6A;
    case 6:
        return AV_CODEC_ID_FLASHSV2;
    case 7:
        return AV_CODEC_ID_H264;
    case 12: // HEVC as Chinese CDNs and players extended FLV before Enhanced RTMP
        return AV_CODEC_ID_HEVC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// `rate` and `channels` come in as the tag's first byte tells them, and only ids that fix a value
// overwrite it: id 14 sets 8000 Hz but keeps the channels, id 6 keeps both.
AVCodecID LegacyAudioCodec(int id, int bits, int &rate, int &channels) {
    switch (id) {
    case 0: // linear PCM in the writer's byte order: little-endian in most files (see below)
    case 3:
        return bits == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
    case 1:
        return AV_CODEC_ID_ADPCM_SWF;
    case 2:
        return AV_CODEC_ID_MP3;
    case 4:
        rate = 16000;
        channels = 1;
        return AV_CODEC_ID_NELLYMOSER;
    case 5:
        rate = 8000;
        channels = 1;
        return AV_CODEC_ID_NELLYMOSER;
    case 6:
        return AV_CODEC_ID_NELLYMOSER;
    case 7:
        rate = 8000;
        return AV_CODEC_ID_PCM_ALAW;
    case 8:
        rate = 8000;
        return AV_CODEC_ID_PCM_MULAW;
    case 10:
        return AV_CODEC_ID_AAC;
    case 11:
        rate = 16000;
        channels = 1;
        return AV_CODEC_ID_SPEEX;
    case 14:
        rate = 8000;
        return AV_CODEC_ID_MP3;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// For these codecs ParseAudio passes a changed rate or channel count on to the decoder; for others
// it ignores the change. Big-endian PCM is listed because ChooseByteOrder may switch a track to it
// after the scan.
bool RateFromContainer(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_NELLYMOSER:
    case AV_CODEC_ID_ADPCM_SWF:
        return true;
    default:
        return false;
    }
}

bool ParseMp3Header(const std::uint8_t *data, Mp3Frame &frame) {
    // A header opens with eleven set bits. `frame` is written only once every check has passed.
    if (data[0] != 0xff || (data[1] & 0xe0) != 0xe0)
        return false;
    const int version = (data[1] >> 3) & 3; // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
    // The layer is stored backwards: 3 is layer I, 1 is layer III, and the reserved 0 becomes 4.
    const int layer = 4 - ((data[1] >> 1) & 3);
    const int bitrateIndex = data[2] >> 4;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    // Bitrate index 0 (free format) gives no size to compute; 15 and rate index 3 lie outside the
    // tables below.
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    static const int kilobits[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100, 22050, 11025.
    frame.rate = rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int bitrate = kilobits[mpeg1 ? 0 : 1][layer - 1][bitrateIndex] * 1000;
    if (layer == 1) {
        frame.samples = 384;
        frame.size = (12 * bitrate / frame.rate + padding) * 4;
    } else {
        frame.samples = layer == 3 && !mpeg1 ? 576 : 1152;
        // MPEG-1 layer III at 128 kbit/s and 44.1 kHz: 144 * 128000 / 44100 gives 417 bytes, or
        // 418 with padding.
        frame.size = frame.samples / 8 * bitrate / frame.rate + padding;
    }
    return true;
}

int Mp3FrameSize(const std::uint8_t *data) {
    Mp3Frame frame;
    return ParseMp3Header(data, frame) ? frame.size : 0;
}

int WholeMp3Frames(const std::uint8_t *data, int size) {
    int at = 0;
    // Stops at the first cut frame or non-header. With frames of 417 bytes, 1000 bytes give 834,
    // and Mp3Packet may carry the other 166 into the next tag.
    for (int frame = 0;
         at + 4 <= size && (frame = Mp3FrameSize(data + at)) > 0 && frame <= size - at;)
        at += frame;
    return at;
}

// `body` must hold at least one byte, as the first is read unchecked; Parse drops empty tags
// beforehand.
std::vector<ExtendedPayload> ExtendedPayloads(const std::uint8_t *body, int size,
                                              int multitrackType) {
    int position = 1;
    int packetType = body[0] & 0x0f;
    // Modifiers before the real packet type: the only one defined, a sub-millisecond offset of
    // the stamp, is below what the output's time bases keep.
    while (packetType == extendedModEx) {
        if (position >= size)
            return {};
        // Sizes are stored less one: a byte of 2 means 3 bytes of data, and 255 announces a 16-bit
        // size instead.
        int modifierSize = body[position++] + 1;
        if (modifierSize == 256) {
            if (position + 2 > size)
                return {};
            modifierSize = AV_RB16(body + position) + 1;
            position += 2;
        }
        // This may step past the end, so the position is checked again before the next read.
        position += modifierSize;
        if (position >= size)
            return {};
        packetType = body[position++] & 0x0f;
    }
    enum { OneTrack, ManyTracks, ManyTracksManyCodecs };
    const bool multitrack = packetType == multitrackType;
    int tracks = OneTrack;
    if (multitrack) {
        if (position >= size)
            return {};
        // The high half tells how the tracks are laid out, the low half the real packet type,
        // which all tracks share.
        tracks = body[position] >> 4;
        packetType = body[position++] & 0x0f;
        if (packetType == multitrackType || packetType == extendedModEx ||
            tracks > ManyTracksManyCodecs)
            return {};
    }
    std::uint32_t fourcc = 0;
    if (tracks != ManyTracksManyCodecs) {
        if (position + 4 > size)
            return {};
        fourcc = AV_RB32(body + position);
        position += 4;
    }
    if (!multitrack)
        return {ExtendedPayload{fourcc, packetType, 0, position, size - position}};
    std::vector<ExtendedPayload> payloads;
    while (position < size) {
        if (tracks == ManyTracksManyCodecs) {
            if (position + 4 > size)
                return {};
            fourcc = AV_RB32(body + position);
            position += 4;
        }
        if (position >= size)
            return {};
        const int trackId = body[position++];
        // A single track has no size field and takes the rest of the body.
        int trackSize = size - position;
        if (tracks != OneTrack) {
            if (position + 3 > size)
                return {};
            trackSize = static_cast<int>(AV_RB24(body + position));
            position += 3;
            // One track reaching past the body discards the whole tag, so each returned range lies
            // inside it.
            if (trackSize > size - position)
                return {};
        }
        if (payloads.size() == maxTracksPerTag)
            return {};
        payloads.push_back(ExtendedPayload{fourcc, packetType, trackId, position, trackSize});
        position += trackSize;
        if (tracks == OneTrack)
            break;
    }
    return payloads;
}

} // namespace vostrel
