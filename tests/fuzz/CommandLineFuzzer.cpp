// libFuzzer target: the command-line parser on arbitrary arguments, one per line of the input.
// Built and run by scripts/fuzz.
#include "options/CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(arguments);
    // Every refusal says why; an accepted line has what a conversion needs.
    if (!parsed.commandLine && parsed.error.empty())
        std::abort();
    if (parsed.commandLine && !parsed.commandLine->help &&
        (parsed.commandLine->input.empty() || parsed.commandLine->output.empty()))
        std::abort();
    vostrel::UsageText();
    return 0;
}
