#pragma once

#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

namespace vostrel {

enum class VideoEncoder { Lavc, Xvid, Copy };
enum class AudioEncoder { Lavc, Mp3Lame, Copy, Pcm };
enum class Container { Avi, Lavf };

// A video filter of -vf: its name and the text after '='.
struct VideoFilter {
    std::string name;
    std::string argument;
};

// The settings' defaults are those of the option table (CommandLine.cpp), which the parser
// applies before the command line's own values; here they are plain zeros.

struct LavcSettings {
    std::string videoCodec;
    long videoBitrate = 0; // bit/s
    int maxBFrames = 0;
    int videoGlobal = 0;
    int audioGlobal = 0;
    std::string audioCodec;
    long audioBitrate = 0; // bit/s
};

struct LameSettings {
    int mode = 0; // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    bool constantBitrate = false;
    int bitrate = 0; // kbit/s, used when constantBitrate
    int quality = 0; // VBR quality 0 (best) to 9
};

struct XvidSettings {
    long bitrate = 0; // bit/s
    int vhq = 0;      // 0 off, 1 mode decision, 2 limited, 3 medium, 4 wide search
    bool bvhq = false;
    bool chromaOpt = false;
    bool mpegQuant = false;
    bool autoAspect = false;
};

// Everything the command line asks for, validated.
struct CommandLine {
    std::string input;
    std::string output;
    Container container = Container::Avi;
    std::string lavfFormat; // muxer name for -of lavf; empty: from the output's extension
    VideoEncoder videoEncoder = VideoEncoder::Lavc;
    AudioEncoder audioEncoder = AudioEncoder::Lavc;
    LavcSettings lavc;
    LameSettings lame;
    XvidSettings xvid;
    std::string fourcc;
    std::optional<AVRational> outputFps;
    std::optional<int> sampleRate;
    int stereo = 0; // 0 unchanged, 1 left channel only, 2 right channel only
    double maxSyncCorrection = 0;
    std::vector<VideoFilter> videoFilters;
    bool help = false;
};

// What the settings ask of the muxer and the encoders, decided without opening any of them.

// Whether libavformat's muxer `name` writes only into the one file it is given. Others (tee,
// segment, hls, image2, ...) open files of their own, past the partial file and its rename.
bool IsOwnMuxer(const std::string &name);
// Those muxers' names for a message: "avi, mov, mp4, psp or ipod".
std::string OwnMuxersText();

// libavformat's muxer name; empty: the one matching the output file's extension.
std::string MuxerName(const CommandLine &line);

// libavcodec's name of the audio encoder (-oac copy encodes nothing).
std::string AudioEncoderName(const CommandLine &line);

// Where an encoder puts its codec headers, for -lavcopts vglobal or aglobal at `level`.
struct HeaderFlags {
    bool global = false; // in the stream's extradata (AV_CODEC_FLAG_GLOBAL_HEADER)
    bool local = false;  // in the stream as well (AV_CODEC_FLAG2_LOCAL_HEADER)
};
HeaderFlags ChooseHeaderFlags(int level, bool muxerWantsGlobal);

// What LAME is asked when it encodes the audio.
struct LameEncoding {
    bool jointStereo = true;
    bool mono = false;
    std::optional<int> algorithmicQuality; // unset: libavcodec's own
    std::optional<long> constantBitrate;   // bit/s; unset: variable bitrate at vbrQuality
    int vbrQuality = 4;                    // 0 (best) to 9
};
// Unset when the audio encoder is not LAME.
std::optional<LameEncoding> ChooseLameEncoding(const CommandLine &line);

// The output's constant frame rate: -ofps, else the rate guessed from the input, else the
// input's average; 25 when none is usable. `guessed` and `average` are 0/1 when unknown.
AVRational ChooseFrameRate(std::optional<AVRational> asked, AVRational guessed, AVRational average);

// The pixel format the video encoder is fed, from those it takes (null: any; the list ends in
// AV_PIX_FMT_NONE).
AVPixelFormat ChoosePixelFormat(VideoEncoder encoder, const AVPixelFormat *supported);

// A picture's size in pixels.
struct PictureSize {
    int width = 0;
    int height = 0;
};

// The largest picture of Xvid's profiles (its HD 1080 profile), either way up. Players of Xvid
// files go no further, and above it libxvidcore alone would hold some ten full-size planes
// (170 MB at 3840x2160).
constexpr PictureSize largestXvidPicture{1920, 1088};

// The size `encoder` is fed when the user's filters make `made`: for Xvid even sides, and a
// picture larger than Xvid's largest brought within it at the same shape, unless the user's
// own -vf scale asked for the size (`userScales`).
PictureSize ChooseEncodedSize(VideoEncoder encoder, bool userScales, PictureSize made);

// libavfilter's description of the user's -vf filters, each followed by a comma.
std::string UserVideoFilters(const std::vector<VideoFilter> &filters);

} // namespace vostrel
