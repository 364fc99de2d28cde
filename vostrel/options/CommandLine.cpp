/*
 * Turns the program's arguments into a checked CommandLine or a single error text, and prints the
 * help from the same tables. ReadArguments first sorts the arguments into inputs, option values
 * and suboption values without judging any value. ApplyOptions then walks optionTable and calls
 * the entries' functions, first with the default and then with what was given; they write into one
 * CommandLine and report to one shared Validator. ParseCommandLine runs these steps in that order
 * and ends with the checks that need the whole line, such as missing options and the muxer.
 * UsageText walks the same tables, so an entry added there is both parsed and described.
 */
#include "options/CommandLine.h"

#include "common/PictureLimit.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vostrel {

// Gathers the outcome of all value checks of one parse. A failed check returns nothing and the
// parse goes on, so callers need not stop at each one; ParseCommandLine asks Failed() once, after
// the last value.
class Validator {
public:
    // An empty text stands for "no failure", so a message given to Fail must never be empty.
    bool Failed() const { return !error_.empty(); }
    const std::string &Error() const { return error_; }
    // The first message wins. As values are applied in the table's order, that is the first in the
    // table and not on the command line: `-ofps x -o ""` reports -o.
    void Fail(const std::string &message) {
        if (error_.empty())
            error_ = message;
    }

    // What the messages about the next values name: "-lavcopts vbitrate", "-ofps".
    void About(std::string subject) { subject_ = std::move(subject); }
    // Uses the subject set by the latest About, which ApplyOptions calls before each option's or
    // suboption's values. A result reads: Malformed value "9" for -lavcopts vmax_b_frames
    // (expected 0 to 4).
    void Malformed(const std::string &text, const std::string &expected = "") {
        Fail("Malformed value \"" + text + "\" for " + subject_ +
             (expected.empty() ? "" : " (expected " + expected + ")"));
    }

    // Both bounds are allowed values. A refusal is already reported here, so the caller only has
    // to leave its setting alone.
    std::optional<long> Integer(const std::string &text, long low, long high);
    // kbit/s up to `kbitLimit`, bit/s above it; the result is in bit/s.
    std::optional<long> Bitrate(const std::string &text, long lowest, long kbitLimit) {
        // The limits apply to the number as typed, before any scaling. With a kbitLimit of 16000
        // the result stays at or below 100000000, which an int can hold.
        const auto value = Integer(text, lowest, 100000000);
        if (!value)
            return std::nullopt;
        // With a kbitLimit of 16000, 800 becomes 800000 and 16000 becomes 16000000, while 16001 is
        // already bit/s and stays 16001.
        return *value <= kbitLimit ? *value * 1000 : *value;
    }
    // 0 or 1, as a flag's bare key gives 1.
    std::optional<bool> Flag(const std::string &text) {
        // Words such as "yes" are refused like any other text that is not a number, with "0 to 1"
        // as the expected range.
        const auto value = Integer(text, 0, 1);
        return value ? std::optional<bool>(*value == 1) : std::nullopt;
    }

private:
    std::string subject_;
    std::string error_;
};

namespace {

// Gives at least one part: an empty text yields one empty part, and two separators in a row or one
// at the end yield an empty part too. Callers therefore see empty items and must deal with them.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // For the last part `end` is npos, and npos - start is more than what is left, so substr
        // takes the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        // After a separator at the very end, start equals the text's size. That is still a valid
        // position for substr, which then gives the empty last part.
        start = end + 1;
    }
}

