#include "input/FlvReader.h"

#include "common/PictureLimit.h"
#include "input/Amf.h"
#include "input/Decoders.h"
#include "input/FlvCodecs.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vostrel {

struct FlvTagHeader {
    int type = 0;
    int size = 0;
    std::int64_t time = 0;
    unsigned streamId = 0;
};

namespace {

using TagHeader = FlvTagHeader;

constexpr int tagHeaderSize = 11;
constexpr int previousSizeField = 4;
constexpr int videoTag = 9;
constexpr int audioTag = 8;
constexpr int scriptTag = 18;
// The stand-ins for the streams' indexes while the scan does not know them yet.
constexpr int videoSlot = 0;
constexpr int audioSlot = 1;

// The scan ahead: at least this much media time, read or buffered, once every stream it has
// seen has decoded; and at most the larger bounds while one has not.
constexpr std::int64_t scanTime = 10000; // ms
constexpr std::int64_t scanBuffered = 16 << 20;
constexpr std::int64_t scanRead = 32 << 20;
constexpr std::int64_t longScanTime = 30000;
constexpr std::int64_t longScanBuffered = 48 << 20;
constexpr std::int64_t longScanRead = 96 << 20;
// The pictures whose times tell the frame rate, at most.
constexpr std::size_t rateFrames = 50;
constexpr std::int64_t rateTime = 3000; // ms
// Packets a probing decoder may take without giving a frame before the stream counts as
// undecodable.
constexpr int probePackets = 300;
// The largest MPEG audio frame (layer I at 448 kbit/s and 32 kHz is 1.7 KB), with room.
constexpr int maxMp3Carry = 8192;
// How far before the end the last timestamp is looked for.
constexpr std::int64_t tailLength = 1 << 20;
// A last tag, which has no successor to vouch for it, must be this close in time to the tag
// before it.
constexpr std::int64_t lastTagDistance = 10000;
// What a resync may read, over the whole file, before it gives up on the rest: reading past
// damage is worth a few passes over the file, not a hostile file's square of its size.
constexpr std::int64_t resyncReadFactor = 4;
constexpr std::int64_t resyncReadSlack = 16 << 20;
// Of that, what may go to looking far ahead of candidate headers that no PreviousTagSize
// vouches for: each such look costs a buffer refill wherever it lands.
constexpr std::int64_t farLookFactor = 2;
constexpr std::int64_t farLookSlack = 1 << 20;

// What `factor` passes over a file of `size` bytes read, plus `slack`; no bound for a stream of
// unknown size.
std::int64_t ReadBudget(std::int64_t size, std::int64_t factor, std::int64_t slack) {
    return size == INT64_MAX ? INT64_MAX : factor * size + slack;
}

TagHeader ParseHeader(const std::uint8_t *data) {
    TagHeader header;
    header.type = data[0];
    header.size = static_cast<int>(AV_RB24(data + 1));
    header.time = static_cast<std::int64_t>(AV_RB24(data + 4) | std::uint32_t{data[7]} << 24);
    header.streamId = AV_RB24(data + 8);
    return header;
}

// A tag of a type we read (any size fits in the field).
bool PlausibleHeader(const TagHeader &header) {
    return header.type == scriptTag || header.type == audioTag || header.type == videoTag;
}

std::int64_t SignedBigEndian24(const std::uint8_t *data) {
    const std::int64_t value = AV_RB24(data);
    return value & 0x800000 ? value - 0x1000000 : value;
}

void AddParamChange(AVPacket &packet, int rate, int channels) {
    // The layout libavcodec reads: flags, then channels, then the rate, little-endian.
    std::uint8_t *data = av_packet_new_side_data(&packet, AV_PKT_DATA_PARAM_CHANGE, 12);
    if (!data)
        return;
    AV_WL32(data, AV_SIDE_DATA_PARAM_CHANGE_CHANNEL_COUNT | AV_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE);
    AV_WL32(data + 4, static_cast<std::uint32_t>(channels));
    AV_WL32(data + 8, static_cast<std::uint32_t>(rate));
}

void AddNewExtradata(AVPacket &packet, const std::vector<std::uint8_t> &config) {
    std::uint8_t *data = av_packet_new_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, config.size());
    if (data)
        std::memcpy(data, config.data(), config.size());
}

// A rate of about `rate` frames per second as the exact fraction that video usually has.
AVRational CommonRate(double rate) {
    static const AVRational common[] = {
        {5, 1},  {6, 1},  {8, 1},        {10, 1},       {12, 1}, {25, 2},
        {15, 1}, {20, 1}, {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
        {30, 1}, {48, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    const AVRational *closest = nullptr;
    for (const AVRational &candidate : common)
        if (!closest || std::fabs(av_q2d(candidate) - rate) < std::fabs(av_q2d(*closest) - rate))
            closest = &candidate;
    if (std::fabs(av_q2d(*closest) - rate) <= av_q2d(*closest) * 0.005)
        return *closest;
    return av_d2q(rate, 60000);
}

// The frame rate of pictures stamped `times` (ms, in any order), 0 when it cannot be told: the
// mean of their usual spacing, so that repeated stamps and the gaps of a recorder that dropped
// pictures do not move it.
double FrameRateOf(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    std::vector<std::int64_t> spacing;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1])
            spacing.push_back(times[i] - times[i - 1]);
    if (spacing.size() < 2)
        return 0;
    std::vector<std::int64_t> ordered = spacing;
    std::nth_element(ordered.begin(), ordered.begin() + ordered.size() / 2, ordered.end());
    const double median = static_cast<double>(ordered[ordered.size() / 2]);
    double sum = 0;
    int usual = 0;
    for (const std::int64_t gap : spacing)
        if (gap >= median / 2 && gap <= median * 1.5) {
            sum += static_cast<double>(gap);
            ++usual;
        }
    return usual > 0 ? usual * 1000.0 / sum : 0;
}

} // namespace

