// The manual pages against the programs' own help, their rendering, the shell completion and
// where `cmake --install` puts them.
#include "QStringPrinter.h"
#include "batch/OutputFormats.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <set>

namespace {

const QString ManualFolder = QStringLiteral(KELVARA_SOURCE_DIR "/docs/man");
const QString Completion = QStringLiteral(KELVARA_SOURCE_DIR "/completion/kelvara-cli");
const QString Encoder = QStringLiteral(KELVARA_PROGRAM_DIR "/vostrel.dll");
constexpr int Deadline = 60000;

struct Ran {
    int exitCode = -1;
    QString out;
    QString err;
};

Ran Start(const QString &program, const QStringList &arguments, const QString &folder = {}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MANWIDTH", "80");
    environment.insert("MANPAGER", "cat");
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    Ran run;
    if (process.waitForFinished(Deadline) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString ReadText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Roff's fonts and escapes taken out of a line: what a reader sees of it.
QString Unroffed(QString line) {
    static const QRegularExpression fonts(R"(\\f[BIRP])");
    line.remove(fonts);
    line.replace("\\-", "-").replace("\\~", " ").replace("\\e", "\\");
    return line;
}

// The option names of one entry's heading ("-f, --format FORMAT": -f and --format), or, for a
// suboption, its option and its key ("-lavcopts vcodec").
void AddHeading(const QString &heading, bool suboption, const QString &option,
                std::set<QString> &names) {
    if (suboption) {
        const QString key = heading.trimmed().section(QRegularExpression("[= ]"), 0, 0);
        names.insert(option + ' ' + key);
        return;
    }
    for (QString word : heading.split(' ', Qt::SkipEmptyParts)) {
        if (word.endsWith(','))
            word.chop(1);
        if (word.startsWith('-'))
            names.insert(word);
    }
}

// The entries of a manual page's OPTIONS section: each .TP's heading, the suboptions being
// those inside .RS and .RE.
std::set<QString> ManualOptions(const QString &page) {
    std::set<QString> names;
    const QStringList lines = ReadText(page).split('\n');
    bool inOptions = false;
    int depth = 0;
    QString option;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(".SH"))
            inOptions = line == ".SH OPTIONS";
        else if (inOptions && line == ".RS")
            ++depth;
        else if (inOptions && line == ".RE")
            --depth;
        else if (inOptions && line == ".TP" && i + 1 < lines.size()) {
            const QString heading = Unroffed(lines[i + 1]);
            if (depth == 0)
                option = heading.section(' ', 0, 0).remove(',');
            AddHeading(heading, depth > 0, option, names);
        }
    }
    return names;
}

// kelvara-cli's --help: the headings of its OPTIONS section, indented by four.
std::set<QString> CliHelpOptions(const QString &help) {
    std::set<QString> names;
    bool inOptions = false;
    for (const QString &line : help.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(' '))
            inOptions = line == "OPTIONS";
        else if (inOptions && line.startsWith("    -"))
            AddHeading(line, false, {}, names);
    }
    return names;
}

// vostrel.dll -help: options at an indent of two, their suboptions and filters at 26.
std::set<QString> EncoderHelpOptions(const QString &help) {
    std::set<QString> names;
    static const QRegularExpression optionLine(R"(^  (-\S+))");
    static const QRegularExpression subLine(R"(^ {26}(\S.*)$)");
    QString option;
    for (const QString &line : help.split('\n')) {
        if (const QRegularExpressionMatch match = optionLine.match(line); match.hasMatch()) {
            option = match.captured(1);
            names.insert(option);
        } else if (const QRegularExpressionMatch sub = subLine.match(line); sub.hasMatch()) {
            AddHeading(sub.captured(1), true, option, names);
        }
    }
    return names;
}

QString Joined(const std::set<QString> &names) {
    return QStringList(names.begin(), names.end()).join(' ');
}

} // namespace

// Every option of the help is in the manual page, and every option of the page in the help.
TEST(ManualPages, ListTheOptionsTheHelpLists) {
    const Ran cli = Start(KELVARA_CLI, {"--help"});
    ASSERT_EQ(cli.exitCode, 0);
    const std::set<QString> cliHelp = CliHelpOptions(cli.out);
    EXPECT_TRUE(cliHelp.count("--skip-existing") && cliHelp.count("-0"))
        << Joined(cliHelp).toStdString();
    EXPECT_EQ(Joined(ManualOptions(ManualFolder + "/kelvara-cli.1")), Joined(cliHelp));

    const Ran encoder = Start(Encoder, {"-help"});
    ASSERT_EQ(encoder.exitCode, 0);
    const std::set<QString> encoderHelp = EncoderHelpOptions(encoder.out);
    EXPECT_TRUE(encoderHelp.count("-lavcopts vcodec") && encoderHelp.count("-vf scale"))
        << Joined(encoderHelp).toStdString();
    EXPECT_EQ(Joined(ManualOptions(ManualFolder + "/vostrel.dll.1")), Joined(encoderHelp));
}