// Takes the whole text as one decimal number or nothing: "12k" is refused because strtol stops
// before the end. Leading blanks and a sign are accepted, as strtol skips them.
std::optional<long> ParseInteger(const std::string &text) {
    // strtol reads nothing from an empty text, returns 0 and leaves `end` at the terminator, so
    // without this test an empty value would count as 0.
    if (text.empty())
        return std::nullopt;
    // strtol sets errno when the number does not fit a long but never clears it; an old error left
    // there would make a good number look refused.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

// The same whole-text rule as ParseInteger, for fractions and exponents.
std::optional<double> ParseDecimal(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod reads "inf" and "nan" without an error, so they have to be refused separately; later
    // range tests can then rely on ordinary comparisons.
    if (errno != 0 || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The output frame rates taken: from one picture in 1001 seconds to 240 a second. Slower
// rates make pictures that last for hours; faster ones only duplicate frames.
constexpr AVRational slowestFrameRate{1, 1001};
constexpr AVRational fastestFrameRate{240, 1};

// Reads either a fraction, which is kept exact, or a decimal number, which is turned into one:
// "30000/1001" stays as it is, "29.97" becomes 2997/100. The two are different rates, so the
// fraction is the way to ask for the exact NTSC one.
std::optional<AVRational> ParseRate(const std::string &text) {
    std::optional<AVRational> rate;
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        const auto num = ParseInteger(text.substr(0, slash));
        const auto den = ParseInteger(text.substr(slash + 1));
        // The upper limit comes before the casts, so both parts fit the int fields of AVRational.
        // A second slash is refused as well, since "1/1" is no integer.
        if (num && den && *num > 0 && *den > 0 && *num <= 1000000 && *den <= 1000000)
            rate = AVRational{static_cast<int>(*num), static_cast<int>(*den)};
    } else if (const auto value = ParseDecimal(text); value && *value > 0 && *value <= 1000) {
        // Numerator and denominator are both kept within 1001000, so the nearest fraction of that
        // size is taken.
        rate = av_d2q(*value, 1001000);
    }
    // The range is tested on the fraction, so both spellings meet the same inclusive limits: 480/2
    // equals 240 and passes, 241 does not, and neither does 1/1002. Zero or negative parts are
    // turned away before av_cmp_q compares anything.
    if (!rate || rate->num <= 0 || rate->den <= 0 || av_cmp_q(*rate, slowestFrameRate) < 0 ||
        av_cmp_q(*rate, fastestFrameRate) > 0)
        return std::nullopt;
    return rate;
}

// Stores a checked value; a refused one leaves the setting as it was.
template <class Setting, class Parse> void Store(Setting &setting, std::optional<Parse> parsed) {
    // The cast may narrow a long to the setting's own type, so the range has to be checked before
    // the value comes here.
    if (parsed)
        setting = static_cast<Setting>(*parsed);
}

// Only checks the size; the filter keeps its argument as text. Both sides must be whole numbers,
// and each is limited before their product is compared with the picture limit.
void ApplyScale(VideoFilter &filter, Validator &check) {
    const auto size = Split(filter.argument, ':');
    std::optional<long> width;
    std::optional<long> height;
    // Any other number of parts, as in "640" or "640:480:1", leaves both sides unset and so ends
    // in the malformed message below.
    if (size.size() == 2) {
        width = ParseInteger(size[0]);
        height = ParseInteger(size[1]);
    }
    // The limit of 8192 a side also keeps the product below small, 67108864 at most. With one side
    // at -1 or 0 and the other positive the product is not positive, and -1:-1 gives 1, so sizes
    // that follow the input get past the pixel test.
    if (!width || !height || *width < -1 || *width > 8192 || *height < -1 || *height > 8192) {
        check.Fail("Malformed value \"" + filter.argument + "\" for -vf scale (expected W:H)");
        // The pixel test below reads both sides, which may be unset here.
        return;
    }
    // A side of -1 or 0 follows the input: that size is checked once the input is open.
    if (*width * *height > maxPicturePixels)
        check.Fail(PictureTooLargeText(*width, *height) + ", asked for by -vf scale");
}

// A bare "pp" gets its mode written back into the filter, so this has to run before the filter is
// stored. Several modes may be joined by slashes, and each of them must be a known one.
void ApplyPostprocessing(VideoFilter &filter, Validator &check) {
    if (filter.argument.empty())
        filter.argument = "lb";
    for (const std::string &mode : Split(filter.argument, '/'))
        if (mode != "lb" && mode != "linblenddeint")
            check.Fail("Unknown -vf pp mode \"" + mode + "\" (supported: lb)");
}

// "harddup=" passes like the bare name, as both leave the argument empty.
void ApplyHardDup(VideoFilter &filter, Validator &check) {
    if (!filter.argument.empty())
        check.Fail("-vf harddup takes no value");
}

// The second text of an entry is what the help shows after the name. It is not applied as a
// default: the one for pp is filled in by ApplyPostprocessing.
const std::vector<FilterDef> filterTable = {
    {"pp", "lb", ApplyPostprocessing, "linear blend deinterlacer"},
    {"scale", "W:H", ApplyScale,
     "scale to W x H (-1 keeps the aspect ratio), at most 4096x2304 pixels in all"},
    {"harddup", "", ApplyHardDup, "encode duplicated frames as frames (always done)"},
};

// Appends to the filters already there, so a second -vf extends the chain and does not replace it.
// "scale=640:480,harddup" gives scale with the argument "640:480", then harddup with an empty one.
void ApplyFilters(const std::string &list, CommandLine &line, Validator &check) {
    for (const std::string &item : Split(list, ',')) {
        const auto equals = item.find('=');
        VideoFilter filter{item.substr(0, equals),
                           equals == std::string::npos ? "" : item.substr(equals + 1)};
        const FilterDef *known = nullptr;
        for (const FilterDef &definition : filterTable)
            if (filter.name == definition.name)
                known = &definition;
        if (known)
            known->apply(filter, check);
        else
            check.Fail("Unknown video filter \"" + filter.name + "\" in -vf");
        // Stored after apply, which may have changed the argument. An unknown filter is stored
        // too, but its failure is recorded by then and ParseCommandLine does not return this line.
        line.videoFilters.push_back(filter);
    }
}

// Only an empty name is refused. The name is not looked up here, so one that no codec has still
// passes the parser.
void ApplyCodecName(const std::string &value, std::string &name, Validator &check) {
    if (value.empty())
        check.Malformed(value);
    name = value;
}

// Defaults are texts that go through the same function as a given value, so each must pass its own
// check and is scaled alike: "800" for vbitrate is stored as 800000. A suboption given by its bare
// key arrives as "1".
const std::vector<SubOptionDef> lavcopts = {
    {"vcodec", "NAME", "mpeg4",
     [](const std::string &value, CommandLine &line, Validator &check) {
         ApplyCodecName(value, line.lavc.videoCodec, check);
     },
     "video codec"},
    {"vbitrate", "N", "800",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lavc.videoBitrate, check.Bitrate(value, 4, 16000));
     },
     "video bitrate, kbit/s for 4..16000, bit/s above"},
    {"vmax_b_frames", "N", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lavc.maxBFrames, check.Integer(value, 0, 4));
     },
     "B-frames between reference frames, 0..4"},
    {"vglobal", "0..2", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lavc.videoGlobal, check.Integer(value, 0, 2));
     },
     "video headers: 0 as the container needs, 1 global headers only (MP4, MOV), 2 global and "
     "in-stream"},
    {"aglobal", "0..2", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lavc.audioGlobal, check.Integer(value, 0, 2));
     },
     "the same for audio"},
    {"acodec", "NAME", "mp2",
     [](const std::string &value, CommandLine &line, Validator &check) {
         ApplyCodecName(value, line.lavc.audioCodec, check);
     },
     "audio codec; libfaac means AAC, mp3 means LAME"},
    {"abitrate", "N", "224",
     [](const std::string &value, CommandLine &line, Validator &check) {
         // Every value in this range is kbit/s, so there is no bit/s spelling as for vbitrate: 224
         // is stored as 224000, and 128000 is refused.
         if (const auto bitrate = check.Integer(value, 8, 640))
             line.lavc.audioBitrate = *bitrate * 1000;
     },
     "audio bitrate in kbit/s"},
};

