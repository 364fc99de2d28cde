/*
 * Builds FLV byte streams for tests, well-formed or deliberately odd, and parses them back into
 * tags. Packets demuxed by libavformat get a video or audio prefix in the chosen header style, are
 * ordered by time and become a vector of tags. That vector can be mixed with raw bytes from a
 * callback before it is serialised to disk. Multi-byte fields are written through one big-endian
 * helper, and the reader undoes the same layout. The noise generator keeps its state between
 * calls, so its bytes depend on how often it ran before.
 */
#include "FlvWriter.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace kelvara::test {
namespace {

// Appends the low `bytes` bytes of `value`, most significant first; higher bits are dropped.
// Put(data, 0x010203, 2) therefore appends 02 03.
void Put(Bytes &data, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length goes into 16 bits, so text must stay within 65535 bytes for the prefix to match what
// follows.
void PutString(Bytes &data, const std::string &text) {
    Put(data, text.size(), 2);
    data.insert(data.end(), text.begin(), text.end());
}

struct TimedTag {
    std::int64_t order; // dts in ms, then the order read
    FlvTag tag;
};

// MKBETAG puts the first letter in the top byte, so Put writes the letters in reading order. A
// codec without a case gets the AVC code, whereas AudioFourccOf returns 0 for one.
std::uint32_t FourccOf(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_HEVC:
        return MKBETAG('h', 'v', 'c', '1');
    case AV_CODEC_ID_AV1:
        return MKBETAG('a', 'v', '0', '1');
    case AV_CODEC_ID_VP9:
        return MKBETAG('v', 'p', '0', '9');
    default:
        return MKBETAG('a', 'v', 'c', '1');
    }
}

// The first byte and the packet-type fields of a video tag.
Bytes VideoPrefix(AVCodecID codec, VideoHeader header, bool key, bool sequenceStart,
                  std::int64_t compositionTime) {
    Bytes prefix;
    // A sequence start counts as a key frame whatever `key` says.
    const int frameType = key || sequenceStart ? 1 : 2;
    const bool timed = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
    if (header == VideoHeader::Legacy) {
        // Frame type sits in the high nibble and codec id in the low one: an H.264 key frame gives
        // 0x17, an HEVC inter frame 0x2c.
        prefix.push_back(
            static_cast<std::uint8_t>(frameType << 4 | (codec == AV_CODEC_ID_HEVC ? 12 : 7)));
        prefix.push_back(sequenceStart ? 0 : 1);
        // The mask keeps a negative offset as 24-bit two's complement, so -1 becomes ff ff ff.
        Put(prefix, static_cast<std::uint32_t>(compositionTime) & 0xffffff, 3);
        return prefix;
    }
    // EnhancedX marks frames as type 3, which fails the packetType == 1 test below, so its tags
    // carry no composition time and `compositionTime` is ignored.
    const int packetType = sequenceStart ? 0 : header == VideoHeader::EnhancedX ? 3 : 1;
    if (header == VideoHeader::OneTrack) {
        // The top bit flags the extended header and 6 in the low nibble announces multitrack,
        // which moves the real packet type into the next byte. A key frame starts with 0x96.
        prefix.push_back(static_cast<std::uint8_t>(0x80 | frameType << 4 | 6));
        prefix.push_back(static_cast<std::uint8_t>(packetType)); // one track of one codec
        Put(prefix, FourccOf(codec), 4);
        prefix.push_back(0); // the track's id
    } else {
        // With a single unnumbered track the packet type fits in the first byte: 0x90 for a
        // sequence start, 0x91 for a key frame, 0x93 for one under EnhancedX.
        prefix.push_back(static_cast<std::uint8_t>(0x80 | frameType << 4 | packetType));
        Put(prefix, FourccOf(codec), 4);
    }
    // Coded frames of AVC and HEVC carry a composition time; AV1's and VP9's do not.
    if (packetType == 1 && timed)
        Put(prefix, static_cast<std::uint32_t>(compositionTime) & 0xffffff, 3);
    return prefix;
}

std::uint32_t AudioFourccOf(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_AAC:
        return MKBETAG('m', 'p', '4', 'a');
    case AV_CODEC_ID_OPUS:
        return MKBETAG('O', 'p', 'u', 's');
    case AV_CODEC_ID_FLAC:
        return MKBETAG('f', 'L', 'a', 'C');
    case AV_CODEC_ID_AC3:
        return MKBETAG('a', 'c', '-', '3');
    case AV_CODEC_ID_EAC3:
        return MKBETAG('e', 'c', '-', '3');
    case AV_CODEC_ID_MP3:
        return MKBETAG('.', 'm', 'p', '3');
    default:
        return 0;
    }
}

