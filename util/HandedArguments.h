#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvara {

// An encoder started ahead of its row, while the row before converts, has its libraries loaded
// by the time the row comes; it waits for the row's arguments on its standard input. This
// variable (set to 1) tells it to. The message is the number of arguments, then each argument,
// every field ended by a NUL byte.
inline constexpr char handedArgumentsVariable[] = "KELVARA_ARGUMENTS_ON_STDIN";
inline constexpr std::size_t maxHandedBytes = 1 << 20;
inline constexpr std::size_t maxHandedArguments = 4096;

inline std::string PackArguments(const std::vector<std::string> &arguments) {
    std::string message = std::to_string(arguments.size());
    message.push_back('\0');
    for (const std::string &argument : arguments) {
        message += argument;
        message.push_back('\0');
    }
    return message;
}

enum class Handed { Complete, Partial, Malformed };

// Parses `message`, which may still lack its end.
inline Handed ParseHandedArguments(const std::string &message,
                                   std::vector<std::string> &arguments) {
    arguments.clear();
    long expected = -1;
    std::size_t at = 0;
    for (std::size_t end; (end = message.find('\0', at)) != std::string::npos; at = end + 1) {
        const std::string field = message.substr(at, end - at);
        if (expected < 0) {
            char *rest = nullptr;
            expected = std::strtol(field.c_str(), &rest, 10);
            if (field.empty() || *rest != '\0' || expected < 0 ||
                expected > static_cast<long>(maxHandedArguments))
                return Handed::Malformed;
        } else {
            arguments.push_back(field);
        }
        if (arguments.size() == static_cast<std::size_t>(expected))
            return end + 1 == message.size() ? Handed::Complete : Handed::Malformed;
    }
    return Handed::Partial;
}

// Reads a message of PackArguments from `fd`, blocking. False when the writer closed its end
// first (the program withdrew the encoder), or the message is malformed or larger than
// maxHandedBytes.
inline bool ReadHandedArguments(int fd, std::vector<std::string> &arguments) {
    std::string message;
    while (message.size() < maxHandedBytes) {
        char chunk[4096];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        message.append(chunk, static_cast<std::size_t>(count));
        const Handed parsed = ParseHandedArguments(message, arguments);
        if (parsed != Handed::Partial)
            return parsed == Handed::Complete;
    }
    return false;
}

} // namespace kelvara
