#pragma once

#include "common/FFmpeg.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vostrel {

struct FlvTagHeader;

// True when `data`, the first bytes of an input, is FLV: the "FLV" signature, or tags from the
// first byte on (a stream saved without its header).
bool LooksLikeFlv(const std::uint8_t *data, int size);

// Gives `decoder` the sample rate and channel count of `packet`'s AV_PKT_DATA_PARAM_CHANGE side
// data, if any, before the packet is sent: libavcodec 5.1 applies only the rate, and only for
// some of the decoders that take them from the container (not ADPCM's).
void ApplyParameterChange(AVCodecContext &decoder, const AVPacket &packet);

// The decoder for a stream of `codec` read from FLV.
const AVCodec *FindFlvDecoder(AVCodecID codec);

// Our own reader of FLV tags. It hands the decoders their packets and the streams' parameters
// through an AVFormatContext that has streams but no demuxer (time base 1/1000, as FLV's).
//
// Damage it reads past: PreviousTagSize fields are never trusted (nor needed); garbage or zero
// bytes where a tag should start are skipped up to the next plausible tag header (one whose
// successor is plausible too), looked for from inside the last tag, whose size may have
// claimed more than was written; a file may start with tags instead of the header; the
// header's audio and video flags are ignored, the tags decide; script and unknown tags are
// skipped; MP3 frames cut by a tag's end are joined; a cut last tag ends the file. A tag whose
// size reaches past the end is never read, and looking for tags reads the file a few times at
// most, however many fake headers it holds.
//
// The streams are those the first tags show (a bounded scan ahead, as far as the first picture
// and sound decode, or a few seconds of tags): a stream that first appears later is not read.
// A tag of a codec other than its stream's first one is dropped.
//
// Changes midway reach the decoders as libavcodec expects them: a sequence header (AVC, HEVC,
// AV1, VP9, AAC) that differs from the current one goes on the stream's next packet as
// AV_PKT_DATA_NEW_EXTRADATA; a new sample rate or channel count in the audio tag header of a
// codec that takes them from the container (linear PCM, G.711, Nellymoser, ADPCM) goes on that
// packet as AV_PKT_DATA_PARAM_CHANGE (see ApplyParameterChange). The codecs that carry their own
// rate (MP3, AAC, Speex) report it in their decoded frames.
class FlvReader {
public:
    // Reads from `io`, which must outlive the reader; `stopped` is asked between tags.
    FlvReader(AVIOContext &io, std::function<bool()> stopped);

    // Reads ahead far enough to know the streams and adds them to `context`, with the file's
    // start and duration. On failure `error` says why; a stop fails with AVERROR_EXIT's text.
    bool Open(AVFormatContext &context, std::string &error);

    // The next packet of a stream of the context: 0, AVERROR_EOF, or another negative error.
    int ReadPacket(AVPacket &packet);

private:
    struct Tag {
        Tag() = default;
        Tag(const Tag &) = delete;
        Tag &operator=(const Tag &) = delete;
        ~Tag() { av_buffer_unref(&body); }

        int type = 0;
        int size = 0;
        std::int64_t time = 0;   // ms
        std::int64_t offset = 0; // of the tag header in the file
        AVBufferRef *body = nullptr;
    };
    struct ParametersDeleter {
        void operator()(AVCodecParameters *parameters) const {
            avcodec_parameters_free(&parameters);
        }
    };
    // What a stream has seen so far.
    struct Track {
        int index = -1; // in the context, once added
        AVCodecID codec = AV_CODEC_ID_NONE;
        std::uint32_t fourcc = 0; // of an extended header
        int trackId = -1;         // the track read of extended multitrack tags
        int legacyId = -1;        // the FLV codec id
        std::vector<std::uint8_t> config;
        bool configChanged = false;
        int sampleRate = 0;
        int channels = 0;
        bool paramsChanged = false;
        int bitsPerSample = 0;
        std::string unsupported; // why a tag of this kind could not be decoded, if one could not
        // During the scan:
        CodecContextPtr probe;
        bool probed = false;
        bool probeFailed = false;
        std::unique_ptr<AVCodecParameters, ParametersDeleter> found; // what the first frame showed
        std::vector<std::int64_t> times;
        std::int64_t start = AV_NOPTS_VALUE;
        double littleEndianRoughness = 0;
        double bigEndianRoughness = 0;
    };

    int NextTag(Tag &tag);
    bool Resync(std::int64_t from);
    bool PlausibleAt(std::int64_t offset, std::int64_t lastTime, bool final);
    bool FollowedAt(std::int64_t offset, const FlvTagHeader &header, std::int64_t lastTime,
                    bool final);
    std::int64_t BytesRead() const;
    void LookAtTheSize();
    void SkipHeader();
    PacketPtr ParseVideo(const Tag &tag);
    PacketPtr ParseAudio(const Tag &tag);
    PacketPtr ParseExtendedAudio(const Tag &tag);
    PacketPtr Mp3Packet(const Tag &tag, int offset, int end);
    void ParseScript(const Tag &tag);
    // A packet of the tag's bytes from `offset` to `end` (-1: the tag's end).
    PacketPtr MakeMediaPacket(const Tag &tag, Track &track, int offset, std::int64_t cts, bool key,
                              int end = -1);
    void TakeConfig(Track &track, const std::uint8_t *data, int size);
    PacketPtr Parse(const Tag &tag);
    std::vector<PacketPtr> Frames(PacketPtr packet);
    bool Probe(Track &track, const AVPacket *packet, std::string &error);
    bool ScanDone(std::int64_t scanned) const;
    bool AddStreams(AVFormatContext &context, std::string &error);
    void FindDuration(AVFormatContext &context);
    void ChooseByteOrder(Track &track);

    AVIOContext &io_;
    std::function<bool()> stopped_;
    std::int64_t dataStart_ = 0;
    std::int64_t fileSize_ = INT64_MAX; // unknown: a stream
    std::int64_t firstBytesRead_ = 0;   // by the input before the reader
    std::int64_t resumeAt_ = 0;         // where the last tag ended
    std::int64_t lastTagStart_ = -1;    // where it began
    int previousSizeGap_ = 4;           // the bytes between tags: the PreviousTagSize, if written
    unsigned streamId_ = 0;             // of the last tag read
    std::int64_t lastTime_ = 0;
    bool scanning_ = true;
    Track video_;
    Track audio_;
    std::int64_t scanFirst_ = INT64_MAX; // the media times the scan has seen
    std::int64_t scanLast_ = INT64_MIN;
    std::deque<PacketPtr> ahead_; // read (during the scan, or of a tag's frames), not yet given
    std::int64_t aheadBytes_ = 0;
    double metadataDuration_ = 0;
    std::vector<std::uint8_t> mp3Carry_; // the start of an MP3 frame that a tag's end cut
    std::int64_t mp3CarryTime_ = 0;
};

} // namespace vostrel
