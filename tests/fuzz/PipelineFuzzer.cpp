// libFuzzer target: an input from memory through the whole conversion, a few seconds of media.
// Built and run by scripts/fuzz.
#include "options/CommandLine.h"
#include "vostrel/Transcoder.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The folder is made on the first call and reused for every later input of this process, while
// another process gets its own. mkdtemp writes the final name over the X's, hence a writable array
// and not a literal.
const std::string &Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/kelvara-fuzz-XXXXXX";
        const char *made = mkdtemp(name);
        if (!made)
            std::abort();
        return std::string(made);
    }();
    return folder;
}

// The program's six command lines: its five formats' and the one for an unknown format
// (batch/OutputFormats.cpp), chosen by the input's size.
std::vector<std::string> Arguments(std::size_t choice, const std::string &input,
                                   const std::string &output) {
    static const char *const lines[] = {
        "-oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4 -lavcopts "
        "acodec=libfaac",
        "-srate 32000 -stereo 0 -oac mp3lame -lameopts mode=2:cbr:br=128 -ovc lavc -ffourcc DX50 "
        "-lavcopts vcodec=mpeg4 -ofps 24000/1001",
        "-vf pp=lb -oac mp3lame -ovc xvid -xvidencopts "
        "vhq=2:bvhq=1:chroma_opt:quant_type=mpeg:bitrate=640:pass=1:autoaspect -ffourcc DIVX",
        "-of lavf -ovc lavc -lavfopts format=mov -lavcopts "
        "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 -oac mp3lame -mc 0",
        "-oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4:vbitrate=500 "
        "-lavcopts acodec=libfaac -vf harddup,scale=480:272 -ofps 30000/1001 -srate 22050",
        "-vf pp=lb -oac mp3lame -ovc lavc",
    };
    // Runs parallel to lines: entry n is the extension for command line n, so both must change
    // together.
    static const char *const extensions[] = {".mp4", ".avi", ".avi", ".mov", ".mp4", ".avi"};
    // An input always meets the same command line, which keeps a failure repeatable. A size of
    // 1000 gives 1000 % 6 = 4, the line with harddup and the extension .mp4; one byte more moves
    // on to the next line.
    const std::size_t line = choice % std::size(lines);
    std::vector<std::string> arguments = {input, "-o", output + extensions[line]};
    std::istringstream words(lines[line]);
    // Words are split at blanks with no quoting, so no single argument in the table can contain a
    // blank.
    for (std::string word; words >> word;)
        arguments.push_back(word);
    return arguments;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    const std::string input = Folder() + "/input.flv";
    const std::string output = Folder() + "/output";
    std::FILE *file = std::fopen(input.c_str(), "wb");
    if (!file)
        std::abort();
    // An empty input may come with a null pointer. The file has still been created, or emptied of
    // the previous input, by fopen.
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(Arguments(size, input, output));
    // The command lines are fixed and only the media varies, so a refusal here means the parser
    // and this table disagree.
    if (!parsed.commandLine)
        std::abort();
    const std::atomic<bool> stop{false};
    {
        // The inner block destroys the transcoder before its output files are removed below, and
        // stop, declared outside it, outlives it.
        vostrel::Transcoder transcoder(*parsed.commandLine, stop);
        transcoder.LimitInput(3);
        std::string error;
        // A failure to open or run is a normal outcome for arbitrary bytes, so neither the result
        // nor the error text is checked.
        if (transcoder.Open(error))
            transcoder.Run([](const vostrel::Status &) {}, error);
    }
    // Which extension was used depends on the size, so all three are tried; removing a missing
    // file merely fails. The next input then does not meet this one's output.
    for (const char *extension : {".mp4", ".avi", ".mov"})
        std::remove((output + extension).c_str());
    return 0;
}