bool LooksLikeFlv(const std::uint8_t *data, int size) {
    if (size >= 3 && std::memcmp(data, "FLV", 3) == 0)
        return true;
    if (size <= tagHeaderSize)
        return false;
    const TagHeader first = ParseHeader(data);
    if (!PlausibleHeader(first) || first.streamId != 0)
        return false;
    // The second tag follows the first's PreviousTagSize, or, in streams written without them,
    // the first's body.
    bool secondSeen = false;
    for (const int gap : {previousSizeField, 0}) {
        const std::int64_t next = std::int64_t{tagHeaderSize} + first.size + gap;
        if (next + tagHeaderSize > size)
            continue;
        secondSeen = true;
        const TagHeader second = ParseHeader(data + next);
        if (PlausibleHeader(second) && second.streamId == 0)
            return true;
    }
    if (secondSeen)
        return false;
    // The second tag is past what we were given: the first must at least begin as its type's
    // tags do (an AMF string for a script tag, a known codec for media).
    int rate = 0;
    int channels = 0;
    const std::uint8_t codecByte = data[tagHeaderSize];
    switch (first.type) {
    case scriptTag:
        return codecByte == 2;
    case videoTag:
        return (codecByte & 0x80) || LegacyVideoCodec(codecByte & 0x0f) != AV_CODEC_ID_NONE;
    default:
        return (codecByte >> 4) == extendedAudioId ||
               LegacyAudioCodec(codecByte >> 4, 16, rate, channels) != AV_CODEC_ID_NONE;
    }
}

void ApplyParameterChange(AVCodecContext &decoder, const AVPacket &packet) {
    std::size_t size = 0;
    const std::uint8_t *data = av_packet_get_side_data(&packet, AV_PKT_DATA_PARAM_CHANGE, &size);
    const std::uint32_t both =
        AV_SIDE_DATA_PARAM_CHANGE_CHANNEL_COUNT | AV_SIDE_DATA_PARAM_CHANGE_SAMPLE_RATE;
    // Only the layout the reader writes: channels, then the rate.
    if (!data || size < 12 || AV_RL32(data) != both)
        return;
    const std::uint32_t channels = AV_RL32(data + 4);
    const std::uint32_t rate = AV_RL32(data + 8);
    if (channels < 1 || channels > 8 || rate < 1000 || rate > 192000)
        return;
    decoder.sample_rate = static_cast<int>(rate);
    if (static_cast<int>(channels) != decoder.ch_layout.nb_channels) {
        av_channel_layout_uninit(&decoder.ch_layout);
        av_channel_layout_default(&decoder.ch_layout, static_cast<int>(channels));
    }
}

const AVCodec *FindFlvDecoder(AVCodecID codec) {
    // Flash puts several Speex frames in a tag, which libavcodec's own decoder, without the
    // header that Ogg files have, takes for one: libspeex decodes them all.
    if (codec == AV_CODEC_ID_SPEEX)
        if (const AVCodec *speex = avcodec_find_decoder_by_name("libspeex"))
            return speex;
    return FindFastestDecoder(codec);
}

FlvReader::FlvReader(AVIOContext &io, std::function<bool()> stopped)
    : io_(io), stopped_(std::move(stopped)) {}

void FlvReader::SkipHeader() {
    LookAtTheSize();
    firstBytesRead_ = io_.bytes_read;
    std::uint8_t header[9] = {};
    const int got = avio_read(&io_, header, sizeof header);
    dataStart_ = 0;
    if (got == static_cast<int>(sizeof header) && std::memcmp(header, "FLV", 3) == 0) {
        // The header's stream flags are no more than hints, and not used: the tags decide.
        const std::uint32_t offset = AV_RB32(header + 5);
        dataStart_ = offset >= sizeof header && offset < 1024 ? offset : sizeof header;
    }
    // A lost boundary is looked for from the header's end, in case the first PreviousTagSize
    // is missing.
    resumeAt_ = dataStart_;
    const std::int64_t first = dataStart_ ? dataStart_ + previousSizeField : 0;
    // A file of no more than its header has no tags: that is told once the streams are known.
    avio_seek(&io_, first, SEEK_SET);
}

// Whether the tag header at `offset` starts a tag that another one follows (with or without a
// PreviousTagSize in between), or that is the last one and close in time to `lastTime`. A tag
// whose body would run past the end of the file is not one: a resync must not read it.
bool FlvReader::PlausibleAt(std::int64_t offset, std::int64_t lastTime, bool final) {
    std::uint8_t bytes[tagHeaderSize];
    if (avio_seek(&io_, offset, SEEK_SET) < 0 ||
        avio_read(&io_, bytes, tagHeaderSize) != tagHeaderSize)
        return false;
    const TagHeader header = ParseHeader(bytes);
    return PlausibleHeader(header) && FollowedAt(offset, header, lastTime, final);
}

