// kelvara-cli run as a child process on real FLV files, the built encoder and a loopback site.
#include "cli/KelvaraCli.h"
#include "QStringPrinter.h"
#include "cli/BatchFile.h"
#include "cli/Console.h"
#include "fixtures/InputTable.h"
#include "fixtures/Media.h"
#include "fixtures/WatchSite.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "util/UniqueFd.h"
#include "youtube/WatchPageScanner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace kelvara;

namespace {

// Upper limit, in milliseconds, for one wait on a child: 180000 is three minutes. Finish uses it
// for the end of a run, and the polling loops pass it to waitForReadyRead, where it limits the
// silence between two pieces of output rather than the loop as a whole.
constexpr int RunDeadlineMs = 180000;

// What a finished child left behind. exitCode stays -1 unless the program ended by itself, so a
// run killed by a signal it did not handle can't be mistaken for one with status 0, 1 or 2.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// The media every case copies: a short clip, a longer one that keeps an encoder busy for a
// while, and a file that only pretends to be video.
class Media {
public:
    // The function-local static builds the media on the first call and keeps them until the test
    // program ends, so the ffmpeg work is done once for all cases. Tests copy from here rather
    // than convert in place, because outputs can land beside their input and would leak from one
    // case into the next.
    static Media &Get() {
        static Media media;
        return media;
    }
    QString Short() const { return dir_.filePath("short.flv"); }
    QString Long() const { return dir_.filePath("long.flv"); }
    QString Corrupt() const { return dir_.filePath("corrupt.flv"); }
    bool Ready() const { return ready_; }

private:
    Media() {
        // The && chain stops at the first clip that can't be made, and ready_ then stays false,
        // which SetUp turns into a failed assertion for each case.
        ready_ = fixtures::MakeFlv(Short(), 2) && fixtures::MakeFlv(Long(), 12, "320x240");
        QFile corrupt(Corrupt());
        // The open comes before the write in the chain, so an unopened file is not written to. The
        // bytes begin with "FLV" but hold no streams; the file passes as an input by its name and
        // fails once the encoder reads it.
        ready_ = ready_ && corrupt.open(QIODevice::WriteOnly) &&
                 corrupt.write("FLV\x01\x05 this is no video at all") > 0;
    }
    // Owns the clips on disk: the folder goes when the static object is destroyed, so paths from
    // Short, Long and Corrupt are valid for the whole test run.
    QTemporaryDir dir_;
    bool ready_ = false;
};

// Gives each case a scratch folder of its own with "tmp" and "out" inside. Prepare sets up a child
// without starting it, Finish waits and collects, and Cli joins the two for the plain case; tests
// that signal or poll a running child call the parts themselves.
class KelvaraCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::HaveFfmpeg()) << "ffmpeg makes the test media";
        ASSERT_TRUE(Media::Get().Ready());
        ASSERT_TRUE(dir_.isValid());
        // "tmp" becomes the child's TMPDIR and "out" is the usual -o folder. Both are directories,
        // so Files(dir_.path()) doesn't list them and a check of the top folder sees just inputs
        // and stray outputs.
        ASSERT_TRUE(QDir(dir_.path()).mkpath("tmp"));
        ASSERT_TRUE(QDir(dir_.path()).mkpath("out"));
    }

    QString In(const QString &name) const { return dir_.filePath(name); }
    QString Out() const { return dir_.filePath("out"); }
    QString Tmp() const { return dir_.filePath("tmp"); }

    // Copies `source` to `name` (folders made as needed) and returns the copy's path.
    QString Copy(const QString &source, const QString &name) const {
        const QString path = In(name);
        // mkpath also succeeds when the folder exists, so several copies may go into one folder.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // QFile::copy refuses to overwrite, so a second copy to a name already in use fails the
        // test. Loops that reuse a name must clear the folder between rounds.
        EXPECT_TRUE(QFile::copy(source, path)) << name.toStdString();
        return path;
    }

    // The child gets a temporary folder of its own, so that what it leaves there shows.
    void Prepare(QProcess &process, const QString &program, const QStringList &arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is inherited, PATH included. With TMPDIR moved, an empty
        // Files(Tmp()) after a run shows that the program removed its temporary files, with no
        // noise from other processes.
        environment.insert("TMPDIR", Tmp());
        process.setProcessEnvironment(environment);
        // The working folder matters to the tests: relative inputs such as "good.flv" resolve
        // against it, and the output of a watch page lands there when no -o is given.
        process.setWorkingDirectory(dir_.path());
        process.setProgram(program);
        process.setArguments(arguments);
    }

    // Waits for a started child and drains both its channels. Reading consumes the data, so a test
    // that has already read part of the output must put that part in front of run.out itself.
    Outcome Finish(QProcess &process) const {
        Outcome run;
        // waitForFinished returns false for a process that has already ended, so the state is
        // looked at first. JobsRunThatManyEncodersAtOnce depends on this: its polling loop has
        // seen the end before it calls Finish.
        EXPECT_TRUE(process.state() == QProcess::NotRunning ||
                    process.waitForFinished(RunDeadlineMs))
            << "the program has not ended";
        // QProcess reports death by signal as a crash exit, which becomes -1 here. A program that
        // catches the signal and exits by itself gives its real code, such as 143 for SIGTERM (128
        // + 15).
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    Outcome Cli(const QStringList &arguments) const {
        QProcess process;
        Prepare(process, KELVARA_CLI, arguments);
        process.start();
        return Finish(process);
    }

    QStringList Files(const QString &folder) const {
        // Hidden and System bring in dot files, pipes and broken links too, so an unexpected
        // leftover can't escape a comparison. Subfolders are left out. Sorting by name puts
        // "x(1).mp4" before "x.mp4", as '(' comes before '.', and the expected lists are written
        // in that order.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    QTemporaryDir dir_;
};

QStringList Lines(const QString &text) {
    // Skipping empty parts drops the piece after the final newline, so "a\nb\n" gives two lines.
    // Blank lines vanish as well, and an empty text gives an empty list.
    return text.split('\n', Qt::SkipEmptyParts);
}

// Parses the --json output one line at a time. A line that is no object fails the test but still
// adds an empty object, so the caller's loops go on over the rest.
std::vector<QJsonObject> JsonLines(const QString &text) {
    std::vector<QJsonObject> objects;
    for (const QString &line : Lines(text)) {
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        EXPECT_TRUE(document.isObject()) << line.toStdString();
        objects.push_back(document.object());
    }
    return objects;
}

// Each input's states in the order --json gave them, each once a change.
std::map<QString, QStringList> StatesOf(const std::vector<QJsonObject> &objects) {
    std::map<QString, QStringList> states;
    for (const QJsonObject &object : objects) {
        // The closing summary object has counts but no "input", so it is passed over here.
        if (!object.contains("input"))
            continue;
        QStringList &seen = states[object["input"].toString()];
        const QString state = object["state"].toString();
        // Progress repeats a state: converting at 0, converting at 40, then done becomes
        // {converting, done}. A state that comes back after another one is kept, so a wrong order
        // still shows.
        if (seen.isEmpty() || seen.last() != state)
            seen << state;
    }
    return states;
}

// The encoder children of `parent` that run now, found in /proc.
// Whether the process holds an FLV file open: an encoder at work holds its input, one started
// ahead for a row to come only its pipes (and its libraries while it loads them).
bool HoldsAnInput(const QString &process) {
    // Each entry of this folder is a link named after a descriptor number and pointing at what is
    // open. If the process has ended, the listing is empty and the answer is false.
    const QString folder = "/proc/" + process + "/fd";
    for (const QString &fd :
         QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(folder + "/" + fd).symLinkTarget().endsWith(".flv"))
            return true;
    }
    return false;
}

// The encoders at work that `parent` started.
int EncoderChildren(qint64 parent) {
    int count = 0;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        // /proc also holds names such as "self" and "sys"; the conversion fails for them and they
        // are skipped.
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        // A process can end between the listing and this open, so a missing stat file is ordinary
        // and means one process fewer.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // For "123 (my prog) S 77 ..." the text after the last ")" and its blank is "S 77 ...", so
        // fields[0] is the state and fields[1] the parent id. Searching from the right keeps the
        // split correct even when the name itself holds a ")".
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid ...: the name may hold blanks, so the fields follow its ")".
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // State Z is a zombie: it has ended and merely awaits its parent's wait, so it is no
        // encoder at work.
        if (fields.size() < 2 || fields[1].toLongLong() != parent || fields[0] == "Z")
            continue;
        if (QFileInfo("/proc/" + entry + "/exe").symLinkTarget().endsWith("vostrel.dll") &&
            HoldsAnInput(entry))
            ++count;
    }
    return count;
}

// Processes whose command line mentions `text`.
int ProcessesMentioning(const QString &text) {
    int count = 0;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmdline("/proc/" + entry + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes, so the search works for text inside
        // one argument, such as a path, and not for text spanning two. A process that has gone, or
        // shows no command line, doesn't count.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            ++count;
    }
    return count;
}

// The entries of `folder` as the file system names them, bytes and all.
std::set<QByteArray> NativeEntries(const QByteArray &folder) {
    std::set<QByteArray> entries;
    if (DIR *listing = ::opendir(folder.constData())) {
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                entries.insert(name);
        }
        ::closedir(listing);
    }
    return entries;
}

// Waits, for a minute at most, until `done` holds; false if it never did.
bool WaitFor(const std::function<bool()> &done) {
    // The steady clock is unaffected by changes of the system time. The condition is tested before
    // the deadline, so it is evaluated at least once, and again after each 10 ms sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Asks ffprobe for the stream types; the csv form prints a line such as "stream,video". The exit
// status alone is not enough, as a file with sound but no picture also probes cleanly. A probe
// that can't start or takes over 60 seconds counts as false.
bool Probes(const QString &path) {
    QProcess ffprobe;
    ffprobe.start("ffprobe",
                  {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv", path});
    return ffprobe.waitForFinished(60000) && ffprobe.exitCode() == 0 &&
           ffprobe.readAllStandardOutput().contains("video");
}

} // namespace

TEST_F(KelvaraCli, ACorruptRowFailsAndTheOthersAreConverted) {
    const QString first = Copy(Media::Get().Short(), "in/first.flv");
    const QString corrupt = Copy(Media::Get().Corrupt(), "in/corrupt.flv");
    const QString last = Copy(Media::Get().Short(), "in/last.flv");

    // Four arguments, but `first` is named twice, so the run has three rows and the summary reads
    // "2 converted, 1 failed". The corrupt row stands in the middle to show that the one behind it
    // is still converted. With no -o the outputs go beside the inputs.
    const Outcome run = Cli({first, corrupt, last, first});
    // Status 1 means that the batch ran and at least one row failed; 2 is kept for runs refused
    // before any row starts.
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(Lines(run.out), QStringList({In("in/first.mp4"), In("in/last.mp4")}))
        << "beside each input, the input given twice converted once";
    EXPECT_TRUE(run.err.contains("kelvara-cli: ERROR: Can't convert \"" + corrupt + "\".\n"))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("kelvara-cli: 2 converted, 1 failed,")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("INFORMATION")) << "no success message after a failure";
    EXPECT_EQ(Files(In("in")),
              QStringList({"corrupt.flv", "first.flv", "first.mp4", "last.flv", "last.mp4"}));
    EXPECT_TRUE(Files(Tmp()).isEmpty());
}

TEST_F(KelvaraCli, EachFormatByNameOrNumber) {
    struct Case {
        const char *format;
        const char *extension;
    };
    // "XVID" in capitals must be accepted like the lower-case names, and "3" must give the same
    // extension as "mov". The extensions .xvid.avi and .psp.mp4 differ from plain .avi and .mp4,
    // so the file name tells which format was used.
    const Case cases[] = {{"mp4", ".mp4"}, {"divx", ".divx"},   {"XVID", ".xvid.avi"},
                          {"mov", ".mov"}, {"psp", ".psp.mp4"}, {"3", ".mov"}};
    const QString input = Copy(Media::Get().Short(), "clip.flv");
    for (const Case &c : cases) {
        const Outcome run = Cli({"-q", "--format", c.format, "-o", Out(), input});
        const QString output = Out() + "/clip" + c.extension;
        EXPECT_EQ(run.exitCode, 0) << c.format << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty() && run.err.isEmpty()) << "-q prints only errors";
        EXPECT_TRUE(Probes(output)) << c.format;
        // "mov" and "3" both write clip.mov. Were the first one left, the last case would find the
        // name taken, and Probes could be satisfied by the older file.
        QFile::remove(output);
    }
}

