#pragma once

// FLV files built tag by tag, for the tests of the tag reader: from a clean FLV that ffmpeg
// wrote, or from the packets of another container (for the codecs that ffmpeg cannot put into
// FLV), then damaged as recorders and cut downloads damage them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvara::test {

using Bytes = std::vector<std::uint8_t>;

constexpr int flvAudio = 8;
constexpr int flvVideo = 9;
constexpr int flvScript = 18;
constexpr int flvRawBytes = -1; // not a tag: bytes written as they are, between tags

struct FlvTag {
    int type = flvVideo;
    std::int64_t time = 0; // ms
    Bytes body;
    std::int64_t claimedSize = -1; // written instead of the body's size when not negative
};

struct FlvLayout {
    bool header = true;
    int headerFlags = 5;       // 4 audio, 1 video
    int previousSizeError = 0; // added to every PreviousTagSize
    std::uint32_t streamId = 0;
    bool previousSizes = true; // false: tags end to end, as some live servers stream them
};

// The tags of an FLV file, empty when it cannot be read.
std::vector<FlvTag> ReadFlvTags(const std::string &path);

bool WriteFlv(const std::string &path, const std::vector<FlvTag> &tags,
              const FlvLayout &layout = {});

// How video packets are put into tags.
enum class VideoHeader {
    Legacy,    // FLV codec ids: 7 for H.264, 12 for HEVC
    Enhanced,  // Enhanced RTMP: a FourCC, CodedFrames with a composition time where it has one
    EnhancedX, // Enhanced RTMP: CodedFramesX, no composition time
    OneTrack,  // Enhanced RTMP multitrack tags holding one track (id 0), as Enhanced
};

// How audio packets are put into tags.
enum class AudioHeader {
    Legacy,     // AAC under FLV codec id 10; other codecs are left out
    Enhanced,   // Enhanced RTMP: a FourCC for AAC, Opus, FLAC, AC-3, E-AC-3 and MP3
    Multitrack, // as Enhanced, each tag holding track 1 (a decoy) before track 0 (the sound)
};

// The video and audio packets of `path` (a container libavformat reads: MP4, Matroska) as
// FLV tags in time order, each stream's sequence header first.
std::vector<FlvTag> TagsFromContainer(const std::string &path, VideoHeader header,
                                      AudioHeader audio = AudioHeader::Legacy);

// `insert`'s bytes after every `every`th tag.
std::vector<FlvTag> Interleaved(const std::vector<FlvTag> &tags, int every,
                                const std::function<Bytes()> &insert);

// Random bytes, the same on every run.
Bytes Garbage(std::size_t size);

// `length` bytes with a video tag header every `every` bytes, each claiming a body of `claimed`
// bytes at `time` ms, random bytes between: what a hostile file makes a resync go through.
Bytes FakeTagHeaders(std::size_t length, std::size_t every, std::uint32_t claimed,
                     std::int64_t time);

// An onMetaData script tag whose only property is `duration`.
FlvTag MetadataTag(double duration, std::int64_t time = 0);

Bytes ReadBytes(const std::string &path);
bool WriteBytes(const std::string &path, const Bytes &data);

} // namespace kelvara::test