const std::vector<SubOptionDef> lameopts = {
    {"mode", "0..3", "1",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lame.mode, check.Integer(value, 0, 3));
     },
     "stereo, joint stereo, dual channel (written as stereo), mono"},
    {"cbr", "", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lame.constantBitrate, check.Flag(value));
     },
     "constant bitrate; 0: variable bitrate"},
    {"br", "N", "128",
     [](const std::string &value, CommandLine &line, Validator &check) {
         // Stays in kbit/s, unlike abitrate, which is stored in bit/s.
         Store(line.lame.bitrate, check.Integer(value, 8, 320));
     },
     "constant bitrate in kbit/s"},
    // Every variable mode is LAME's default one.
    {"vbr", "0..4", nullptr,
     [](const std::string &value, CommandLine &, Validator &check) { check.Integer(value, 0, 4); },
     "variable bitrate mode (accepted; LAME's VBR is used)"},
    {"q", "0..9", "4",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.lame.quality, check.Integer(value, 0, 9));
     },
     "variable bitrate quality, 0 best"},
};

// A null default means that nothing is applied unless the suboption is given. For pass the value
// is then only checked and stored nowhere, so a wrong one still fails the run.
const std::vector<SubOptionDef> xvidencopts = {
    {"bitrate", "N", "687",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.xvid.bitrate, check.Bitrate(value, 1, 16000));
     },
     "kbit/s up to 16000, bit/s above: the target of Xvid's single-pass rate control"},
    {"pass", "1|2", nullptr,
     [](const std::string &value, CommandLine &, Validator &check) { check.Integer(value, 1, 2); },
     "accepted; either way one real pass at the bitrate is written and no statistics file is "
     "created"},
    {"vhq", "0..4", "1",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.xvid.vhq, check.Integer(value, 0, 4));
     },
     "rate-distortion search in the DCT domain: 0 off, 1 macroblock mode decision, 2 also 16x16 "
     "vectors, 3 also 8x8 vectors and the predicted vector, 4 also a wide square search; levels "
     "1 to 3 decide modes by Xvid's fast decision, 4 by its full one"},
    {"bvhq", "0|1", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.xvid.bvhq, check.Flag(value));
     },
     "the same for B-frames; accepted, and without effect since no B-frames are written"},
    {"chroma_opt", "", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.xvid.chromaOpt, check.Flag(value));
     },
     "Xvid's chroma optimisation prefilter (sharper colour edges, slightly lower PSNR)"},
    {"quant_type", "h263|mpeg", "h263",
     [](const std::string &value, CommandLine &line, Validator &check) {
         if (value != "h263" && value != "mpeg")
             check.Malformed(value, "h263 or mpeg");
         // A refused word sets false here, which does not matter because the failure is already
         // recorded.
         line.xvid.mpegQuant = value == "mpeg";
     },
     "quantisation; mpeg is marked in the stream's VOL header"},
    {"autoaspect", "", "0",
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.xvid.autoAspect, check.Flag(value));
     },
     "write the source's pixel aspect ratio (after the filters) into the stream; otherwise "
     "square pixels"},
};