// The page's table of formats is the program's: name, number, label and extension.
TEST(ManualPages, ListTheFormatsOfTheFormatTable) {
    const QString page = ReadText(ManualFolder + "/kelvara-cli.1");
    const qsizetype start = page.indexOf("\n.TS\n");
    const qsizetype end = page.indexOf("\n.TE\n");
    ASSERT_TRUE(start >= 0 && end > start);
    QStringList rows = page.mid(start, end - start).split('\n', Qt::SkipEmptyParts).mid(2);
    QStringList expected;
    for (int format = 0; format < kelvara::FormatCount; ++format)
        expected << QStringList{kelvara::FormatName(format), QString::number(format),
                                kelvara::FormatLabel(format), kelvara::FormatExtension(format)}
                        .join('\t');
    for (QString &row : rows)
        row.remove(" (the default)"); // the page's own words
    EXPECT_EQ(rows, expected);
}

TEST(ManualPages, RenderWithoutWarnings) {
    for (const char *page : {"kelvara.1", "kelvara-cli.1", "vostrel.dll.1"}) {
        SCOPED_TRACE(page);
        const QString path = ManualFolder + '/' + page;
        const Ran groff = Start("groff", {"-man", "-t", "-ww", "-z", path});
        EXPECT_EQ(groff.exitCode, 0);
        EXPECT_EQ(groff.err, "");
        const Ran man = Start("man", {"--warnings", "-l", path});
        EXPECT_EQ(man.exitCode, 0);
        EXPECT_EQ(man.err, "");
        EXPECT_TRUE(man.out.contains("NAME")) << man.out.left(200).toStdString();
    }
}

// The completion function driven as bash drives it, COMP_WORDS and COMP_CWORD, in a folder of
// one file and one folder.
TEST(BashCompletion, CompletesFormatsOptionsFilesAndFolders) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir("videos"));
    QFile file(folder.filePath("talk.flv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    QStringList formats;
    for (int format = 0; format < kelvara::FormatCount; ++format)
        formats << kelvara::FormatName(format);
    for (int format = 0; format < kelvara::FormatCount; ++format)
        formats << QString::number(format);
    const std::set<QString> helpOptions = CliHelpOptions(Start(KELVARA_CLI, {"--help"}).out);

    struct Case {
        const char *what;
        QStringList words; // the last is the word being completed
        QStringList replies;
    };
    const Case cases[] = {
        {"formats", {"kelvara-cli", "-f", ""}, formats},
        {"formats after =", {"kelvara-cli", "--format", "=", "x"}, {"xvid"}},
        {"options", {"kelvara-cli", "-"}, QStringList(helpOptions.begin(), helpOptions.end())},
        {"an option", {"kelvara-cli", "talk.flv", "--sk"}, {"--skip-existing"}},
        {"folders for -o", {"kelvara-cli", "-o", ""}, {"videos"}},
        {"files for inputs", {"kelvara-cli", "-q", "t"}, {"talk.flv"}},
        {"files for -a", {"kelvara-cli", "--batch-file", ""}, {"talk.flv", "videos"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Ran bash = Start("bash",
                               QStringList{"-c",
                                           R"(source "$0" && COMP_WORDS=("$@") &&
                                              COMP_CWORD=$(($# - 1)) && _kelvara_cli &&
                                              printf '%s\n' "${COMPREPLY[@]}")",
                                           Completion} +
                                   c.words,
                               folder.path());
        EXPECT_EQ(bash.exitCode, 0) << bash.err.toStdString();
        QStringList replies = bash.out.split('\n', Qt::SkipEmptyParts);
        QStringList expected = c.replies;
        if (QString(c.what) != "formats") { // the formats keep the table's order
            replies.sort();
            expected.sort();
        }
        EXPECT_EQ(replies, expected);
    }
}

// `cmake --install` lays out the pages where man finds them by name, and the completion where
// bash-completion loads it for the command.
TEST(ManualPages, InstallWhereManFindsThem) {
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const Ran install =
        Start(KELVARA_CMAKE, {"--install", KELVARA_PROGRAM_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    for (const char *name : {"kelvara", "kelvara-cli", "vostrel.dll"}) {
        SCOPED_TRACE(name);
        const QString page = prefix.path() + "/share/man/man1/" + name + ".1";
        EXPECT_EQ(ReadText(page), ReadText(ManualFolder + '/' + name + ".1"));
        const Ran found = Start("man", {"-M", prefix.path() + "/share/man", "-w", "1", name});
        EXPECT_EQ(found.out.trimmed(), page) << found.err.toStdString();
    }
    EXPECT_EQ(ReadText(prefix.path() + "/share/bash-completion/completions/kelvara-cli"),
              ReadText(Completion));
    EXPECT_TRUE(QFile::exists(prefix.path() + "/lib/kelvara/kelvara-cli"));
}
