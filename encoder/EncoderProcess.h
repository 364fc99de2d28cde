#pragma once

#include "util/UniqueFd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kelvara {

// The exit code reported for a child that is still running.
inline constexpr int StillActive = 259;
// The exit code of a child that has ended but whose status the system could not give us, as
// when something else collected it.
inline constexpr int ExitStatusLost = -2;

// One encoder child and its pipes. The child's stdout and stderr share one pipe, read only when
// bytes wait in it, so no read ever blocks; its stdin is a pipe that is never written. Every
// descriptor of the parent is close-on-exec, and whatever ends this object kills a child that
// still runs and reaps it.
class EncoderProcess {
public:
    EncoderProcess() = default;
    EncoderProcess(const EncoderProcess &) = delete;
    EncoderProcess &operator=(const EncoderProcess &) = delete;
    ~EncoderProcess();

    // Releases the previous child, then starts the program `arguments[0]` with `arguments` as its
    // argument vector, without a shell. False when it cannot be started. A spare of the same
    // program gets the arguments instead of a new process.
    bool Start(const QStringList &arguments);

    // Starts `program` ahead of the next Start(), unless a spare of it waits already: it loads
    // its libraries while the current child converts, then waits for its arguments on its
    // standard input (util/HandedArguments.h). Kill() and Release() leave it. A spare whose
    // program file was replaced or changed meanwhile, or that was told of another number of
    // encoders at once, is not used: a new child is started.
    void PrepareSpare(const QString &program);
    // Whether PrepareSpare starts one: with one encoder at a time, or where the encoders at once
    // are fewer than half the usable cores (a spare pays only where a core is free for its
    // loading while they convert).
    bool StartsSpares() const;
    // Kills the spare, if any, and reaps it.
    void ReleaseSpare();
    bool HasSpare() const { return spare_.pid > 0; }

    // How many encoders run at once beside this one's, itself included: the child is told
    // (KELVARA_JOBS, times what this process was told), so that they share the machine's cores.
    void SetJobsAtOnce(int jobs) { jobsAtOnce_ = jobs; }

    // Whether a child was started and not yet released.
    bool Started() const { return pid_ > 0; }
    pid_t ProcessId() const { return pid_; }

    // StillActive while the child runs; then its exit status, 128 + the signal number when a
    // signal ended it, or ExitStatusLost when it ended but its status cannot be read; -1 when
    // no child was started.
    int ExitCode();

    // A descriptor that becomes readable when the child ends; -1 where the system has none.
    int ExitDescriptor() const { return exit_.Get(); }

    // Bytes waiting in the output pipe; 0 when none wait or the query fails.
    int BytesWaiting() const;

    // Reads the waiting output in chunks of `chunkSize` bytes and returns the last chunk's text,
    // decoded as UTF-8 up to its first NUL; empty when nothing waits.
    QString ReadEncoderOutput(quint32 chunkSize);

    // The last line of text the child wrote that is not a status line (those end in a carriage
    // return), trimmed: the encoder's last word on why it failed. Empty when there is none.
    QString LastLine() const;

    // Kills a child that still runs, now, and reaps it. Its pipes stay open to be read.
    void Kill();

    // Sends a running child SIGTERM, once; the grace period of EndGracefully counts from here,
    // so that many children asked together share one grace period.
    void AskToEnd();

    // Asks a running child to end, gives it a grace period to clean up, kills it if it will
    // not, and releases it.
    void EndGracefully();

    // Kills a child that still runs, reaps it and closes its pipes: nothing of it is left.
    void Release();

private:
    // A started child and our ends of its pipes.
    struct Child {
        pid_t pid = 0;
        QByteArray program;
        struct stat programFile {}; // as it was when the child was started
        int jobs = 1;               // what it was told of the encoders at once
        UniqueFd output;            // its stdout and stderr
        UniqueFd input;             // its stdin
        UniqueFd exit;              // readable once it ends
    };

    bool Spawn(const std::vector<QByteArray> &arguments, bool waitsForArguments,
               Child &child) const;
    // Hands the arguments after the program to the spare, which becomes the child; false, with
    // the spare gone, when it cannot take them.
    bool StartSpare(const std::vector<QByteArray> &arguments);
    void Adopt(Child &child);
    int JobsForChild() const;
    // Collects the child's status when it has ended; with `block`, waits for that.
    void Reap(bool block);
    void WaitForExit(std::chrono::milliseconds timeout);
    // Follows the lines of what was read, across chunks.
    void NoteLines(const char *bytes, ssize_t count);

    pid_t pid_ = 0;
    int jobsAtOnce_ = 1;
    bool reaped_ = false;
    std::optional<std::chrono::steady_clock::time_point> endAskedAt_;
    int exitCode_ = -1;
    UniqueFd output_;
    UniqueFd input_;
    UniqueFd exit_;
    QByteArray line_;     // the line being written
    QByteArray lastLine_; // the last one ended by a newline
    Child spare_;
};

// Removes the partial file that the encoder with process id `encoderId` writes for `output`
// until it is complete; an encoder that had to be killed leaves it behind. Nothing else is
// touched, whatever lies beside it.
void RemovePartialOutput(const QString &output, pid_t encoderId);

} // namespace kelvara