// An audio tag's body around `payload`; empty for a codec the header cannot name.
Bytes AudioBody(AVCodecID codec, AudioHeader header, bool sequenceStart, const Bytes &payload) {
    Bytes body;
    if (header == AudioHeader::Legacy) {
        // The legacy form is written for AAC alone; the empty result makes TagsFromContainer drop
        // the tag.
        if (codec != AV_CODEC_ID_AAC)
            return body;
        body = {0xaf, static_cast<std::uint8_t>(sequenceStart ? 0 : 1)};
        body.insert(body.end(), payload.begin(), payload.end());
        return body;
    }
    const std::uint32_t fourcc = AudioFourccOf(codec);
    if (!fourcc)
        return body;
    const std::uint8_t packetType = sequenceStart ? 0 : 1;
    if (header == AudioHeader::Enhanced) {
        body.push_back(0x90 | packetType);
        Put(body, fourcc, 4);
        body.insert(body.end(), payload.begin(), payload.end());
        return body;
    }
    // Several tracks of one codec, each with its id and size; the decoy, the same bytes
    // backwards, decodes to nothing sensible.
    body.push_back(0x90 | 5);
    // The high nibble 1 means many tracks sharing one codec, so the fourcc is written once, before
    // the tracks.
    body.push_back(static_cast<std::uint8_t>(1 << 4 | packetType));
    Put(body, fourcc, 4);
    const Bytes decoy(payload.rbegin(), payload.rend());
    // The decoy goes first under id 1 and the real payload second under id 0, so a reader that
    // takes the first track without checking its id gets the reversed bytes.
    for (const auto &[id, bytes] : {std::pair{1, &decoy}, std::pair{0, &payload}}) {
        body.push_back(static_cast<std::uint8_t>(id));
        Put(body, bytes->size(), 3);
        body.insert(body.end(), bytes->begin(), bytes->end());
    }
    return body;
}

// The configuration an extended FLAC sequence start carries: the signature and STREAMINFO as
// a metadata block.
Bytes FlacConfig(const std::uint8_t *extradata, int size) {
    // Extradata that already begins with the signature is passed through, to avoid wrapping it
    // twice. The size test comes first so that memcmp never reads past a short buffer.
    if (size >= 4 && std::memcmp(extradata, "fLaC", 4) == 0)
        return Bytes(extradata, extradata + size);
    // 0x80 is the last-block flag with block type 0, STREAMINFO. For the usual 34 bytes the block
    // header becomes 80 00 00 22.
    Bytes config = {'f', 'L', 'a', 'C', 0x80};
    Put(config, static_cast<std::uint32_t>(size), 3);
    config.insert(config.end(), extradata, extradata + size);
    return config;
}

} // namespace

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces any existing content. A failed open also makes the write fail, so both return false.
bool WriteBytes(const std::string &path, const Bytes &data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(file);
}

