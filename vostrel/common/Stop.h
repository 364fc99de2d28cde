#pragma once

#include <atomic>
#include <string>

namespace vostrel {

// The message of a run ended by a stop request (a signal, the status line's reader gone, the
// parent's end).
inline constexpr char interruptedText[] = "Interrupted";

// Whether a stop has been requested; if so, `error` says so.
inline bool Stopped(const std::atomic<bool> &stop, std::string &error) {
    if (!stop.load())
        return false;
    error = interruptedText;
    return true;
}

} // namespace vostrel
