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

void RequestStop(int) {
    stopRequested = true;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed output pipe must fail the write, not kill the process with the output left behind.
    signal(SIGPIPE, SIG_IGN);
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

void PrintStatus(const kelvara::Status &status) {
    std::fputs(kelvara::FormatStatus(status).c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    DetachStandardInput();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const kelvara::ParseResult parsed = kelvara::ParseCommandLine(arguments);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "vostrel: %s\n", parsed.error.c_str());
        return 1;
    }
    if (parsed.commandLine->help || arguments.empty()) {
        std::fputs(kelvara::UsageText().c_str(), stdout);
        return 0;
    }
    InstallStopHandlers();
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    kelvara::Transcoder transcoder(*parsed.commandLine, stopRequested);
    std::string error;
    const bool done = transcoder.Open(error) && transcoder.Run(PrintStatus, error);
    // The status line ends in a carriage return; a newline leaves it readable on a terminal.
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!done) {
        std::fprintf(stderr, "vostrel: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