bool FlvReader::FollowedAt(std::int64_t offset, const FlvTagHeader &header, std::int64_t lastTime,
                           bool final) {
    const std::int64_t next = offset + tagHeaderSize + header.size;
    if (next > fileSize_)
        return false;
    std::uint8_t bytes[tagHeaderSize];
    bool atEnd = false;
    for (const int gap : {previousSizeField, 0}) {
        if (next + gap + tagHeaderSize > fileSize_) {
            atEnd = atEnd || gap == previousSizeField;
            continue;
        }
        if (avio_seek(&io_, next + gap, SEEK_SET) < 0)
            return false;
        const int got = avio_read(&io_, bytes, tagHeaderSize);
        if (got == tagHeaderSize) {
            const TagHeader following = ParseHeader(bytes);
            if (PlausibleHeader(following) && following.streamId == header.streamId)
                return true;
        } else if (gap == previousSizeField) {
            atEnd = true;
        }
    }
    return final && atEnd && lastTime != AV_NOPTS_VALUE &&
           std::llabs(header.time - lastTime) <= lastTagDistance;
}

// A pipe or FIFO tells a size of 0, and a recording may still grow: the size is looked at again
// before a tag is taken for one that runs past the end.
void FlvReader::LookAtTheSize() {
    const std::int64_t size = avio_size(&io_);
    fileSize_ = size > 0 ? size : INT64_MAX;
}

std::int64_t FlvReader::BytesRead() const {
    return io_.bytes_read - firstBytesRead_;
}

// Finds the next plausible tag header at or after `from` and leaves the file there. The bytes
// are scanned in blocks; a candidate is first checked against what it holds in place (its body
// fits in the file, the PreviousTagSize before it gives the last tag's size), and its successor
// is looked for only then, or while that is cheap: near, or within the budget of far looks.
bool FlvReader::Resync(std::int64_t from) {
    constexpr int block = 4096;
    std::uint8_t window[previousSizeField + block + tagHeaderSize - 1];
    LookAtTheSize();
    for (std::int64_t start = from;;) {
        if (stopped_() || BytesRead() > ReadBudget(fileSize_, resyncReadFactor, resyncReadSlack))
            return false;
        // The PreviousTagSize before the block's first candidate comes with it.
        const int before = static_cast<int>(std::min<std::int64_t>(previousSizeField, start));
        if (avio_seek(&io_, start - before, SEEK_SET) < 0)
            return false;
        const int got = avio_read(&io_, window, sizeof window) - before;
        if (got < tagHeaderSize)
            return false;
        const std::uint8_t *bytes = window + before;
        for (int i = 0; i + tagHeaderSize <= got; ++i) {
            const TagHeader header = ParseHeader(bytes + i);
            const std::int64_t offset = start + i;
            if (!PlausibleHeader(header) || header.streamId != streamId_ ||
                offset + tagHeaderSize + header.size > fileSize_)
                continue;
            const bool vouched = before + i >= previousSizeField && lastTagStart_ >= 0 &&
                                 AV_RB32(bytes + i - previousSizeField) ==
                                     offset - previousSizeField - lastTagStart_;
            const bool near = tagHeaderSize + header.size <= io_.buffer_size;
            if (!vouched && !near &&
                BytesRead() > ReadBudget(fileSize_, farLookFactor, farLookSlack))
                continue;
            if (FollowedAt(offset, header, lastTime_, true))
                return avio_seek(&io_, offset, SEEK_SET) >= 0;
        }
        start += got - (tagHeaderSize - 1);
    }
}