// Without a default, lavfFormat is written only when format is given, and CheckGuessedMuxer takes
// an empty one as "go by the output's name". The null help text keeps the entry out of the
// suboption list.
const std::vector<SubOptionDef> lavfopts = {
    {"format", "NAME", nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         // The name is checked whatever -of says, so an unsupported one fails even for an AVI
         // output.
         if (!IsOwnMuxer(value))
             check.Fail("Unsupported muxer \"" + value + "\" for -lavfopts format (" +
                        OwnMuxersText() + ")");
         line.lavfFormat = value;
     },
     nullptr},
};

// Choice is deduced from `setting` alone, since a braced list deduces nothing; that is what lets
// callers write the map in place. An unknown word leaves the setting as it was.
template <class Choice>
void ApplyChoice(const std::string &value, const std::map<std::string, Choice> &choices,
                 Choice &setting, Validator &check, const std::string &message) {
    const auto choice = choices.find(value);
    if (choice == choices.end())
        check.Fail(message);
    else
        setting = choice->second;
}

// The order counts three times: values are applied, missing options reported and the help printed
// in it. The addresses of the entries are the keys of GivenOptions, so lookups must go through
// this table and not a copy. An option with suboptions has no function of its own, as ApplyOptions
// calls those of its suboptions. A text in the fifth place makes the option required.
const std::vector<OptionDef> optionTable = {
    {"o", OptionKind::Value, "FILE", nullptr, "No output file (-o) given",
     [](const std::string &value, CommandLine &line, Validator &check) {
         // An empty name can get here, because ReadArguments takes an option's value without
         // looking at it.
         if (value.empty())
             check.Fail("Option -o needs a file name");
         line.output = value;
     },
     nullptr, "output file (required)"},
    {"of", OptionKind::Value, "avi|lavf", "avi", nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         ApplyChoice(value, {{"avi", Container::Avi}, {"lavf", Container::Lavf}}, line.container,
                     check, "Unsupported container \"" + value + "\" for -of (avi or lavf)");
     },
     nullptr,
     "container; lavf: the muxer of -lavfopts format=NAME, else the one matching the output "
     "file's extension"},
    {"lavfopts", OptionKind::SubOptions, "format=NAME", nullptr, nullptr, nullptr, &lavfopts,
     "libavformat muxer for -of lavf: avi, mov, mp4, psp or ipod (muxers that write files of "
     "their own are refused)"},
    {"ovc", OptionKind::Value, "lavc|xvid|copy", nullptr, "No video encoder (-ovc) selected",
     [](const std::string &value, CommandLine &line, Validator &check) {
         ApplyChoice(value,
                     {{"lavc", VideoEncoder::Lavc},
                      {"xvid", VideoEncoder::Xvid},
                      {"copy", VideoEncoder::Copy}},
                     line.videoEncoder, check, "Unknown video encoder \"" + value + "\" for -ovc");
     },
     nullptr, "video encoder (required): libavcodec, Xvid, or the input stream as it is"},
    {"oac", OptionKind::Value, "lavc|mp3lame|copy|pcm", nullptr, "No audio encoder (-oac) selected",
     [](const std::string &value, CommandLine &line, Validator &check) {
         ApplyChoice(value,
                     {{"lavc", AudioEncoder::Lavc},
                      {"mp3lame", AudioEncoder::Mp3Lame},
                      {"copy", AudioEncoder::Copy},
                      {"pcm", AudioEncoder::Pcm}},
                     line.audioEncoder, check, "Unknown audio encoder \"" + value + "\" for -oac");
     },
     nullptr,
     "audio encoder (required): libavcodec, LAME MP3, the input stream as it is, or 16-bit PCM"},
    {"lavcopts", OptionKind::SubOptions, "OPTS", nullptr, nullptr, nullptr, &lavcopts,
     "libavcodec settings:"},
    {"lameopts", OptionKind::SubOptions, "OPTS", nullptr, nullptr, nullptr, &lameopts,
     "LAME MP3 settings:"},
    {"xvidencopts", OptionKind::SubOptions, "OPTS", nullptr, nullptr, nullptr, &xvidencopts,
     "Xvid settings, passed to libxvidcore (in stretches on up to four instances, without "
     "Xvid's own motion search threads; no B-frames, closed GOPs, a key frame "
     "at least every 10 seconds, quantisers 2..31, motion search at Xvid's strongest preset, "
     "me_quality=6, with four vectors per macroblock, trellis quantisation and HQ AC "
     "prediction):"},
    {"ffourcc", OptionKind::Value, "XXXX", nullptr, nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         // Counts bytes, not letters, so a tag with a blank at its end must be quoted to arrive
         // with all four.
         if (value.size() != 4)
             check.Malformed(value, "four characters");
         line.fourcc = value;
     },
     nullptr, "video codec tag written into an AVI file"},
    {"ofps", OptionKind::Value, "N/D|N", nullptr, nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         // Left empty by a refused value and also when -ofps is not given; the message below tells
         // the two apart.
         line.outputFps = ParseRate(value);
         if (!line.outputFps)
             check.Malformed(value, "1/1001 to 240 frames a second");
     },
     nullptr,
     "output frame rate, 1/1001 to 240; frames are dropped or duplicated to keep the duration"},
    {"srate", OptionKind::Value, "N", nullptr, nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         if (const auto rate = check.Integer(value, 1000, 192000))
             line.sampleRate = static_cast<int>(*rate);
     },
     nullptr, "output sample rate in Hz (resampled)"},
    {"stereo", OptionKind::Value, "0|1|2", "0", nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         Store(line.stereo, check.Integer(value, 0, 2));
     },
     nullptr, "0 unchanged, 1 left channel only, 2 right channel only"},
    {"mc", OptionKind::Value, "S", "0", nullptr,
     [](const std::string &value, CommandLine &line, Validator &check) {
         // A value may begin with a dash, so `-mc -1` comes here as -1 and is refused as negative.
         const auto correction = ParseDecimal(value);
         if (!correction || *correction < 0)
             check.Malformed(value);
         else
             line.maxSyncCorrection = *correction;
     },
     nullptr, "maximum A/V sync correction per frame (accepted; the output is always in sync)"},
    {"vf", OptionKind::List, "LIST", nullptr, nullptr, ApplyFilters, nullptr,
     "comma-separated video filters, applied in order:"},
    {"help", OptionKind::Flag, "", nullptr, nullptr,
     [](const std::string &, CommandLine &line, Validator &) { line.help = true; }, nullptr,
     "this text"},
    {"h", OptionKind::Flag, "", nullptr, nullptr,
     [](const std::string &, CommandLine &line, Validator &) { line.help = true; }, nullptr,
     nullptr},
};