// Each case pairs a usable clip.flv with one bad argument, apart from "no input". The refused
// argument stands sometimes before and sometimes after the clip, so the whole command line must be
// checked before the first row starts; otherwise the clip would already be converted when the
// error is found.
TEST_F(KelvaraCli, ChecksBeforeTheBatchStopItWithStatusTwoAndConvertNothing) {
    const QString input = Copy(Media::Get().Short(), "clip.flv");
    struct Case {
        const char *what;
        QStringList arguments;
        QString message;
    };
    const Case cases[] = {
        {"an address of another site",
         {input, "http://example.com/watch?v=abc"},
         "kelvara-cli: INFORMATION: Please input a YouTube webpage URL.\n"},
        {"the bare watch address",
         {"http://www.youtube.com/watch?v=", input},
         "kelvara-cli: INFORMATION: Please input a YouTube webpage URL.\n"},
        {"a missing output folder",
         {"-o", In("missing"), input},
         "kelvara-cli: ERROR: Directory \"" + In("missing") + "\" don't exists.\n"},
        {"an unknown format", {"-f", "webm", input}, "kelvara-cli: ERROR: unknown format webm"},
        {"no jobs", {"-j", "0", input}, "kelvara-cli: ERROR: the number of jobs"},
        {"an option without its value", {input, "-o"}, "kelvara-cli: ERROR: option -o needs"},
        {"no input", {"-q"}, "kelvara-cli: ERROR: no input given"},
        {"a missing batch file",
         {"-a", In("missing.txt"), input},
         "kelvara-cli: ERROR: cannot read the batch file \"" + In("missing.txt") +
             "\": No such file or directory\n"},
        {"a folder as the batch file",
         {"--batch-file=" + In("tmp"), input},
         "kelvara-cli: ERROR: cannot read the batch file \"" + In("tmp") + "\": Is a directory\n"},
        {"a batch file without its name", {input, "-a"}, "kelvara-cli: ERROR: option -a needs"},
    };
    for (const Case &c : cases) {
        const Outcome run = Cli(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.what;
        // Compared as a prefix: some expected messages are given only up to the part that matters,
        // and anything may follow. It must still be the first thing on standard error.
        EXPECT_TRUE(run.err.startsWith(c.message)) << c.what << ": " << run.err.toStdString();
        // Most cases give no usable -o, so a conversion made in spite of the error would appear as
        // clip.mp4 right here beside its input.
        EXPECT_EQ(Files(dir_.path()), QStringList({"clip.flv"})) << c.what;
    }
    const Outcome help = Cli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("EXIT STATUS"));
}

TEST_F(KelvaraCli, AnEncoderThatFailsItsCheckStopsTheBatch) {
    const QString input = Copy(Media::Get().Short(), "clip.flv");
    // The program is copied into a folder of its own because it is the encoder beside the program
    // that is being replaced; the built encoder stays untouched for the other tests.
    const QString program = Copy(KELVARA_CLI, "bin/kelvara-cli");
    // The copy must be executable for QProcess to start it, so the built program's permissions are
    // set on it explicitly.
    QFile::setPermissions(program, QFile::permissions(KELVARA_CLI));
    QFile encoder(QFileInfo(KELVARA_CLI).absolutePath() + "/vostrel.dll");
    ASSERT_TRUE(encoder.open(QIODevice::ReadOnly));
    // Taken whole to cut a genuine prefix from it: the 2047-byte case starts with the right bytes
    // and is wrong by its length, while the 4096 'Z' bytes are wrong in content.
    const QByteArray bytes = encoder.readAll();

    struct Case {
        const char *what;
        std::optional<QByteArray> encoderFile;
    };
    const Case cases[] = {
        {"no encoder", std::nullopt},
        {"a short encoder", bytes.left(2047)},
        {"an encoder with other bytes", QByteArray(4096, 'Z')},
    };
    for (const Case &c : cases) {
        // Clears what the previous case put there. In the first case nothing is there yet, and
        // without an encoderFile nothing is written, so the program finds no encoder at all.
        QFile::remove(In("bin/vostrel.dll"));
        if (c.encoderFile) {
            QFile file(In("bin/vostrel.dll"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.encoderFile);
        }
        QProcess process;
        Prepare(process, program, {input});
        process.start();
        const Outcome run = Finish(process);
        EXPECT_EQ(run.exitCode, 2) << c.what;
        // An exact match, not a prefix: the same single line for all three causes, and nothing
        // printed after it.
        EXPECT_EQ(run.err,
                  "kelvara-cli: ERROR: MPEG4 codec files missed, software need re-install.\n")
            << c.what;
        EXPECT_EQ(Files(dir_.path()), QStringList({"clip.flv"})) << c.what;
    }
}

// The long clip makes progress visible between start and end. The inputs are given as relative
// names, and the objects must repeat them as typed, while the error message names the corrupt file
// by its full path.
TEST_F(KelvaraCli, JsonGivesOneObjectALine) {
    Copy(Media::Get().Long(), "good.flv");
    const QString corrupt = Copy(Media::Get().Corrupt(), "corrupt.flv");
    const Outcome run = Cli({"--json", "-o", Out(), "good.flv", "corrupt.flv"});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();

    std::vector<QJsonObject> objects;
    for (const QString &line : Lines(run.out)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        ASSERT_TRUE(document.isObject()) << line.toStdString();
        objects.push_back(document.object());
    }
    // At the least one object about each of the two rows and the closing summary.
    ASSERT_GE(objects.size(), 3u);
    std::set<int> percents;
    for (const QJsonObject &object : objects) {
        // Collects the distinct percentages of the good row. Objects of that state without a
        // percent are allowed and are passed over. The set is sorted, so its first and last
        // elements are the bounds checked below.
        if (object["input"] == "good.flv" && object["state"] == "converting" &&
            object.contains("percent"))
            percents.insert(object["percent"].toInt());
    }
    EXPECT_FALSE(percents.empty());
    EXPECT_GE(*percents.begin(), 0);
    EXPECT_LE(*percents.rbegin(), 100);
    // More than two distinct values means that something other than a start and an end value was
    // reported.
    EXPECT_GT(percents.size(), 2u) << "progress on the way, not just its ends";

    // Gives the first object for this input and state, or an empty one. Indexing an empty object
    // yields an undefined value, so a missing row turns into a failed comparison below instead of
    // a crash.
    const auto find = [&](const char *input, const char *state) -> QJsonObject {
        for (const QJsonObject &object : objects) {
            if (object["input"] == input && object["state"] == state)
                return object;
        }
        return {};
    };
    EXPECT_EQ(find("good.flv", "done")["output"], Out() + "/good.mp4");
    EXPECT_EQ(find("corrupt.flv", "failed")["message"], "Can't convert \"" + corrupt + "\".");
    EXPECT_TRUE(find("corrupt.flv", "failed")["reason"].toString().startsWith("vostrel: "))
        << "the encoder's last word";
    // The summary has to be the last line: back() is the object after which nothing else is
    // printed.
    EXPECT_EQ(objects.back()["converted"], 1);
    EXPECT_EQ(objects.back()["failed"], 1);
    EXPECT_TRUE(objects.back()["seconds"].isDouble());
    EXPECT_EQ(Files(Out()), QStringList({"good.mp4"}));
    EXPECT_TRUE(Probes(Out() + "/good.mp4"));
}

// Samples the number of working encoders through the whole run and keeps the highest. With -j 2
// both must be seen together at some moment; with -j 1 two must not be seen in any sample. Long
// clips keep the encoders busy long enough to overlap and to be caught.
TEST_F(KelvaraCli, JobsRunThatManyEncodersAtOnce) {
    struct Case {
        int jobs;
        int most;
    };
    for (const Case c : {Case{2, 2}, Case{1, 1}}) {
        // The folder is named after the job count, "2/a.flv" and then "1/a.flv", so the second
        // round has fresh inputs and doesn't meet the outputs of the first beside them.
        const QStringList inputs = {Copy(Media::Get().Long(), QString("%1/a.flv").arg(c.jobs)),
                                    Copy(Media::Get().Long(), QString("%1/b.flv").arg(c.jobs))};
        QProcess process;
        Prepare(process, KELVARA_CLI, QStringList{"-q", "-j", QString::number(c.jobs)} + inputs);
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        int most = 0;
        // waitForFinished doubles as the 20 ms pause: it returns false while the program runs,
        // which triggers a sample, and true once it has ended, which closes the loop.
        while (!process.waitForFinished(20))
            most = qMax(most, EncoderChildren(process.processId()));
        const Outcome run = Finish(process);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(most, c.most) << "-j " << c.jobs;
    }
}

// Both programs want x.mp4, y.mp4 and z.mp4 in the same folder at the same time, with two slots
// each. Choosing a free name must therefore be atomic between processes: of two contenders one
// gets x.mp4 and the other x(1).mp4, and neither overwrites the other.
TEST_F(KelvaraCli, TwoProgramsIntoOneFolderNeverShareAName) {
    QStringList first;
    QStringList second;
    for (const char *name : {"x.flv", "y.flv", "z.flv"}) {
        first << Copy(Media::Get().Short(), QString("a/") + name);
        second << Copy(Media::Get().Short(), QString("b/") + name);
    }
    QProcess one;
    QProcess two;
    Prepare(one, KELVARA_CLI, QStringList{"-j", "2", "-o", Out()} + first);
    Prepare(two, KELVARA_CLI, QStringList{"-j", "2", "-o", Out()} + second);
    // Both are started before either is waited for, so that their runs overlap.
    one.start();
    two.start();
    const Outcome runOne = Finish(one);
    const Outcome runTwo = Finish(two);
    EXPECT_EQ(runOne.exitCode, 0) << runOne.err.toStdString();
    EXPECT_EQ(runTwo.exitCode, 0) << runTwo.err.toStdString();

    const QStringList outputs = Lines(runOne.out) + Lines(runTwo.out);
    // The paths the two programs report are pooled. Fewer than six distinct ones would mean that
    // both claim the same file, even if the folder listing happened to look right.
    EXPECT_EQ(QSet<QString>(outputs.begin(), outputs.end()).size(), 6)
        << outputs.join(" ").toStdString();
    EXPECT_EQ(Files(Out()),
              QStringList({"x(1).mp4", "x.mp4", "y(1).mp4", "y.mp4", "z(1).mp4", "z.mp4"}));
    for (const QString &output : outputs)
        EXPECT_TRUE(Probes(output)) << output.toStdString();
}

TEST_F(KelvaraCli, WatchPageRowsConvertIntoTheCurrentFolderAndAFailedOneDoesNotStopTheBatch) {
    fixtures::WatchSite site;
    QFile video(Media::Get().Short());
    ASSERT_TRUE(video.open(QIODevice::ReadOnly));
    // The site serves a real clip, so the row goes through the whole path: read the page, download
    // the video, convert it. No page is set for "absent", which makes that row fail.
    site.SetVideo(video.readAll().toStdString());
    site.SetPage("p", fixtures::WatchSite::PassOnePage("abcDEF_1234",
                                                       "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj", "A talk"));
    const QString local = Copy(Media::Get().Short(), "in/local.flv");

    QProcess process;
    // This program gets site.Base() ahead of the usual arguments, here and in the other tests that
    // use the loopback site. The failing page comes first, so both rows behind it prove that the
    // batch went on.
    Prepare(process, KELVARA_CLI_ON_SITE,
            {site.Base(), site.PageAddress("absent"), site.PageAddress("p"), local});
    process.start();
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith("kelvara-cli: ERROR: Can't read YouTube webpage \"" +
                                   site.PageAddress("absent") + "\".\n"))
        << run.err.toStdString();
    // Two different places: the page's output is named after its title and lands in the working
    // folder, while the local file's output lies beside its input.
    EXPECT_EQ(Lines(run.out), QStringList({In("A talk.mp4"), In("in/local.mp4")}));
    EXPECT_TRUE(Probes(In("A talk.mp4")));
    EXPECT_TRUE(Files(Tmp()).isEmpty()) << "the download is gone";
}