int FlvReader::NextTag(Tag &tag) {
    for (;;) {
        if (stopped_())
            return AVERROR_EXIT;
        const std::int64_t offset = avio_tell(&io_);
        std::uint8_t bytes[tagHeaderSize];
        // A cut header is the end of the file.
        if (avio_read(&io_, bytes, tagHeaderSize) != tagHeaderSize)
            return stopped_() ? AVERROR_EXIT : AVERROR_EOF;
        const TagHeader header = ParseHeader(bytes);
        // A tag that does not start where the last one ended is looked for from there; so is
        // one with another stream id (0 but for a few writers), unless a tag follows it.
        const bool plausible =
            PlausibleHeader(header) &&
            (header.streamId == streamId_ || PlausibleAt(offset, AV_NOPTS_VALUE, false));
        if (!plausible) {
            // The last tag may have claimed more than was written (a recorder cut off midway
            // and went on): the next one is looked for inside it too.
            if (!Resync(lastTagStart_ >= 0 ? lastTagStart_ + 1 : resumeAt_))
                return stopped_() ? AVERROR_EXIT : AVERROR_EOF;
            // A file written without PreviousTagSize fields has its tags end to end.
            const std::int64_t found = avio_tell(&io_);
            if (found == resumeAt_ || found == resumeAt_ + previousSizeField)
                previousSizeGap_ = static_cast<int>(found - resumeAt_);
            continue;
        }
        if (offset + tagHeaderSize + header.size > fileSize_)
            LookAtTheSize();
        if (offset + tagHeaderSize + header.size > fileSize_) {
            // Cut off by the file's end, or a size that lies: its body is not read, and the
            // tags after its start, if any, are looked for.
            lastTagStart_ = offset;
            if (!Resync(offset + 1))
                return stopped_() ? AVERROR_EXIT : AVERROR_EOF;
            continue;
        }
        if (header.streamId != streamId_ && avio_seek(&io_, offset + tagHeaderSize, SEEK_SET) < 0)
            return AVERROR_EOF;
        streamId_ = header.streamId;
        AVBufferRef *body = av_buffer_alloc(header.size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!body)
            return AVERROR(ENOMEM);
        std::memset(body->data + header.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        const int got = header.size ? avio_read(&io_, body->data, header.size) : 0;
        if (got != header.size) {
            av_buffer_unref(&body);
            if (stopped_())
                return AVERROR_EXIT;
            // A cut last tag ends the file; a tag that only claimed to reach past the end may
            // have others after its start.
            lastTagStart_ = offset;
            if (!Resync(offset + 1))
                return stopped_() ? AVERROR_EXIT : AVERROR_EOF;
            continue;
        }
        av_buffer_unref(&tag.body);
        tag.body = body;
        tag.type = header.type;
        tag.size = header.size;
        tag.time = header.time;
        tag.offset = offset;
        lastTagStart_ = offset; // a resync looks after it, never at it again
        lastTime_ = header.time;
        resumeAt_ = offset + tagHeaderSize + header.size;
        // Whatever the PreviousTagSize says, the next tag is looked for after it.
        avio_skip(&io_, previousSizeGap_);
        return 0;
    }
}

void FlvReader::TakeConfig(Track &track, const std::uint8_t *data, int size) {
    if (size <= 0)
        return;
    std::vector<std::uint8_t> config(data, data + size);
    if (config == track.config)
        return;
    track.config = std::move(config);
    if (track.times.empty() && track.index < 0 && scanning_)
        return; // the stream's first configuration, given to the decoder as its extradata
    track.configChanged = true;
}

PacketPtr FlvReader::MakeMediaPacket(const Tag &tag, Track &track, int offset, std::int64_t cts,
                                     bool key, int end) {
    if (end < 0)
        end = tag.size;
    if (offset >= end)
        return nullptr;
    PacketPtr packet = MakePacket();
    if (!packet)
        return nullptr;
    const int size = end - offset;
    if (size < tag.size / 2) {
        // One track of a multitrack tag: a reference would keep the whole body, up to 16 MB,
        // alive for as long as the packet waits in the queues.
        if (!(packet->buf = av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE)))
            return nullptr;
        std::memcpy(packet->buf->data, tag.body->data + offset, size);
        std::memset(packet->buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = packet->buf->data;
    } else {
        if (!(packet->buf = av_buffer_ref(tag.body)))
            return nullptr;
        packet->data = tag.body->data + offset;
    }
    packet->size = size;
    packet->dts = tag.time;
    packet->pts = tag.time + cts;
    packet->pos = tag.offset;
    if (key)
        packet->flags |= AV_PKT_FLAG_KEY;
    if (track.configChanged) {
        AddNewExtradata(*packet, track.config);
        track.configChanged = false;
    }
    if (track.paramsChanged) {
        AddParamChange(*packet, track.sampleRate, track.channels);
        track.paramsChanged = false;
    }
    const bool video = &track == &video_;
    packet->stream_index = scanning_ ? (video ? videoSlot : audioSlot) : track.index;
    if (scanning_) {
        scanFirst_ = std::min(scanFirst_, tag.time);
        scanLast_ = std::max(scanLast_, tag.time);
        track.times.push_back(tag.time);
        track.start =
            track.start == AV_NOPTS_VALUE ? packet->pts : std::min(track.start, packet->pts);
    }
    return packet;
}

namespace {

// Whether a tag of `codec` (FLV codec id or FourCC `key`) belongs to `track`: the first codec
// seen while scanning decides.
template <typename Track>
bool Claim(Track &track, AVCodecID codec, int legacyId, std::uint32_t fourcc, bool scanning) {
    if (track.codec == AV_CODEC_ID_NONE && scanning) {
        track.codec = codec;
        track.legacyId = legacyId;
        track.fourcc = fourcc;
    }
    return track.legacyId == legacyId && track.fourcc == fourcc;
}

template <typename Track> void NoteUnsupported(Track &track, const std::string &what) {
    if (track.unsupported.empty())
        track.unsupported = what;
}

// The payload of `track`'s own track in an extended tag: the lowest track id of the first
// multitrack tag read (by convention 0 is a stream's default track), or null.
template <typename Track>
const ExtendedPayload *OwnPayload(Track &track, const std::vector<ExtendedPayload> &payloads,
                                  bool scanning) {
    if (payloads.empty())
        return nullptr;
    if (track.trackId < 0 && scanning)
        track.trackId = std::min_element(payloads.begin(), payloads.end(),
                                         [](const ExtendedPayload &a, const ExtendedPayload &b) {
                                             return a.trackId < b.trackId;
                                         })
                            ->trackId;
    for (const ExtendedPayload &payload : payloads)
        if (payload.trackId == track.trackId)
            return &payload;
    return nullptr;
}

} // namespace

PacketPtr FlvReader::ParseVideo(const Tag &tag) {
    const std::uint8_t *body = tag.body->data;
    const int size = tag.size;
    const int frameType = (body[0] >> 4) & 7;
    const bool key = frameType == 1;
    if (body[0] & 0x80) {
        // Enhanced RTMP: a packet type and a FourCC instead of the codec id.
        enum { SequenceStart, CodedFrames, SequenceEnd, CodedFramesX, Metadata, Mpeg2TsStart };
        const std::vector<ExtendedPayload> payloads = ExtendedPayloads(body, size, videoMultitrack);
        const ExtendedPayload *payload = OwnPayload(video_, payloads, scanning_);
        // Command frames, metadata (colour information), ends and MPEG-2 TS headers carry no
        // picture.
        if (!payload || frameType == 5 || payload->packetType == SequenceEnd ||
            payload->packetType == Metadata || payload->packetType == Mpeg2TsStart)
            return nullptr;
        const AVCodecID codec = ExtendedVideoCodec(payload->fourcc);
        if (codec == AV_CODEC_ID_NONE) {
            NoteUnsupported(video_, "the video codec \"" + FourccText(payload->fourcc) +
                                        "\" of an extended video tag is not supported");
            return nullptr;
        }
        if (payload->packetType > Mpeg2TsStart) {
            NoteUnsupported(video_, "extended video packet type " +
                                        std::to_string(payload->packetType) + " is not supported");
            return nullptr;
        }
        if (!Claim(video_, codec, -1, payload->fourcc, scanning_))
            return nullptr;
        const int end = payload->offset + payload->size;
        if (payload->packetType == SequenceStart) {
            TakeConfig(video_, body + payload->offset, payload->size);
            return nullptr;
        }
        const bool withTime = payload->packetType == CodedFrames &&
                              (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC);
        if (withTime && payload->size < 3)
            return nullptr;
        const int start = payload->offset + (withTime ? 3 : 0);
        return MakeMediaPacket(tag, video_, start,
                               withTime ? SignedBigEndian24(body + payload->offset) : 0, key, end);
    }
    if (frameType == 5)
        return nullptr; // a command frame, no picture
    const int id = body[0] & 0x0f;
    const AVCodecID codec = LegacyVideoCodec(id);
    if (codec == AV_CODEC_ID_NONE) {
        NoteUnsupported(video_,
                        "codec id " + std::to_string(id) + " in a video tag is not supported");
        return nullptr;
    }
    if (!Claim(video_, codec, id, 0, scanning_))
        return nullptr;
    switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC: {
        if (size < 5)
            return nullptr;
        enum { SequenceHeader, Nalu };
        if (body[1] == SequenceHeader) {
            TakeConfig(video_, body + 5, size - 5);
            return nullptr;
        }
        if (body[1] != Nalu)
            return nullptr; // end of sequence
        return MakeMediaPacket(tag, video_, 5, SignedBigEndian24(body + 2), key);
    }
    case AV_CODEC_ID_VP6F:
    case AV_CODEC_ID_VP6A:
        // The byte after the codec's tells the decoder how much to crop of the coded size.
        if (size < 2)
            return nullptr;
        if (video_.config.empty())
            video_.config.assign(body + 1, body + 2);
        return MakeMediaPacket(tag, video_, 2, 0, key);
    default:
        return MakeMediaPacket(tag, video_, 1, 0, key);
    }
}