// The match is exact, with no abbreviations. The pointer stays usable for the whole run, as it
// points into the constant table.
const OptionDef *FindOption(const std::string &name) {
    for (const OptionDef &option : optionTable)
        if (name == option.name)
            return &option;
    return nullptr;
}

// Only for an option of the SubOptions kind: the list is dereferenced without a test.
const SubOptionDef *FindSubOption(const OptionDef &option, const std::string &key) {
    for (const SubOptionDef &subOption : *option.subOptions)
        if (key == subOption.key)
            return &subOption;
    return nullptr;
}

// The command line as given: each option's values, each suboption list merged.
struct GivenOptions {
    // All inputs are kept, so that ParseCommandLine can name the second one in its message.
    std::vector<std::string> inputs;
    // The values stand in the order given. An entry here also shows that the option was given,
    // which the check for required options relies on.
    std::map<const OptionDef *, std::vector<std::string>> values;
    // One value for each suboption, the last given: `-lavcopts vbitrate=800:vglobal=1 -lavcopts
    // vbitrate=900` leaves vbitrate at 900 and vglobal at 1.
    std::map<const SubOptionDef *, std::string> subValues;
};

// Fails on what cannot be sorted: an empty argument, an unknown name or a value that is not there.
// These errors come before any complaint about a value, and before -help is honoured.
bool ReadArguments(const std::vector<std::string> &arguments, GivenOptions &given,
                   std::string &error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument.empty()) {
            error = "An empty argument names no file";
            return false;
        }
        // A single "-" is taken as an input name, since no option name follows the dash.
        if (argument.size() < 2 || argument[0] != '-') {
            given.inputs.push_back(argument);
            continue;
        }
        // One dash or two mean the same, so "--ovc" finds ovc. A bare "--" looks for an empty name
        // and ends as an unknown option.
        const OptionDef *option = FindOption(argument.substr(argument[1] == '-' ? 2 : 1));
        if (!option) {
            error = "Unknown option " + argument;
            return false;
        }
        if (option->kind == OptionKind::Flag) {
            // The text itself is ignored by the flags' functions, but ApplyOptions reads the last
            // element, so the list must not be empty.
            given.values[option].push_back("1");
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = "Option " + argument + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like, so `-o -x.avi` names a file that
        // begins with a dash.
        const std::string &value = arguments[++i];
        if (option->kind != OptionKind::SubOptions) {
            given.values[option].push_back(value);
            continue;
        }
        given.values[option]; // given, if only with an empty list
        for (const std::string &item : Split(value, ':')) {
            // Only the first "=" separates, so a value may contain others. "vcodec=mpeg4:vglobal"
            // gives "mpeg4" and "1", while "vcodec=" gives an empty value and not "1".
            const auto equals = item.find('=');
            const std::string key = item.substr(0, equals);
            const SubOptionDef *subOption = FindSubOption(*option, key);
            if (!subOption) {
                error = "Unknown suboption \"" + key + "\" of " + argument;
                return false;
            }
            given.subValues[subOption] =
                equals == std::string::npos ? "1" : item.substr(equals + 1);
        }
    }
    return true;
}