// A download that fails says why, in --json's "reason" and on the REASON line: a peer that
// stops after its headers, and one that refuses the video.
TEST_F(KelvaraCli, AFailedDownloadGivesItsReason) {
    // Each case ties a way for the server to misbehave to the exact reason text expected from both
    // forms of output.
    const struct {
        const char *what;
        fixtures::VideoMode mode;
        QString reason;
    } cases[] = {
        {"a stall", fixtures::VideoMode::HeadersOnly, "fewer than 100 bytes arrived in 500 ms"},
        {"an HTTP status", fixtures::VideoMode::Forbidden,
         "the server answered with HTTP status 403"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::WatchSite site;
        // The body would be 200000 bytes, well above the 100 that the stall rule asks for, so it
        // is the chosen mode that makes the download fail and not a video that is too small.
        site.SetVideo(std::string(200000, 'v'), c.mode);
        site.SetPage("p", fixtures::WatchSite::PassOnePage(
                              "abcDEF_1234", "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj", "A talk"));
        const QString address = site.PageAddress("p");
        // Runs the same page row with or without --json. "--stall=100/500" sets the limits that
        // come back in the stall reason, 100 bytes in 500 ms, and keeps the case short.
        const auto run = [&](const QStringList &options) {
            QProcess process;
            Prepare(process, KELVARA_CLI_ON_SITE,
                    QStringList{site.Base(), "--stall=100/500"} + options + QStringList{address});
            process.start();
            return Finish(process);
        };

        const Outcome json = run({"--json"});
        EXPECT_EQ(json.exitCode, 1) << json.err.toStdString();
        // Without this flag a run that printed no failed object at all would pass, since the
        // checks sit inside the loop.
        bool failed = false;
        for (const QJsonObject &object : JsonLines(json.out)) {
            if (object["state"].toString() != "failed")
                continue;
            failed = true;
            EXPECT_EQ(object["input"].toString(), address);
            EXPECT_EQ(object["message"].toString(),
                      "Can't read this YouTube webpage URL \"" + address + "\".");
            EXPECT_EQ(object["reason"].toString(), c.reason);
        }
        EXPECT_TRUE(failed) << json.out.toStdString();

        const Outcome text = run({});
        EXPECT_EQ(text.exitCode, 1);
        // The error and its reason must be the first two lines and directly follow each other, so
        // that a reader can tell which row a reason belongs to.
        EXPECT_TRUE(
            text.err.startsWith("kelvara-cli: ERROR: Can't read this YouTube webpage URL \"" +
                                address + "\".\nkelvara-cli: REASON: " + c.reason + "\n"))
            << text.err.toStdString();
        EXPECT_TRUE(Files(Tmp()).isEmpty()) << "the download is gone";
        EXPECT_TRUE(Files(dir_.path()).isEmpty());
    }
}

// The signal reaches the program alone, as `kill` sends it; its encoders hear of it only from
// the program's clean-up.
TEST_F(KelvaraCli, AnInterruptEndsEveryEncoderAndTransferAndLeavesNothing) {
    fixtures::WatchSite site;
    // In this mode the download stays open without finishing, so the signal meets a transfer that
    // is still under way.
    site.SetVideo(std::string(200000, 'v'), fixtures::VideoMode::Silent);
    site.SetPage("p", fixtures::WatchSite::PassOnePage("abcDEF_1234",
                                                       "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj", "slow"));
    // Long enough that both encoders are still at work when the signal comes, however slowly
    // the machine runs them (a 12 s clip could end between the count and the signal).
    const QString lasting = In("lasting.flv");
    ASSERT_TRUE(fixtures::MakeFlv(lasting, 120, "320x240"));
    struct Case {
        const char *what;
        int signal;
        bool watchPage;
    };
    // The five signals must all lead to the same orderly stop. The last case puts a download into
    // one of the two slots, to show that a transfer is ended just like an encoder.
    const Case cases[] = {{"SIGINT with two encoders", SIGINT, false},
                          {"SIGTERM with two encoders", SIGTERM, false},
                          {"SIGHUP with two encoders", SIGHUP, false},
                          {"SIGQUIT with two encoders", SIGQUIT, false},
                          {"SIGALRM with two encoders", SIGALRM, false},
                          {"SIGINT during a download", SIGINT, true}};
    for (const Case &c : cases) {
        // The download blocks its slot's start, so the other slot's encoder starts first.
        QStringList arguments = {site.Base(), "--json", "-j", "2", "-o", Out()};
        arguments << Copy(lasting, "in/a.flv");
        if (c.watchPage)
            arguments << site.PageAddress("p");
        for (const char *name : {"b.flv", "c.flv"})
            arguments << Copy(lasting, QString("in/") + name);
        QProcess process;
        Prepare(process, KELVARA_CLI_ON_SITE, arguments);
        process.start();
        ASSERT_TRUE(process.waitForStarted());

        // Once the work is under way: two encoders, or a download and an encoder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With the watch page one slot is downloading, so a single encoder is expected next to it;
        // otherwise both slots encode.
        const int encoders = c.watchPage ? 1 : 2;
        while (EncoderChildren(process.processId()) < encoders &&
               std::chrono::steady_clock::now() < deadline)
            QThread::msleep(20);
        if (c.watchPage) {
            // Waits until the video itself has been requested. A count of encoders alone would not
            // show that the download has begun. Both loops share one 60-second deadline.
            while (site.BodyRequests() == 0 && std::chrono::steady_clock::now() < deadline)
                QThread::msleep(20);
        }
        // Exact, not "at least": it confirms the state just before the signal, so that a failure
        // further down can be laid to the stop and not to a batch that never got going.
        ASSERT_EQ(EncoderChildren(process.processId()), encoders) << c.what;
        ::kill(static_cast<pid_t>(process.processId()), c.signal);

        const Outcome run = Finish(process);
        // The shell's convention for death by signal: 130 for SIGINT (2), 143 for SIGTERM (15).
        // The program returns it itself, after its clean-up; an uncaught signal would show as -1.
        EXPECT_EQ(run.exitCode, 128 + c.signal) << c.what << run.err.toStdString();
        EXPECT_TRUE(run.out.contains("\"state\":\"stopped\"")) << c.what;
        // Two, although more rows were given: the queued rows that had not started are not counted
        // as stopped.
        EXPECT_TRUE(run.out.contains("\"stopped\":2,"))
            << c.what << ": both rows at work are counted stopped " << run.out.toStdString();
        EXPECT_TRUE(Files(Out()).isEmpty())
            << c.what << ": " << Files(Out()).join(' ').toStdString();
        EXPECT_TRUE(Files(Tmp()).isEmpty()) << c.what;
        EXPECT_EQ(ProcessesMentioning(Out()), 0) << c.what << ": no encoder is left";
        EXPECT_EQ(Files(In("in")), QStringList({"a.flv", "b.flv", "c.flv"})) << c.what;
        // The next case copies to the same names, and Copy fails where a file already exists.
        QDir(In("in")).removeRecursively();
    }
}

// GNU parallel runs one program a row, two at a time, into one folder: its exit status counts
// the rows that failed.
TEST_F(KelvaraCli, GnuParallelOverEightInputsWithTwoSlots) {
    const QString parallel = QStandardPaths::findExecutable("parallel");
    ASSERT_FALSE(parallel.isEmpty()) << "GNU parallel runs this case";
    QStringList inputs;
    for (const char *name : {"p.flv", "q.flv", "r.flv", "s.flv"}) {
        inputs << Copy(Media::Get().Short(), QString("a/") + name);
        inputs << Copy(Media::Get().Short(), QString("b/") + name);
    }
    // The list runs a/p, b/p, a/q, b/q, a/r, b/r, a/s, b/s, so index 5 is b/r.flv. Replacing it
    // leaves a single input called r, which is why r.mp4 has no r(1).mp4 beside it while p, q and
    // s have both.
    inputs[5] = Copy(Media::Get().Corrupt(), "b/broken.flv");

    QProcess process;
    Prepare(process, parallel,
            QStringList{"--will-cite", "-j", "2", "--joblog", In("jobs.log"), KELVARA_CLI, "-q",
                        "-o", Out(), "{}", ":::"} +
                inputs);
    process.start();
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exitCode, 1) << "one row failed: " << run.err.toStdString();

    QFile log(In("jobs.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList statuses;
    // The job log is a tab-separated table: mid(1) drops its heading line, and field 6, counted
    // from zero, is the exit value of the job.
    for (const QString &line : Lines(QString::fromUtf8(log.readAll())).mid(1))
        statuses << line.split('\t').value(6);
    // Jobs are logged as they end, an order that varies from run to run. Sorted, the seven
    // successes come first and the one failure last.
    statuses.sort();
    EXPECT_EQ(statuses, QStringList({"0", "0", "0", "0", "0", "0", "0", "1"}));
    // Which of the two inputs called p gets the plain name depends on timing, so just the set of
    // names is compared.
    EXPECT_EQ(Files(Out()), QStringList({"p(1).mp4", "p.mp4", "q(1).mp4", "q.mp4", "r.mp4",
                                         "s(1).mp4", "s.mp4"}));
    for (const QString &name : Files(Out()))
        EXPECT_GT(QFileInfo(Out() + '/' + name).size(), 0) << name.toStdString();
}

TEST_F(KelvaraCli, AReaderThatGoesAwayDoesNotEndTheBatch) {
    const QString first = Copy(Media::Get().Short(), "first.flv");
    const QString second = Copy(Media::Get().Short(), "second.flv");
    QProcess shell;
    // head leaves after one line, and the later JSON lines meet a closed pipe. By default such a
    // write kills the writer with SIGPIPE, so the program must survive it and carry on without its
    // reader. The single quotes keep each path one word for the shell.
    Prepare(shell, "/bin/sh",
            {"-c", QString("'%1' --json -o '%2' '%3' '%4' | head -n 1")
                       .arg(KELVARA_CLI, Out(), first, second)});
    shell.start();
    const Outcome run = Finish(shell);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The exit status of a pipeline is that of its last command, here head. It is these two files
    // that show the batch reached its second row.
    EXPECT_EQ(Files(Out()), QStringList({"first.mp4", "second.mp4"}));
    EXPECT_EQ(ProcessesMentioning(Out()), 0);
}

// The batches of the core's own state table, as --json tells them: each row's states, the
// reason of a failed conversion, and the summary's counts.
TEST_F(KelvaraCli, JsonStatesFollowEachRow) {
    fixtures::WatchSite site;
    struct Case {
        const char *what;
        QStringList arguments; // after --json
        bool stopMidway;       // SIGTERM once the last input converts
        std::map<QString, QStringList> states;
        int exitCode;
        QString summary; // its counts
    };
    Copy(Media::Get().Short(), "good.flv");
    Copy(Media::Get().Corrupt(), "corrupt.flv");
    Copy(Media::Get().Long(), "long.flv");
    // The site has no pages at all in this test, so this address is refused; the row must go from
    // downloading straight to failed without a converting state.
    const QString absent = site.PageAddress("absent");
    // The "gone" row has the single state failed, which proves that it was turned down before an
    // encoder was given to it. In the last case good.flv comes first, so by the time long.flv
    // converts one row is complete, and the summary has to count both kinds.
    const Case cases[] = {
        {"a good row",
         {"-o", Out(), "good.flv"},
         false,
         {{"good.flv", {"converting", "done"}}},
         0,
         R"("converted":1,"failed":0,"stopped":0)"},
        {"a corrupt row and a good one",
         {"-o", Out(), "corrupt.flv", "good.flv"},
         false,
         {{"corrupt.flv", {"converting", "failed"}}, {"good.flv", {"converting", "done"}}},
         1,
         R"("converted":1,"failed":1,"stopped":0)"},
        {"a refused download goes on with the next row",
         {"-o", Out(), absent, "good.flv"},
         false,
         {{absent, {"downloading", "failed"}}, {"good.flv", {"converting", "done"}}},
         1,
         R"("converted":1,"failed":1,"stopped":0)"},
        {"an input whose folder is gone fails before any encoder",
         {"gone/a.flv", "good.flv"},
         false,
         {{"gone/a.flv", {"failed"}}, {"good.flv", {"converting", "done"}}},
         1,
         R"("converted":1,"failed":1,"stopped":0)"},
        {"stopped midway",
         {"-o", Out(), "good.flv", "long.flv"},
         true,
         {{"good.flv", {"converting", "done"}}, {"long.flv", {"converting", "stopped"}}},
         128 + SIGTERM,
         R"("converted":1,"failed":0,"stopped":1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QProcess process;
        Prepare(process, KELVARA_CLI_ON_SITE, QStringList{site.Base(), "--json"} + c.arguments);
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        QByteArray out;
        // The signal may be sent only after long.flv has begun: earlier, the row would still be
        // queued and would have no states to compare.
        if (c.stopMidway) {
            // Matched as raw text because a line may have arrived only in part. It relies on
            // "input" and "state" being the first two keys, in that order.
            const QByteArray converting = "{\"input\":\"long.flv\",\"state\":\"converting\"";
            // Ends when the text has come, or when no more output arrives because the program
            // ended or the wait ran out; the assertion that follows tells these apart.
            while (!out.contains(converting) && process.waitForReadyRead(RunDeadlineMs))
                out += process.readAllStandardOutput();
            ASSERT_TRUE(out.contains(converting));
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        }
        Outcome run = Finish(process);
        // Puts back what the polling loop already took from the channel, so that the parser sees
        // the full output from its first line. For the other cases `out` is empty.
        run.out = QString::fromUtf8(out) + run.out;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        const std::vector<QJsonObject> objects = JsonLines(run.out);
        EXPECT_EQ(StatesOf(objects), c.states) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(c.summary)) << run.out.toStdString();
        for (const QJsonObject &object : objects) {
            if (object["state"] == "failed" && object["input"] == "corrupt.flv") {
                EXPECT_EQ(object["message"], "Can't convert \"" + In("corrupt.flv") + "\".");
                EXPECT_TRUE(object["reason"].toString().startsWith("vostrel: "));
                // The same reason must be given twice, in the JSON object and on standard error,
                // so the text taken from one is looked up in the other.
                EXPECT_TRUE(
                    run.err.contains("kelvara-cli: REASON: " + object["reason"].toString() + "\n"))
                    << "the reason follows the row's error " << run.err.toStdString();
            }
        }
        // Starts the next case from an empty output folder. The "gone" case has no -o and leaves
        // good.mp4 beside its input, hence the separate removal further down.
        QDir(Out()).removeRecursively();
        QDir().mkpath(Out());
        QFile::remove(In("good.mp4"));
    }
}

// -q silences the plain messages but not the lines asked for with --json: standard output keeps
// the states and the summary, and standard error is left with error and reason lines alone.
TEST_F(KelvaraCli, QuietJsonGivesTheJsonLinesAndOnlyErrors) {
    const QString good = Copy(Media::Get().Short(), "good.flv");
    const QString corrupt = Copy(Media::Get().Corrupt(), "corrupt.flv");
    const Outcome run = Cli({"--json", "-q", "-o", Out(), good, corrupt});
    EXPECT_EQ(run.exitCode, 1);
    const std::map<QString, QStringList> states = StatesOf(JsonLines(run.out));
    // The rows are keyed by the input exactly as given, here the full path. at() throws if the row
    // is missing, which also fails the test.
    EXPECT_EQ(states.at(good), QStringList({"converting", "done"}));
    EXPECT_EQ(states.at(corrupt), QStringList({"converting", "failed"}));
    EXPECT_TRUE(run.out.contains(R"("converted":1,"failed":1,"stopped":0)"));
    for (const QString &line : Lines(run.err))
        EXPECT_TRUE(line.startsWith("kelvara-cli: ERROR: ") ||
                    line.startsWith("kelvara-cli: REASON: "))
            << line.toStdString();
}

// A name may hold an escape sequence or a bidirectional override: printed, they could retitle
// the terminal or make "clip<RLO>gpj.exe" read as "clipexe.jpg". Only --json gives them as
// they are.
TEST_F(KelvaraCli, HostileNamesArePrintedEscapedAndJsonKeepsThemExact) {
    // Holds ESC and BEL, which a terminal would act on, and U+202E (e2 80 ae in UTF-8), which
    // reverses the direction of what follows.
    const QString hostile = QString::fromUtf8("clip\x1b]0;owned\x07\xe2\x80\xae"
                                              "gpj");
    const QString good = Copy(Media::Get().Short(), hostile + ".flv");
    const QString corrupt = Copy(Media::Get().Corrupt(), hostile + " broken.flv");
    const QString escaped = "clip\\x1b]0;owned\\x07\\u202egpj";

    const Outcome plain = Cli({"-o", Out(), good, corrupt});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(Lines(plain.out), QStringList{Out() + "/" + escaped + ".mp4"});
    EXPECT_TRUE(plain.err.contains("kelvara-cli: ERROR: Can't convert \"" + In(escaped) +
                                   " broken.flv\".\n"))
        << plain.err.toStdString();
    for (const QString &text : {plain.out, plain.err}) {
        // Goes through the whole text, not just the names, for anything below a blank except the
        // newline, for 0x7f and for the override mark.
        for (const QChar c : text)
            EXPECT_TRUE(c == '\n' || (c >= ' ' && c != QChar(0x7f) && c != QChar(0x202e)))
                << "raw character " << int(c.unicode());
    }

    // A name holding the text of an escape prints apart from the name holding the character.
    const QString lookalike = Copy(Media::Get().Short(), "clip\\x1b]0;owned\\x07.flv");
    const Outcome both = Cli({"-o", Out(), lookalike});
    EXPECT_EQ(both.exitCode, 0) << both.err.toStdString();
    // The file's own backslash is printed doubled, so "\\x1b" on the screen stands for typed
    // characters and "\x1b" for the real ESC. The file on disk keeps its single backslashes, as
    // the next check shows.
    EXPECT_EQ(Lines(both.out), QStringList{Out() + "/clip\\\\x1b]0;owned\\\\x07.mp4"});
    EXPECT_TRUE(QFile::exists(Out() + "/clip\\x1b]0;owned\\x07.mp4"));

    const Outcome json = Cli({"--json", "-o", Out(), good});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_FALSE(json.out.contains(QChar(0x1b))) << "JSON escapes what it must";
    const std::map<QString, QStringList> states = StatesOf(JsonLines(json.out));
    EXPECT_EQ(states.count(good), 1u) << json.out.toStdString();
    // The first run already took the plain name, so this output is the "(1)" one. JsonString gives
    // the quoted and escaped form, which makes this a comparison with the raw text, while the
    // state map above holds the name after parsing.
    EXPECT_TRUE(json.out.contains(JsonString(Out() + "/" + hostile + "(1).mp4")));
    EXPECT_TRUE(QFile::exists(Out() + "/" + hostile + "(1).mp4"));
}

TEST(ConsoleText, ControlAndBidirectionalCharactersAreEscaped) {
    struct Case {
        QString text;
        QString printed;
    };
    // Newline, tab and carriage return are escaped like other controls, so one path can't spread
    // over several lines. Codes 0x7f to 0x9f take the two-digit form. Printable text outside
    // ASCII, the emoji included, must pass through unchanged, and bytes that are not UTF-8 appear
    // as \x with their value.
    const Case cases[] = {
        {"plain name.flv", "plain name.flv"},
        {QString("a\x1b[31mred"), "a\\x1b[31mred"},
        {QString("tab\there\nand\r"), "tab\\x09here\\x0aand\\x0d"},
        {QString(QChar(0x7f)) + QChar(0x85) + QChar(0x9f), "\\x7f\\x85\\x9f"},
        {QString("a") + QChar(0x202e) + "b" + QChar(0x2066) + QChar(0x200f) + QChar(0x061c),
         "a\\u202eb\\u2066\\u200f\\u061c"},
        {QString::fromUtf8("ü 日本 \xf0\x9f\x8e\xac"),
         QString::fromUtf8("ü 日本 \xf0\x9f\x8e\xac")},
        {PathFromNative("caf\xe9 \xff.flv"), "caf\\xe9 \\xff.flv"},
        // The text of an escape is not the escape: its backslash is doubled.
        {"clip\\x07.flv", "clip\\\\x07.flv"},
        {"a\\b\\", "a\\\\b\\\\"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EscapeControls(c.text), c.printed);
}

// kelvara-cli makes the rows that the window makes of the same program arguments (its own test
// runs the same table), and refuses the whole run at a refused address.
TEST(KelvaraCliInputs, TakesTheInputsTableAsTheWindowDoes) {
    // Calls MakeCliRows directly, with no child process, for each entry of the shared table.
    // Placed turns the table's names into paths inside this round's temporary folder, for inputs
    // and expected sources alike.
    for (const fixtures::InputCase &c : fixtures::InputCases(VideoSiteBase)) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid() && fixtures::MakeInputFiles(folder.path()));
        // The working folder belongs to the whole test process, and relative inputs are resolved
        // against it. It is changed just around the call and put back before the assertions, so
        // that one that leaves the test early can't strand later tests in a folder that has been
        // deleted.
        const QString previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(fixtures::Placed({c.currentFolder}, folder.path())[0]));
        Message refusal;
        const auto rows =
            MakeCliRows(fixtures::Placed(c.inputs, folder.path()), {}, VideoSiteBase, refusal);
        QDir::setCurrent(previous);

        // No value means refused. Both directions are checked: a refusal where rows were expected
        // fails as well, and before *rows is used.
        ASSERT_EQ(rows.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(refusal.Text(), "Please input a YouTube webpage URL.");
            continue;
        }
        QStringList sources;
        QList<JobKind> kinds;
        // Sources and kinds are gathered into two lists so that number and order of the rows are
        // compared along with their contents.
        for (const CliRow &row : *rows) {
            sources << row.Source;
            kinds << row.Kind;
        }
        EXPECT_EQ(sources, fixtures::Placed(c.sources, folder.path()));
        EXPECT_TRUE(kinds == c.kinds);
    }
}