PacketPtr FlvReader::ParseAudio(const Tag &tag) {
    const std::uint8_t *body = tag.body->data;
    const int size = tag.size;
    const int id = body[0] >> 4;
    if (id == extendedAudioId)
        return ParseExtendedAudio(tag);
    const int bits = body[0] & 0x02 ? 16 : 8;
    int rate = 44100 >> (3 - ((body[0] >> 2) & 3));
    int channels = body[0] & 0x01 ? 2 : 1;
    const AVCodecID codec = LegacyAudioCodec(id, bits, rate, channels);
    if (codec == AV_CODEC_ID_NONE) {
        NoteUnsupported(audio_,
                        "codec id " + std::to_string(id) + " in an audio tag is not supported");
        return nullptr;
    }
    if (!Claim(audio_, codec, id, 0, scanning_))
        return nullptr;
    if (audio_.sampleRate == 0) {
        audio_.sampleRate = rate;
        audio_.channels = channels;
        audio_.bitsPerSample = bits;
    } else if (RateFromContainer(audio_.codec) &&
               (rate != audio_.sampleRate || channels != audio_.channels)) {
        audio_.sampleRate = rate;
        audio_.channels = channels;
        audio_.paramsChanged = true;
    }
    if (codec == AV_CODEC_ID_AAC) {
        if (size < 2)
            return nullptr;
        enum { SequenceHeader, Raw };
        if (body[1] == SequenceHeader) {
            TakeConfig(audio_, body + 2, size - 2);
            return nullptr;
        }
        return body[1] == Raw ? MakeMediaPacket(tag, audio_, 2, 0, true) : nullptr;
    }
    if (scanning_ && id == 0 && bits == 16) {
        // How much the samples jump from one to the next, read in each byte order: the right
        // one is the smooth one.
        for (int i = 3; i + 1 < size; i += 2) {
            audio_.littleEndianRoughness +=
                std::abs(static_cast<std::int16_t>(AV_RL16(body + i)) -
                         static_cast<std::int16_t>(AV_RL16(body + i - 2)));
            audio_.bigEndianRoughness += std::abs(static_cast<std::int16_t>(AV_RB16(body + i)) -
                                                  static_cast<std::int16_t>(AV_RB16(body + i - 2)));
        }
    }
    if (codec == AV_CODEC_ID_MP3)
        return Mp3Packet(tag, 1, size);
    return MakeMediaPacket(tag, audio_, 1, 0, true);
}

