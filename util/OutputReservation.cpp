#include "util/OutputReservation.h"

#include "util/PartialOutput.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvara {

namespace {

// A marker is tiny; anything larger at its name is not one of ours and is never taken over.
constexpr off_t MaxMarkerBytes = 64;
// What a marker holds, followed by its process id.
constexpr char MarkerText[] = "kelvara ";
// A marker that keeps being replaced under our feet is given up after this many tries.
constexpr int MarkerTries = 5;

FileIdentity IdentityOf(const struct stat &info) {
    return {info.st_dev, info.st_ino};
}

bool NameExists(const QByteArray &nativePath) {
    struct stat info {};
    return ::lstat(nativePath.constData(), &info) == 0 || errno != ENOENT;
}

bool WriteAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// The process id in an encoder's partial-file name "NAME.vostrel-PID.part", or 0.
long PartialFileProcess(const std::string &entry) {
    static const std::string marker = ".vostrel-";
    static const std::string suffix = ".part";
    const std::size_t at = entry.rfind(marker);
    if (at == std::string::npos || entry.size() < at + marker.size() + suffix.size() + 1 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits =
        entry.substr(at + marker.size(), entry.size() - suffix.size() - at - marker.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stol(digits);
}

// Whether process `pid` can no longer write anything: there is none of that id, or only its
// exit status waits to be collected (a killed encoder whose new parent has not reaped it yet).
bool ProcessIsGone(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    const UniqueFd stat(
        ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t size = stat.IsOpen() ? ::read(stat.Get(), text, sizeof text - 1) : -1;
    if (size <= 0)
        return false;
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const std::string fields(text, static_cast<std::size_t>(size));
    const std::size_t close = fields.rfind(')');
    return close != std::string::npos && close + 2 < fields.size() &&
           (fields[close + 2] == 'Z' || fields[close + 2] == 'X');
}

// Whether the open file holds what a marker holds: nothing yet, or "kelvara PID".
bool HoldsMarkerText(int fd) {
    char text[MaxMarkerBytes];
    const ssize_t size = ::pread(fd, text, sizeof text, 0);
    return size == 0 || (size > 0 && QByteArray(text, size).startsWith(MarkerText));
}

} // namespace

bool RemoveIfStillOurs(const QByteArray &nativePath, const FileIdentity &identity, qint64 size) {
    struct stat info {};
    if (nativePath.isEmpty() || ::lstat(nativePath.constData(), &info) != 0 ||
        !S_ISREG(info.st_mode) || !(IdentityOf(info) == identity) ||
        (size >= 0 && info.st_size != size))
        return false;
    return ::unlink(nativePath.constData()) == 0;
}

OutputReservation::OutputReservation(OutputReservation &&other) noexcept {
    *this = std::move(other);
}

OutputReservation &OutputReservation::operator=(OutputReservation &&other) noexcept {
    if (this != &other) {
        Release();
        marker_ = std::move(other.marker_);
        output_ = std::move(other.output_);
        markerPath_ = std::move(other.markerPath_);
        markerIdentity_ = other.markerIdentity_;
        markerSize_ = other.markerSize_;
        other.output_.clear();
        other.markerPath_.clear();
    }
    return *this;
}

QByteArray OutputReservation::MarkerPath(const QByteArray &outputPath) {
    return outputPath + ".kelvara.part";
}

OutputReservation::Outcome OutputReservation::Reserve(const QByteArray &outputPath) {
    Release();
    if (outputPath.isEmpty() || NameExists(outputPath))
        return Outcome::Taken;
    const QByteArray markerPath = MarkerPath(outputPath);
    for (int attempt = 0; attempt < MarkerTries; ++attempt) {
        // Never O_TRUNC: a marker that turns out to be held, or not ours, must stay as it is.
        UniqueFd fd(::open(markerPath.constData(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
        if (!fd.IsOpen()) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EWOULDBLOCK)
                return Outcome::Taken; // something that is not a marker is at the marker's name
            return NameExists(outputPath) ? Outcome::Taken : Outcome::Unmarked;
        }
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_size > MaxMarkerBytes)
            return Outcome::Taken;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? Outcome::Held : Outcome::Taken;
        // Between the open and the lock, the job that held the marker may have ended and removed
        // it, and another may have made a new one: only the marker still at the name counts.
        struct stat current {};
        if (::lstat(markerPath.constData(), &current) != 0 ||
            !(IdentityOf(current) == IdentityOf(opened)))
            continue;
        // A small file of someone else's that happens to have a marker's name is left alone.
        if (!HoldsMarkerText(fd.Get()))
            return Outcome::Taken;
        // The name may have been filled while the marker was being taken.
        if (NameExists(outputPath)) {
            RemoveIfStillOurs(markerPath, IdentityOf(opened), opened.st_size);
            return Outcome::Taken;
        }
        const QByteArray content = MarkerText + QByteArray::number(::getpid()) + '\n';
        // Only a marker taken over is cut (its size as the lock found it): truncating a new,
        // empty one would make ext4 write it out at once, as it does for a file rewritten in
        // place, a disk write a row.
        if ((current.st_size > 0 && ::ftruncate(fd.Get(), 0) != 0) ||
            ::lseek(fd.Get(), 0, SEEK_SET) != 0 || !WriteAll(fd.Get(), content))
            return NameExists(outputPath) ? Outcome::Taken : Outcome::Unmarked;
        marker_ = std::move(fd);
        output_ = outputPath;
        markerPath_ = markerPath;
        markerIdentity_ = IdentityOf(opened);
        markerSize_ = content.size();
        return Outcome::Reserved;
    }
    return Outcome::Taken;
}

void OutputReservation::RemoveStalePartials() const {
    if (!Holds())
        return;
    const qsizetype slash = output_.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : output_.left(qMax<qsizetype>(slash, 1));
    DIR *listing = ::opendir(folder.constData());
    if (listing == nullptr)
        return;
    const std::string output = output_.toStdString();
    while (const dirent *entry = ::readdir(listing)) {
        const long process = PartialFileProcess(entry->d_name);
        if (process <= 0)
            continue;
        const std::string partial = PartialOutputPath(output, process);
        const std::size_t nameStart = partial.rfind('/') + 1;
        if (partial.compare(nameStart, std::string::npos, entry->d_name) != 0)
            continue; // the partial file of another output
        struct stat info {};
        if (ProcessIsGone(static_cast<pid_t>(process)) && ::lstat(partial.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
            ::unlink(partial.c_str());
    }
    ::closedir(listing);
}

void OutputReservation::Release() {
    if (marker_.IsOpen())
        RemoveIfStillOurs(markerPath_, markerIdentity_, markerSize_);
    marker_.Reset(); // drops the lock
    output_.clear();
    markerPath_.clear();
}

} // namespace kelvara
