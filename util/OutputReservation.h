#pragma once

#include "util/UniqueFd.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

// How an output name is kept for one job, shared by the window and kelvara-cli.
//
// While a job runs, nothing is put at the output name itself: the encoder writes beside it and
// moves its file into place only when it is complete, never over a file that is there. The name
// is held by a marker beside it, "NAME.kelvara.part", which the job creates (or takes over) and
// keeps open under an exclusive lock for as long as it runs. The lock, not the file, is the
// reservation: the system drops it with the process however the process ends, so a marker left
// by a program that was killed or lost its power holds nothing, and the next job takes it over.
// The marker holds "kelvara PID" so that a person, and a job that finds it locked, can tell
// whose it is. A marker is its maker's alone (mode 0600), or its group's too (0660, the
// folder's group) in a folder shared by a group: one that is set-group-ID, or group-writable
// without being writable by everyone.
namespace kelvara {

// Where a file lies: its device and inode, as fstat and lstat give them.
struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const FileIdentity &other) const {
        return Device == other.Device && Inode == other.Inode;
    }
};

// Removes the file at `nativePath` only while it is still the regular file `identity` names,
// with `size` bytes when a size is given; false when something else is there (or nothing).
bool RemoveIfStillOurs(const QByteArray &nativePath, const FileIdentity &identity,
                       qint64 size = -1);

class OutputReservation {
public:
    // Bytes a marker's name adds to the output's file name.
    static constexpr int MarkerSuffixBytes = 13; // ".kelvara.part"

    // What Reserve found at a name.
    enum class Outcome {
        Reserved, // the name is ours until Release()
        Taken,    // something is at the name, or at its marker's name
        Held,     // a running job holds the marker: the name may be free again once it ends
        Foreign,  // a lock that no running job of ours holds is on the marker: the name is
                  // taken for as long as that lasts (Problem() says by what)
        Failed,   // the folder refuses a marker (no permission, read-only, no space, over the
                  // quota): no name there can be held, and Problem() says why
        Unmarked, // the name is free, but no marker can be made beside it (a missing folder):
                  // the encoder is the one that fails on it
    };

    // Who holds a marker's lock, as far as this host can tell.
    enum class Holder {
        None,        // nobody: the marker is free
        Job,         // a live process that is the job the marker names, or one of our programs
        Untraceable, // a lock that this host's /proc/locks does not show: a job on another host
                     // that shares the folder, or in another process namespace
        Other,       // a shared lock, or a process that is none of ours
    };

    OutputReservation() = default;
    OutputReservation(OutputReservation &&other) noexcept;
    OutputReservation &operator=(OutputReservation &&other) noexcept;
    OutputReservation(const OutputReservation &) = delete;
    OutputReservation &operator=(const OutputReservation &) = delete;
    ~OutputReservation() { Release(); }

    // Tries to hold `outputPath` (in the file system's bytes). A name is taken when anything at
    // all is there (a file, a folder, a link, even one that leads nowhere), and held while a
    // live job holds its marker. Whatever this object held before is released first.
    Outcome Reserve(const QByteArray &outputPath);

    bool Holds() const { return marker_.IsOpen(); }
    const QByteArray &OutputPath() const { return output_; }
    // Why the last Reserve gave Foreign or Failed, in words for the row; empty otherwise.
    const QString &Problem() const { return problem_; }
    // Whether the last Reserve that gave Held found a holder it could not trace.
    bool HolderUntraceable() const { return untraceable_; }

    // Who holds the marker of `outputPath`; None when there is no marker.
    static Holder MarkerHolder(const QByteArray &outputPath);

    // Removes the partial files that encoders of ended jobs left for this output. Only files
    // named as the encoder names them whose process is gone are touched; nothing runs for the
    // name while this object holds it, but an encoder whose program was killed may still end.
    void RemoveStalePartials() const;

    // Removes the marker, if it is still the one this object made, and drops the lock.
    void Release();

    // The marker's path for `outputPath`.
    static QByteArray MarkerPath(const QByteArray &outputPath);

private:
    Outcome Refuse(Outcome outcome, const QString &problem);
    Outcome FailOn(const QByteArray &outputPath, int error);
    // What a marker whose exclusive lock was refused means for its name.
    // Nothing when it has been let go meanwhile.
    std::optional<Outcome> Judge(int fd, const struct stat &marker, const QByteArray &markerPath);
    Outcome JudgeUnreadable(const QByteArray &markerPath);

    UniqueFd marker_;
    QByteArray output_;
    QByteArray markerPath_;
    FileIdentity markerIdentity_;
    qint64 markerSize_ = -1; // -1: a marker held but not made by this job, which it never removes
    QString problem_;
    bool untraceable_ = false;
};

} // namespace kelvara
