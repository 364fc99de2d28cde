#pragma once

#include "options/Settings.h"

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

// The text printed for -help, made from the option tables below.
std::string UsageText();

// Keeps the first malformed value's message (CommandLine.cpp).
class Validator;

// Checks one value of an option, a suboption or a filter and stores it in the command line.
using ApplyValue = void (*)(const std::string &value, CommandLine &line, Validator &check);

// A key of an option's suboption list ("-lavcopts vbitrate=800").
struct SubOptionDef {
    const char *key;
    const char *argument;     // how -help shows the value ("N", "0..2"); empty: a flag, where
                              // the bare key means key=1
    const char *defaultValue; // applied before the command line's own; nullptr: none
    ApplyValue apply;
    const char *help;
};

// A filter of -vf: its text after '=' is checked and turned into the filter's argument.
struct FilterDef {
    const char *name;
    const char *argument; // how -help shows it; empty: the filter takes none
    void (*apply)(VideoFilter &filter, Validator &check);
    const char *help;
};

enum class OptionKind {
    Flag,       // stands alone
    Value,      // takes the next argument; the last one given counts
    List,       // takes the next argument; every one given counts, in order
    SubOptions, // takes key=value:key=value:flag; repeated lists merge, later keys win
};

// One option. Adding an option is adding one row to the table in CommandLine.cpp: the parser,
// the defaults, the checks and -help all read it.
struct OptionDef {
    const char *name; // without its '-'
    OptionKind kind;
    const char *argument;     // how -help shows the value ("FILE", "avi|lavf")
    const char *defaultValue; // applied before the command line's own; nullptr: none
    const char *missing;      // the message when the option is absent; nullptr: optional
    ApplyValue apply;         // Value and List
    const std::vector<SubOptionDef> *subOptions; // SubOptions
    const char *help; // nullptr: another spelling of an option listed under its name
};

const std::vector<OptionDef> &Options();
const std::vector<FilterDef> &VideoFilters();

} // namespace vostrel