// Killed outright, or its whole process group signalled (as the OOM killer and a service
// manager's stop do), the program leaves nothing that is not recognisably a partial file of
// ours, and the next run takes the plain name and leaves nothing at all.
TEST_F(KelvaraCli, AKilledRunLeavesOnlyItsPartialFilesAndTheNextRunTakesThePlainName) {
    struct Case {
        const char *what;
        int signal;
        bool wholeGroup;
    };
    // SIGKILL can't be caught, so the program has no chance to clean up; when it is sent to the
    // program alone, its encoder must still come to an end. The group cases hit program and
    // encoder at the same moment, so neither can count on the other being there.
    const Case cases[] = {
        {"SIGKILL to the program", SIGKILL, false}, {"SIGKILL to its group", SIGKILL, true},
        {"SIGTERM to its group", SIGTERM, true},    {"SIGHUP to its group", SIGHUP, true},
        {"SIGQUIT to its group", SIGQUIT, true},
    };
    const QString input = Copy(Media::Get().Long(), "in/clip.flv");
    // The two names a killed run may leave for clip.mp4: clip.mp4.kelvara.part, the marker that
    // reserves the name, and clip.mp4.vostrel-<digits>.part, the encoder's unfinished output. The
    // pattern is anchored at both ends, so nothing longer passes.
    const QRegularExpression ours(R"(^clip\.mp4\.(kelvara|vostrel-\d+)\.part$)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QProcess process;
        Prepare(process, KELVARA_CLI, {"-q", "-o", Out(), input});
        // Runs in the child between fork and exec and makes it the leader of a new process group,
        // whose id equals its process id. kill with the negated id then reaches the program and
        // its encoders, but not this test.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        const pid_t program = static_cast<pid_t>(process.processId());
        // The encoder's partial file shows that a conversion is really in progress. Signalled
        // before that, the program would leave too little behind for the case to prove anything.
        ASSERT_TRUE(WaitFor([&] {
            return Files(Out()).filter(QRegularExpression(R"(\.vostrel-\d+\.part$)")).size() == 1;
        })) << "the encoder was not caught at work";
        ::kill(c.wholeGroup ? -program : program, c.signal);
        // Reaps the program. Its exit code is not compared, because the cases end it in different
        // ways.
        Finish(process);
        // An encoder that lost its program may need a moment to end, hence the wait. It has to be
        // over before the folder is examined, as a living encoder could still change what lies
        // there.
        ASSERT_TRUE(WaitFor([this] { return ProcessesMentioning(Out()) == 0; }))
            << "an encoder outlived its program";

        for (const QString &left : Files(Out()))
            EXPECT_TRUE(ours.match(left).hasMatch()) << left.toStdString();
        // The plain name must not appear before the output is complete, or a later run could take
        // half a video for a finished one.
        EXPECT_FALSE(Files(Out()).contains("clip.mp4"));

        // An ordinary run without --skip-existing: it must see that the marker left there has no
        // living holder, take over the name and clear both leftovers, not move on to clip(1).mp4.
        const Outcome next = Cli({"-o", Out(), input});
        EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
        EXPECT_EQ(Lines(next.out), QStringList{Out() + "/clip.mp4"});
        EXPECT_EQ(Files(Out()), QStringList{"clip.mp4"}) << "the partial files are gone too";
        EXPECT_TRUE(Probes(Out() + "/clip.mp4"));
        // The next case expects the plain name to be free again.
        ASSERT_TRUE(QFile::remove(Out() + "/clip.mp4"));
    }
}

