#pragma once

#include "Settings.h"

#include <optional>
#include <string>
#include <vector>

namespace vostrel {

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