// Each option's default, then what the command line gives, in the table's order.
void ApplyOptions(const GivenOptions &given, CommandLine &line, Validator &check) {
    for (const OptionDef &option : optionTable) {
        const auto values = given.values.find(&option);
        if (option.kind == OptionKind::SubOptions) {
            for (const SubOptionDef &subOption : *option.subOptions) {
                // Set before the default as well, so a default that fails its own check is
                // reported under the right name.
                check.About(std::string("-") + option.name + " " + subOption.key);
                // The default is applied even if a value follows, so a function that has one must
                // overwrite its setting and not add to it.
                if (subOption.defaultValue)
                    subOption.apply(subOption.defaultValue, line, check);
                const auto value = given.subValues.find(&subOption);
                if (value != given.subValues.end())
                    subOption.apply(value->second, line, check);
            }
            continue;
        }
        check.About(std::string("-") + option.name);
        if (option.defaultValue)
            option.apply(option.defaultValue, line, check);
        if (values == given.values.end())
            continue;
        if (option.kind == OptionKind::List) {
            for (const std::string &value : values->second)
                option.apply(value, line, check);
        } else {
            // An option given twice takes its last value, and only that one is checked: `-ofps x
            // -ofps 25` is accepted.
            option.apply(values->second.back(), line, check);
        }
    }
}