// Enhanced RTMP audio: a FourCC instead of the codec id, and the rate and channels told by the
// codec's own configuration or frames.
PacketPtr FlvReader::ParseExtendedAudio(const Tag &tag) {
    const std::uint8_t *body = tag.body->data;
    enum { SequenceStart, CodedFrames, SequenceEnd, MultichannelConfig = 4 };
    const std::vector<ExtendedPayload> payloads = ExtendedPayloads(body, tag.size, audioMultitrack);
    const ExtendedPayload *payload = OwnPayload(audio_, payloads, scanning_);
    if (!payload || payload->packetType == SequenceEnd || payload->packetType == MultichannelConfig)
        return nullptr;
    const AVCodecID codec = ExtendedAudioCodec(payload->fourcc);
    if (codec == AV_CODEC_ID_NONE) {
        NoteUnsupported(audio_, "the audio codec \"" + FourccText(payload->fourcc) +
                                    "\" of an extended audio tag is not supported");
        return nullptr;
    }
    if (payload->packetType > CodedFrames) {
        NoteUnsupported(audio_, "extended audio packet type " +
                                    std::to_string(payload->packetType) + " is not supported");
        return nullptr;
    }
    if (!Claim(audio_, codec, -1, payload->fourcc, scanning_))
        return nullptr;
    const int end = payload->offset + payload->size;
    if (payload->packetType == SequenceStart) {
        TakeConfig(audio_, body + payload->offset, payload->size);
        return nullptr;
    }
    if (codec == AV_CODEC_ID_MP3)
        return Mp3Packet(tag, payload->offset, end);
    return MakeMediaPacket(tag, audio_, payload->offset, 0, true, end);
}

