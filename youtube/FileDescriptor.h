#pragma once

#include <unistd.h>
#include <utility>

namespace kelvara {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { Close(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Closes now; false when the system reports an error (a write that never reached the disk).
    bool Close() {
        if (fd_ < 0)
            return true;
        const bool closed = ::close(std::exchange(fd_, -1)) == 0;
        return closed;
    }

private:
    int fd_ = -1;
};

} // namespace kelvara
