#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace vostrel {

// A video filter of -vf: its name and the text after '='.
struct VideoFilter {
    std::string name;
    std::string argument;
};

struct LavcSettings {
    std::string videoCodec = "mpeg4";
    long videoBitrate = 800000; // bit/s
    int maxBFrames = 0;
    int videoGlobal = 0;
    int audioGlobal = 0;
    std::string audioCodec = "mp2";
    long audioBitrate = 224000; // bit/s
};

struct LameSettings {
    int mode = 1; // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    bool constantBitrate = false;
    int bitrate = 128; // kbit/s, used when constantBitrate
    int quality = 4;   // VBR quality 0 (best) to 9
};

struct XvidSettings {
    long bitrate = 687000; // bit/s
    int vhq = 1;           // 0 off, 1 mode decision, 2 limited, 3 medium, 4 wide search
    bool bvhq = false;
    bool chromaOpt = false;
    bool mpegQuant = false;
    bool autoAspect = false;
};

// Everything the command line asks for, validated.
struct CommandLine {
    std::string input;
    std::string output;
    std::string container = "avi"; // "avi" or "lavf"
    std::string lavfFormat;        // muxer name for "lavf"; empty: from the output's extension
    std::string videoEncoder;      // lavc, xvid or copy
    std::string audioEncoder;      // lavc, mp3lame, copy or pcm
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

// The command line, or the one-line reason it is wrong.
struct ParseResult {
    std::optional<CommandLine> commandLine;
    std::string error;
};

// Parses the arguments after the program name, in MEncoder's syntax.
ParseResult ParseCommandLine(const std::vector<std::string> &arguments);

// The text printed for -help.
std::string UsageText();

} // namespace vostrel