std::vector<FlvTag> ReadFlvTags(const std::string &path) {
    const Bytes data = ReadBytes(path);
    std::vector<FlvTag> tags;
    // 13 bytes are the 9-byte file header plus the 4-byte previous-tag size that precedes the
    // first tag.
    if (data.size() < 13 || std::memcmp(data.data(), "FLV", 3) != 0)
        return tags;
    // The header stores its own length at byte 5; the usual 9 puts the first tag at 13. The loop
    // needs a full 11-byte tag header to go on.
    for (std::size_t at = AV_RB32(data.data() + 5) + 4; at + 11 <= data.size();) {
        FlvTag tag;
        tag.type = data[at];
        const std::size_t size = AV_RB24(data.data() + at + 1);
        // The fourth time byte is the high one: 00 00 10 01 reads as 0x01000010.
        tag.time = AV_RB24(data.data() + at + 4) | std::uint32_t{data[at + 7]} << 24;
        // A tag cut off by the end of the file is dropped, and the tags before it are still
        // returned.
        if (at + 11 + size > data.size())
            break;
        tag.body.assign(data.begin() + at + 11, data.begin() + at + 11 + size);
        tags.push_back(std::move(tag));
        // Steps over the trailing previous-tag size without checking it. A 5-byte body at 13 leads
        // to 13 + 11 + 5 + 4 = 33.
        at += 11 + size + 4;
    }
    return tags;
}

bool WriteFlv(const std::string &path, const std::vector<FlvTag> &tags, const FlvLayout &layout) {
    Bytes data;
    if (layout.header) {
        data = {'F', 'L', 'V', 1, static_cast<std::uint8_t>(layout.headerFlags), 0, 0, 0, 9};
        Put(data, 0, 4);
    }
    for (const FlvTag &tag : tags) {
        // Raw entries are copied as they are, with no tag header or trailing size, and their time
        // is ignored.
        if (tag.type == flvRawBytes) {
            data.insert(data.end(), tag.body.begin(), tag.body.end());
            continue;
        }
        data.push_back(static_cast<std::uint8_t>(tag.type));
        // A claimedSize of zero or more replaces only this field. The whole body is still written,
        // and the trailing size is computed from its real length.
        Put(data, tag.claimedSize >= 0 ? tag.claimedSize : tag.body.size(), 3);
        Put(data, tag.time & 0xffffff, 3);
        Put(data, (tag.time >> 24) & 0xff, 1);
        Put(data, layout.streamId, 3);
        data.insert(data.end(), tag.body.begin(), tag.body.end());
        if (layout.previousSizes)
            Put(data, static_cast<std::uint32_t>(11 + tag.body.size() + layout.previousSizeError),
                4);
    }
    return WriteBytes(path, data);
}

std::vector<FlvTag> TagsFromContainer(const std::string &path, VideoHeader header,
                                      AudioHeader audio) {
    std::vector<FlvTag> tags;
    AVFormatContext *context = nullptr;
    av_log_set_level(AV_LOG_ERROR);
    // On failure avformat_open_input frees the context itself, so nothing is left to close here;
    // after success each exit has to close it.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
        return tags;
    if (avformat_find_stream_info(context, nullptr) < 0) {
        avformat_close_input(&context);
        return tags;
    }
    std::vector<TimedTag> timed;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters &codec = *context->streams[i]->codecpar;
        FlvTag config;
        if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
            config.type = flvVideo;
            // Video streams get a sequence start even without extradata, as the prefix alone;
            // audio streams need extradata to get one.
            config.body = VideoPrefix(codec.codec_id, header, true, true, 0);
            config.body.insert(config.body.end(), codec.extradata,
                               codec.extradata + codec.extradata_size);
        } else if (codec.codec_type == AVMEDIA_TYPE_AUDIO && codec.extradata_size > 0) {
            config.type = flvAudio;
            const Bytes extradata =
                codec.codec_id == AV_CODEC_ID_FLAC
                    ? FlacConfig(codec.extradata, codec.extradata_size)
                    : Bytes(codec.extradata, codec.extradata + codec.extradata_size);
            config.body = AudioBody(codec.codec_id, audio, true, extradata);
        }
        // The order -1 sorts configurations ahead of all packets, whose times are clamped to 0 or
        // more. Streams that are neither video nor audio leave the body empty and are skipped.
        if (!config.body.empty())
            timed.push_back({-1, std::move(config)});
    }
    AVPacket *packet = av_packet_alloc();
    while (packet && av_read_frame(context, packet) >= 0) {
        const AVStream &stream = *context->streams[packet->stream_index];
        const AVCodecParameters &codec = *stream.codecpar;
        const AVRational ms{1, 1000};
        const std::int64_t dts = av_rescale_q(
            packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts, stream.time_base, ms);
        const std::int64_t pts = av_rescale_q(packet->pts, stream.time_base, ms);
        FlvTag tag;
        // Only the tag time is clamped; the composition time below uses the unclamped dts. With
        // dts -40 and pts 0 the tag gets time 0 and offset 40.
        tag.time = std::max<std::int64_t>(dts, 0);
        if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
            tag.type = flvVideo;
            tag.body = VideoPrefix(codec.codec_id, header, packet->flags & AV_PKT_FLAG_KEY, false,
                                   pts - dts);
            tag.body.insert(tag.body.end(), packet->data, packet->data + packet->size);
        } else if (codec.codec_type == AVMEDIA_TYPE_AUDIO) {
            tag.type = flvAudio;
            tag.body = AudioBody(codec.codec_id, audio, false,
                                 Bytes(packet->data, packet->data + packet->size));
        }
        if (!tag.body.empty())
            timed.push_back({tag.time, std::move(tag)});
        // Releases the packet's data so that the next av_read_frame can reuse the same packet.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    // The sort must be stable: tags with equal times keep the order in which they were read, and
    // configurations keep stream order.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TimedTag &a, const TimedTag &b) { return a.order < b.order; });
    for (TimedTag &entry : timed)
        tags.push_back(std::move(entry.tag));
    return tags;
}

