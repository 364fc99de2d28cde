// The output appears under its name only when it is complete, replacing an empty file or a link
// there without ever writing through it and keeping anything else; every early end leaves
// nothing behind.
#include "MediaTools.h"

#include "fixtures/Process.h"

#include "util/PartialOutput.h"
#include "util/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvara::test {
namespace {

using namespace std::chrono_literals;

QStringList FolderEntries(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                QDir::System);
}

// The encoder with its stdout and stderr on pipes of this process.
struct RunningEncoder {
    pid_t pid = -1;
    UniqueFd status;
    UniqueFd messages;
};

// Starts the encoder; with a `fileSizeLimit` (bytes) it alone runs under that RLIMIT_FSIZE, as
// on a disk that fills up.
RunningEncoder StartEncoder(const QStringList &arguments, rlim_t fileSizeLimit,
                            int blockedSignal = 0) {
    std::vector<QByteArray> encoded{QFile::encodeName(EncoderPath())};
    for (const QString &argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int status[2], messages[2];
    RunningEncoder encoder;
    if (::pipe2(status, O_CLOEXEC) != 0)
        return encoder;
    if (::pipe2(messages, O_CLOEXEC) != 0) {
        ::close(status[0]);
        ::close(status[1]);
        return encoder;
    }
    encoder.pid = ::fork();
    if (encoder.pid == 0) {
        // Only calls that are safe between fork and exec.
        ::dup2(status[1], STDOUT_FILENO);
        ::dup2(messages[1], STDERR_FILENO);
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        if (fileSizeLimit > 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(126);
        sigset_t blocked;
        sigemptyset(&blocked);
        if (blockedSignal != 0)
            sigaddset(&blocked, blockedSignal);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(status[1]);
    ::close(messages[1]);
    encoder.status.Reset(status[0]);
    encoder.messages.Reset(messages[0]);
    return encoder;
}

// Reads until `fd` has shown a status line; false when it ends or stays silent for a minute.
bool WaitForStatusLine(int fd) {
    QByteArray text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!text.contains("f (") && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        text.append(buffer, count);
    }
    return text.contains("f (");
}

QByteArray ReadToEnd(int fd) {
    QByteArray text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, count);
    return text;
}

bool StillRunning(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

struct EarlyEndCase {
    const char *name;
    const char *input;
    int format;
    int signal;            // sent once the first status line shows; 0: none
    bool statusReaderGone; // the status line's reader closes its end once the line shows
    rlim_t fileSizeLimit;  // bytes; 0: none
    const char *message;
    bool signalBlocked = false; // the encoder starts with `signal` blocked, as inherited
};

std::ostream &operator<<(std::ostream &stream, const EarlyEndCase &testCase) {
    return stream << testCase.name;
}

class EarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEnd, LeavesNoFileAndExitsWithStatusOne) {
    const EarlyEndCase &testCase = GetParam();
    const QString input = TestInput(testCase.input);
    ASSERT_FALSE(input.isEmpty());
    QTemporaryDir folder;
    const QString output = folder.path() + "/out.mp4";
    QStringList arguments = {input, "-o", output};
    arguments += FormatArguments(testCase.format);
    RunningEncoder encoder = StartEncoder(arguments, testCase.fileSizeLimit,
                                          testCase.signalBlocked ? testCase.signal : 0);
    ASSERT_GT(encoder.pid, 0);

    if (testCase.signal != 0 || testCase.statusReaderGone) {
        ASSERT_TRUE(WaitForStatusLine(encoder.status.Get())) << "no status line";
        ASSERT_TRUE(StillRunning(encoder.pid)) << "finished before it could be stopped";
        // The name the program relies on to clean up after an encoder it had to kill.
        const QString partial = QString("out.mp4.vostrel-%1.part").arg(encoder.pid);
        EXPECT_EQ(FolderEntries(folder.path()), QStringList{partial})
            << "nothing under the output's name before it is complete";
        if (testCase.signal != 0)
            ::kill(encoder.pid, testCase.signal);
        else
            encoder.status.Reset();
    }
    const std::optional<int> status = fixtures::WaitForEnd(encoder.pid);
    ASSERT_TRUE(status.has_value()) << "still running after two minutes";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const QByteArray messages = ReadToEnd(encoder.messages.Get());
    EXPECT_TRUE(messages.contains(testCase.message)) << messages.toStdString();
    EXPECT_TRUE(FolderEntries(folder.path()).isEmpty())
        << FolderEntries(folder.path()).join(' ').toStdString();
}

// Stops come while a long input converts; the size limit stops a short one near its start.
const EarlyEndCase earlyEnds[] = {
    {"SigtermAvi", "long", 2, SIGTERM, false, 0, "Interrupted"},
    {"SigtermMp4", "long", 0, SIGTERM, false, 0, "Interrupted"},
    {"Sigint", "long", 0, SIGINT, false, 0, "Interrupted"},
    {"Sighup", "long", 3, SIGHUP, false, 0, "Interrupted"},
    {"Sigquit", "long", 1, SIGQUIT, false, 0, "Interrupted"},
    {"Sigalrm", "long", 4, SIGALRM, false, 0, "Interrupted"},
    {"SigtermBlockedByTheParent", "long", 0, SIGTERM, false, 0, "Interrupted", true},
    {"StatusReaderGone", "long", 0, 0, true, 0, "The status line can no longer be written"},
    {"FileSizeLimitMp4", "sorenson_mp3", 0, 0, false, 64 * 1024, "File too large"},
    {"FileSizeLimitAvi", "sorenson_mp3", 1, 0, false, 64 * 1024, "File too large"},
};

std::string EarlyEndName(const ::testing::TestParamInfo<EarlyEndCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyEnd, ::testing::ValuesIn(earlyEnds), EarlyEndName);

struct AtOutputCase {
    const char *name;
    QString outputName;
    // Puts what the case names at `output`; `elsewhere` holds a file "target" outside the folder.
    std::function<bool(const QString &output, const QString &elsewhere)> prepare;
};

std::ostream &operator<<(std::ostream &stream, const AtOutputCase &testCase) {
    return stream << testCase.name;
}

class AtOutputName : public ::testing::TestWithParam<AtOutputCase> {};

// The names in `folder` that an entry was renamed or exchanged to, as inotify saw them.
class RenameWatch {
public:
    explicit RenameWatch(const QString &folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(
              ::inotify_add_watch(fd_.Get(), QFile::encodeName(folder).constData(), IN_MOVED_TO)) {}
    bool Watching() const { return fd_.IsOpen() && watch_ >= 0; }
    QStringList NamesMovedTo() const {
        QStringList names;
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t size;
        while ((size = ::read(fd_.Get(), buffer, sizeof buffer)) > 0)
            for (ssize_t at = 0; at < size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0)
                    names << QFile::decodeName(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return names;
    }

private:
    UniqueFd fd_;
    int watch_;
};

TEST_P(AtOutputName, IsReplacedByTheOutputAndNothingElseIsWritten) {
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString output = folder.path() + "/" + GetParam().outputName;
    const QByteArray kept = "not to be written through a link\n";
    {
        QFile target(elsewhere.filePath("target"));
        ASSERT_TRUE(target.open(QIODevice::WriteOnly) && target.write(kept) == kept.size());
    }
    ASSERT_TRUE(GetParam().prepare(output, elsewhere.path()));
    const RenameWatch renames(folder.path());
    ASSERT_TRUE(renames.Watching());
    QStringList arguments = {TestInput("sorenson_mp3"), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    // What stood at the name never passes, even for an instant, through the partial name,
    // whose leftovers a later run removes.
    for (const QString &name : renames.NamesMovedTo())
        EXPECT_FALSE(name.endsWith(".part")) << name.toStdString();

    const QFileInfo written(output);
    EXPECT_FALSE(written.isSymLink());
    EXPECT_TRUE(written.isFile());
    const MediaInfo info = Probe(output);
    EXPECT_TRUE(info.valid);
    EXPECT_NEAR(info.duration, 2.0, 0.5);
    EXPECT_EQ(FolderEntries(folder.path()), QStringList{GetParam().outputName});
    EXPECT_EQ(FolderEntries(elsewhere.path()), QStringList{"target"});
    QFile target(elsewhere.filePath("target"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), kept);
}

const AtOutputCase atOutput[] = {
    {"Nothing", "out.mp4", [](const QString &, const QString &) { return true; }},
    // 250 bytes: the partial file's name must be cut to fit, at a character boundary.
    {"LongestName", QString(123, QChar(0xfc)) + ".mp4",
     [](const QString &, const QString &) { return true; }},
    // The program reserves the name with an empty file before it starts the encoder.
    {"EmptyPlaceholder", "out.mp4",
     [](const QString &output, const QString &) {
         QFile placeholder(output);
         return placeholder.open(QIODevice::WriteOnly);
     }},
    {"LinkToAFile", "out.mp4",
     [](const QString &output, const QString &elsewhere) {
         return QFile::link(elsewhere + "/target", output);
     }},
    {"DanglingLink", "out.mp4",
     [](const QString &output, const QString &elsewhere) {
         return QFile::link(elsewhere + "/missing", output);
     }},
};

std::string AtOutputCaseName(const ::testing::TestParamInfo<AtOutputCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AtOutputName, ::testing::ValuesIn(atOutput), AtOutputCaseName);

const QByteArray usersBytes = "a file of the user's, not to be replaced\n";

QByteArray Contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// What someone else may put at the output's name, and how to see that it is still there as it
// was. `elsewhere` holds a file "target" outside the output's folder.
struct Intruder {
    const char *name;
    std::function<bool(const QString &path, const QString &elsewhere)> put;
    std::function<bool(const QString &path)> intact; // null: the encoder may replace it
};

bool PutFile(const QString &path, const QString &) {
    // Written beside it and renamed over it, as an editor or a sync tool saves.
    QFile file(path + ".new");
    return file.open(QIODevice::WriteOnly) && file.write(usersBytes) == usersBytes.size() &&
           file.flush() &&
           std::rename(QFile::encodeName(file.fileName()).constData(),
                       QFile::encodeName(path).constData()) == 0;
}

bool PutFolder(const QString &path, const QString &) {
    QFile::remove(path);
    QFile inside(path + "/inside");
    return QDir().mkdir(path) && inside.open(QIODevice::WriteOnly) &&
           inside.write(usersBytes) == usersBytes.size();
}

// The file "target" in `elsewhere`, which a link at the output's name points to.
const QByteArray linkTarget = "the link's target\n";

bool WriteLinkTarget(const QString &elsewhere) {
    QFile target(elsewhere + "/target");
    return target.open(QIODevice::WriteOnly) && target.write(linkTarget) == linkTarget.size();
}

bool PutLink(const QString &path, const QString &elsewhere) {
    QFile::remove(path);
    return QFile::link(elsewhere + "/target", path);
}

const Intruder userFile{"UsersFile", PutFile, [](const QString &path) {
                            return !QFileInfo(path).isSymLink() && Contents(path) == usersBytes;
                        }};
const Intruder userFolder{"Folder", PutFolder, [](const QString &path) {
                              return QFileInfo(path).isDir() &&
                                     Contents(path + "/inside") == usersBytes;
                          }};
const Intruder fifo{"Fifo",
                    [](const QString &path, const QString &) {
                        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
                    },
                    [](const QString &path) {
                        struct stat entry {};
                        return ::lstat(QFile::encodeName(path).constData(), &entry) == 0 &&
                               S_ISFIFO(entry.st_mode);
                    }};
const Intruder link{"Link", PutLink, nullptr};
const Intruder removal{
    "Removal", [](const QString &path, const QString &) { return QFile::remove(path); }, nullptr};

std::ostream &operator<<(std::ostream &stream, const Intruder &intruder) {
    return stream << intruder.name;
}

std::string IntruderName(const ::testing::TestParamInfo<Intruder> &testInfo) {
    return testInfo.param.name;
}

// After the run: the output's folder holds only its name, and the link's target is untouched.
void ExpectOnlyTheName(const QString &folder, const QString &elsewhere) {
    EXPECT_EQ(FolderEntries(folder), QStringList{"out.mp4"})
        << FolderEntries(folder).join(' ').toStdString();
    EXPECT_EQ(FolderEntries(elsewhere), QStringList{"target"});
    EXPECT_EQ(Contents(elsewhere + "/target"), linkTarget);
}

// Present before the encoder starts: it is refused at once, before any conversion.
class ThereAtTheStart : public ::testing::TestWithParam<Intruder> {};

TEST_P(ThereAtTheStart, IsKeptAndTheRunFails) {
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString output = folder.path() + "/out.mp4";
    ASSERT_TRUE(WriteLinkTarget(elsewhere.path()));
    ASSERT_TRUE(GetParam().put(output, elsewhere.path()));
    QStringList arguments = {TestInput("sorenson_mp3"), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.standardError.endsWith("and the output is not put in its place\n"))
        << result.standardError.toStdString();
    EXPECT_TRUE(GetParam().intact(output));
    ExpectOnlyTheName(folder.path(), elsewhere.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, ThereAtTheStart, ::testing::Values(userFile, userFolder, fifo),
                         IntruderName);

// Put in place of the program's empty reservation while the encoder runs: only the final
// step, atomic, can tell, and it keeps what is not an empty file or a link. Run alone, the
// encoder then fails and removes its output, as at the start; asked by the program, it keeps the
// finished work whole under its partial name, and the exit status says so.
class ArrivesMidRun : public ::testing::TestWithParam<Intruder> {};

TEST_P(ArrivesMidRun, IsKeptOrReplacedAsAtTheStart) {
    const Intruder &intruder = GetParam();
    for (const bool keepComplete : {false, true}) {
        if (keepComplete && !intruder.intact)
            continue;
        SCOPED_TRACE(keepComplete ? "kept for the program" : "alone");
        QTemporaryDir folder;
        QTemporaryDir elsewhere;
        const QString output = folder.path() + "/out.mp4";
        ASSERT_TRUE(WriteLinkTarget(elsewhere.path()));
        {
            QFile reservation(output);
            ASSERT_TRUE(reservation.open(QIODevice::WriteOnly));
        }
        QStringList arguments = {TestInput("long"), "-o", output};
        arguments += FormatArguments(0);
        if (keepComplete)
            ::setenv(kelvara::keepCompleteOutputVariable, "1", 1);
        RunningEncoder encoder = StartEncoder(arguments, 0);
        ::unsetenv(kelvara::keepCompleteOutputVariable);
        ASSERT_GT(encoder.pid, 0);
        ASSERT_TRUE(WaitForStatusLine(encoder.status.Get())) << "no status line";
        ASSERT_TRUE(StillRunning(encoder.pid)) << "finished before the name could be taken";
        ASSERT_TRUE(intruder.put(output, elsewhere.path()));

        const std::optional<int> status = fixtures::WaitForEnd(encoder.pid);
        ASSERT_TRUE(status.has_value()) << "still running after two minutes";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        const QByteArray messages = ReadToEnd(encoder.messages.Get());
        const QString partial =
            QString("%1.vostrel-%2.part").arg(output).arg(static_cast<long>(encoder.pid));
        if (intruder.intact && keepComplete) {
            EXPECT_EQ(WEXITSTATUS(*status), kelvara::OutputLeftAsPartialStatus);
            EXPECT_TRUE(messages.endsWith("and the output is not put in its place; the complete "
                                          "output is left as \"" +
                                          partial.toUtf8() + "\"\n"))
                << messages.toStdString();
            EXPECT_TRUE(intruder.intact(output));
            EXPECT_NEAR(Probe(partial).duration, 40.0, 0.5);
            ASSERT_TRUE(QFile::remove(partial));
        } else if (intruder.intact) {
            EXPECT_EQ(WEXITSTATUS(*status), 1);
            EXPECT_TRUE(messages.endsWith("and the output is not put in its place\n"))
                << messages.toStdString();
            EXPECT_TRUE(intruder.intact(output));
            EXPECT_FALSE(QFileInfo::exists(partial));
        } else {
            EXPECT_EQ(WEXITSTATUS(*status), 0) << messages.toStdString();
            EXPECT_FALSE(QFileInfo(output).isSymLink());
            EXPECT_NEAR(Probe(output).duration, 40.0, 0.5);
        }
        ExpectOnlyTheName(folder.path(), elsewhere.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArrivesMidRun,
                         ::testing::Values(userFile, userFolder, link, removal), IntruderName);

// A process of the test's own between the test and the encoder, killed outright as the program
// may be. The test is the subreaper of what it leaves, so it can still wait for the encoder.
struct UnderParent {
    pid_t parent = -1;
    pid_t encoder = -1;
    UniqueFd status;
    UniqueFd messages;
};

UnderParent StartUnderParent(const QStringList &arguments) {
    std::vector<QByteArray> encoded{QFile::encodeName(EncoderPath())};
    for (const QString &argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    UnderParent started;
    int status[2], messages[2], encoderId[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(messages, O_CLOEXEC) != 0 ||
        ::pipe2(encoderId, O_CLOEXEC) != 0)
        return started;
    started.parent = ::fork();
    if (started.parent == 0) {
        // Only calls that are safe between fork and exec.
        const pid_t encoder = ::fork();
        if (encoder == 0) {
            ::dup2(status[1], STDOUT_FILENO);
            ::dup2(messages[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (::write(encoderId[1], &encoder, sizeof encoder) != sizeof encoder)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    for (int end : {status[1], messages[1], encoderId[1]})
        ::close(end);
    if (::read(encoderId[0], &started.encoder, sizeof started.encoder) != sizeof started.encoder)
        started.encoder = -1;
    ::close(encoderId[0]);
    started.status.Reset(status[0]);
    started.messages.Reset(messages[0]);
    return started;
}

// Whether `pid` waits in the kernel for a FIFO's other end, as its opening does with no writer;
// false when that is not seen within a minute.
bool WaitForFifoOpening(pid_t pid) {
    const QString wchan = QString("/proc/%1/wchan").arg(pid);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        QFile file(wchan);
        if (file.open(QIODevice::ReadOnly) && file.readAll().startsWith("wait_for_partner"))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Opens the FIFO `path` for writing once its reader has it open, and writes `bytes` into it;
// an invalid descriptor when either does not happen within a minute.
UniqueFd FeedFifo(const QString &path, const QByteArray &bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    UniqueFd writer;
    while (!writer.IsOpen() && std::chrono::steady_clock::now() < deadline) {
        writer.Reset(
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer.IsOpen())
            std::this_thread::sleep_for(10ms);
    }
    for (qsizetype done = 0; writer.IsOpen() && done < bytes.size();) {
        pollfd waiting{writer.Get(), POLLOUT, 0};
        if (std::chrono::steady_clock::now() >= deadline)
            writer.Reset();
        else if (::poll(&waiting, 1, 100) > 0) {
            const ssize_t count = ::write(writer.Get(), bytes.constData() + done,
                                          static_cast<size_t>(bytes.size() - done));
            if (count > 0)
                done += count;
        }
    }
    return writer;
}

enum class ParentEndInput {
    File,
    FifoNobodyWrites, // the encoder blocks in opening it
    FifoThatStalls,   // the start of a file, then nothing: the encoder blocks in reading it
};

struct ParentEndCase {
    const char *name;
    ParentEndInput input;
};

std::ostream &operator<<(std::ostream &stream, const ParentEndCase &testCase) {
    return stream << testCase.name;
}

class ParentKilled : public ::testing::TestWithParam<ParentEndCase> {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(ParentKilled, EndsTheEncoderWithNothingLeft) {
    const ParentEndInput kind = GetParam().input;
    QTemporaryDir folder;
    QTemporaryDir inputs;
    QString input = TestInput("long");
    if (kind != ParentEndInput::File) {
        input = inputs.path() + "/clip.flv";
        ASSERT_EQ(::mkfifo(QFile::encodeName(input).constData(), 0600), 0);
    }
    QStringList arguments = {input, "-o", folder.path() + "/out.mp4"};
    arguments += FormatArguments(0);
    UnderParent started = StartUnderParent(arguments);
    ASSERT_GT(started.parent, 0);
    ASSERT_GT(started.encoder, 0);
    UniqueFd writer;
    if (kind == ParentEndInput::FifoNobodyWrites) {
        ASSERT_TRUE(WaitForFifoOpening(started.encoder)) << "not seen opening the FIFO";
    } else {
        if (kind == ParentEndInput::FifoThatStalls) {
            writer = FeedFifo(input, Contents(TestInput("long")).left(256 * 1024));
            ASSERT_TRUE(writer.IsOpen()) << "the FIFO was not read";
        }
        ASSERT_TRUE(WaitForStatusLine(started.status.Get())) << "no status line";
    }

    ::kill(started.parent, SIGKILL);
    ASSERT_EQ(::waitpid(started.parent, nullptr, 0), started.parent);
    const std::optional<int> status = fixtures::WaitForEnd(started.encoder);
    ASSERT_TRUE(status.has_value()) << "the encoder outlived its parent by two minutes";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const QByteArray messages = ReadToEnd(started.messages.Get());
    EXPECT_TRUE(messages.endsWith("The process that started vostrel is gone\n"))
        << messages.toStdString();
    EXPECT_TRUE(FolderEntries(folder.path()).isEmpty())
        << FolderEntries(folder.path()).join(' ').toStdString();
}

const ParentEndCase parentEnds[] = {
    {"WhileConverting", ParentEndInput::File},
    {"WhileOpeningAFifo", ParentEndInput::FifoNobodyWrites},
    {"WhileAFifoStalls", ParentEndInput::FifoThatStalls},
};

std::string ParentEndName(const ::testing::TestParamInfo<ParentEndCase> &testInfo) {
    return testInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentKilled, ::testing::ValuesIn(parentEnds), ParentEndName);

} // namespace
} // namespace kelvara::test
