#pragma once

#include "batch/BatchDriver.h"
#include "batch/BatchState.h"
#include "batch/JobListModel.h"
#include "cli/Console.h"
#include "cli/ConsoleView.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace kelvara {

// One input of the command line, ready to become a row.
struct CliRow {
    JobKind Kind = JobKind::LocalFile;
    QString Source;       // as the job list keeps it: an absolute path or the trimmed address
    QString Input;        // as the user wrote it, for the console
    QString OutputFolder; // where its output goes
};

// How the rows are run: how many at once, in which format, whether a complete output at a
// row's plain name is its result, and when a download gives up on its peer.
struct CliBatchSettings {
    int Jobs = 1;
    int Format = 0;
    bool SkipExisting = false;
    HttpLimits Transfers;
};

// Runs the rows of the command line through up to `Jobs` batch drivers at once. Each driver runs
// one row at a time as a batch of its own, taking the next row from the shared queue when its
// row ends, so every row is converted exactly as the window would convert it.
class CliBatch : public QObject {
    Q_OBJECT
public:
    CliBatch(std::vector<CliRow> rows, const CliBatchSettings &settings,
             const QString &programFolder, const Fingerprint &fingerprint, const QString &siteBase,
             Console &console);
    ~CliBatch() override;

    // Runs the batch in the event loop; the exit status: 0 when every row converted, 1 when
    // any failed, 128 + the signal's number when SIGINT, SIGTERM, SIGHUP,
    // SIGQUIT or SIGALRM ended it.
    int Run();

private:
    struct Slot;

    void BeginNext(Slot &slot);
    // The slot's row changed: its progress is shown, and its end is reported once the driver
    // has returned.
    void RowChanged(Slot &slot);
    void RowEnded(Slot &slot);
    // Reports how the slot's row ended, once, and frees the slot.
    void ReportEnd(Slot &slot);
    void HandleSignal();
    void Interrupt(int signal);
    void Finish(int status);

    std::vector<CliRow> rows_;
    std::size_t nextRow_ = 0;
    Console &console_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    QElapsedTimer clock_;
    int converted_ = 0;
    int failed_ = 0;
    int stopped_ = 0;
    bool interrupted_ = false;
    bool finished_ = false;
};

} // namespace kelvara
