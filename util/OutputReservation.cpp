#include "util/OutputReservation.h"

#include "util/NativePath.h"
#include "util/PartialOutput.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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

// The process id a marker names, or 0.
pid_t NamedProcess(int fd) {
    char text[MaxMarkerBytes];
    const ssize_t size = fd < 0 ? -1 : ::pread(fd, text, sizeof text, 0);
    const QByteArray content = size > 0 ? QByteArray(text, size) : QByteArray();
    if (!content.startsWith(MarkerText))
        return 0;
    bool number = false;
    const long pid = content.mid(sizeof MarkerText - 1).trimmed().toLong(&number);
    return number && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The flock locks this host's /proc/locks shows on one file; those of processes in another
// namespace, and of other hosts on a shared file system, are not there.
struct FileLocks {
    bool seen = false;            // any flock lock at all
    std::vector<pid_t> exclusive; // the processes that hold it exclusively
    std::vector<pid_t> shared;    // and those that hold it shared
};

FileLocks LocksOn(const struct stat &file) {
    FileLocks locks;
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a line with "->" is a waiter.
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK" ||
            !(fields >> mode >> access >> pid >> where))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3 ||
            major != major(file.st_dev) || minor != minor(file.st_dev) || inode != file.st_ino)
            continue;
        locks.seen = true;
        (access == "WRITE" ? locks.exclusive : locks.shared).push_back(static_cast<pid_t>(pid));
    }
    return locks;
}

// Whether `pid` runs one of this system's programs, by the name the kernel keeps for it.
bool RunsOurProgram(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "kelvara" || name == "kelvara-cli";
}

// Who holds the lock on a marker that an exclusive lock was refused on. `fd` is the marker open
// for reading, or -1 when it cannot be opened; `named` the process its text names, or 0.
OutputReservation::Holder HolderOf(int fd, const struct stat &marker, pid_t named) {
    using Holder = OutputReservation::Holder;
    // A job of ours takes the lock exclusively, so a shared one that can be had beside it is
    // someone else's, unless it is only another Kelvara process asking this same question (its
    // shared lock refuses our upgrade as ours refuses its): then ask again. A refused upgrade
    // has dropped this look's own shared lock, so one of this process's is another's.
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const FileLocks locks = free ? FileLocks{} : LocksOn(marker);
        ::flock(fd, LOCK_UN);
        for (const pid_t pid : locks.shared)
            if (pid == ::getpid() || (!ProcessIsGone(pid) && !RunsOurProgram(pid)))
                return Holder::Other;
        return free || locks.seen ? Holder::None : Holder::Other;
    }
    const FileLocks locks = LocksOn(marker);
    if (!locks.seen)
        return Holder::Untraceable;
    for (const pid_t pid : locks.exclusive)
        if (!ProcessIsGone(pid) && (pid == named || RunsOurProgram(pid)))
            return Holder::Job;
    return Holder::Other;
}

// The folder a new marker at `markerPath` goes in, and whether a group shares it.
struct MarkerAccess {
    bool shared = false;
    gid_t group = 0;
};

MarkerAccess AccessFor(const QByteArray &markerPath) {
    const qsizetype slash = markerPath.lastIndexOf('/');
    const QByteArray folder =
        slash < 0 ? QByteArray(".") : markerPath.left(qMax<qsizetype>(slash, 1));
    struct stat info {};
    if (::stat(folder.constData(), &info) != 0)
        return {};
    // A folder everyone may write in (as /tmp) is shared by nobody in particular.
    const bool shared = (info.st_mode & S_ISGID) != 0 ||
                        ((info.st_mode & S_IWGRP) != 0 && (info.st_mode & S_IWOTH) == 0);
    return {shared, info.st_gid};
}