// Stopping many jobs asks every encoder to end at once and waits for them together.
TEST_F(KelvaraCli, SigtermWithSixteenJobsEndsPromptly) {
    QStringList arguments = {"-q", "-j", "16", "-o", Out()};
    for (int i = 0; i < 16; ++i)
        arguments << Copy(Media::Get().Long(), QString("in/%1.flv").arg(i));
    QProcess process;
    Prepare(process, KELVARA_CLI, arguments);
    process.start();
    ASSERT_TRUE(process.waitForStarted());
    // All sixteen must be at work, or the time measured would cover fewer encoders. Stopping them
    // one after another would add their delays up, which is what the limit below is meant to
    // catch.
    ASSERT_TRUE(WaitFor([&] { return EncoderChildren(process.processId()) == 16; }));
    // Runs from just before the signal until the program has ended and its output has been read.
    QElapsedTimer stopping;
    stopping.start();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const Outcome run = Finish(process);
    EXPECT_LT(stopping.elapsed(), 5000) << "a hang guard: the issue asks for 2 s";
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err.toStdString();
    EXPECT_TRUE(Files(Out()).isEmpty()) << Files(Out()).join(' ').toStdString();
    EXPECT_EQ(ProcessesMentioning(Out()), 0);
}

// A name that is not valid UTF-8 is taken as the bytes it is, and the output keeps them.
TEST_F(KelvaraCli, ConvertsAFileWhoseNameIsNotUtf8) {
    // Native bytes of the folder, to which the file names are appended as bytes. Going through
    // QString could change the two bytes E9 and FF, which are not valid UTF-8 here.
    const QByteArray folder = QFile::encodeName(In("in"));
    ASSERT_TRUE(QDir().mkpath(In("in")));
    ASSERT_TRUE(QFile::copy(Media::Get().Short(), In("in/plain.flv")));
    // Qt makes the copy under a plain name, and the system call then gives it the final one, byte
    // for byte.
    ASSERT_EQ(::rename(QFile::encodeName(In("in/plain.flv")).constData(),
                       (folder + "/caf\xE9 \xFF.flv").constData()),
              0);
    // The shell hands the bytes over as they are; a QString argument could not carry them.
    QProcess shell;
    // KELVARA_CLI follows the script and so becomes $0. exec replaces the shell by the program,
    // whose exit code is then the one Finish sees. printf takes octal: \351 is E9 and \377 is FF.
    Prepare(shell, "/bin/sh",
            {"-c", R"sh(exec "$0" -q "$(printf 'in/caf\351 \377.flv')")sh", KELVARA_CLI});
    shell.start();
    const Outcome run = Finish(shell);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The input is still there, and the output has the same two bytes before its new extension; no
    // converted or replaced spelling appears.
    EXPECT_EQ(NativeEntries(folder),
              std::set<QByteArray>({"caf\xE9 \xFF.flv", "caf\xE9 \xFF.mp4"}));
    QFile output; // opened through its descriptor: Qt's names could not reach it
    const int fd = ::open((folder + "/caf\xE9 \xFF.mp4").constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // AutoCloseHandle hands the descriptor over to the QFile, which closes it when it goes out of
    // scope.
    ASSERT_TRUE(output.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    // An MP4 file starts with a four-byte box length followed by the box type, so bytes 4 to 7
    // must read "ftyp".
    EXPECT_EQ(output.read(8).mid(4), "ftyp") << "an MP4 file";
}

// What lies at the output name decides before any work is done: a folder there moves the
// output to the next name, and a long name is shortened so that its candidates fit.
TEST_F(KelvaraCli, AFolderOrALongNameAtTheOutputStillConverts) {
    struct Case {
        const char *what;
        QString input;
        std::function<void()> before;
        QString output;
    };
    // 246 letters and ".flv" make a name of 250 bytes, which fits the usual 255-byte limit as an
    // input but leaves hardly any room for a longer name derived from it.
    const QString longStem(246, 'l');
    // The sum 255 - 8 - 4 - 13 is 230, so the long stem loses 16 of its 246 letters and the output
    // name is 234 bytes long with ".mp4". The second case needs no preparation, and its empty
    // function is skipped by the test in the loop.
    const Case cases[] = {
        {"a folder at the output name", "clip.flv", [this] { QDir().mkpath(Out() + "/clip.mp4"); },
         "clip(1).mp4"},
        {"a 250-byte name", longStem + ".flv", nullptr, longStem.left(255 - 8 - 4 - 13) + ".mp4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString input = Copy(Media::Get().Short(), "in/" + c.input);
        if (c.before)
            c.before();
        const Outcome run = Cli({"-o", Out(), input});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(Lines(run.out), QStringList{Out() + '/' + c.output});
        EXPECT_TRUE(Probes(Out() + '/' + c.output));
    }
    // The folder that stood in the way must still be a folder after the runs.
    EXPECT_TRUE(QFileInfo(Out() + "/clip.mp4").isDir());
}

namespace {

// A file's bytes and its modification time to the nanosecond: what a run that converts nothing
// leaves alone.
struct FileState {
    QByteArray bytes;
    // Stays -1 when the file can't be examined, so a missing file differs from an existing one
    // even if that one is empty.
    qint64 modifiedNs = -1;
    bool operator==(const FileState &other) const {
        return bytes == other.bytes && modifiedNs == other.modifiedNs;
    }
};

FileState StateOf(const QString &path) {
    FileState state;
    struct stat info {};
    // lstat looks at the name itself and doesn't follow a link, so the time is that of the entry
    // in the folder.
    if (::lstat(NativePath(path).constData(), &info) != 0)
        return state;
    // The multiplication is done in 64 bits: seconds times a thousand million would overflow 32.
    state.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    QFile file(path);
    // A file that exists but may not be read keeps its time and has empty bytes.
    if (file.open(QIODevice::ReadOnly))
        state.bytes = file.readAll();
    return state;
}

// The "done" objects of --json, by input: the output and whether it was there already.
std::map<QString, std::pair<QString, bool>> DoneRows(const std::vector<QJsonObject> &objects) {
    std::map<QString, std::pair<QString, bool>> done;
    for (const QJsonObject &object : objects) {
        if (object["state"] == "done")
            done[object["input"].toString()] = {object["output"].toString(),
                                                object["skipped"].toBool()};
    }
    return done;
}

} // namespace

// A re-run after a complete run, as a job runner's retry makes it: nothing is converted again,
// whatever the number of slots, and what is there stays byte for byte, its time too. The long
// name's plain output is its shortened name, which is the one looked at.
TEST_F(KelvaraCli, ASecondRunWithSkipExistingConvertsNothing) {
    const QString longStem(246, 'l');
    const QStringList inputs = {Copy(Media::Get().Short(), "in/a.flv"),
                                Copy(Media::Get().Short(), "in/b.flv"),
                                Copy(Media::Get().Short(), "in/" + longStem + ".flv")};
    const Outcome first = Cli(QStringList{"-q", "-j", "2", "-o", Out()} + inputs);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QStringList outputs = Files(Out());
    ASSERT_EQ(outputs.size(), 3);
    std::map<QString, FileState> before;
    // Taken before the re-runs, to be compared with the state after each of them. A conversion
    // that replaced a file with an identical one would still change the modification time.
    for (const QString &name : outputs)
        before[name] = StateOf(Out() + '/' + name);

    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const Outcome again =
            Cli(QStringList{"--json", "--skip-existing", "-j", jobs, "-o", Out()} + inputs);
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        const std::vector<QJsonObject> objects = JsonLines(again.out);
        std::map<QString, std::pair<QString, bool>> expected;
        expected[inputs[0]] = {Out() + "/a.mp4", true};
        expected[inputs[1]] = {Out() + "/b.mp4", true};
        expected[inputs[2]] = {Out() + '/' + longStem.left(255 - 8 - 4 - 13) + ".mp4", true};
        EXPECT_EQ(DoneRows(objects), expected) << again.out.toStdString();
        // done is the sole state, so no row passed through waiting or converting on its way.
        for (const auto &[input, states] : StatesOf(objects))
            EXPECT_EQ(states, QStringList{"done"}) << input.toStdString() << ": nothing at work";
        // Outputs found in place are counted as converted; there is no separate count for them in
        // this part of the summary.
        EXPECT_TRUE(again.out.contains(R"("converted":3,"failed":0,"stopped":0)"));
        EXPECT_EQ(Files(Out()), outputs) << "no \"(1)\" beside them";
        for (const QString &name : outputs)
            EXPECT_TRUE(StateOf(Out() + '/' + name) == before[name]) << name.toStdString();
    }
    // The same without --json: standard output lists the path as it would after a conversion, so a
    // script that reads the paths needs no special case for a re-run.
    const Outcome plain = Cli(QStringList{"--skip-existing", "-o", Out()} + inputs.mid(0, 1));
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(Lines(plain.out), QStringList{Out() + "/a.mp4"}) << "a found output is listed";
}

// Two runs given the same inputs at once, as two hosts given one list: each input is
// converted by one of them, and the other reports the output it made.
TEST_F(KelvaraCli, TwoRunsAtOnceConvertEachInputOnce) {
    QStringList inputs;
    for (const char *name : {"w.flv", "x.flv", "y.flv", "z.flv"})
        inputs << Copy(Media::Get().Short(), QString("in/") + name);
    QProcess one;
    QProcess two;
    // The two argument lists are identical and in the same order, so both runs contend for the
    // same names from the very first row.
    const QStringList arguments = QStringList{"--json", "--skip-existing", "-j", "2", "-o", Out()};
    Prepare(one, KELVARA_CLI, arguments + inputs);
    Prepare(two, KELVARA_CLI, arguments + inputs);
    one.start();
    two.start();
    const Outcome runOne = Finish(one);
    const Outcome runTwo = Finish(two);
    ASSERT_EQ(runOne.exitCode, 0) << runOne.err.toStdString();
    ASSERT_EQ(runTwo.exitCode, 0) << runTwo.err.toStdString();

    const auto doneOne = DoneRows(JsonLines(runOne.out));
    const auto doneTwo = DoneRows(JsonLines(runTwo.out));
    for (const QString &input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const QString output = Out() + '/' + QFileInfo(input).completeBaseName() + ".mp4";
        // at() below would throw for a missing row, so its presence is asserted first, in both
        // runs.
        ASSERT_EQ(doneOne.count(input), 1u);
        ASSERT_EQ(doneTwo.count(input), 1u);
        EXPECT_EQ(doneOne.at(input).first, output);
        EXPECT_EQ(doneTwo.at(input).first, output);
        // Exactly one of the two flags may be true. Two false ones would mean that the input was
        // converted twice, two true ones that nobody admits to having made the output.
        EXPECT_NE(doneOne.at(input).second, doneTwo.at(input).second)
            << "converted by one run, found by the other";
        EXPECT_TRUE(Probes(output));
    }
    EXPECT_EQ(Files(Out()), QStringList({"w.mp4", "x.mp4", "y.mp4", "z.mp4"}));
}

// The plain name held as a running job holds it, by this test: the row waits for it, then
// takes the output that job put there, or, when it left none, converts the input itself. A
// signal ends the wait as it ends a conversion.
TEST_F(KelvaraCli, ARowWaitsForTheJobThatHoldsItsPlainName) {
    // How the test, in the part of the other job, lets go of the name: with an output in place,
    // without one, or not before the waiting run itself has ended.
    enum class Holder { Completes, Fails, OutlivesTheRun };
    struct Case {
        const char *what;
        Holder holder;
    };
    const Case cases[] = {{"the holder completes it", Holder::Completes},
                          {"the holder fails", Holder::Fails},
                          {"SIGTERM while it waits", Holder::OutlivesTheRun}};
    const QString input = Copy(Media::Get().Short(), "in/clip.flv");
    const QString output = Out() + "/clip.mp4";
    const QString marker = output + ".kelvara.part";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // O_EXCL makes creating the marker the act of reserving: it fails if the name already
        // exists. A leftover from the previous round would therefore be noticed here.
        UniqueFd held(::open(QFile::encodeName(marker).constData(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(held.IsOpen());
        // The text names this test's own process, which is alive, so the program sees a running
        // holder and not the remains of a killed one.
        const QByteArray text = "kelvara " + QByteArray::number(::getpid()) + "\n";
        ASSERT_EQ(::write(held.Get(), text.constData(), text.size()), text.size());
        // The marker is backed by a lock and not just by its presence. The kernel drops the lock
        // when the descriptor is closed or its process dies, which is how a dead holder can be
        // told from a live one.
        ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

        QProcess process;
        Prepare(process, KELVARA_CLI, {"--json", "--skip-existing", "-o", Out(), input});
        process.start();
        QByteArray out;
        const QByteArray waiting = R"("state":"waiting","output":)" + JsonString(output).toUtf8();
        // The holder may act only once the row is known to be waiting; before that, the row could
        // find the output or the free name directly and the wait would go untested.
        while (!out.contains(waiting) && process.waitForReadyRead(RunDeadlineMs))
            out += process.readAllStandardOutput();
        ASSERT_TRUE(out.contains(waiting)) << out.toStdString();

        // Deliberately not a video: if the row converted the input after all, the bytes at the
        // output name would differ and the comparison at the end would show it.
        const QByteArray theirs = "the holder's complete output";
        if (c.holder == Holder::OutlivesTheRun)
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (c.holder == Holder::Completes) { // put in place as the encoder does, complete
            QFile file(Out() + "/theirs.tmp");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(theirs) == theirs.size());
            file.close();
            // rename puts the complete file at its final name in one step, so the waiting run
            // can't see an output that is half written.
            ASSERT_EQ(::rename(QFile::encodeName(file.fileName()).constData(),
                               QFile::encodeName(output).constData()),
                      0);
        }
        Outcome run;
        if (c.holder == Holder::OutlivesTheRun) {
            // Here the run has to end while the marker is still held. Releasing it first would
            // give the row a free name, and the case would no longer test the signal during the
            // wait.
            run = Finish(process);
            EXPECT_EQ(Files(Out()), QStringList{"clip.mp4.kelvara.part"}) << "the holder's alone";
        }
        // The marker is removed before its lock is dropped, so that once the row gets past the
        // lock the name is already free. The other way round, the row could lock the old marker in
        // the moment before it is unlinked here.
        ASSERT_EQ(::unlink(QFile::encodeName(marker).constData()), 0);
        held.Reset();
        if (c.holder != Holder::OutlivesTheRun)
            run = Finish(process);
        run.out = QString::fromUtf8(out) + run.out;

        if (c.holder == Holder::OutlivesTheRun) {
            EXPECT_EQ(run.exitCode, 128 + SIGTERM);
            // No converting between the two states: the signal ended the wait itself, and no
            // encoder had been started for the row.
            EXPECT_EQ(StatesOf(JsonLines(run.out))[input], QStringList({"waiting", "stopped"}));
            EXPECT_TRUE(run.out.contains(R"("converted":0,"failed":0,"stopped":1)"));
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const auto done = DoneRows(JsonLines(run.out));
        ASSERT_EQ(done.count(input), 1u) << run.out.toStdString();
        EXPECT_EQ(done.at(input).first, output);
        // Skipped exactly when the holder delivered; after a holder that failed, the row reports
        // an output of its own.
        EXPECT_EQ(done.at(input).second, c.holder == Holder::Completes);
        EXPECT_EQ(Files(Out()), QStringList{"clip.mp4"});
        if (c.holder == Holder::Completes)
            EXPECT_EQ(StateOf(output).bytes, theirs);
        else
            EXPECT_TRUE(Probes(output));
        ASSERT_TRUE(QFile::remove(output));
    }
}

// Only a complete output counts: a regular file with something in it, at the plain name itself.
TEST_F(KelvaraCli, ANameHoldingNoCompleteOutputIsNotTakenAsDone) {
    struct Case {
        const char *what;
        std::function<void(const QString &path)> make;
    };
    // Kept outside the output folder, so that the link is the only thing at the plain name and the
    // target is not found by itself.
    const QString complete = Copy(Media::Get().Short(), "elsewhere/complete.mp4");
    // One example for each part of the rule: a regular file without content, a link whose target
    // would pass every other test, and something that is no file.
    const Case cases[] = {
        {"an empty file", [](const QString &path) { QFile(path).open(QIODevice::WriteOnly); }},
        {"a link to a complete file",
         [&complete](const QString &path) { QFile::link(complete, path); }},
        {"a folder", [](const QString &path) { QDir().mkpath(path); }},
    };
    const QString input = Copy(Media::Get().Short(), "in/clip.flv");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString plain = Out() + "/clip.mp4";
        c.make(plain);
        const QFileInfo made(plain);
        // --skip-existing must neither report the name as done nor replace what stands there, so
        // the row goes on to the next free name.
        const Outcome run = Cli({"--json", "--skip-existing", "-o", Out(), input});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const auto done = DoneRows(JsonLines(run.out));
        ASSERT_EQ(done.count(input), 1u) << run.out.toStdString();
        // The expected pair is the numbered output with skipped false, as it was converted now.
        EXPECT_EQ(done.at(input), std::make_pair(Out() + "/clip(1).mp4", false));
        EXPECT_TRUE(Probes(Out() + "/clip(1).mp4"));
        const QFileInfo after(plain);
        EXPECT_EQ(after.isSymLink(), made.isSymLink());
        EXPECT_EQ(after.isDir(), made.isDir());
        EXPECT_EQ(after.size(), made.size()) << "what was at the name stays";
        QDir(Out()).removeRecursively();
        QDir().mkpath(Out());
    }
}

// A watch page's output is named after the page's title: the page is read, and the video is
// not downloaded when its output is there.
TEST_F(KelvaraCli, SkipExistingDownloadsNoVideoWhoseOutputIsThere) {
    fixtures::WatchSite site;
    QFile video(Media::Get().Short());
    ASSERT_TRUE(video.open(QIODevice::ReadOnly));
    site.SetVideo(video.readAll().toStdString());
    site.SetPage("p", fixtures::WatchSite::PassOnePage("abcDEF_1234",
                                                       "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj", "A talk"));
    const QStringList arguments = {site.Base(), "--json", "--skip-existing",
                                   "-o",        Out(),    site.PageAddress("p")};
    // The same command twice: the first run downloads and converts, the second must find the
    // result of the first. The loop variable is also the expected value of the skipped flag.
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "the second run" : "the first run");
        // The site counts requests over its whole life, so the requests of one run are the
        // difference between two readings.
        const int videosBefore = site.BodyRequests();
        QProcess process;
        Prepare(process, KELVARA_CLI_ON_SITE, arguments);
        process.start();
        const Outcome run = Finish(process);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const auto done = DoneRows(JsonLines(run.out));
        ASSERT_EQ(done.count(site.PageAddress("p")), 1u) << run.out.toStdString();
        EXPECT_EQ(done.at(site.PageAddress("p")), std::make_pair(Out() + "/A talk.mp4", second));
        // One video request in the first run and none in the second. The page is still fetched
        // then, since its title is what gives the name to look for.
        EXPECT_EQ(site.BodyRequests() - videosBefore, second ? 0 : 1);
        EXPECT_EQ(Files(Out()), QStringList{"A talk.mp4"});
        EXPECT_TRUE(Files(Tmp()).isEmpty());
    }
}

TEST(BatchFileEntries, ListsWhatALineOrAnEntryNames) {
    struct Case {
        const char *what;
        QByteArray bytes;
        bool nul;
        QStringList entries;
    };
    // Lines lose a CR only directly before their newline, and a line of blanks alone or one whose
    // first character after blanks is # is dropped. With NUL as separator nothing but an empty
    // entry is dropped, so "#c.flv" and " " are names. The NUL lists pass their length, as
    // QByteArray would otherwise stop at the first NUL.
    const Case cases[] = {
        {"lines", "a.flv\nb c.flv\n", false, {"a.flv", "b c.flv"}},
        {"no newline at the end", "a.flv\nb.flv", false, {"a.flv", "b.flv"}},
        {"CRLF", "a.flv\r\nb.flv\r\n", false, {"a.flv", "b.flv"}},
        {"blank lines and comments",
         "\n  \n\t\r\n# a comment\n   # indented\na.flv\n#b.flv\n",
         false,
         {"a.flv"}},
        {"blanks and # inside a name are kept", " a#1.flv \n", false, {" a#1.flv "}},
        {"a lone CR inside a line stays", "a\rb.flv\n", false, {"a\rb.flv"}},
        {"NUL-separated",
         QByteArray("a\nb.flv\0#c.flv\0\0 \0", 17),
         true,
         {"a\nb.flv", "#c.flv", " "}},
        {"a last entry without its NUL", QByteArray("a.flv\0b.flv", 11), true, {"a.flv", "b.flv"}},
        {"bytes that are not UTF-8", "caf\xe9.flv\n", false, {PathFromNative("caf\xe9.flv")}},
        {"nothing", "", false, {}},
        {"repeats dropped, first place kept",
         "b.flv\na.flv\nb.flv\r\nb.flv\n",
         false,
         {"b.flv", "a.flv"}},
        {"repeats by their bytes only",
         "a.flv\n./a.flv\n a.flv\n",
         false,
         {"a.flv", "./a.flv", " a.flv"}},
        {"NUL-separated repeats", QByteArray("a\0b\0a\0", 6), true, {"a", "b"}},
    };
    for (const Case &c : cases) {
        // The whole list in one call, which the collector below has to match exactly.
        EXPECT_EQ(BatchEntries(c.bytes, c.nul), c.entries) << c.what;
        // Read a byte at a time, as a pipe may give it: every entry is cut somewhere.
        BatchEntryCollector collector(c.nul);
        // Each separator and each multi-byte character arrives in pieces, so the collector has to
        // keep the unfinished entry from one call to the next, a CR whose newline has not yet come
        // included.
        for (const char byte : c.bytes)
            ASSERT_TRUE(collector.Take(QByteArrayView(&byte, 1)));
        // Finish closes a last entry that no separator ended; without it "b.flv" at the end of an
        // unterminated list would be lost.
        ASSERT_TRUE(collector.Finish());
        EXPECT_EQ(collector.Entries(), c.entries) << c.what << ", a byte at a time";
    }
}

// The cap counts different entries: repeats never reach it, the first entry past it stops the
// list, whether a separator ends it or the list's end does.
TEST(BatchFileEntries, TheCapCountsDifferentEntries) {
    // With a cap of 2, the 2000 lines of this loop hold just "a" and "b". They must not run into
    // the cap, and the kept list must stay at two entries.
    BatchEntryCollector repeats(false, 2);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(repeats.Take("a\nb\n"));
    EXPECT_TRUE(repeats.Finish());
    EXPECT_EQ(repeats.Entries(), QStringList({"a", "b"}));

    BatchEntryCollector separated(false, 2);
    // The fourth line is only the third different name, and it is the one that passes the cap. Its
    // newline is part of this call, so Take itself reports the overflow.
    EXPECT_FALSE(separated.Take("a\nb\na\nc\n"));
    BatchEntryCollector last(false, 2);
    // "c" has no newline yet and might still grow into another name, so Take accepts it; the
    // overflow is found when Finish completes the entry.
    EXPECT_TRUE(last.Take("a\nb\nc"));
    EXPECT_FALSE(last.Finish());
}

// Batch files give their entries in their place among the arguments, by the rules of
// arguments: an input given twice is converted once.
TEST_F(KelvaraCli, BatchFilesGiveInputsInTheirPlace) {
    struct Case {
        const char *what;
        QByteArray list;
        QStringList arguments; // "LIST" stands for the batch file's path
        bool onStandardInput;
        QStringList outputs; // in the order converted, one slot
    };
    Copy(Media::Get().Short(), "first.flv");
    Copy(Media::Get().Short(), "listed.flv");
    Copy(Media::Get().Short(), "last.flv");
    Copy(Media::Get().Short(), "two\nlines.flv");
    Copy(Media::Get().Short(), "#hash.flv");
    // In the first case first.flv is both an argument and a line of the list, and it is converted
    // once, at its earlier place, ahead of listed.flv. The other cases try the short and long
    // spellings of the options, with the list read from a file or, for "-", from standard input.
    const Case cases[] = {
        {"comments, blank lines and CRLF",
         "# the list\r\n\r\n   \r\n  # indented\r\nlisted.flv\r\nfirst.flv\r\n",
         {"first.flv", "-a", "LIST", "last.flv"},
         false,
         {"first.mp4", "listed.mp4", "last.mp4"}},
        {"standard input",
         "listed.flv\nlast.flv",
         {"--batch-file", "-"},
         true,
         {"listed.mp4", "last.mp4"}},
        {"NUL-separated, a newline in a name",
         QByteArray("two\nlines.flv\0\0#hash.flv\0", 24),
         {"-0", "-a", "LIST"},
         false,
         {"two\nlines.mp4", "#hash.mp4"}},
        {"NUL-separated on standard input",
         QByteArray("two\nlines.flv\0", 14),
         {"--null", "-a-"},
         true,
         {"two\nlines.mp4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile list(In("list"));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly) && list.write(c.list) == c.list.size());
        // Closed so that all the bytes are on disk before the program opens the file.
        list.close();
        QStringList arguments = {"-o", Out()};
        for (const QString &argument : c.arguments)
            arguments << (argument == "LIST" ? list.fileName() : argument);
        QProcess process;
        Prepare(process, KELVARA_CLI, arguments);
        process.start();
        if (c.onStandardInput)
            process.write(c.list);
        // Sends the end of input once what was written has been delivered. A program reading its
        // list from standard input would otherwise wait for more until the deadline.
        process.closeWriteChannel();
        const Outcome run = Finish(process);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QStringList expected;
        for (const QString &name : c.outputs)
            expected << Out() + '/' + name;
        // Plain output prints each path escaped; a newline shows as \x0a.
        QStringList printed;
        // Two forms of each path are needed: the real one for Probes and the escaped one for the
        // text. Splitting the output into lines works because a newline in a name is printed as an
        // escape.
        for (const QString &path : expected)
            printed << EscapeControls(path);
        EXPECT_EQ(Lines(run.out), printed);
        for (const QString &path : expected)
            EXPECT_TRUE(Probes(path)) << path.toStdString();
        // The same names come up in several cases and must not find their earlier outputs in the
        // way.
        QDir(Out()).removeRecursively();
        QDir().mkpath(Out());
    }
}

// A million entries: one name repeated a million times converts once (and other names among
// the repeats in their place); a million and one different names stop the run before anything
// is converted, and say why.
TEST_F(KelvaraCli, AMillionEntriesCollapseAndOnePastTheCapStopsTheRun) {
    Copy(Media::Get().Short(), "clip.flv");
    Copy(Media::Get().Short(), "other.flv");
    QByteArray repeated;
    // Entry 500000 is the one different name, in the middle of the repeats. The order expected is
    // clip first and other second, by first appearance.
    for (int i = 0; i < 1000000; ++i)
        repeated += i == 500000 ? "other.flv\n" : "clip.flv\n";
    QFile list(In("repeated.txt"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly) && list.write(repeated) == repeated.size());
    list.close();
    const Outcome run = Cli({"-o", Out(), "-a", list.fileName()});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Lines(run.out), QStringList({Out() + "/clip.mp4", Out() + "/other.mp4"}));
    EXPECT_EQ(Files(Out()), QStringList({"clip.mp4", "other.mp4"}));

    QByteArray different;
    // From 0 up to and including MaxBatchEntries, which makes one name more than allowed. These
    // files don't exist: the count alone has to stop the run, before any of them is looked for.
    for (qsizetype i = 0; i <= MaxBatchEntries; ++i)
        different += "clip" + QByteArray::number(i) + ".flv\n";
    QFile tooLong(In("different.txt"));
    ASSERT_TRUE(tooLong.open(QIODevice::WriteOnly) && tooLong.write(different) == different.size());
    tooLong.close();
    // A valid input in front of the list. It would be converted if rows started before the batch
    // file had been read to its end, and the unchanged folder listing shows that it was not.
    const QString extra = Copy(Media::Get().Short(), "extra.flv");
    const Outcome refused = Cli({"-o", Out(), extra, "-a", tooLong.fileName()});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "kelvara-cli: ERROR: the batch file \"" + tooLong.fileName() +
                               "\" lists more than 1000000 different inputs\n");
    EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();
    EXPECT_EQ(Files(Out()), QStringList({"clip.mp4", "other.mp4"}));
}

// Two inputs of one name into one folder: each output records the input it was made from, so a
// re-run finds each input's own output, and one file reached by another path is the same input.
TEST_F(KelvaraCli, SkipExistingMatchesEachOutputToItsInput) {
    const QString a = Copy(Media::Get().Short(), "in/a/clip.flv");
    const QString b = Copy(Media::Get().Short(), "in/b/clip.flv");
    const QString alias = In("in/alias/clip.flv");
    // A link to the first input in a third folder: another path with the same file behind it.
    ASSERT_TRUE(QDir().mkpath(In("in/alias")) && QFile::link(a, alias));
    const Outcome first = Cli({"--json", "--skip-existing", "-o", Out(), a, b});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    std::map<QString, std::pair<QString, bool>> expected;
    // Both inputs are called clip.flv, so the second one gets the numbered name. From the names
    // alone a later run couldn't tell which output belongs to which.
    expected[a] = {Out() + "/clip.mp4", false};
    expected[b] = {Out() + "/clip(1).mp4", false};
    EXPECT_EQ(DoneRows(JsonLines(first.out)), expected) << first.out.toStdString();
    // The record is the text "file:" followed by the native path of the input.
    EXPECT_EQ(ReadSourceRecord(Out() + "/clip.mp4"), "file:" + QFile::encodeName(a));
    EXPECT_EQ(ReadSourceRecord(Out() + "/clip(1).mp4"), "file:" + QFile::encodeName(b));
    const FileState before[] = {StateOf(Out() + "/clip.mp4"), StateOf(Out() + "/clip(1).mp4")};

    // The order is turned round and a is named through its alias. Matching by position, or taking
    // the plain name for whichever input comes first, would swap the two outputs.
    const Outcome again = Cli({"--json", "--skip-existing", "-o", Out(), b, alias});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    expected.clear();
    expected[b] = {Out() + "/clip(1).mp4", true};
    expected[alias] = {Out() + "/clip.mp4", true};
    EXPECT_EQ(DoneRows(JsonLines(again.out)), expected) << again.out.toStdString();
    EXPECT_EQ(Files(Out()), QStringList({"clip(1).mp4", "clip.mp4"}));
    EXPECT_TRUE(StateOf(Out() + "/clip.mp4") == before[0]);
    EXPECT_TRUE(StateOf(Out() + "/clip(1).mp4") == before[1]);
}

namespace {

// A folder every user may reach, as a second user of a shared folder needs, with "shared"
// inside it writable by all and sticky as /tmp is. The test runs as root; the second user is an
// unprivileged one that setpriv becomes.
class SharedFolder {
public:
    // Fixed as a number so that it agrees with the ids given to setpriv in AsNobody.
    static constexpr uid_t Nobody = 65534;

    SharedFolder() {
        // The mode is set with chmod after the folder is made, as mkpath's own result depends on
        // the umask.
        const auto open = [](const QString &path, mode_t mode) {
            return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
        };
        // QTemporaryDir makes its folder for the owner alone, so it has to be opened to 0755
        // before the second user can reach anything inside. 01777 lets everyone create files,
        // while the sticky bit lets them remove or rename only their own.
        ready_ = dir_.isValid() && open(dir_.path(), 0755) && open(Path("shared"), 01777) &&
                 open(Path("tmp"), 01777);
    }

    // Why this host cannot run a second user's program, or empty.
    QString Unavailable() const {
        if (::geteuid() != 0)
            return "the test runs as root to become a second user";
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            return "setpriv is not installed";
        QProcess probe;
        // Being root with setpriv installed isn't enough: the built program may lie below a folder
        // closed to others. Starting it with --help as the second user settles that.
        probe.start("setpriv", AsNobody({KELVARA_CLI, "--help"}));
        if (!probe.waitForFinished(RunDeadlineMs) || probe.exitCode() != 0)
            return "an unprivileged user cannot run the built program here";
        return ready_ ? QString() : "the shared folder could not be made";
    }

    QString Path(const QString &name) const { return dir_.filePath(name); }
    QString Shared(const QString &name) const { return Path("shared/" + name); }

    // A copy of `source` that every user may read.
    QString Input(const QString &source, const QString &name) const {
        const QString path = Path(name);
        // Access is opened for the last folder of the path and for the file, so `name` is best
        // kept to one folder level, as in "theirs/clip.flv"; folders further up keep the mode
        // mkpath gave them.
        QDir().mkpath(QFileInfo(path).absolutePath());
        ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0755);
        EXPECT_TRUE(QFile::copy(source, path));
        ::chmod(QFile::encodeName(path).constData(), 0644);
        return path;
    }

    static QStringList AsNobody(const QStringList &command) {
        // Changes user and group and drops the supplementary groups, which would otherwise still
        // give root's group rights to the command.
        return QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command;
    }

    // kelvara-cli, as root or as the second user, with a temporary folder both may write in.
    void Prepare(QProcess &process, bool asNobody, const QStringList &arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", Path("tmp"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir_.path());
        // setpriv replaces itself with the command it is given, so the process id and exit code
        // seen by the QProcess are those of kelvara-cli for either user.
        process.setProgram(asNobody ? "setpriv" : KELVARA_CLI);
        process.setArguments(asNobody ? AsNobody(QStringList{KELVARA_CLI} + arguments) : arguments);
    }

private:
    QTemporaryDir dir_;
    bool ready_ = false;
};

struct Entry {
    uid_t owner = 0;
    mode_t mode = 0;
};

// Looks at the name itself without following a link. The mask keeps the permission bits with
// set-id and sticky and drops the file type, so the mode can be compared with a plain 0600.
std::optional<Entry> EntryOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return Entry{info.st_uid, info.st_mode & 07777};
}

} // namespace

