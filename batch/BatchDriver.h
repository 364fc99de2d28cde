#pragma once

#include "batch/BatchState.h"
#include "batch/BatchView.h"
#include "batch/JobListModel.h"
#include "encoder/EncoderCheck.h"
#include "encoder/EncoderProcess.h"
#include "util/OutputReservation.h"
#include "youtube/HttpClient.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace kelvara {

class YouTubeJob;

// Runs the job list as one batch: checks, the output folder, one encoder at a time polled by
// a 100 ms timer, and every row's result. The window owns it and forwards its commands to it.
class BatchDriver : public QObject {
    Q_OBJECT
public:
    // `siteBase` is the video site the watch-page rows are fetched from (VideoSiteBase in the
    // program, a loopback address in tests).
    BatchDriver(BatchView &view, JobListModel &jobs, BatchState &state,
                const Fingerprint &fingerprint, const QString &siteBase, QObject *parent = nullptr);
    ~BatchDriver() override;

    void ConvertToolButtonClick();
    void BeginCurrentJob();
    void TimerTimer();
    void FinishCurrentJob();

    // Ends the batch for good when the window closes: aborts a transfer, terminates and reaps
    // the encoder, and removes its half-written output and the temporary download.
    void Shutdown();

    // Ends the running batch as Shutdown() does and returns the window to idle; the rows, the
    // outputs they already have and the format stay.
    void StopConversion();

    // Sends a running encoder SIGTERM without waiting: a stop of many batches at once asks every
    // encoder first, so that the grace periods of their Shutdown() run together.
    void AskEncoderToEnd();

    const QTimer &Timer() const { return timer_; }

    // When the watch-page requests give up on a peer; the defaults unless set before the first
    // watch-page row.
    void SetTransferLimits(const HttpLimits &limits) { transferLimits_ = limits; }

    // Whether a row whose plain output name holds a complete output is done without converting
    // it again (a watch-page row's, as soon as its page has given the title), and a plain name
    // that another job holds is waited for. Off unless set.
    void SetSkipExisting(bool skip) { skipExisting_ = skip; }

    // How many drivers convert side by side with this one, itself included; 1 unless set.
    void SetJobsAtOnce(int jobs) { encoder_.SetJobsAtOnce(jobs); }

    // Whether rows follow this batch for the same driver (kelvara-cli gives one row at a time):
    // an encoder is then started ahead for them, as for the batch's own later rows, and kept
    // when the batch ends. Off unless set.
    void SetMoreRowsFollow(bool follow) { moreRowsFollow_ = follow; }
    // Ends the encoder started ahead, if any: no row will come for it.
    void ReleaseSpareEncoder() { encoder_.ReleaseSpare(); }

signals:
    // The batch is over, after its last row or stopped at a row that could not start: how many
    // of the rows it reached converted and how many failed. Sent before the closing message
    // box, which waits for a user who may be away.
    void BatchEnded(int converted, int failed);
    // The current row waits for `output`, its plain name, which a running job holds; sent once
    // for the row.
    void PlainNameHeld(const QString &output);

private:
    // What starting the encoder on the current row came to.
    enum class EncoderStart {
        Started,       // the encoder runs and the timer polls it
        RowFailed,     // the row has no output name: it failed and the batch went on
        CouldNotStart, // the encoder would not start: the batch ended at this row
        Stopped,       // the batch was stopped while messages were pumped
    };

    // Runs `step`, which may pump messages; false when the batch was stopped meanwhile (the
    // window closing, the user stopping it), so that the caller goes no further.
    bool SameBatchAfter(const std::function<void()> &step);
    bool IsLastRow() const { return state_.CurrentIndex >= jobs_.RowCount() - 1; }

    // Names the current row's output after `name`, with its folder and format, and starts the
    // encoder on it; with skipping, a complete output found ends the row instead.
    void NameOutputAndStart(const QString &name);
    void StartNamedRow();
    // Asks for the name again soon, holding nothing meanwhile.
    void WaitForPlainName(const QString &name);
    // Whether the wait for an untraceable holder has lasted too long; the row has failed then.
    bool UntraceableWaitOver();
    // Puts an output that the encoder completed but could not put at its name at the next free
    // name; false when there is none, or no complete output.
    bool PlaceKeptOutput();
    // The current row is done with the output already at state_.CurrentOutput.
    void RecordFoundOutput();
    // Whether the plain name of a video's output holds a complete one; it becomes the current
    // output if so.
    bool FoundVideoOutput(const QString &videoId, const QString &title);
    // Starts the encoder on the current job; the watch-page rows start theirs here too.
    EncoderStart StartEncoder();
    // The current row enters `stage` (downloading or converting): selected, with its word in
    // the status line. False when the batch was stopped meanwhile.
    bool AnnounceRow(RowState stage);
    // The bar and the current row's percentage.
    void ShowProgress(int percent);
    // Disables the controls unless they are already; false when the batch was stopped meanwhile.
    bool EnterBusyMode();
    // Enables the controls again if they are disabled.
    void LeaveBusyMode();
    // Removes what a failed job left and writes the row's result: done with its output, or
    // failed with `reason` and an error box. True when the row got its output.
    bool RecordJobResult(bool encoderSucceeded, const QString &reason);
    // The current row failed with `failure`, which its error box shows; `batchEnds` when the
    // batch goes no further, which is announced before the box.
    void FailRow(const Message &failure, bool batchEnds);
    // Begins the next row, or ends the batch after the last one.
    void EndJob(bool converted);
    // The batch goes no further (every SameBatchAfter after this fails), and its row at work,
    // if one is, is stopped.
    void StopCurrentRow();
    // Terminates the encoder and removes its half-written output and the temporary download.
    void StopBatch();
    // Polls at once when the encoder ends, so that the next row does not wait for the timer.
    void WatchEncoderExit();
    void PollEndedEncoder();
    void AnnounceBatchEnd();

    // The watch-page rows: fetch, download, name the output and start the encoder. Makes
    // `youtube_` when first needed.
    void RunYouTubeJob();
    // True when a job was running: it ends once control returns to its request.
    bool AbortYouTubeJob();

    BatchView &view_;
    JobListModel &jobs_;
    BatchState &state_;
    Fingerprint fingerprint_;
    QString siteBase_;
    HttpLimits transferLimits_;
    QTimer timer_;
    EncoderProcess encoder_;
    OutputReservation reservation_;                 // the current job's output name
    std::unique_ptr<QSocketNotifier> exitNotifier_; // destroyed before the encoder it watches
    std::unique_ptr<YouTubeJob> youtube_;
    bool skipExisting_ = false;
    bool moreRowsFollow_ = false;
    QElapsedTimer untraceableSince_; // the current row's wait for an untraceable holder
    QString outputName_;             // the name the current row's output is named after
    QByteArray source_;              // what the current row's output records of its input
    QString nameProblem_;            // why the current row has no output name, when it says
    QString announcedWait_; // the plain name PlainNameHeld last told of for the current row
    // Changes whenever a batch begins or is stopped; SameBatchAfter compares it.
    quint64 batch_ = 0;
};

} // namespace kelvara