// The muxer of -of lavf without -lavfopts format is libavformat's guess from the output's name,
// and it too must be one whose output is ours alone.
std::string CheckGuessedMuxer(const CommandLine &line) {
    // An empty result means that there is nothing to object to. A name given by -lavfopts format
    // was already checked when it was applied.
    if (line.container != Container::Lavf || !line.lavfFormat.empty())
        return "";
    // Goes by the name alone and opens no file. The result belongs to libavformat and is not
    // freed.
    const AVOutputFormat *guessed = av_guess_format(nullptr, line.output.c_str(), nullptr);
    if (!guessed)
        return "Cannot tell the container from the name \"" + line.output +
               "\"; give -lavfopts format=NAME";
    // "out.mp4" leads to mp4 and passes; "out.mkv" leads to matroska, which is not among the
    // muxers taken.
    if (!IsOwnMuxer(guessed->name))
        return "Unsupported muxer \"" + std::string(guessed->name) + "\" for the output name \"" +
               line.output + "\" (" + OwnMuxersText() + "; give -lavfopts format=NAME)";
    return "";
}

// Widths and columns count characters from the line's start. Suboptions are indented two
// characters beyond the column where the options' own help begins.
constexpr std::size_t helpWidth = 100;
constexpr std::size_t optionColumn = 24;
constexpr std::size_t subOptionIndent = 26;
constexpr std::size_t subOptionColumn = 44;

// One entry of -help: `help` after `left` at `column`, wrapped to the help's width, then the
// default, which is never split.
void AddEntry(std::string &usage, std::string left, std::size_t column, const char *help,
              const char *defaultValue) {
    // At least two blanks must separate the name from its help, else the name gets a line of its
    // own. "  -lavfopts format=NAME" has 23 characters, and 23 + 2 is over 24. This also keeps the
    // subtraction below from wrapping round.
    if (left.size() + 2 > column) {
        usage += left + "\n";
        left.clear();
    }
    std::string line = left + std::string(column - left.size(), ' ');
    bool lineEmpty = true;
    // Reading word by word drops the original spacing, so the help texts can be broken anywhere in
    // the source. A null help counts as empty.
    std::istringstream text(help ? help : "");
    std::vector<std::string> words;
    for (std::string word; text >> word;)
        words.push_back(word);
    if (defaultValue)
        words.push_back(std::string("(default ") + defaultValue + ")");
    for (const std::string &word : words) {
        // The 1 is the blank before the word, and a line of exactly 100 characters still fits. A
        // word too long for any line is placed on an empty one, since breaking again would only
        // add blank lines.
        if (!lineEmpty && line.size() + 1 + word.size() > helpWidth) {
            usage += line + "\n";
            line = std::string(column, ' ');
            lineEmpty = true;
        }
        line += (lineEmpty ? "" : " ") + word;
        lineEmpty = false;
    }
    usage += line + "\n";
}

// An empty argument gives the bare name, as for "cbr"; a null one is not allowed, because its
// first character is read.
std::string Spelled(const std::string &name, const char *argument, char separator) {
    return *argument ? name + separator + argument : name;
}

} // namespace

std::optional<long> Validator::Integer(const std::string &text, long low, long high) {
    const auto value = ParseInteger(text);
    // Text that is no number and a number out of range get the same message, which names the
    // allowed range.
    if (!value || *value < low || *value > high) {
        Malformed(text, std::to_string(low) + " to " + std::to_string(high));
        return std::nullopt;
    }
    return value;
}

const std::vector<OptionDef> &Options() {
    return optionTable;
}

const std::vector<FilterDef> &VideoFilters() {
    return filterTable;
}

