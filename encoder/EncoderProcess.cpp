#include "encoder/EncoderProcess.h"

#include "util/HandedArguments.h"
#include "util/JobsAtOnce.h"
#include "util/NativePath.h"
#include "util/PartialOutput.h"
#include "util/SignalSettings.h"
#include "util/UsableCores.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kelvara {
namespace {

// How long an encoder asked to end may take to remove its partial output before it is killed.
constexpr std::chrono::milliseconds EndGrace{1000};
// How often it looks where the system cannot tell it that the child ended.
constexpr std::chrono::milliseconds EndPoll{10};
// Of a child's line, at most its last this many bytes are kept: its last words.
constexpr qsizetype MaxLineBytes = 1024;

// The encoder's allocator, unless the user set one: a single heap on transparent huge pages,
// kept rather than given back. Its pictures then fault in 2 MB at a time and miss the TLB less,
// which at full load (a batch on every core) costs far less time for the same bytes
// (bench/batch). glibc ignores what it does not know. bench/encoder-allocator.sh gives the
// benchmarks that run vostrel themselves the same settings.
constexpr char AllocatorVariable[] = "GLIBC_TUNABLES";
constexpr char EncoderAllocator[] =
    "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:"
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456";

bool MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    return true;
}

// One of posix_spawn's two setup records, destroyed on every path.
template <class Record, int (*Init)(Record *), int (*Destroy)(Record *)> struct SpawnRecord {
    SpawnRecord() { ok = Init(&record) == 0; }
    ~SpawnRecord() {
        if (ok)
            Destroy(&record);
    }
    SpawnRecord(const SpawnRecord &) = delete;
    SpawnRecord &operator=(const SpawnRecord &) = delete;
    Record record;
    bool ok;
};
using SpawnActions = SpawnRecord<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnRecord<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child gets the pipes as its standard descriptors and nothing else of ours. It starts with
// no blocked signal and default dispositions, whatever the program itself ignores or blocks.
bool PrepareSpawn(SpawnActions &files, SpawnAttributes &spawn, int input, int output) {
    if (!files.ok || !spawn.ok)
        return false;
    if (posix_spawn_file_actions_adddup2(&files.record, input, STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&files.record, output, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&files.record, output, STDERR_FILENO) != 0)
        return false;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Descriptors that other code opened without close-on-exec stay out of the encoder too.
    if (posix_spawn_file_actions_addclosefrom_np(&files.record, STDERR_FILENO + 1) != 0)
        return false;
#endif
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    return posix_spawnattr_setsigmask(&spawn.record, &noSignals) == 0 &&
           posix_spawnattr_setsigdefault(&spawn.record, &allSignals) == 0 &&
           posix_spawnattr_setflags(&spawn.record,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

// Whether `entry` ("NAME=value") sets `name`.
bool IsVariable(const char *entry, const char *name) {
    const std::size_t length = std::strlen(name);
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

} // namespace

int EncoderProcess::JobsForChild() const {
    const long own = JobsFromText(std::getenv(jobsVariable));
    return static_cast<int>(std::min<long>(own * std::max(1, jobsAtOnce_), maxJobs));
}

EncoderProcess::~EncoderProcess() {
    Release();
    ReleaseSpare();
}

bool EncoderProcess::Start(const QStringList &arguments) {
    Release();
    if (arguments.isEmpty())
        return false;
    // An inherited "ignore SIGCHLD" would let the system collect the child and lose its status;
    // SIGPIPE ignored, a spare that died makes the hand-over fail instead of ending us.
    SetSignalDispositions();

    std::vector<QByteArray> encoded;
    encoded.reserve(arguments.size());
    for (const QString &argument : arguments)
        encoded.push_back(NativePath(argument));
    if (StartSpare(encoded))
        return true;
    Child child;
    if (!Spawn(encoded, false, child))
        return false;
    Adopt(child);
    return true;
}

void EncoderProcess::PrepareSpare(const QString &program) {
    const QByteArray path = NativePath(program);
    if (spare_.pid > 0 && spare_.program == path)
        return;
    ReleaseSpare();
    if (!StartsSpares())
        return;
    SetSignalDispositions();
    if (!Spawn({path}, true, spare_))
        spare_ = Child();
}

// One encoder at a time (the window's way) always gains: the row's start is no longer between
// the rows. Beside other encoders a spare gains only where they leave more than half the cores
// free; there it would only load earlier, beside them, and cost more (bench/batch/ahead on 8
// cores: -j 2 0.89 of the time without, -j 4 the same time for 15 % more CPU).
bool EncoderProcess::StartsSpares() const {
    const int jobs = JobsForChild();
    return jobs == 1 || 2 * jobs < UsableCores();
}

void EncoderProcess::ReleaseSpare() {
    if (spare_.pid > 0) {
        ::kill(spare_.pid, SIGKILL);
        while (::waitpid(spare_.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    spare_ = Child();
}

bool EncoderProcess::StartSpare(const std::vector<QByteArray> &arguments) {
    if (spare_.pid <= 0)
        return false;
    if (::waitpid(spare_.pid, nullptr, WNOHANG) != 0) { // it ended, and is reaped now
        spare_ = Child();
        return false;
    }
    struct stat now {};
    const struct stat &then = spare_.programFile;
    const bool sameFile = ::stat(arguments.front().constData(), &now) == 0 &&
                          now.st_dev == then.st_dev && now.st_ino == then.st_ino &&
                          now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
                          now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
    bool handed = false;
    if (spare_.program == arguments.front() && sameFile && spare_.jobs == JobsForChild()) {
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < arguments.size(); ++i)
            rest.push_back(arguments[i].toStdString());
        const std::string message = PackArguments(rest);
        // A spare that does not read (it cannot, unless something is badly wrong) must not
        // hold us up: one that cannot take the whole message at once is replaced.
        const int input = spare_.input.Get();
        ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
        ssize_t written;
        do {
            written = ::write(input, message.data(), message.size());
        } while (written < 0 && errno == EINTR);
        handed = written == static_cast<ssize_t>(message.size());
    }
    if (!handed) {
        ReleaseSpare();
        return false;
    }
    Adopt(spare_);
    spare_ = Child();
    return true;
}

bool EncoderProcess::Spawn(const std::vector<QByteArray> &arguments, bool waitsForArguments,
                           Child &child) const {
    // posix_spawn takes the vector as char *const[], and writes none of it.
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    UniqueFd outputRead, outputWrite, inputRead, inputWrite;
    if (!MakePipe(outputRead, outputWrite) || !MakePipe(inputRead, inputWrite))
        return false;
    SpawnActions files;
    SpawnAttributes spawn;
    if (!PrepareSpawn(files, spawn, inputRead.Get(), outputWrite.Get()))
        return false;

    // Our environment, the request that a finished output whose name was taken meanwhile be
    // left for us to put at the next free name, how many encoders share the cores, the
    // encoder's allocator, and for a spare that its arguments come on its standard input.
    const std::string keep = std::string(keepCompleteOutputVariable) + "=1";
    const int jobsAtOnce = JobsForChild();
    const std::string jobs = std::string(jobsVariable) + "=" + std::to_string(jobsAtOnce);
    const std::string allocator = std::string(AllocatorVariable) + "=" + EncoderAllocator;
    const std::string handed = std::string(handedArgumentsVariable) + "=1";
    std::vector<char *> environment;
    for (char **variable = environ; *variable; ++variable)
        if (!IsVariable(*variable, keepCompleteOutputVariable) &&
            !IsVariable(*variable, jobsVariable) && !IsVariable(*variable, handedArgumentsVariable))
            environment.push_back(*variable);
    environment.push_back(const_cast<char *>(keep.c_str()));
    environment.push_back(const_cast<char *>(jobs.c_str()));
    if (!std::getenv(AllocatorVariable))
        environment.push_back(const_cast<char *>(allocator.c_str()));
    if (waitsForArguments)
        environment.push_back(const_cast<char *>(handed.c_str()));
    environment.push_back(nullptr);

    struct stat programFile {};
    if (::stat(argv[0], &programFile) != 0)
        return false;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &files.record, &spawn.record, argv.data(), environment.data()) !=
        0)
        return false;

    // A read must never wait, even if the waiting-bytes count were wrong.
    ::fcntl(outputRead.Get(), F_SETFL, ::fcntl(outputRead.Get(), F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.program = arguments.front();
    child.programFile = programFile;
    child.jobs = jobsAtOnce;
    child.output = std::move(outputRead);
    child.input = std::move(inputWrite);
    // Through syscall(): glibc's own wrapper lacks C linkage in some versions.
    child.exit.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); // close-on-exec
    return true;
}

void EncoderProcess::Adopt(Child &child) {
    pid_ = child.pid;
    line_.clear();
    lastLine_.clear();
    output_ = std::move(child.output);
    input_ = std::move(child.input);
    exit_ = std::move(child.exit);
}

int EncoderProcess::ExitCode() {
    if (pid_ <= 0)
        return -1;
    Reap(false);
    return reaped_ ? exitCode_ : StillActive;
}

int EncoderProcess::BytesWaiting() const {
    int waiting = 0;
    if (!output_.IsOpen() || ::ioctl(output_.Get(), FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

QString EncoderProcess::ReadEncoderOutput(quint32 chunkSize) {
    QString text;
    if (chunkSize == 0 || BytesWaiting() == 0)
        return text;
    std::vector<char> buffer(static_cast<size_t>(chunkSize) + 1, '\0');
    for (;;) {
        ssize_t count;
        do {
            count = ::read(output_.Get(), buffer.data(), chunkSize);
        } while (count < 0 && errno == EINTR);
        if (count > 0) {
            NoteLines(buffer.data(), count);
            buffer[static_cast<size_t>(count)] = '\0';
            text = QString::fromUtf8(buffer.data(),
                                     static_cast<qsizetype>(std::strlen(buffer.data())));
        }
        if (count != static_cast<ssize_t>(chunkSize) || BytesWaiting() == 0)
            return text;
    }
}

void EncoderProcess::NoteLines(const char *bytes, ssize_t count) {
    for (ssize_t i = 0; i < count; ++i) {
        const char byte = bytes[i];
        if (byte == '\n') {
            if (!line_.trimmed().isEmpty())
                lastLine_ = line_;
            line_.clear();
        } else if (byte == '\r') {
            line_.clear();
        } else if (byte != '\0') {
            line_.append(byte);
            if (line_.size() > 2 * MaxLineBytes)
                line_.remove(0, line_.size() - MaxLineBytes);
        }
    }
}

QString EncoderProcess::LastLine() const {
    // A child that ended in the middle of a line said that line last.
    const QByteArray &line = line_.trimmed().isEmpty() ? lastLine_ : line_;
    return QString::fromUtf8(line.right(MaxLineBytes).trimmed());
}

void EncoderProcess::Kill() {
    if (ExitCode() != StillActive)
        return;
    ::kill(pid_, SIGKILL);
    Reap(true);
}

void EncoderProcess::AskToEnd() {
    if (ExitCode() != StillActive || endAskedAt_)
        return;
    ::kill(pid_, SIGTERM);
    endAskedAt_ = std::chrono::steady_clock::now();
}

void EncoderProcess::EndGracefully() {
    AskToEnd();
    if (endAskedAt_) {
        const auto deadline = *endAskedAt_ + EndGrace;
        while (ExitCode() == StillActive && std::chrono::steady_clock::now() < deadline)
            WaitForExit(std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
    }
    Release();
}

// Returns when the child ends or `timeout` has passed, whichever is first; a signal may end it
// sooner. Without a process descriptor (a kernel before 5.3) it can only look again later.
void EncoderProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (!exit_.IsOpen()) {
        std::this_thread::sleep_for(std::min(timeout, EndPoll));
        return;
    }
    pollfd exit{exit_.Get(), POLLIN, 0};
    ::poll(&exit, 1,
           static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
}

void EncoderProcess::Release() {
    Kill();
    output_.Reset();
    input_.Reset();
    exit_.Reset();
    pid_ = 0;
    reaped_ = false;
    exitCode_ = -1;
    endAskedAt_.reset();
}

void EncoderProcess::Reap(bool block) {
    if (pid_ <= 0 || reaped_)
        return;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return;
    reaped_ = true;
    if (result > 0 && WIFEXITED(status))
        exitCode_ = WEXITSTATUS(status);
    else if (result > 0 && WIFSIGNALED(status))
        exitCode_ = 128 + WTERMSIG(status);
    else
        exitCode_ = ExitStatusLost; // collected elsewhere
}

void RemovePartialOutput(const QString &output, pid_t encoderId) {
    if (output.isEmpty() || encoderId <= 0)
        return;
    // In bytes, exactly as the encoder makes the names from the path it was given.
    RemoveEncoderLeftovers(NativePath(output).toStdString(), static_cast<long>(encoderId));
}

} // namespace kelvara