// A new marker in a folder a group shares is the group's too, so that a member's job can take
// over a marker that a killed job of another member left. The file is new and ours.
void ShareWithGroup(int fd, const MarkerAccess &access) {
    if (!access.shared)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_gid != access.group)
        (void)::fchown(fd, static_cast<uid_t>(-1), access.group); // a non-member keeps its own
    (void)::fchmod(fd, 0660); // the creation mode lost the group's writing to the umask
}

QString Quote(const QByteArray &native) {
    return u'"' + PathFromNative(native) + u'"';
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

OutputReservation::Holder OutputReservation::MarkerHolder(const QByteArray &outputPath) {
    const QByteArray markerPath = MarkerPath(outputPath);
    struct stat marker {};
    if (::lstat(markerPath.constData(), &marker) != 0 || !S_ISREG(marker.st_mode))
        return Holder::None;
    const UniqueFd fd(
        ::open(markerPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.IsOpen() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
        return Holder::None; // the descriptor's end drops the lock
    const Holder holder = HolderOf(fd.Get(), marker, NamedProcess(fd.Get()));
    // A marker that cannot be opened and that nothing here is seen to hold is taken as free:
    // this look only asks whether to wait for it.
    return !fd.IsOpen() && holder == Holder::Untraceable ? Holder::None : holder;
}

OutputReservation::Outcome OutputReservation::Refuse(Outcome outcome, const QString &problem) {
    problem_ = problem;
    return outcome;
}

OutputReservation::Outcome OutputReservation::FailOn(const QByteArray &outputPath, int error) {
    return Refuse(Outcome::Failed, QStringLiteral("Cannot reserve %1 with the marker %2: %3")
                                       .arg(Quote(outputPath), Quote(MarkerPath(outputPath)),
                                            QString::fromLocal8Bit(std::strerror(error))));
}

std::optional<OutputReservation::Outcome>
OutputReservation::Judge(int fd, const struct stat &marker, const QByteArray &markerPath) {
    const pid_t named = NamedProcess(fd);
    switch (HolderOf(fd, marker, named)) {
    case Holder::None:
        return std::nullopt; // let go just now: the marker may be had
    case Holder::Job:
        return Outcome::Held;
    case Holder::Untraceable:
        untraceable_ = true;
        return Outcome::Held;
    case Holder::Other:
        break;
    }
    const QString who =
        named > 0 ? QStringLiteral("the marker names process %1, which does not hold it").arg(named)
                  : QStringLiteral("the marker names no job");
    return Refuse(Outcome::Foreign,
                  QStringLiteral("The marker %1 is locked by something that is not a running "
                                 "Kelvara job (%2)")
                      .arg(Quote(markerPath), who));
}

OutputReservation::Outcome OutputReservation::Reserve(const QByteArray &outputPath) {
    Release();
    problem_.clear();
    untraceable_ = false;
    if (outputPath.isEmpty() || NameExists(outputPath))
        return Outcome::Taken;
    const QByteArray markerPath = MarkerPath(outputPath);
    constexpr int openFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < MarkerTries; ++attempt) {
        // Never O_TRUNC: a marker that turns out to be held, or not ours, must stay as it is.
        UniqueFd fd(::open(markerPath.constData(), O_RDWR | openFlags));
        bool created = false;
        int writeError = 0; // why the marker could not be opened for writing
        if (!fd.IsOpen() && errno == ENOENT) {
            const MarkerAccess access = AccessFor(markerPath);
            fd.Reset(::open(markerPath.constData(), O_RDWR | O_CREAT | O_EXCL | openFlags,
                            access.shared ? 0660 : 0600));
            if (!fd.IsOpen()) {
                if (errno == EEXIST)
                    continue; // made by another job just now
                if (errno == ENOENT || errno == ENOTDIR)
                    return Outcome::Unmarked;
                return FailOn(outputPath, errno);
            }
            created = true;
            ShareWithGroup(fd.Get(), access);
        } else if (!fd.IsOpen() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            // Another user's marker, or a read-only folder: its lock can still be tried.
            writeError = errno;
            fd.Reset(::open(markerPath.constData(), O_RDONLY | openFlags));
            if (!fd.IsOpen() && errno == ENOENT)
                continue;
            if (!fd.IsOpen() && errno == EACCES)
                return JudgeUnreadable(markerPath);
        }
        if (!fd.IsOpen()) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EWOULDBLOCK)
                return Outcome::Taken; // something that is not a marker is at the marker's name
            if (errno == ENOENT)
                continue;
            return FailOn(outputPath, errno);
        }
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_size > MaxMarkerBytes)
            return Outcome::Taken;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return Outcome::Taken;
            if (const std::optional<Outcome> judged = Judge(fd.Get(), opened, markerPath))
                return *judged;
            continue;
        }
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
            if (writeError == 0)
                RemoveIfStillOurs(markerPath, IdentityOf(opened), opened.st_size);
            return Outcome::Taken;
        }
        if (writeError == EROFS)
            return FailOn(outputPath, EROFS); // no output can be written there either
        if (writeError != 0) {
            // A marker that a job of another user left: the lock holds the name, and the file,
            // which this job may neither rewrite nor remove, stays as it is.
            marker_ = std::move(fd);
            output_ = outputPath;
            markerPath_ = markerPath;
            markerIdentity_ = IdentityOf(opened);
            markerSize_ = -1;
            return Outcome::Reserved;
        }
        const QByteArray content = MarkerText + QByteArray::number(::getpid()) + '\n';
        // Only a marker taken over is cut (its size as the lock found it): truncating a new,
        // empty one would make ext4 write it out at once, as it does for a file rewritten in
        // place, a disk write a row.
        if ((current.st_size > 0 && ::ftruncate(fd.Get(), 0) != 0) ||
            ::lseek(fd.Get(), 0, SEEK_SET) != 0 || !WriteAll(fd.Get(), content)) {
            const int error = errno;
            if (created)
                RemoveIfStillOurs(markerPath, IdentityOf(opened));
            if (NameExists(outputPath))
                return Outcome::Taken;
            return FailOn(outputPath, error);
        }
        marker_ = std::move(fd);
        output_ = outputPath;
        markerPath_ = markerPath;
        markerIdentity_ = IdentityOf(opened);
        markerSize_ = content.size();
        return Outcome::Reserved;
    }
    return Outcome::Taken;
}

