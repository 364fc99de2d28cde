// libFuzzer target: an input from memory through the whole conversion, a few seconds of media.
// Built and run by scripts/fuzz.
#include "CommandLine.h"
#include "Transcoder.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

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

// A few of the program's command lines: re-encoding to MOV and to MP4, and copying into AVI.
std::vector<std::string> Arguments(std::size_t choice, const std::string &input,
                                   const std::string &output) {
    std::vector<std::string> arguments = {input, "-o", output};
    const std::vector<std::vector<std::string>> options = {
        {"-of", "lavf", "-ovc", "lavc", "-lavfopts", "format=mov", "-lavcopts",
         "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3", "-oac", "mp3lame"},
        {"-oac", "lavc", "-ovc", "lavc", "-of", "lavf", "-lavfopts", "format=mp4", "-lavcopts",
         "aglobal=1:vglobal=1:vcodec=mpeg4:acodec=libfaac", "-vf", "harddup,scale=160:90", "-ofps",
         "30000/1001", "-srate", "22050"},
        {"-ovc", "copy", "-oac", "copy"},
    };
    const std::vector<std::string> &chosen = options[choice % options.size()];
    arguments.insert(arguments.end(), chosen.begin(), chosen.end());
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
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(Arguments(size, input, output));
    if (!parsed.commandLine)
        std::abort();
    const std::atomic<bool> stop{false};
    {
        vostrel::Transcoder transcoder(*parsed.commandLine, stop);
        transcoder.LimitInput(3);
        std::string error;
        if (transcoder.Open(error))
            transcoder.Run([](const vostrel::Status &) {}, error);
    }
    std::remove(output.c_str());
    return 0;
}