// A job of one user holds a name in a folder shared by all; a second user's run of the same
// name goes on to the next name instead of failing at its end, a re-run of that user finds its
// own output, and a skipping run of another input waits for the first job (traced to it through
// the system's lock table, its marker being unreadable to them) and then takes the name.
TEST_F(KelvaraCli, AnotherUsersJobHoldsItsNameInASharedFolder) {
    const SharedFolder folder;
    if (const QString why = folder.Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // A pipe nobody writes: the first job's encoder waits at its input, holding the name.
    ASSERT_TRUE(QDir().mkpath(folder.Path("mine")));
    // Opening a pipe to read blocks until someone opens it to write, so this job stays at work for
    // as long as the test needs, with no clip of a matching length.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.Path("mine/clip.flv")).constData(), 0600), 0);
    QProcess first;
    folder.Prepare(first, false, {"-o", folder.Path("shared"), folder.Path("mine/clip.flv")});
    first.start();
    ASSERT_TRUE(first.waitForStarted());
    const QString marker = folder.Shared("clip.mp4.kelvara.part");
    // The marker carries the program's process id, and comparing the full text also rules out a
    // marker that has been created but not yet written.
    const QByteArray text = "kelvara " + QByteArray::number(first.processId()) + '\n';
    QElapsedTimer waited;
    waited.start();
    while (StateOf(marker).bytes != text && waited.elapsed() < RunDeadlineMs)
        QThread::msleep(20);
    ASSERT_EQ(StateOf(marker).bytes, text);
    ASSERT_TRUE(EntryOf(marker).has_value());
    EXPECT_EQ(EntryOf(marker)->mode, 0600u) << "nobody else may open a marker";
    QProcess lock;
    // flock has to open the marker before it can lock it, and mode 0600 denies that to the second
    // user. A lock taken this way could otherwise pass itself off as a running job.
    lock.start("setpriv",
               SharedFolder::AsNobody({"flock", "--shared", "--nonblock", marker, "true"}));
    ASSERT_TRUE(lock.waitForFinished(RunDeadlineMs));
    EXPECT_NE(lock.exitCode(), 0) << "the second user took a lock on the first user's marker";

    const QString theirs = folder.Input(Media::Get().Short(), "theirs/clip.flv");
    QProcess second;
    // Without --skip-existing a name that is held is passed over at once, so this run neither
    // waits nor fails and ends up with clip(1).mp4.
    folder.Prepare(second, true, {"--json", "-o", folder.Path("shared"), theirs});
    second.start();
    const Outcome converted = Finish(second);
    EXPECT_EQ(converted.exitCode, 0) << converted.err.toStdString();
    EXPECT_EQ(DoneRows(JsonLines(converted.out))[theirs].first, folder.Shared("clip(1).mp4"));
    ASSERT_TRUE(EntryOf(folder.Shared("clip(1).mp4")).has_value());
    EXPECT_EQ(EntryOf(folder.Shared("clip(1).mp4"))->owner, SharedFolder::Nobody);

    QProcess again;
    // The same input again, this time skipping: the plain name is still held by the first job, yet
    // this input's own output exists at the numbered name and has to be found there.
    folder.Prepare(again, true, {"--json", "--skip-existing", "-o", folder.Path("shared"), theirs});
    again.start();
    const Outcome found = Finish(again);
    EXPECT_EQ(found.exitCode, 0) << found.err.toStdString();
    EXPECT_EQ(DoneRows(JsonLines(found.out))[theirs],
              std::make_pair(folder.Shared("clip(1).mp4"), true));

    // A third input with the same name and no output yet. clip(1).mp4 belongs to another input, so
    // this row can't count it as its own.
    const QString other = folder.Input(Media::Get().Short(), "other/clip.flv");
    QProcess waiting;
    folder.Prepare(waiting, true,
                   {"--json", "--skip-existing", "-o", folder.Path("shared"), other});
    waiting.start();
    QByteArray out;
    // The waiting line has to name clip.mp4, the output whose holder is being waited for.
    const QByteArray waitLine =
        R"("state":"waiting","output":)" + JsonString(folder.Shared("clip.mp4")).toUtf8();
    while (!out.contains(waitLine) && waiting.waitForReadyRead(RunDeadlineMs))
        out += waiting.readAllStandardOutput();
    ASSERT_TRUE(out.contains(waitLine)) << out.toStdString();
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    // The first job ends with an orderly stop and gives up the name, which is what lets the
    // waiting run go on.
    EXPECT_EQ(Finish(first).exitCode, 128 + SIGTERM);
    Outcome taken = Finish(waiting);
    taken.out = QString::fromUtf8(out) + taken.out;
    EXPECT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    // skipped is false: the first job left no output, so the waiting row made one itself, at the
    // plain name and not at a further number.
    EXPECT_EQ(DoneRows(JsonLines(taken.out))[other],
              std::make_pair(folder.Shared("clip.mp4"), false));
    EXPECT_EQ(Files(folder.Path("shared")), QStringList({"clip(1).mp4", "clip.mp4"}));
    EXPECT_TRUE(Probes(folder.Shared("clip.mp4")));
}

// Markers that are not free for this user: one that a process which is no job of ours holds
// under a shared lock (the name is taken, and a skipping row says why rather than wait for
// ever), one of another user that this user may read but not write (its lock is tried, and
// the free name used, the marker left as it was), and a folder that refuses markers (the row
// fails at once, saying why).
TEST_F(KelvaraCli, MarkersThatAreNotFreeForThisUser) {
    const SharedFolder folder;
    if (const QString why = folder.Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString input = folder.Input(Media::Get().Short(), "theirs/clip.flv");
    // Runs the program as the second user on the same input each time; the cases differ only in
    // their options and output folder.
    const auto run = [&](const QStringList &arguments) {
        QProcess process;
        folder.Prepare(process, true, QStringList{"--json"} + arguments + QStringList{input});
        process.start();
        return Finish(process);
    };
    // Makes a marker with a chosen owner and mode. flush pushes the bytes out while the file is
    // still open, so the content is in place before ownership and mode change.
    const auto write = [](const QString &path, const QByteArray &bytes, uid_t owner, mode_t mode) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
               file.flush() && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0 &&
               ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    const QByteArray ended = "kelvara 4000000\n"; // beyond any process id the system gives

    // What a killed job of this user left, under another process's shared lock.
    const QString marker = folder.Shared("clip.mp4.kelvara.part");
    ASSERT_TRUE(write(marker, ended, SharedFolder::Nobody, 0600));
    QProcess holder;
    // "locked" is printed only once flock has the lock, so reading it means that the marker is
    // held. cat then waits on its input and keeps the lock until the write channel is closed.
    holder.start("flock", {"--shared", marker, "sh", "-c", "echo locked; exec cat"});
    ASSERT_TRUE(holder.waitForReadyRead(RunDeadlineMs)) << "flock could not take the marker";
    const Outcome refused = run({"--skip-existing", "-o", folder.Path("shared")});
    // The holder is a process that won't ever deliver an output, so waiting for it could last
    // without end; the row fails with its reason instead.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(refused.out.contains(R"("state":"waiting")")) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("REASON: The marker") &&
                refused.err.contains("is not a running Kelvara job"))
        << refused.err.toStdString();
    // The same situation without --skip-existing is no error: the name counts as taken and the
    // next one is used.
    const Outcome passed = run({"-o", folder.Path("shared")});
    EXPECT_EQ(passed.exitCode, 0) << passed.err.toStdString();
    EXPECT_EQ(DoneRows(JsonLines(passed.out))[input].first, folder.Shared("clip(1).mp4"));
    EXPECT_EQ(StateOf(marker).bytes, ended);
    // cat sees the end of its input and ends, and the shared lock goes with it.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(RunDeadlineMs));

    // Another user's marker as earlier versions made it, readable by all: read-only, its lock
    // is still tried, and found free.
    const QString root = folder.Path("root");
    ASSERT_TRUE(QDir().mkpath(root) && ::chmod(QFile::encodeName(root).constData(), 01777) == 0);
    const QString readable = root + "/clip.mp4.kelvara.part";
    // Owned by root with mode 0644: the second user may open it for reading, which is enough to
    // try a lock, but can't write to it, and the sticky folder keeps that user from removing it.
    ASSERT_TRUE(write(readable, ended, 0, 0644));
    const Outcome overReadOnly = run({"-o", root});
    EXPECT_EQ(overReadOnly.exitCode, 0) << overReadOnly.err.toStdString();
    EXPECT_EQ(DoneRows(JsonLines(overReadOnly.out))[input].first, root + "/clip.mp4");
    EXPECT_EQ(StateOf(readable).bytes, ended) << "not this user's to change";
    // The output takes the plain name beside the marker, which stays where it was with its text
    // unchanged.
    EXPECT_EQ(Files(root), QStringList({"clip.mp4", "clip.mp4.kelvara.part"}));

    // A folder this user may not write in.
    const QString closed = folder.Path("closed");
    // Owned by root with mode 0755, so the second user can look inside but can't create a marker
    // there.
    ASSERT_TRUE(QDir().mkpath(closed) && ::chmod(QFile::encodeName(closed).constData(), 0755) == 0);
    const Outcome failed = run({"-o", closed});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.err.contains("REASON: Cannot reserve") &&
                failed.err.contains("Permission denied"))
        << failed.err.toStdString();
    EXPECT_TRUE(Files(closed).isEmpty());
}

