// The option tables against what the parser and -help make of them: each row is listed with its
// default, each default passes its own row's check, and each kind of mistake has its message.
#include "options/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel {
namespace {

// A complete command line; `extra` goes after it.
ParseResult ParseWith(const std::vector<std::string> &extra) {
    // Seven arguments: the input and three options with one value each. EachMistakeHasItsMessage
    // builds the same list again to take one option out, so a new required option has to go into
    // both.
    std::vector<std::string> arguments = {"in.flv", "-o",   "out.avi", "-ovc",
                                          "lavc",   "-oac", "lavc"};
    // An option in `extra` may repeat one from the base, as "-o out.m3u8" does below, so the
    // parser has to accept a second occurrence.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ParseCommandLine(arguments);
}

// The part of -help from the line that starts with `entry` to the next entry at the same indent.
std::string HelpEntry(const std::string &usage, const std::string &entry) {
    // The leading newline ties the match to the start of a line, so a mention of the option inside
    // another entry's text is not taken for its own entry.
    const auto start = usage.find("\n" + entry);
    if (start == std::string::npos)
        return "";
    // The indent is read off `entry` itself: 2 for "  -ofps", 26 for a suboption's row.
    const std::size_t indent = entry.find_first_not_of(' ');
    const std::string sameIndent = "\n" + std::string(indent, ' ');
    // Each match is a newline followed by at least `indent` spaces. One more space after them
    // means a deeper line, a continuation or a suboption, which still belongs to this entry; the
    // search then resumes one character on. Lines with a smaller indent do not end the entry.
    auto end = start + 1;
    while ((end = usage.find(sameIndent, end + 1)) != std::string::npos)
        if (usage[end + 1 + indent] != ' ')
            break;
    // Both bounding newlines are left out: with start 10 and end 50 this takes the 39 characters
    // from 11 to 49. The last entry runs to the end of the text.
    return usage.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

// `argument` must not be null; an empty one yields the bare name without a separator. Options use
// a space, suboptions and filters "=".
std::string Spelled(const std::string &name, const char *argument, char separator) {
    return *argument ? name + separator + argument : name;
}

TEST(OptionTable, ListsEveryRowInTheHelpWithItsDefault) {
    const std::string usage = UsageText();
    for (const OptionDef &option : Options()) {
        // A row without help text is not expected in the listing.
        if (!option.help)
            continue;
        const std::string entry =
            HelpEntry(usage, Spelled(std::string("  -") + option.name, option.argument, ' '));
        ASSERT_FALSE(entry.empty()) << option.name;
        if (option.defaultValue) {
            EXPECT_NE(entry.find(std::string("(default ") + option.defaultValue + ")"),
                      std::string::npos)
                << entry;
        }
        if (option.kind != OptionKind::SubOptions)
            continue;
        for (const SubOptionDef &subOption : *option.subOptions) {
            if (!subOption.help)
                continue;
            // Searched within the option's own entry, so the same key listed under another option
            // cannot satisfy the check.
            const std::string subEntry = HelpEntry(
                entry, Spelled(std::string(26, ' ') + subOption.key, subOption.argument, '='));
            ASSERT_FALSE(subEntry.empty()) << option.name << " " << subOption.key;
            if (subOption.defaultValue) {
                EXPECT_NE(subEntry.find(std::string("(default ") + subOption.defaultValue + ")"),
                          std::string::npos)
                    << subEntry;
            }
        }
    }
    // Filters are looked up in the whole text, by spelling only.
    for (const FilterDef &filter : VideoFilters())
        EXPECT_NE(usage.find(Spelled(std::string(26, ' ') + filter.name, filter.argument, '=')),
                  std::string::npos)
            << filter.name;
}

TEST(OptionTable, EveryDefaultPassesItsOwnCheck) {
    for (const OptionDef &option : Options()) {
        if (option.defaultValue) {
            // The default goes through the parser as if typed by the user.
            const ParseResult parsed =
                ParseWith({std::string("-") + option.name, option.defaultValue});
            EXPECT_TRUE(parsed.commandLine) << option.name << ": " << parsed.error;
        }
        if (option.kind != OptionKind::SubOptions)
            continue;
        for (const SubOptionDef &subOption : *option.subOptions) {
            if (!subOption.defaultValue)
                continue;
            // Each suboption is tried alone, so a failure points to its own default.
            const ParseResult parsed =
                ParseWith({std::string("-") + option.name,
                           std::string(subOption.key) + "=" + subOption.defaultValue});
            EXPECT_TRUE(parsed.commandLine)
                << option.name << " " << subOption.key << ": " << parsed.error;
        }
    }
}

TEST(OptionTable, EachMistakeHasItsMessage) {
    for (const OptionDef &option : Options()) {
        const std::string name = std::string("-") + option.name;
        if (option.kind != OptionKind::Flag) {
            // The name comes last on the command line, so nothing follows that could be taken as
            // its value.
            EXPECT_EQ(ParseWith({name}).error, "Option " + name + " needs a value");
        }
        if (option.kind == OptionKind::SubOptions) {
            EXPECT_EQ(ParseWith({name, "nosuch=1"}).error,
                      "Unknown suboption \"nosuch\" of " + name);
        }
        // Only an option that must be given has a `missing` message.
        if (!option.missing)
            continue;
        // The complete command line without this option.
        std::vector<std::string> arguments = {"in.flv", "-o",   "out.avi", "-ovc",
                                              "lavc",   "-oac", "lavc"};
        for (auto it = arguments.begin(); it != arguments.end(); ++it)
            if (*it == name) {
                // Removes the option and its value. The erase invalidates `it`, so the loop has to
                // end here.
                arguments.erase(it, it + 2);
                break;
            }
        // Seven less two; still seven means the option was not found, and the parse below would
        // prove nothing.
        ASSERT_EQ(arguments.size(), 5u) << name << " is not in the complete command line";
        EXPECT_EQ(ParseCommandLine(arguments).error, option.missing);
    }
    EXPECT_EQ(ParseWith({"-nosuch"}).error, "Unknown option -nosuch");
}

TEST(OptionTable, KnowsEverySpellingOfHelp) {
    for (const char *spelling : {"-help", "--help", "-h", "--h"}) {
        // Help is asked for alone: the input, output and codecs are not required then.
        const ParseResult parsed = ParseCommandLine({spelling});
        ASSERT_TRUE(parsed.commandLine) << spelling << ": " << parsed.error;
        EXPECT_TRUE(parsed.commandLine->help) << spelling;
    }
}

// The edges of the ranges, and the muxers whose output is the one file vostrel writes.
TEST(OptionTable, TakesTheEdgesOfItsRanges) {
    // 240000/1000 is the upper edge 240 written as a fraction, and the two full scale sizes are
    // one frame in both orientations.
    const std::vector<std::vector<std::string>> accepted = {
        {"-ofps", "1/1001"},
        {"-ofps", "240"},
        {"-ofps", "240000/1000"},
        {"-vf", "scale=4096:2304"},
        {"-vf", "scale=2304:4096"},
        {"-vf", "scale=8192:-1"},
        {"-of", "lavf", "-lavfopts", "format=avi"},
        {"-of", "lavf", "-lavfopts", "format=mov"},
        {"-of", "lavf", "-lavfopts", "format=mp4"},
        {"-of", "lavf", "-lavfopts", "format=psp"},
        {"-of", "lavf", "-lavfopts", "format=ipod"},
        // The named muxer counts, not the name's extension.
        {"-of", "lavf", "-lavfopts", "format=mp4", "-o", "out.m3u8"},
        {"-of", "lavf", "-o", "out.mov"},
        {"-of", "lavf", "-o", "out.m4v"},
        {"-of", "lavf", "-o", "out.psp.mp4"},
    };
    for (const auto &extra : accepted) {
        const ParseResult parsed = ParseWith(extra);
        EXPECT_TRUE(parsed.commandLine) << extra.back() << ": " << parsed.error;
    }
}

} // namespace
} // namespace vostrel
