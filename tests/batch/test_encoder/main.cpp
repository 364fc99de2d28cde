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
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

} // namespace

int main(int argc, char **argv) {
    std::string output;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-o")
            output = argv[i + 1];
    std::vector<std::string> lines;
    {
        std::ifstream script(argc > 1 ? argv[1] : "");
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
            std::ofstream(output, std::ios::binary) << std::string(std::stoul(rest), 'x');
        } else if (command == "args") {
            std::ofstream file(output, std::ios::binary);
            for (int i = 1; i < argc; ++i)
                file << argv[i] << '\n';
        } else if (command == "fds") {
            const std::string descriptors = OpenDescriptors();
            std::ofstream(output, std::ios::binary) << descriptors;
        } else if (command == "stdin") {
            const std::string state = StdinState();
            std::ofstream(output, std::ios::binary) << state;
        } else if (command == "unreadable") {
            ::chmod(output.c_str(), 0);
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        } else if (command == "crash") {
            std::abort();
        }
    }
    return 0;
}