// On a file system without extended attributes (ramfs here, mounted where only the runs see it)
// the record is a small file beside each output, and a re-run still tells the inputs apart.
TEST_F(KelvaraCli, SkipExistingMatchesInputsWithoutExtendedAttributes) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "mounting a file system without extended attributes needs root and "
                        "unshare";
    const QString a = Copy(Media::Get().Short(), "in/a/clip.flv");
    const QString b = Copy(Media::Get().Short(), "in/b/clip.flv");
    // In the script $1 is the output folder, $2 the program, $3 and $4 the inputs and $5 the
    // folder for the results. Status 77 is set aside for a mount that fails. The && chain makes
    // any later failure the script's own status, and the second run takes the inputs in reverse
    // order.
    const QString script = R"(mount -t ramfs ramfs "$1" || exit 77
"$2" --json --skip-existing -o "$1" "$3" "$4" > "$5/first" &&
"$2" --json --skip-existing -o "$1" "$4" "$3" > "$5/again" &&
ls -1 "$1" > "$5/listing")";
    QProcess process;
    // The private mount namespace keeps the ramfs out of sight of the rest of the system, this
    // test included, and it disappears with the script. That is why the listing and the JSON are
    // written to dir_, outside the mount.
    Prepare(process, "unshare",
            {"--mount", "--propagation", "private", "sh", "-c", script, "sh", Out(), KELVARA_CLI, a,
             b, dir_.path()});
    process.start();
    const Outcome run = Finish(process);
    // Told apart from a real failure: the host doesn't allow the mount, so there is nothing to
    // judge.
    if (run.exitCode == 77)
        GTEST_SKIP() << "ramfs cannot be mounted here";
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // A file that can't be read gives an empty text, which parses to no rows and fails the
    // comparison.
    const auto read = [this](const char *name) {
        QFile file(In(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    std::map<QString, std::pair<QString, bool>> expected;
    expected[a] = {Out() + "/clip.mp4", false};
    expected[b] = {Out() + "/clip(1).mp4", false};
    EXPECT_EQ(DoneRows(JsonLines(read("first"))), expected) << read("first").toStdString();
    // The re-run expects the same output for each input, now marked as found; had order alone
    // decided, the two outputs would be swapped.
    expected[a].second = expected[b].second = true;
    EXPECT_EQ(DoneRows(JsonLines(read("again"))), expected) << read("again").toStdString();
    // Beside each output stands one small file with ".kelvara.from" added to its full name, which
    // holds the record here.
    EXPECT_EQ(Lines(read("listing")), QStringList({"clip(1).mp4", "clip(1).mp4.kelvara.from",
                                                   "clip.mp4", "clip.mp4.kelvara.from"}));
}

// A lock that the system's lock table here does not show, as a job on another host that shares
// the folder holds it (here: the run sees only its own process namespace), is waited for as a
// job's, not taken as a stranger's.
TEST_F(KelvaraCli, ALockThisHostCannotTraceIsWaitedForAsAnotherHostsJob) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "a process namespace of its own needs root and unshare";
    const QString input = Copy(Media::Get().Short(), "in/clip.flv");
    const QString output = Out() + "/clip.mp4";
    const QString marker = output + ".kelvara.part";
    UniqueFd held(
        ::open(QFile::encodeName(marker).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.IsOpen());
    // A process id that no running process has, so neither the marker's text nor the lock table
    // leads to a holder. The lock itself is the one sign that somebody is at work.
    const QByteArray text = "kelvara 4000000\n";
    ASSERT_EQ(::write(held.Get(), text.constData(), text.size()), text.size());
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

    QProcess process;
    // --pid with --fork puts the program into a new process namespace, and --mount-proc gives it a
    // /proc that matches, so this test's process and its lock can't be looked up from inside.
    Prepare(process, "unshare",
            {"--pid", "--fork", "--mount-proc", KELVARA_CLI, "--json", "--skip-existing", "-o",
             Out(), input});
    process.start();
    QByteArray out;
    const QByteArray waiting = R"("state":"waiting","output":)" + JsonString(output).toUtf8();
    // Collects the output until the row says that it waits. Had the lock been taken for a
    // stranger's, the row would have failed at this point and the loop would end without that
    // text.
    while (!out.contains(waiting) && process.waitForReadyRead(RunDeadlineMs))
        out += process.readAllStandardOutput();
    ASSERT_TRUE(out.contains(waiting))
        << out.toStdString() << process.readAllStandardError().toStdString();

    // Gives up the name in the order a job does, the marker first and then the lock, and leaves no
    // output.
    ASSERT_EQ(::unlink(QFile::encodeName(marker).constData()), 0);
    held.Reset();
    Outcome run = Finish(process);
    run.out = QString::fromUtf8(out) + run.out;
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The wait ended with the name free, so the row converted the input itself and took the plain
    // name.
    EXPECT_EQ(DoneRows(JsonLines(run.out))[input], std::make_pair(output, false));
    EXPECT_EQ(Files(Out()), QStringList{"clip.mp4"});
}