// A marker this job may not even read: another user's, in a folder they share. Only the
// system's table of locks can tell whether a job holds it.
OutputReservation::Outcome OutputReservation::JudgeUnreadable(const QByteArray &markerPath) {
    struct stat marker {};
    if (::lstat(markerPath.constData(), &marker) != 0 || !S_ISREG(marker.st_mode))
        return Outcome::Taken;
    switch (HolderOf(-1, marker, 0)) {
    case Holder::Job:
        return Outcome::Held;
    case Holder::Other:
        return Refuse(Outcome::Foreign,
                      QStringLiteral("The marker %1 of another user is locked by something that "
                                     "is not a running Kelvara job")
                          .arg(Quote(markerPath)));
    case Holder::None:
    case Holder::Untraceable:
        break;
    }
    // Left by a job of that user that ended, or held from another host: the name stays theirs.
    return Refuse(Outcome::Taken,
                  QStringLiteral("The marker %1 belongs to another user and cannot be opened")
                      .arg(Quote(markerPath)));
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
        if (ProcessIsGone(static_cast<pid_t>(process)))
            RemoveEncoderLeftovers(output, process);
    }
    ::closedir(listing);
}

void OutputReservation::Release() {
    if (marker_.IsOpen() && markerSize_ >= 0)
        RemoveIfStillOurs(markerPath_, markerIdentity_, markerSize_);
    marker_.Reset(); // drops the lock
    output_.clear();
    markerPath_.clear();
}

} // namespace kelvara