// MP3 frames cut by a tag's end, as some writers cut their fixed-size chunks, are finished with
// the next tag's bytes: the decoder takes whole frames only.
PacketPtr FlvReader::Mp3Packet(const Tag &tag, int offset, int end) {
    const std::uint8_t *data = tag.body->data + offset;
    const int size = end - offset;
    if (size <= 0)
        return nullptr;
    if (mp3Carry_.empty() && WholeMp3Frames(data, size) == size)
        return MakeMediaPacket(tag, audio_, offset, 0, true, end);
    std::vector<std::uint8_t> joined = std::move(mp3Carry_);
    mp3Carry_.clear();
    joined.insert(joined.end(), data, data + size);
    const int joinedSize = static_cast<int>(joined.size());
    const int whole = WholeMp3Frames(joined.data(), joinedSize);
    const int rest = joinedSize - whole;
    const bool cutFrame = rest > 0 && rest < maxMp3Carry &&
                          (rest < 4 ? joined[whole] == 0xff : Mp3FrameSize(&joined[whole]) > rest);
    Tag joinedTag;
    joinedTag.type = tag.type;
    joinedTag.size = cutFrame ? whole : joinedSize;
    joinedTag.time = joined.size() > static_cast<std::size_t>(size) ? mp3CarryTime_ : tag.time;
    joinedTag.offset = tag.offset;
    if (cutFrame) {
        mp3Carry_.assign(joined.begin() + whole, joined.end());
        mp3CarryTime_ = tag.time;
    }
    if (joinedTag.size == 0)
        return nullptr;
    joinedTag.body = av_buffer_alloc(joinedTag.size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!joinedTag.body)
        return nullptr;
    std::memcpy(joinedTag.body->data, joined.data(), joinedTag.size);
    std::memset(joinedTag.body->data + joinedTag.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return MakeMediaPacket(joinedTag, audio_, 0, 0, true);
}

void FlvReader::ParseScript(const Tag &tag) {
    // Only onMetaData's duration is used, and only for the progress when the media gives none:
    // its sizes, rates and codecs are often wrong.
    AmfReader amf(tag.body->data, tag.size);
    std::string name;
    int type = 0;
    if (!amf.Byte(type) || type != 2 || !amf.String(name) || name != "onMetaData" ||
        !amf.Byte(type))
        return;
    if (type == 8 && !amf.Skip(4))
        return;
    if (type != 3 && type != 8)
        return;
    amf.Properties(0, [this](const std::string &key, double value) {
        if (key == "duration" && metadataDuration_ == 0 && std::isfinite(value) && value > 0 &&
            value < 1e7)
            metadataDuration_ = value;
    });
}

// One packet for each MP3 frame, timed by the samples before it, as libavformat's parser gave
// them: a copied stream then has a frame per packet.
std::vector<PacketPtr> FlvReader::Frames(PacketPtr packet) {
    std::vector<PacketPtr> frames;
    const int audio = scanning_ ? audioSlot : audio_.index;
    int at = 0;
    std::int64_t samples = 0;
    Mp3Frame header;
    while (audio_.codec == AV_CODEC_ID_MP3 && packet->stream_index == audio &&
           at + 4 <= packet->size && ParseMp3Header(packet->data + at, header) &&
           header.size <= packet->size - at) {
        PacketPtr frame = MakePacket();
        if (!frame || av_packet_ref(frame.get(), packet.get()) < 0)
            break;
        if (at > 0)
            av_packet_free_side_data(frame.get());
        frame->data += at;
        frame->size = header.size;
        frame->pts = frame->dts = packet->dts + samples * 1000 / header.rate;
        samples += header.samples;
        at += header.size;
        frames.push_back(std::move(frame));
    }
    if (at == 0) {
        frames.push_back(std::move(packet));
    } else if (at < packet->size) {
        // Whatever follows the last frame goes to the decoder as it is.
        packet->data += at;
        packet->size -= at;
        av_packet_free_side_data(packet.get());
        packet->pts = packet->dts = frames.back()->dts;
        frames.push_back(std::move(packet));
    }
    return frames;
}

PacketPtr FlvReader::Parse(const Tag &tag) {
    PacketPtr packet;
    if (tag.size == 0)
        return packet; // an empty tag, as some recorders write at a pause
    if (tag.type == videoTag)
        packet = ParseVideo(tag);
    else if (tag.type == audioTag)
        packet = ParseAudio(tag);
    else if (tag.type == scriptTag)
        ParseScript(tag);
    if (packet && !scanning_ && packet->stream_index < 0)
        packet.reset(); // a stream that the scan did not see
    return packet;
}

bool FlvReader::Probe(Track &track, const AVPacket *packet, std::string &error) {
    if (track.probed || track.probeFailed)
        return true;
    if (!track.probe) {
        const AVCodec *codec = FindFlvDecoder(track.codec);
        track.probe.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
        AVCodecContext *probe = track.probe.get();
        if (!probe) {
            track.probeFailed = true;
            NoteUnsupported(track, std::string("there is no decoder for ") +
                                       avcodec_get_name(track.codec));
            return true;
        }
        probe->codec_type = codec->type;
        probe->codec_id = track.codec;
        probe->thread_count = 1;
        probe->max_pixels = maxPicturePixels;
        probe->pkt_timebase = AVRational{1, 1000};
        if (codec->type == AVMEDIA_TYPE_AUDIO) {
            probe->sample_rate = track.sampleRate;
            av_channel_layout_default(&probe->ch_layout, track.channels);
            probe->bits_per_coded_sample = track.bitsPerSample;
        }
        if (!track.config.empty()) {
            probe->extradata = static_cast<std::uint8_t *>(
                av_mallocz(track.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (probe->extradata) {
                std::memcpy(probe->extradata, track.config.data(), track.config.size());
                probe->extradata_size = static_cast<int>(track.config.size());
            }
        }
        if (avcodec_open2(probe, codec, nullptr) < 0) {
            track.probe.reset();
            track.probeFailed = true;
            return true;
        }
    }
    FramePtr frame = MakeFrame();
    if (!frame) {
        error = "Out of memory";
        return false;
    }
    avcodec_send_packet(track.probe.get(), packet);
    if (avcodec_receive_frame(track.probe.get(), frame.get()) >= 0) {
        track.found.reset(avcodec_parameters_alloc());
        if (track.found &&
            avcodec_parameters_from_context(track.found.get(), track.probe.get()) < 0)
            track.found.reset();
        track.probed = true;
        track.probe.reset();
    } else if (!packet || static_cast<int>(track.times.size()) > probePackets) {
        track.probeFailed = true;
        track.probe.reset();
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (TakePictureRefusal(width, height)) {
        error = PictureTooLargeText(width, height);
        return false;
    }
    return true;
}

bool FlvReader::ScanDone(std::int64_t scanned) const {
    const auto ready = [](const Track &track) {
        return track.codec == AV_CODEC_ID_NONE || track.probed || track.probeFailed;
    };
    const bool allReady = ready(video_) && ready(audio_);
    // Enough pictures for their rate, which FLV does not store but in metadata.
    const bool rateKnown =
        video_.times.size() >= rateFrames ||
        (video_.times.size() > 1 && video_.times.back() - video_.times.front() >= rateTime);
    if (allReady && rateKnown && video_.codec != AV_CODEC_ID_NONE &&
        audio_.codec != AV_CODEC_ID_NONE)
        return true;
    const std::int64_t span = scanLast_ > scanFirst_ ? scanLast_ - scanFirst_ : 0;
    if (allReady)
        return span > scanTime || aheadBytes_ > scanBuffered || scanned > scanRead;
    return span > longScanTime || aheadBytes_ > longScanBuffered || scanned > longScanRead;
}

void FlvReader::ChooseByteOrder(Track &track) {
    if (track.codec == AV_CODEC_ID_PCM_S16LE && track.legacyId == 0 &&
        track.bigEndianRoughness * 2 < track.littleEndianRoughness)
        track.codec = AV_CODEC_ID_PCM_S16BE;
}

bool FlvReader::Open(AVFormatContext &context, std::string &error) {
    SkipHeader();
    Tag tag;
    int result = 0;
    while (!ScanDone(avio_tell(&io_) - dataStart_)) {
        result = NextTag(tag);
        if (result < 0)
            break;
        PacketPtr parsed = Parse(tag);
        if (!parsed)
            continue;
        for (PacketPtr &packet : Frames(std::move(parsed))) {
            Track &track = packet->stream_index == videoSlot ? video_ : audio_;
            if (!Probe(track, packet.get(), error))
                return false;
            aheadBytes_ += packet->size;
            ahead_.push_back(std::move(packet));
        }
    }
    if (result == AVERROR_EXIT || stopped_()) {
        error = ErrorText(AVERROR_EXIT);
        return false;
    }
    if (result < 0 && result != AVERROR_EOF) {
        error = ErrorText(result);
        return false;
    }
    for (Track *track : {&video_, &audio_})
        if (track->probe && !Probe(*track, nullptr, error))
            return false;
    if (!AddStreams(context, error))
        return false;
    scanning_ = false;
    for (auto packet = ahead_.begin(); packet != ahead_.end();) {
        const int index = (*packet)->stream_index == videoSlot ? video_.index : audio_.index;
        if (index < 0) {
            packet = ahead_.erase(packet);
            continue;
        }
        (*packet)->stream_index = index;
        ++packet;
    }
    FindDuration(context);
    return true;
}

bool FlvReader::AddStreams(AVFormatContext &context, std::string &error) {
    ChooseByteOrder(audio_);
    for (Track *track : {&video_, &audio_}) {
        const bool video = track == &video_;
        if (track->codec == AV_CODEC_ID_NONE)
            continue;
        // A picture we could not decode has no size to convert to.
        if (video && !track->found) {
            NoteUnsupported(*track, std::string("the ") + avcodec_get_name(track->codec) +
                                        " video could not be decoded");
            continue;
        }
        AVStream *stream = avformat_new_stream(&context, nullptr);
        if (!stream) {
            error = "Out of memory";
            return false;
        }
        AVCodecParameters &parameters = *stream->codecpar;
        if (track->found && avcodec_parameters_copy(&parameters, track->found.get()) < 0) {
            error = "Out of memory";
            return false;
        }
        track->found.reset();
        parameters.codec_type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        parameters.codec_id = track->codec;
        if (!video) {
            if (parameters.sample_rate <= 0)
                parameters.sample_rate = track->sampleRate;
            if (parameters.ch_layout.nb_channels <= 0)
                av_channel_layout_default(&parameters.ch_layout, track->channels);
            parameters.bits_per_coded_sample = track->bitsPerSample;
        }
        if (!parameters.extradata && !track->config.empty()) {
            parameters.extradata = static_cast<std::uint8_t *>(
                av_mallocz(track->config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!parameters.extradata) {
                error = "Out of memory";
                return false;
            }
            std::memcpy(parameters.extradata, track->config.data(), track->config.size());
            parameters.extradata_size = static_cast<int>(track->config.size());
        }
        stream->time_base = AVRational{1, 1000};
        stream->start_time = track->start;
        if (video) {
            const double rate = FrameRateOf(track->times);
            if (rate >= 1 && rate <= 240)
                stream->avg_frame_rate = stream->r_frame_rate = CommonRate(rate);
        }
        track->index = stream->index;
    }
    if (context.nb_streams == 0) {
        std::string why = video_.unsupported;
        if (!audio_.unsupported.empty())
            why += (why.empty() ? "" : "; ") + audio_.unsupported;
        error = why.empty() ? "It holds no audio or video tags" : why;
        if (!why.empty())
            error[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(error[0])));
        return false;
    }
    std::int64_t start = AV_NOPTS_VALUE;
    for (const Track *track : {&video_, &audio_})
        if (track->index >= 0 && track->start != AV_NOPTS_VALUE)
            start = start == AV_NOPTS_VALUE ? track->start : std::min(start, track->start);
    if (start != AV_NOPTS_VALUE)
        context.start_time = av_rescale(start, AV_TIME_BASE, 1000);
    return true;
}

// The media's duration from the last tags' times: the tags of the file's last megabyte, read
// past damage as the rest. Falls back on the metadata's duration.
void FlvReader::FindDuration(AVFormatContext &context) {
    const std::int64_t size = avio_size(&io_);
    const std::int64_t resume = avio_tell(&io_);
    std::int64_t last = AV_NOPTS_VALUE;
    if (size > 0 && context.start_time != AV_NOPTS_VALUE) {
        const std::int64_t savedTime = lastTime_;
        std::int64_t at = std::max(dataStart_, size - tailLength);
        for (int tags = 0; tags < 1000000 && Resync(at); ++tags) {
            const std::int64_t offset = avio_tell(&io_);
            std::uint8_t bytes[tagHeaderSize];
            if (avio_read(&io_, bytes, tagHeaderSize) != tagHeaderSize)
                break;
            const TagHeader header = ParseHeader(bytes);
            if (header.type != scriptTag) {
                last = last == AV_NOPTS_VALUE ? header.time : std::max(last, header.time);
                lastTime_ = header.time;
            }
            // A size reaching past the end is damage: the next tag is looked for after this one's
            // start.
            at = offset + tagHeaderSize + header.size;
            if (at > size)
                at = offset + 1;
        }
        lastTime_ = savedTime;
        avio_seek(&io_, resume, SEEK_SET);
    }
    const std::int64_t start = av_rescale(context.start_time, 1000, AV_TIME_BASE);
    if (last != AV_NOPTS_VALUE && last > start)
        context.duration = av_rescale(last - start, AV_TIME_BASE, 1000);
    else if (metadataDuration_ > 0)
        context.duration = static_cast<std::int64_t>(metadataDuration_ * AV_TIME_BASE);
}

int FlvReader::ReadPacket(AVPacket &packet) {
    Tag tag;
    while (ahead_.empty()) {
        const int result = NextTag(tag);
        if (result < 0)
            return result;
        if (PacketPtr parsed = Parse(tag))
            for (PacketPtr &frame : Frames(std::move(parsed)))
                ahead_.push_back(std::move(frame));
    }
    av_packet_move_ref(&packet, ahead_.front().get());
    ahead_.pop_front();
    return 0;
}

} // namespace vostrel
