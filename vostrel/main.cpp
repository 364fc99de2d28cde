#include "common/Stop.h"
#include "options/CommandLine.h"
#include "output/OutputFile.h"
#include "util/HandedArguments.h"
#include "util/PartialOutput.h"
#include "vostrel/StatusLine.h"
#include "vostrel/Transcoder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::atomic<bool> stopRequested{false};
// Whoever reads the status line is gone (the program was killed, say): nobody would take the
// output, so the conversion stops as if it had been asked to.
bool statusLost = false;
// The process that started us; when it is gone, nobody waits for the output either.
pid_t parent = 0;

constexpr char parentGoneText[] = "The process that started vostrel is gone";

// Set when the conversion is started again to decode a damaged video on one thread.
constexpr char oneDecoderThreadVariable[] = "KELVARA_ONE_DECODER_THREAD";

// Only for an end before the partial file exists: there is nothing to remove then.
template <std::size_t size> [[noreturn]] void EndNow(const char (&message)[size]) {
    const char prefix[] = "vostrel: ";
    ssize_t written = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    written = ::write(STDERR_FILENO, message, size - 1);
    written = ::write(STDERR_FILENO, "\n", 1);
    static_cast<void>(written);
    ::_exit(1);
}

void RequestStop(int) {
    // The input's opening may block for ever (a FIFO nobody writes): until the partial file
    // exists, the process ends here, whenever the signal comes.
    if (!vostrel::OutputBegun()) {
        if (::getppid() != parent)
            EndNow(parentGoneText);
        EndNow(vostrel::interruptedText);
    }
    stopRequested = true;
}

// Every signal that ends a run on a terminal, from a service manager or from a timer. Without
// SA_RESTART a blocking call returns EINTR, so a stop is seen at once.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM};

void MaskStopSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stopSignals)
        sigaddset(&set, signal);
    pthread_sigmask(how, &set, nullptr);
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : stopSignals)
        sigaction(signal, &action, nullptr);
    // A stop signal blocked by whoever started us (or held back across a start again, below)
    // comes through now that it is handled.
    MaskStopSignals(SIG_UNBLOCK);
    // A closed output pipe must fail the write, not kill the process with the output left behind;
    // so must a file-size limit, which then fails the output's write with EFBIG.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// The kernel sends SIGTERM when the parent ends; a parent that ended before the request was
// made is seen by its id having changed.
void EndWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        EndNow(parentGoneText);
}

bool ParentGone() {
    return ::getppid() != parent;
}

// Started ahead of its row, the encoder waits here, its libraries loaded, for the row's
// arguments; an end of its standard input instead means that it is not needed.
void TakeHandedArguments(std::vector<std::string> &arguments) {
    const char *handed = std::getenv(kelvara::handedArgumentsVariable);
    if (!handed)
        return;
    const bool awaited = std::strcmp(handed, "1") == 0;
    ::unsetenv(kelvara::handedArgumentsVariable); // not for a start again
    if (awaited && !kelvara::ReadHandedArguments(STDIN_FILENO, arguments))
        EndNow("No arguments came on standard input");
}

// Standard input is never read otherwise: whoever started us may hold its other end open forever.
void DetachStandardInput() {
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        if (nothing != STDIN_FILENO)
            close(nothing);
    }
}

// Written straight to the descriptor: a stop signal that interrupts the write must not pass for
// a lost reader.
bool WriteStatus(const std::string &text) {
    for (std::size_t done = 0; !statusLost && done < text.size();) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            statusLost = true;
            stopRequested = true;
        } else {
            done += static_cast<std::size_t>(count);
        }
    }
    return !statusLost;
}

struct DirectoryCloser {
    void operator()(DIR *directory) const { closedir(directory); }
};

// A thread blocked in a read that never returns (a FIFO whose writer has gone quiet) sees a
// stop only once a signal interrupts the read; the signal may come just before it, so this is
// done again with each status report until the run ends.
void InterruptOtherThreads() {
    const std::unique_ptr<DIR, DirectoryCloser> threads(opendir("/proc/self/task"));
    if (!threads)
        return;
    const long self = ::syscall(SYS_gettid);
    while (const dirent *entry = readdir(threads.get())) {
        const long thread = std::strtol(entry->d_name, nullptr, 10);
        if (thread > 0 && thread != self)
            ::syscall(SYS_tgkill, ::getpid(), thread, SIGTERM);
    }
}

