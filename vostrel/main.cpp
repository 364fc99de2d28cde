#include "CommandLine.h"
#include "StatusLine.h"
#include "Transcoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::atomic<bool> stopRequested{false};
// Whoever reads the status line is gone (the program was killed, say): nobody would take the
// output, so the conversion stops as if it had been asked to.
bool statusLost = false;

void RequestStop(int) {
    stopRequested = true;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A closed output pipe must fail the write, not kill the process with the output left behind;
    // so must a file-size limit, which then fails the output's write with EFBIG.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Standard input is never read: whoever started us may hold its other end open forever.
void DetachStandardInput() {
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        if (nothing != STDIN_FILENO)
            close(nothing);
    }
}

bool WriteStatus(const char *text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        statusLost = true;
        stopRequested = true;
    }
    return !statusLost;
}

void PrintStatus(const vostrel::Status &status) {
    WriteStatus(vostrel::FormatStatus(status).c_str());
}

} // namespace

int main(int argc, char **argv) {
    DetachStandardInput();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const vostrel::ParseResult parsed = vostrel::ParseCommandLine(arguments);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "vostrel: %s\n", parsed.error.c_str());
        return 1;
    }
    if (parsed.commandLine->help || arguments.empty()) {
        std::fputs(vostrel::UsageText().c_str(), stdout);
        return 0;
    }
    InstallStopHandlers();
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    vostrel::Transcoder transcoder(*parsed.commandLine, stopRequested);
    std::string error;
    bool done = transcoder.Open(error) && transcoder.Run(PrintStatus, error);
    // The status line ends in a carriage return; a newline leaves it readable on a terminal.
    // The output goes in place only after the last status line has reached its reader.
    done = WriteStatus("\n") && done;
    if (done && stopRequested) {
        error = "Interrupted";
        done = false;
    }
    done = done && transcoder.Commit(error);
    if (!done) {
        if (statusLost && (error.empty() || error == "Interrupted"))
            error = "The status line can no longer be written";
        std::fprintf(stderr, "vostrel: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