std::vector<FlvTag> Interleaved(const std::vector<FlvTag> &tags, int every,
                                const std::function<Bytes()> &insert) {
    std::vector<FlvTag> result;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        result.push_back(tags[i]);
        // With `every` at 3, an insertion follows indices 2, 5, 8 and so on; leftover tags at the
        // end get none. `every` must be at least 1. `insert` runs anew each time, so its bytes may
        // differ.
        if (i % every == static_cast<std::size_t>(every - 1))
            result.push_back({flvRawBytes, 0, insert(), -1});
    }
    return result;
}

Bytes Garbage(std::size_t size) {
    // The fixed seed makes runs repeatable as long as the calls come in the same order with the
    // same sizes.
    static std::mt19937 random(18);
    Bytes bytes(size);
    for (std::uint8_t &byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes FakeTagHeaders(std::size_t length, std::size_t every, std::uint32_t claimed,
                     std::int64_t time) {
    Bytes bytes = Garbage(length);
    // A header is placed only where all 11 bytes fit: length 30 and `every` 10 give headers at 0
    // and 10, but not 20. `every` must be above zero, and below 11 each header overwrites the tail
    // of the one before.
    for (std::size_t at = 0; at + 11 <= length; at += every) {
        Bytes header = {static_cast<std::uint8_t>(flvVideo)};
        Put(header, claimed, 3);
        Put(header, time & 0xffffff, 3);
        Put(header, (time >> 24) & 0xff, 1);
        Put(header, 0, 3);
        std::copy(header.begin(), header.end(), bytes.begin() + at);
    }
    return bytes;
}

FlvTag MetadataTag(double duration, std::int64_t time) {
    FlvTag tag;
    tag.type = flvScript;
    tag.time = time;
    tag.body.push_back(2);
    PutString(tag.body, "onMetaData");
    tag.body.push_back(8); // ECMA array
    Put(tag.body, 1, 4);
    PutString(tag.body, "duration");
    tag.body.push_back(0);
    std::uint64_t bits = 0;
    // Copying the bits into an integer lets Put write the double big-endian on any host; 1.0
    // becomes 3f f0 and six zero bytes.
    std::memcpy(&bits, &duration, sizeof bits);
    Put(tag.body, bits, 8);
    PutString(tag.body, "");
    tag.body.push_back(9);
    return tag;
}

} // namespace kelvara::test
