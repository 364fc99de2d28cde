#include "CommandLine.h"

#include <cstdio>

int main(int argc, char **argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const kelvara::ParseResult parsed = kelvara::ParseCommandLine(arguments);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "vostrel: %s\n", parsed.error.c_str());
        return 1;
    }
    if (parsed.commandLine->help || arguments.empty()) {
        std::fputs(kelvara::UsageText().c_str(), stdout);
        return 0;
    }
    std::fputs("vostrel: encoding is not implemented yet\n", stderr);
    return 1;
}
