// The output appears under its name only when it is complete, replacing whatever entry is there
// without ever writing through it; every early end leaves nothing behind.
#include "MediaTools.h"

#include "fixtures/Process.h"

#include "util/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sys/resource.h>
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
RunningEncoder StartEncoder(const QStringList &arguments, rlim_t fileSizeLimit) {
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
    RunningEncoder encoder = StartEncoder(arguments, testCase.fileSizeLimit);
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
    QStringList arguments = {TestInput("sorenson_mp3"), "-o", output};
    arguments += FormatArguments(0);
    const ProcessResult result = RunProcess(EncoderPath(), arguments, folder.path());
    ASSERT_TRUE(result.finishedNormally);
    ASSERT_EQ(result.exitCode, 0) << result.standardError.toStdString();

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

} // namespace
} // namespace kelvara::test
