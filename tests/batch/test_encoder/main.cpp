// A stand-in for the encoder that does exactly what its input file says, so that tests control
// its console text, its output file, its exit status and its timing.
//
//   kelvara_test_encoder SCRIPT -o OUTPUT [options...]
//
// SCRIPT holds one command per line; the escapes \r, \n, \0 and \\ work in TEXT:
//   print TEXT      write TEXT to stdout          stderr TEXT   write TEXT to stderr
//   fill N C        write N copies of C to stdout sleep MS      wait MS milliseconds
//   output N        write N bytes into OUTPUT     args          write argv[1..] into OUTPUT, one a
//   line fds             write the open descriptors into OUTPUT, blank-separated stdin write into
//   OUTPUT whether stdin is a pipe that is open and silent unreadable      make OUTPUT unreadable
//   ignore-term   ignore SIGTERM exit N          end with status N             crash         abort
// Without a script it ends with status 1; after the last command, with status 0.
//
// Like the real encoder, it writes OUTPUT's bytes into its partial file beside OUTPUT (the
// name util/PartialOutput.h gives) and puts that in place only when it ends with status 0,
// never over a file that is there (it then fails with status 1). Any other end leaves the
// partial file, as a killed encoder would.
#include "util/HandedArguments.h"
#include "util/PartialOutput.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Unescape(const std::string &text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const char next = text[++i];
        result += next == 'r' ? '\r' : next == 'n' ? '\n' : next == '0' ? '\0' : next;
    }
    return result;
}

void WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count <= 0)
            return;
        done += static_cast<size_t>(count);
    }
}

std::string OpenDescriptors() {
    std::string list;
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return "?";
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder))
            continue;
        list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    ::closedir(folder);
    return list;
}

std::string StdinState() {
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode))
        return "not a pipe";
    pollfd waiting{STDIN_FILENO, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 0)
        return "readable or closed";
    return "silent pipe";
}

// Puts the partial file in place, if one was written, without replacing anything at OUTPUT.
int Commit(const std::string &partial, const std::string &output, int status) {
    struct stat info {};
    if (status != 0 || partial.empty() || ::lstat(partial.c_str(), &info) != 0)
        return status;
    constexpr unsigned NoReplace = 1; // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, partial.c_str(), AT_FDCWD, output.c_str(), NoReplace) ==
        0)
        return 0;
    std::fprintf(stderr, "test encoder: cannot put the output in place: %s\n",
                 std::strerror(errno));
    ::unlink(partial.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // As the real encoder, started ahead it takes its arguments from stdin.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const char *handed = std::getenv(kelvara::handedArgumentsVariable);
    if (handed && std::string(handed) == "1") {
        ::unsetenv(kelvara::handedArgumentsVariable);
        if (!kelvara::ReadHandedArguments(STDIN_FILENO, arguments))
            return 1;
    }
    std::string output;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-o")
            output = arguments[i + 1];
    const std::string partial =
        output.empty() ? std::string() : kelvara::PartialOutputPath(output, ::getpid());
    std::vector<std::string> lines;
    {
        std::ifstream script(arguments.empty() ? "" : arguments.front());
        if (!script) {
            std::cerr << "test encoder: no script\n";
            return 1;
        }
        for (std::string line; std::getline(script, line);)
            lines.push_back(line);
    }

    for (const std::string &line : lines) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (command == "print" || command == "stderr") {
            WriteAll(command == "print" ? STDOUT_FILENO : STDERR_FILENO, Unescape(rest));
        } else if (command == "fill") {
            size_t count = 0;
            char fill = 'x';
            std::istringstream(rest) >> count >> fill;
            WriteAll(STDOUT_FILENO, std::string(count, fill));
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (command == "output") {
            std::ofstream(partial, std::ios::binary) << std::string(std::stoul(rest), 'x');
        } else if (command == "args") {
            std::ofstream file(partial, std::ios::binary);
            for (const std::string &argument : arguments)
                file << argument << '\n';
        } else if (command == "env") {
            const char *value = std::getenv(rest.c_str());
            std::ofstream(partial, std::ios::binary) << (value ? value : "(unset)");
        } else if (command == "fds") {
            const std::string descriptors = OpenDescriptors();
            std::ofstream(partial, std::ios::binary) << descriptors;
        } else if (command == "stdin") {
            const std::string state = StdinState();
            std::ofstream(partial, std::ios::binary) << state;
        } else if (command == "unreadable") {
            ::chmod(partial.c_str(), 0);
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "exit") {
            return Commit(partial, output, std::atoi(rest.c_str()));
        } else if (command == "crash") {
            std::abort();
        }
    }
    return Commit(partial, output, 0);
}
