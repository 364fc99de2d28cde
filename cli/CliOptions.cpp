/*
 * Turns the words of a command line into one CliOptions value and holds the text that explains
 * them. A single pass from left to right sorts the arguments into inputs, switches and options
 * with a value; the first one it can't accept ends the pass with a message in `error` and no
 * options at all. Nothing here opens a file or looks at a folder: paths are stored as they were
 * written. The parser, its error message and the help's table all take the formats from FormatName
 * and FormatCount, so they agree on names and numbers.
 */
#include "cli/CliOptions.h"

#include "batch/OutputFormats.h"

namespace kelvara {

namespace {

// The help text gives this limit as a written-out 64, so the two have to change together.
constexpr int MaxJobs = 64;

// Splits "--name=value" and "-xvalue"; `value` is empty when the option stands alone.
bool TakeOption(const QString &argument, const QString &shortName, const QString &longName,
                std::optional<QString> &value) {
    // The reset tells the caller to take the next argument as the value. When no form matches,
    // `value` is left untouched, so the caller can try one option after another with the same
    // variable.
    if (argument == shortName || argument == longName) {
        value.reset();
        return true;
    }
    // "--output=" yields a value that is present but empty, which is not the same as no value: the
    // caller then reports it instead of swallowing the next argument. For "--format=mov" the text
    // from position 9 on is "mov".
    if (argument.startsWith(longName + '=')) {
        value = argument.mid(longName.size() + 1);
        return true;
    }
    // "-j4" gives "4". The cut at 2 relies on short names being a dash and one letter. An equals
    // sign is not skipped here, so "-j=4" gives "=4", which is no number.
    if (argument.size() > 2 && argument.startsWith(shortName)) {
        value = argument.mid(2);
        return true;
    }
    return false;
}

// "mp4, divx, ..., psp": every format's command-line name.
QString FormatNames() {
    QStringList names;
    for (int index = 0; index < FormatCount; ++index)
        names << FormatName(index);
    return names.join(", ");
}

// One line a format for the help: its name, number, label and extension.
QString FormatTable() {
    QString table;
    for (int index = 0; index < FormatCount; ++index) {
        // Negative widths pad on the right, which lines up the columns; a longer text is not cut
        // but pushes the rest of its line along. The row marked as the default is index 0, the
        // value CliOptions::Format starts with, so a new default needs both places changed.
        table += QString("            %1 %2 %3 %4%5\n")
                     .arg(FormatName(index), -5)
                     .arg(index, -3)
                     .arg(FormatLabel(index), -18)
                     .arg(FormatExtension(index), index == 0 ? " (the default)" : "");
    }
    return table;
}

} // namespace

std::optional<int> FormatByName(const QString &name) {
    for (int index = 0; index < FormatCount; ++index) {
        // Names match in any case, so "MOV" finds "mov". Numbers are compared as text, so "2"
        // matches but "02" and "+2" don't.
        if (name.compare(FormatName(index), Qt::CaseInsensitive) == 0 ||
            name == QString::number(index))
            return index;
    }
    return std::nullopt;
}

// `error` is written only on failure. A repeated format, output or jobs option replaces the
// earlier one, while batch files add up. Parsing goes on after --help, so a bad argument behind it
// still fails the whole line.
std::optional<CliOptions> ParseCliOptions(const QStringList &arguments, QString &error) {
    CliOptions options;
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // A lone "-" becomes an input here, but after -a it never gets this far, because the
        // option takes it as its value below. An empty argument doesn't begin with a dash and is
        // therefore an input too.
        if (optionsEnded || argument == "-" || !argument.startsWith('-')) {
            options.Inputs << argument;
            continue;
        }
        // Only the first "--" is dropped. Later ones are caught by the test above and become
        // inputs, as does a file named "-x.flv" written after it.
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // The switches are compared whole, so they can't be joined or given a value: "-qh" and
        // "--json=1" both end up as unknown options.
        if (argument == "-h" || argument == "--help") {
            options.Help = true;
            continue;
        }
        if (argument == "--json") {
            options.Json = true;
            continue;
        }
        if (argument == "-q" || argument == "--quiet") {
            options.Quiet = true;
            continue;
        }
        if (argument == "--skip-existing") {
            options.SkipExisting = true;
            continue;
        }
        if (argument == "-0" || argument == "--null") {
            // One flag serves the whole run, so it also governs batch files named before it on the
            // line.
            options.NulSeparated = true;
            continue;
        }

        std::optional<QString> value;
        // Stays null when none of the options below matches; that is how an unknown option is told
        // from one that merely lacks its value.
        const char *which = nullptr;
        if (TakeOption(argument, "-f", "--format", value))
            which = "format";
        else if (TakeOption(argument, "-o", "--output", value))
            which = "output";
        else if (TakeOption(argument, "-j", "--jobs", value))
            which = "jobs";
        else if (TakeOption(argument, "-a", "--batch-file", value))
            which = "batch-file";
        if (!which) {
            error = "unknown option " + argument;
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like: "-a -" names standard input, and "-o
        // -x" names a folder "-x". Advancing `i` keeps the loop from reading the value a second
        // time as an input or option.
        if (!value) {
            if (i + 1 >= arguments.size()) {
                error = "option " + argument + " needs a value";
                return std::nullopt;
            }
            value = arguments[++i];
        }
        if (qstrcmp(which, "format") == 0) {
            const std::optional<int> format = FormatByName(*value);
            if (!format) {
                error = "unknown format " + *value + " (" + FormatNames() + " or 0 to " +
                        QString::number(FormatCount - 1) + ")";
                return std::nullopt;
            }
            options.Format = *format;
        } else if (qstrcmp(which, "output") == 0) {
            // An empty OutputFolder stands for "each input's own folder", so letting -o "" through
            // would quietly act as if the option had not been given, for instance when a script's
            // variable is unset.
            if (value->isEmpty()) {
                error = "the output folder is empty";
                return std::nullopt;
            }
            options.OutputFolder = *value;
        } else if (qstrcmp(which, "batch-file") == 0) {
            if (value->isEmpty()) {
                error = "the batch file's name is empty";
                return std::nullopt;
            }
            // In "a.flv -a list b.flv" the position is 1, which places the entries of the list
            // between the two files. Batch files given back to back share a position, and their
            // order in the vector tells which comes first.
            options.BatchFiles.push_back({*value, options.Inputs.size()});
        } else {
            // toInt clears the flag for text that is no number and for one too large for an int,
            // so "2x" is refused by the flag, and 0 and 65 by the range.
            bool isNumber = false;
            const int jobs = value->toInt(&isNumber);
            if (!isNumber || jobs < 1 || jobs > MaxJobs) {
                error = "the number of jobs must lie from 1 to " + QString::number(MaxJobs);
                return std::nullopt;
            }
            options.Jobs = jobs;
        }
    }
    // A batch file counts as input even if it turns out to list nothing, since it has not been
    // read yet. Help needs no input.
    if (options.Inputs.isEmpty() && options.BatchFiles.empty() && !options.Help) {
        error = "no input given";
        return std::nullopt;
    }
    return options;
}

// The text is a template whose single place marker, %1, receives the format table. QString::arg
// treats any percent sign followed by a digit as a marker, so new text must not contain another
// one by accident. The table ends its last line itself, and the line break after the marker then
// makes the blank line before the next option. In the raw string a backslash stands for itself, so
// "\r" and "\x1b" are printed as written.
QString CliHelpText() {
    return QString::fromUtf8(
               R"help(NAME
    kelvara-cli - convert Flash Video files and watch pages without a window

SYNOPSIS
    kelvara-cli [-f|--format FORMAT] [-o|--output FOLDER] [-j|--jobs N] [--skip-existing]
                [--json] [-q] [-a|--batch-file FILE [-0|--null]]... [INPUT...]

DESCRIPTION
    Runs the batch of the Kelvara window unattended: every INPUT becomes one row, converted by
    the encoder that lies beside the program. A row that fails is reported and the batch goes
    on with the next one. Output names are never reused: when a name is taken, "(1)", "(2)", ...
    is added, and a name is reserved the moment it is chosen, so several rows or several
    kelvara-cli processes can write into one folder at once.

    INPUT is a local FLV file or a watch-page address of the video site. An argument that
    begins with a scheme and "://" (http://, https://, ...) is taken as an address and must
    belong to the site; any other argument is a file. An input given twice (a file also by
    another path, such as ./a.flv or sub/../a.flv) is converted once. Inputs may also come
    from batch files (-a), which take their place among the arguments.

OPTIONS
    -f, --format FORMAT
        The output format, by name or by number:
%1
    -o, --output FOLDER
        Write every output into FOLDER, which must exist. Without it, each file's output goes
        beside that file, and each address's output into the current folder.

    -j, --jobs N
        Run up to N rows at once (1 to 64; default 1).

    --skip-existing
        Convert only what is missing, so that a run can be repeated after a crash or by a job
        runner's retry. Each output records the input it was made from (the extended
        attribute user.kelvara.source). A row whose output name (the output folder, the
        input's name and the format's extension, or one with "(1)", "(2)", ... up to the
        first free one) holds a complete output made from its input, a regular non-empty
        file and not a link, is reported done with that file and not converted again; it
        counts as converted. An output made from another input of the same name is passed
        over, and one that records no input (made by an older version, or replaced since)
        counts as this input's. When another job, in this run
        or another kelvara-cli process, is writing the name, the row waits until that job
        ends, then takes the output it left or converts the input itself: one input is
        converted once, however many runs are given it. A name whose marker is locked by
        something that is not a running Kelvara job fails the row with the reason; a lock
        that this host cannot trace (a job on another host) is waited for 30 minutes at most.
        A watch page's name comes from the page's title, so its page is read first, but
        nothing is downloaded for an output that is at its plain name. An empty file, a link
        or a folder at a name does not count (the output then gets the next name as without
        this option).

    -a, --batch-file FILE
        Read inputs from FILE, one a line, "-" for standard input. Blank lines and lines whose
        first non-blank character is "#" are passed over, and the "\r" of a line ending in
        "\r\n" is removed; everything else on a line is the input's name, blanks included.
        Each entry is taken as an argument would be (addresses, inputs given twice), and may
        be given more than once; an entry repeated is read once. A batch file that cannot be
        read, or lists more than a million different inputs, ends the run with status 2; one
        that lists nothing is no error, and a run with nothing to do exits with 0.

    -0, --null
        Batch files are NUL-separated instead, as find -print0 writes them: any name can be
        listed, a newline in it too. Only empty entries are passed over.

    --json
        Print one JSON object a line on standard output instead of progress lines, each row's
        state as it changes:
            {"input":"a.flv","state":"converting","percent":41}
            {"input":"a.flv","state":"done","output":"/videos/a.mp4"}
            {"input":"d.flv","state":"done","output":"/videos/d.mp4","skipped":true}
            {"input":"e.flv","state":"waiting","output":"/videos/e.mp4"}
            {"input":"b.flv","state":"failed","message":"Can't convert \"b.flv\".",
             "reason":"the encoder's last word, or the download's, on why"}
            {"input":"c.flv","state":"stopped"}
        and at the end {"converted":1,"failed":1,"stopped":1,"seconds":12.5}. The states are
        downloading, converting, waiting (with --skip-existing, for the named output that
        another job is writing), done ("skipped":true when the output was there already),
        failed and stopped. Names and texts are given exactly.

    -q, --quiet
        Print only errors; with --json, the JSON lines as well.

    -h, --help
        Print this text.

OUTPUT
    Messages go to standard error as "kelvara-cli: ERROR: text" or
    "kelvara-cli: INFORMATION: text"; a failed row's error is followed by
    "kelvara-cli: REASON: text" when the encoder or the download said why (a stall, the
    room left, the size cap, the site's HTTP status). On a terminal, standard output
    shows one line for each running row: its name, a bar, the percentage, the speed and the
    time left. Elsewhere it gets the path of each converted file, one a line. A summary
    (converted, failed, stopped, time) ends the run on standard error. Control characters
    and bidirectional controls in names and messages are printed escaped, as \x1b or
    \u202e, and a backslash as \\; only --json gives them as they are.

    SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGALRM ends every encoder and transfer at once and
    removes what they had written: those rows are stopped, and rows not yet begun are left
    alone. A run killed outright (SIGKILL, a power cut) can leave only files named
    NAME.kelvara.part and NAME.vostrel-PID.part beside the outputs; the next run takes their
    names over. A kill in the instant an encoder replaces an empty file or a link at an
    output's name can leave that entry as NAME.vostrel-PID.kept, which no run removes.

EXIT STATUS
    0   every row converted (or, with --skip-existing, was there already)
    1   at least one row failed
    2   a usage error, a batch file that cannot be read, a refused address, a missing
        output folder or a missing encoder; nothing was converted
    129, 130, 131, 142, 143
        ended by SIGHUP, SIGINT, SIGQUIT, SIGALRM or SIGTERM

EXAMPLES
    kelvara-cli ~/videos/*.flv
    kelvara-cli -f psp -o ~/psp -j 2 talk.flv http://www.youtube.com/watch?v=k3lv4r4dem0
    ls *.flv | parallel -j 2 kelvara-cli -q -o out {}
    find . -name '*.flv' -print0 | kelvara-cli --skip-existing -j 2 -o out -0 -a -
)help")
        .arg(FormatTable());
}

} // namespace kelvara