// Returns either a complete line with an empty error, or no line and the reason. The order of the
// checks decides which of several mistakes is reported.
ParseResult ParseCommandLine(const std::vector<std::string> &arguments) {
    GivenOptions given;
    std::string error;
    if (!ReadArguments(arguments, given, error))
        return {std::nullopt, error};
    CommandLine line;
    Validator check;
    ApplyOptions(given, line, check);
    // -help wins over wrong values and missing options, so it is asked before Failed(). A fresh
    // CommandLine is returned, so nothing half applied goes out with it.
    if (line.help) {
        CommandLine help;
        help.help = true;
        return {help, ""};
    }
    if (check.Failed())
        return {std::nullopt, check.Error()};
    if (given.inputs.empty())
        return {std::nullopt, "No input file given"};
    if (given.inputs.size() > 1)
        return {std::nullopt, "More than one input file given: \"" + given.inputs[1] + "\""};
    line.input = given.inputs.front();
    // Reports the first required option not given, in the table's order: -o, then -ovc, then -oac.
    // An empty `-o ""` counts as given and was refused above.
    for (const OptionDef &option : optionTable)
        if (option.missing && given.values.count(&option) == 0)
            return {std::nullopt, option.missing};
    // Comes last because it needs the output's name, which is certain to be there only after the
    // required options were checked.
    error = CheckGuessedMuxer(line);
    if (!error.empty())
        return {std::nullopt, error};
    return {line, ""};
}

std::string UsageText() {
    std::string usage =
        R"(Usage: vostrel.dll INPUT -o OUTPUT -ovc ENCODER -oac ENCODER [options]

Converts any file that FFmpeg's libavformat can read (FLV with Sorenson H.263, VP6, H.264 or
screen video and MP3, AAC, Nellymoser, Speex, ADPCM or PCM audio, among others) using MEncoder's
option syntax. Options and the input may come in any order. Suboptions take the form
key=value:key=value:flag (a bare flag means flag=1); an option given twice merges its suboptions.

)";
    for (const OptionDef &option : optionTable) {
        // An entry without help text is accepted but not listed, as with h, which does the same as
        // help.
        if (!option.help)
            continue;
        // The two blanks and the dash are part of the name here, so AddEntry counts them when it
        // decides whether the help fits on the same line.
        AddEntry(usage, Spelled(std::string("  -") + option.name, option.argument, ' '),
                 optionColumn, option.help, option.defaultValue);
        const std::string indent(subOptionIndent, ' ');
        if (option.kind == OptionKind::SubOptions)
            for (const SubOptionDef &subOption : *option.subOptions)
                if (subOption.help)
                    AddEntry(usage, Spelled(indent + subOption.key, subOption.argument, '='),
                             subOptionColumn, subOption.help, subOption.defaultValue);
        // Filters have no default to show, so AddEntry gets null and adds none.
        if (option.kind == OptionKind::List)
            for (const FilterDef &filter : filterTable)
                AddEntry(usage, Spelled(indent + filter.name, filter.argument, '='),
                         subOptionColumn, filter.help, nullptr);
    }
    usage += R"(
While it works a status line is written to stdout (Pos, frames, percent done, speed, time and
size remaining, A/V offset, bitrates), ending in a carriage return. Messages go to stderr.
The output is written to OUTPUT.vostrel-PID.part beside it (PID: this process's id) and put in
place as OUTPUT only when complete, in one atomic step: an empty file or a link at OUTPUT is
replaced (a link is never written through); any other file there is kept as it is and the run
fails. Exit status 0 when the output is complete; on any failure, on SIGTERM, SIGINT, SIGHUP,
SIGQUIT or SIGALRM, when the status line can no longer be written (its reader is gone), or when
the process that started it is gone, the partial file is removed and the exit status is 1.
With KELVARA_KEEP_COMPLETE_OUTPUT=1 in the environment (as Kelvara starts it), a file that
vostrel did not write coming to OUTPUT's name during the run leaves the complete output as
OUTPUT.vostrel-PID.part, and the exit status is 3. Standard input is never read.
KELVARA_JOBS=N tells that N conversions run at once on this machine (kelvara-cli -j sets it):
the video decoder then takes 1/N of the usable cores. A video decoded on several threads whose
decoder reports damage is converted again from the start, on one thread, so that the output is
the same on every run; KELVARA_ONE_DECODER_THREAD=1 decodes on one thread from the start.
)";
    return usage;
}

} // namespace vostrel
