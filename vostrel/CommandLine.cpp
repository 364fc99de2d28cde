/*
 * Turns an argument list into typed encoder settings, or into one error message, in two passes.
 * ParseArguments sorts the words into a RawCommandLine, knowing option names but not what their
 * values mean; the Read functions then convert those strings and check their ranges, sharing one
 * Validator that keeps the first complaint. ParseCommandLine drives both passes and checks last
 * that an input, an output and both encoders were given. No file is opened here, so names of
 * files, codecs and formats are passed on without a check that they exist.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace vostrel {
namespace {

using SubOptions = std::map<std::string, std::string>;

// The raw command line: suboption groups merged, plain options with their last value.
struct RawCommandLine {
    // Every argument that is neither an option nor an option's value; more than one is an error,
    // but only ParseCommandLine reports it.
    std::vector<std::string> inputs;
    std::map<std::string, std::string> values;
    // Keyed by group option, then by suboption. Keys were checked against groupOptions on the way
    // in, values were not.
    std::map<std::string, SubOptions> groups;
    // One entry for each -vf, in the order given, because repeated filter lists add up where other
    // plain options replace their earlier value.
    std::vector<std::string> filterLists;
    bool help = false;
};

// Names without their dashes. "vf" is listed so that it is known and takes a value, though
// ParseArguments stores it in filterLists rather than in values.
const std::set<std::string> valueOptions = {"o",    "of",    "ovc", "oac",    "ffourcc",
                                            "ofps", "srate", "mc",  "stereo", "vf"};
// The suboptions each group accepts. The Read functions end in a branch that takes whatever key is
// left over, so a key added here without a branch of its own there would be read as one of those.
const std::map<std::string, std::set<std::string>> groupOptions = {
    {"lavcopts",
     {"vcodec", "vbitrate", "vmax_b_frames", "vglobal", "aglobal", "acodec", "abitrate"}},
    {"lameopts", {"mode", "cbr", "br", "vbr", "q"}},
    {"xvidencopts", {"bitrate", "pass", "vhq", "bvhq", "chroma_opt", "quant_type", "autoaspect"}},
    {"lavfopts", {"format"}},
};

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, and callers see a stray separator as an empty item.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // For the last part `end` is npos, and the count npos - start is still larger than what
        // remains, so substr takes everything to the end of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Accepts a whole decimal number or nothing: "12k" and "1.5" fail on the character left over.
// strtol itself skips leading blanks and takes a sign, so " +5" is read as 5.
std::optional<long> ParseInteger(const std::string &text) {
    // Without this, strtol would return 0 for an empty text with `end` on the terminator, and
    // "br=" would look like a well-formed zero.
    if (text.empty())
        return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

std::optional<double> ParseDecimal(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // NaN is the one value unequal to itself. It has to go here, since comparisons with it are
    // false and it would pass the callers' checks for values too low or too high.
    if (errno != 0 || *end != '\0' || value != value)
        return std::nullopt;
    return value;
}

// Reports the first error; later checks are skipped once one is recorded.
class Validator {
public:
    bool Failed() const { return !error_.empty(); }
    const std::string &Error() const { return error_; }
    // Later messages are dropped, but the Read functions carry on after a failure and may store
    // settings from bad values. Failed() must therefore be tested before the settings are used.
    void Fail(const std::string &message) {
        if (error_.empty())
            error_ = message;
    }

    // Both bounds are included. An empty result means the error is already recorded, so callers
    // just skip the assignment and leave the setting as it was.
    std::optional<long> Integer(const std::string &what, const std::string &text, long low,
                                long high) {
        const auto value = ParseInteger(text);
        if (!value || *value < low || *value > high) {
            Fail("Malformed value \"" + text + "\" for " + what + " (expected " +
                 std::to_string(low) + " to " + std::to_string(high) + ")");
            return std::nullopt;
        }
        return value;
    }

    // kbit/s up to `kbitLimit`, bit/s above it.
    std::optional<long> Bitrate(const std::string &what, const std::string &text, long lowest,
                                long kbitLimit) {
        // The upper bound is the same for each bitrate read this way and applies to the number as
        // typed, before its unit is decided.
        const auto value = Integer(what, text, lowest, 100000000);
        if (!value)
            return std::nullopt;
        // With a limit of 16000, "800" becomes 800000 bit/s and "16000" becomes 16000000, while
        // "16001" is taken as 16001 bit/s. The result is in bit/s either way.
        return *value <= kbitLimit ? *value * 1000 : *value;
    }

private:
    std::string error_;
};

// Stops at the first error with `error` set and `raw` partly filled, so `raw` is of use only after
// a true result.
bool ParseArguments(const std::vector<std::string> &arguments, RawCommandLine &raw,
                    std::string &error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // An empty argument would otherwise pass the size test below and be counted as the input
        // file.
        if (argument.empty()) {
            error = "An empty argument names no file";
            return false;
        }
        // A lone "-" is shorter than two characters and so counts as an input name, not as an
        // option.
        if (argument.size() < 2 || argument[0] != '-') {
            raw.inputs.push_back(argument);
            continue;
        }
        // One dash or two mean the same: "-o" and "--o" both give "o". A bare "--" gives an empty
        // name, which is then refused as unknown.
        std::string name = argument.substr(argument[1] == '-' ? 2 : 1);
        // Help does not end the loop: an unknown option or a missing value elsewhere on the line
        // still makes the parse fail.
        if (name == "help" || name == "h") {
            raw.help = true;
            continue;
        }
        const bool isGroup = groupOptions.count(name) != 0;
        if (!isGroup && valueOptions.count(name) == 0) {
            error = "Unknown option " + argument;
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = "Option " + argument + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like, so "-o -x.avi" names the file
        // "-x.avi". Advancing `i` here keeps the value from being read again as an option or
        // input.
        const std::string &value = arguments[++i];
        if (name == "vf") {
            raw.filterLists.push_back(value);
        } else if (!isGroup) {
            raw.values[name] = value;
        } else {
            // The same map serves each use of the group, so "-lameopts cbr -lameopts br=192" keeps
            // both keys; a key given twice keeps its last value.
            SubOptions &group = raw.groups[name];
            const auto &known = groupOptions.at(name);
            // An empty item has the empty key, which no group knows, so a trailing ':' or an empty
            // group value is an error.
            for (const std::string &item : Split(value, ':')) {
                // Only the first '=' separates, so a value may contain more of them. With no '='
                // the position is npos and the key is the whole item.
                const auto equals = item.find('=');
                const std::string key = item.substr(0, equals);
                if (known.count(key) == 0) {
                    error = "Unknown suboption \"" + key + "\" of " + argument;
                    return false;
                }
                // "cbr" is stored as "1", but "cbr=" as an empty string, which the number checks
                // later refuse.
                group[key] = equals == std::string::npos ? "1" : item.substr(equals + 1);
            }
        }
    }
    return true;
}

// Settings whose key is absent keep the values LavcSettings starts with. The map is walked in key
// order, so of several bad values the one reported is the first by name, not the first typed.
void ReadLavcopts(const SubOptions &group, LavcSettings &lavc, Validator &check) {
    for (const auto &[key, value] : group) {
        const std::string what = "-lavcopts " + key;
        if (key == "vcodec" || key == "acodec") {
            // Only an empty codec name is refused here; any other text is stored as it is.
            if (value.empty())
                check.Fail("Malformed value \"\" for " + what);
            (key == "vcodec" ? lavc.videoCodec : lavc.audioCodec) = value;
        } else if (key == "vbitrate") {
            if (auto bitrate = check.Bitrate(what, value, 4, 16000))
                lavc.videoBitrate = *bitrate;
        } else if (key == "abitrate") {
            // Unlike vbitrate this is kbit/s over its whole range, so "128" becomes 128000 and
            // "128000" is out of range.
            if (auto bitrate = check.Integer(what, value, 8, 640))
                lavc.audioBitrate = *bitrate * 1000;
        } else if (key == "vmax_b_frames") {
            if (auto frames = check.Integer(what, value, 0, 4))
                lavc.maxBFrames = static_cast<int>(*frames);
        } else if (auto level = check.Integer(what, value, 0, 2)) {
            (key == "vglobal" ? lavc.videoGlobal : lavc.audioGlobal) = static_cast<int>(*level);
        }
    }
}

// `bitrate` stays in kbit/s here, unlike the bitrates of the other two groups. A vbr value is
// checked for its range and then dropped.
void ReadLameopts(const SubOptions &group, LameSettings &lame, Validator &check) {
    for (const auto &[key, value] : group) {
        const std::string what = "-lameopts " + key;
        if (key == "mode") {
            if (auto mode = check.Integer(what, value, 0, 3))
                lame.mode = static_cast<int>(*mode);
        } else if (key == "cbr") {
            if (auto flag = check.Integer(what, value, 0, 1))
                lame.constantBitrate = *flag == 1;
        } else if (key == "br") {
            if (auto bitrate = check.Integer(what, value, 8, 320))
                lame.bitrate = static_cast<int>(*bitrate);
        } else if (key == "q") {
            if (auto quality = check.Integer(what, value, 0, 9))
                lame.quality = static_cast<int>(*quality);
        } else {
            check.Integer(what, value, 0, 4); // vbr: every variable mode is LAME's default one
        }
    }
}

void ReadXvidencopts(const SubOptions &group, XvidSettings &xvid, Validator &check) {
    for (const auto &[key, value] : group) {
        const std::string what = "-xvidencopts " + key;
        if (key == "bitrate") {
            if (auto bitrate = check.Bitrate(what, value, 1, 16000))
                xvid.bitrate = *bitrate;
        } else if (key == "pass") {
            // The pass number is checked so that a bad one is reported, but it is stored nowhere.
            check.Integer(what, value, 1, 2);
        } else if (key == "vhq") {
            if (auto vhq = check.Integer(what, value, 0, 4))
                xvid.vhq = static_cast<int>(*vhq);
        } else if (key == "quant_type") {
            // The one word-valued suboption of this group. A wrong word also sets mpegQuant to
            // false below, which does no harm because the recorded error discards the whole
            // result.
            if (value != "h263" && value != "mpeg")
                check.Fail("Malformed value \"" + value + "\" for " + what +
                           " (expected h263 or mpeg)");
            xvid.mpegQuant = value == "mpeg";
        } else if (auto flag = check.Integer(what, value, 0, 1)) {
            (key == "autoaspect" ? xvid.autoAspect
             : key == "bvhq"     ? xvid.bvhq
                                 : xvid.chromaOpt) = *flag == 1;
        }
    }
}

// Takes "N/D" or a decimal number. The fraction is kept as typed, not reduced: "50/2" stays 50/2.
std::optional<AVRational> ParseRate(const std::string &text) {
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        const auto num = ParseInteger(text.substr(0, slash));
        const auto den = ParseInteger(text.substr(slash + 1));
        // The upper limits keep both parts within int for the casts below, and requiring a
        // positive denominator rules out division by zero.
        if (!num || !den || *num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000)
            return std::nullopt;
        return AVRational{static_cast<int>(*num), static_cast<int>(*den)};
    }
    const auto value = ParseDecimal(text);
    if (!value || *value <= 0 || *value > 1000)
        return std::nullopt;
    // Finds a close fraction whose terms stay within the given maximum. "29.97" gives 2997/100,
    // not 30000/1001, so a rate that must be exactly the latter has to be typed as a fraction.
    return av_d2q(*value, 1001000);
}

// Appends filters in the order typed, across all lists: "-vf pp=lb -vf scale=640:-1" gives the
// same two entries as one list with a comma between them.
void ReadFilters(const std::vector<std::string> &lists, std::vector<VideoFilter> &filters,
                 Validator &check) {
    for (const std::string &list : lists) {
        // A trailing comma or an empty list leaves an item with an empty name, which ends up in
        // the unknown filter branch.
        for (const std::string &item : Split(list, ',')) {
            const auto equals = item.find('=');
            VideoFilter filter{item.substr(0, equals),
                               equals == std::string::npos ? "" : item.substr(equals + 1)};
            if (filter.name == "scale") {
                const auto size = Split(filter.argument, ':');
                // The order of these tests matters: the count comes first because size[1] exists
                // only with two parts, and the range tests dereference numbers that the tests
                // before them have shown to parse.
                if (size.size() != 2 || !ParseInteger(size[0]) || !ParseInteger(size[1]) ||
                    *ParseInteger(size[0]) < -1 || *ParseInteger(size[0]) > 8192 ||
                    *ParseInteger(size[1]) < -1 || *ParseInteger(size[1]) > 8192)
                    check.Fail("Malformed value \"" + filter.argument +
                               "\" for -vf scale (expected W:H)");
            } else if (filter.name == "pp") {
                // A bare "pp" is given its mode here, so code that uses the filter list finds the
                // argument filled in.
                if (filter.argument.empty())
                    filter.argument = "lb";
                for (const std::string &mode : Split(filter.argument, '/'))
                    if (mode != "lb" && mode != "linblenddeint")
                        check.Fail("Unknown -vf pp mode \"" + mode + "\" (supported: lb)");
            } else if (filter.name == "harddup") {
                // harddup is still added to the list below, like the other filters, so users of
                // the list must expect it there.
                if (!filter.argument.empty())
                    check.Fail("-vf harddup takes no value");
            } else {
                check.Fail("Unknown video filter \"" + filter.name + "\" in -vf");
            }
            filters.push_back(filter);
        }
    }
}

// Handles the plain options, each present at most once with its last value. As in the groups, the
// order is by name, so a bad -ffourcc is reported before a bad -srate wherever they stood.
void ReadValues(const std::map<std::string, std::string> &values, CommandLine &line,
                Validator &check) {
    for (const auto &[key, value] : values) {
        const std::string what = "-" + key;
        if (key == "o") {
            if (value.empty())
                check.Fail("Option -o needs a file name");
            line.output = value;
        } else if (key == "of") {
            if (value != "avi" && value != "lavf")
                check.Fail("Unsupported container \"" + value + "\" for -of (avi or lavf)");
            // Anything but "avi" selects Lavf, even a refused name; the error recorded just above
            // keeps that choice from being returned.
            line.container = value == "avi" ? Container::Avi : Container::Lavf;
        } else if (key == "ovc") {
            static const std::map<std::string, VideoEncoder> encoders = {
                {"lavc", VideoEncoder::Lavc},
                {"xvid", VideoEncoder::Xvid},
                {"copy", VideoEncoder::Copy}};
            const auto encoder = encoders.find(value);
            if (encoder == encoders.end())
                check.Fail("Unknown video encoder \"" + value + "\" for -ovc");
            else
                line.videoEncoder = encoder->second;
        } else if (key == "oac") {
            static const std::map<std::string, AudioEncoder> encoders = {
                {"lavc", AudioEncoder::Lavc},
                {"mp3lame", AudioEncoder::Mp3Lame},
                {"copy", AudioEncoder::Copy},
                {"pcm", AudioEncoder::Pcm}};
            const auto encoder = encoders.find(value);
            if (encoder == encoders.end())
                check.Fail("Unknown audio encoder \"" + value + "\" for -oac");
            else
                line.audioEncoder = encoder->second;
        } else if (key == "ffourcc") {
            // size() counts bytes, so four characters outside ASCII in UTF-8 are too long.
            if (value.size() != 4)
                check.Fail("Malformed value \"" + value + "\" for -ffourcc (four characters)");
            line.fourcc = value;
        } else if (key == "ofps") {
            line.outputFps = ParseRate(value);
            if (!line.outputFps)
                check.Fail("Malformed value \"" + value + "\" for -ofps");
        } else if (key == "srate") {
            if (auto rate = check.Integer(what, value, 1000, 192000))
                line.sampleRate = static_cast<int>(*rate);
        } else if (key == "stereo") {
            if (auto stereo = check.Integer(what, value, 0, 2))
                line.stereo = static_cast<int>(*stereo);
        } else if (key == "mc") {
            const auto correction = ParseDecimal(value);
            // Zero is allowed; only negative numbers and text that is not a number are refused.
            if (!correction || *correction < 0)
                check.Fail("Malformed value \"" + value + "\" for -mc");
            else
                line.maxSyncCorrection = *correction;
        }
    }
}

} // namespace

// Returns either settings with an empty message or no settings with a message. Syntax errors come
// first, then bad values, then missing parts, so "-ofps abc" alone complains about the rate and
// not about the absent input.
ParseResult ParseCommandLine(const std::vector<std::string> &arguments) {
    RawCommandLine raw;
    std::string error;
    if (!ParseArguments(arguments, raw, error))
        return {std::nullopt, error};
    CommandLine line;
    // Tested before any value is read, so "-help -srate abc" still yields help. Only `help` is set
    // in that result; input and output have not been filled in.
    if (raw.help) {
        line.help = true;
        return {line, ""};
    }
    Validator check;
    ReadValues(raw.values, line, check);
    // operator[] creates an empty group when the option was not given, and the reader then loops
    // over nothing and leaves the defaults alone.
    ReadLavcopts(raw.groups["lavcopts"], line.lavc, check);
    ReadLameopts(raw.groups["lameopts"], line.lame, check);
    ReadXvidencopts(raw.groups["xvidencopts"], line.xvid, check);
    // An absent format comes out as an empty string through the same insertion. The name is not
    // checked, and a bare "format" is stored as "1".
    line.lavfFormat = raw.groups["lavfopts"]["format"];
    ReadFilters(raw.filterLists, line.videoFilters, check);
    if (check.Failed())
        return {std::nullopt, check.Error()};
    if (raw.inputs.empty())
        return {std::nullopt, "No input file given"};
    // The second input is named in the message; a file name with an unquoted space, split in two
    // by the shell, is a typical way to get here.
    if (raw.inputs.size() > 1)
        return {std::nullopt, "More than one input file given: \"" + raw.inputs[1] + "\""};
    line.input = raw.inputs.front();
    if (line.output.empty())
        return {std::nullopt, "No output file (-o) given"};
    // The raw map is asked because it records whether the option was typed, whatever value
    // line.videoEncoder holds without it. The same goes for -oac.
    if (raw.values.count("ovc") == 0)
        return {std::nullopt, "No video encoder (-ovc) selected"};
    if (raw.values.count("oac") == 0)
        return {std::nullopt, "No audio encoder (-oac) selected"};
    return {line, ""};
}

// A raw string, so line breaks and indentation are part of the text. The ranges it quotes, such as
// 4..16000 for vbitrate or 0..4 for vhq, repeat literals in the Read functions and must be changed
// together with them.
std::string UsageText() {
    return R"(Usage: vostrel.dll INPUT -o OUTPUT -ovc ENCODER -oac ENCODER [options]

Converts any file that FFmpeg's libavformat can read (FLV with Sorenson H.263, VP6, H.264 or
screen video and MP3, AAC, Nellymoser, Speex, ADPCM or PCM audio, among others) using MEncoder's
option syntax. Options and the input may come in any order. Suboptions take the form
key=value:key=value:flag (a bare flag means flag=1); an option given twice merges its suboptions.

  -o FILE               output file (required)
  -of avi|lavf          container (default avi); lavf: the muxer of -lavfopts format=NAME, else
                        the one matching the output file's extension
  -lavfopts format=NAME libavformat muxer for -of lavf (mov, mp4, psp, avi, ...)
  -ovc lavc|xvid|copy   video encoder (required): libavcodec, Xvid, or the input stream as it is
  -oac lavc|mp3lame|copy|pcm
                        audio encoder (required): libavcodec, LAME MP3, the input stream as it
                        is, or 16-bit PCM
  -lavcopts OPTS        libavcodec settings:
                          vcodec=NAME       video codec (default mpeg4)
                          vbitrate=N        video bitrate, kbit/s for 4..16000, bit/s above
                                            (default 800)
                          vmax_b_frames=N   B-frames between reference frames, 0..4 (default 0)
                          vglobal=0..2      video headers: 0 as the container needs, 1 global
                                            headers only (MP4, MOV), 2 global and in-stream
                          aglobal=0..2      the same for audio
                          acodec=NAME       audio codec (default mp2; libfaac means AAC,
                                            mp3 means LAME)
                          abitrate=N        audio bitrate in kbit/s (default 224)
  -lameopts OPTS        LAME MP3 settings:
                          mode=0..3         stereo, joint stereo (default), dual channel
                                            (written as stereo), mono
                          cbr               constant bitrate (default: variable bitrate)
                          br=N              constant bitrate in kbit/s (default 128)
                          vbr=0..4          variable bitrate mode (accepted; LAME's VBR is used)
                          q=0..9            variable bitrate quality, 0 best (default 4)
  -xvidencopts OPTS     Xvid settings, passed to libxvidcore (Xvid's own motion search threads
                        on the cores beyond the two that decoding and audio keep busy; no
                        B-frames, closed GOPs, a key frame at least every 10 seconds,
                        quantisers 2..31, motion search at Xvid's strongest preset, me_quality=6,
                        with four vectors per macroblock, trellis quantisation and HQ AC
                        prediction):
                          bitrate=N         kbit/s up to 16000, bit/s above (default 687): the
                                            target of Xvid's single-pass rate control
                          pass=1|2          accepted; either way one real pass at the bitrate is
                                            written and no statistics file is created
                          vhq=0..4          rate-distortion search in the DCT domain: 0 off,
                                            1 macroblock mode decision (default), 2 also 16x16
                                            vectors, 3 also 8x8 vectors and the predicted
                                            vector, 4 also a wide square search; levels 1 to 3
                                            decide modes by Xvid's fast decision, 4 by its
                                            full one
                          bvhq=0|1          the same for B-frames; accepted, and without effect
                                            since no B-frames are written
                          chroma_opt        Xvid's chroma optimisation prefilter (sharper colour
                                            edges, slightly lower PSNR)
                          quant_type=h263|mpeg
                                            quantisation (default h263); mpeg is marked in the
                                            stream's VOL header
                          autoaspect        write the source's pixel aspect ratio (after the
                                            filters) into the stream; otherwise square pixels
  -ffourcc XXXX         video codec tag written into an AVI file
  -ofps N/D | N         output frame rate; frames are dropped or duplicated to keep the duration
  -srate N              output sample rate in Hz (resampled)
  -stereo 0|1|2         0 unchanged, 1 left channel only, 2 right channel only
  -mc S                 maximum A/V sync correction per frame (accepted; the output is always
                        in sync)
  -vf LIST              comma-separated video filters, applied in order:
                          pp=lb             linear blend deinterlacer
                          scale=W:H         scale to W x H (-1 keeps the aspect ratio)
                          harddup           encode duplicated frames as frames (always done)
  -help                 this text

While it works a status line is written to stdout (Pos, frames, percent done, speed, time and
size remaining, A/V offset, bitrates), ending in a carriage return. Messages go to stderr.
The output is written to OUTPUT.vostrel-PID.part beside it (PID: this process's id) and renamed
onto OUTPUT only when complete; a link at OUTPUT is replaced, never written through. Exit status
0 when the output is complete; on any failure, on SIGTERM/SIGINT/SIGHUP, or when the status line
can no longer be written (its reader is gone) the partial file is removed and the exit status is
1. Standard input is never read.
)";
}

} // namespace vostrel