void PrintStatus(const vostrel::Status &status) {
    if (ParentGone())
        stopRequested = true;
    if (stopRequested)
        InterruptOtherThreads();
    WriteStatus(vostrel::FormatStatus(status));
}

// The last word of a conversion: its output put in place, or why not.
int Finish(vostrel::Transcoder &transcoder, bool done, std::string &error) {
    if (!done && transcoder.DamagedOnThreads())
        error = vostrel::interruptedText;
    // The status line ends in a carriage return; a newline leaves it readable on a terminal.
    // The output goes in place only after the last status line has reached its reader.
    done = WriteStatus("\n") && done;
    if (done && (stopRequested || ParentGone())) {
        error = vostrel::interruptedText;
        done = false;
    }
    done = done && transcoder.Commit(error);
    if (done)
        return 0;
    if (error.empty() || error == vostrel::interruptedText) {
        if (ParentGone())
            error = parentGoneText;
        else if (statusLost)
            error = "The status line can no longer be written";
    }
    std::fprintf(stderr, "vostrel: %s\n", error.c_str());
    return transcoder.OutputKept() ? kelvara::OutputLeftAsPartialStatus : 1;
}

// The same input gives the same file on every run: a damaged video that frame threads
// decoded is converted again, from the start, by this program started anew (no library keeps
// anything of the first attempt) with the decoder on one thread. A stop signal that comes
// meanwhile waits, blocked, for the new program's handler. Returns only when stopped or failed.
void StartAgainOnOneThread(const char *program, const std::vector<std::string> &arguments) {
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    MaskStopSignals(SIG_BLOCK);
    if (!stopRequested && !ParentGone()) {
        ::setenv(oneDecoderThreadVariable, "1", 1);
        ::execv("/proc/self/exe", argv.data());
        if (std::strchr(program, '/'))
            ::execv(program, argv.data());
    }
    const int failure = errno;
    MaskStopSignals(SIG_UNBLOCK);
    errno = failure;
}

} // namespace

int main(int argc, char **argv) {
    parent = ::getppid();
    InstallStopHandlers();
    EndWithParent();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    TakeHandedArguments(arguments);
    DetachStandardInput();
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(arguments);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "vostrel: %s\n", parsed.error.c_str());
        return 1;
    }
    if (parsed.commandLine->help || arguments.empty()) {
        std::fputs(vostrel::UsageText().c_str(), stdout);
        return 0;
    }
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    // Alone, a run that finds its name taken at the end fails as any other and removes its
    // output; Kelvara asks for the finished output instead, and puts it at the next free name.
    const char *keep = std::getenv(kelvara::keepCompleteOutputVariable);
    const char *oneThread = std::getenv(oneDecoderThreadVariable);
    const bool oneDecoderThread = oneThread && std::strcmp(oneThread, "1") == 0;
    std::string error;
    {
        vostrel::Transcoder transcoder(*parsed.commandLine, stopRequested);
        transcoder.KeepCompleteOutput(keep && std::strcmp(keep, "1") == 0);
        if (oneDecoderThread)
            transcoder.DecodeOnOneThread();
        bool done = transcoder.Open(error) && transcoder.Run(PrintStatus, error);
        const bool again = !done && !oneDecoderThread && transcoder.DamagedOnThreads() &&
                           !stopRequested && !ParentGone();
        if (!again)
            return Finish(transcoder, done, error);
    }
    // The conversion's threads, files and partial output are gone with it.
    StartAgainOnOneThread(argv[0], arguments);
    if (stopRequested || ParentGone()) {
        std::fprintf(stderr, "vostrel: %s\n",
                     ParentGone() ? parentGoneText : vostrel::interruptedText);
        return 1;
    }
    std::fprintf(stderr,
                 "vostrel: The video is damaged, and vostrel could not start again to "
                 "decode it on one thread: %s\n",
                 std::strerror(errno));
    return 1;
}
