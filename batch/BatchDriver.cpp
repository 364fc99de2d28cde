#include "batch/BatchDriver.h"

#include "batch/OutputFormats.h"
#include "encoder/EncoderCommand.h"
#include "util/FileHelpers.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <optional>
#include <stdexcept>

namespace kelvara {
namespace {

constexpr int PollIntervalMs = 100;

// The percentage in an encoder status chunk such as "370f ( 41%) ", when it lies from 1 to 100.
std::optional<int> ProgressPercent(const QString &text) {
    const int start = static_cast<int>(text.indexOf(QStringLiteral("f ("))) + 1; // 1-based
    const int end = FindFrom(QStringLiteral("%) "), text, start);
    if (start <= 0 || start >= end)
        return std::nullopt;
    bool isNumber = false;
    int percent = TrimControl(text.mid(start + 2, end - start - 3)).toInt(&isNumber, 10);
    if (!isNumber)
        percent = 0;
    if (percent < 1 || percent > 100)
        return std::nullopt;
    return percent;
}

// The output's size, or nothing when the file cannot be opened to measure it.
std::optional<quint64> OutputSize(const QString &path) {
    try {
        return FileSizeOf(path);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

// Removes the empty file that reserved an output name for a job that never wrote it.
void RemoveReservedOutput(const QString &path) {
    if (FileExists(path) && OutputSize(path) == quint64{0})
        QFile::remove(path);
}

// Clears the poll tick's re-entry guard on every way out of the tick.
class PollGuard {
public:
    explicit PollGuard(bool &busy) : busy_(busy) { busy_ = true; }
    ~PollGuard() { busy_ = false; }
    PollGuard(const PollGuard &) = delete;
    PollGuard &operator=(const PollGuard &) = delete;

private:
    bool &busy_;
};

} // namespace

BatchDriver::BatchDriver(BatchView &view, JobListModel &jobs, BatchState &state,
                         const Fingerprint &fingerprint, const QString &siteBase, QObject *parent)
    : QObject(parent), view_(view), jobs_(jobs), state_(state), fingerprint_(fingerprint),
      siteBase_(siteBase) {
    timer_.setInterval(PollIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &BatchDriver::TimerTimer);
}

// The window may be gone by now, so only the encoder and the files are cleaned up here.
BatchDriver::~BatchDriver() {
    StopBatch();
}

void BatchDriver::ConvertToolButtonClick() {
    if (jobs_.RowCount() == 0)
        return;
    const quint64 batch = ++batch_;
    if (!EncoderReady(state_.ProgramFolder, fingerprint_)) {
        view_.ShowError("MPEG4 codec files missed, software need re-install.");
        return;
    }
    QString folder = state_.OutputFolder;
    const bool chosen = view_.SelectOutputFolder(folder);
    if (batch != batch_) // the window closed while the picker was open
        return;
    if (!chosen) {
        view_.ShowInformation("Please select a output folder.");
        return;
    }
    state_.OutputFolder = folder;
    if (!QFileInfo(state_.OutputFolder).isDir()) {
        view_.ShowError("Directory " + Quoted(state_.OutputFolder) + " don't exists.");
        return;
    }
    jobs_.ClearOutputs();
    state_.CurrentIndex = 0;
    state_.CurrentSource = jobs_.Source(0);
    state_.CurrentOutput.clear();
    state_.TempDownload.clear();
    BeginCurrentJob();
}

void BatchDriver::BeginCurrentJob() {
    if (jobs_.Kind(state_.CurrentIndex) == JobKind::YouTubePage) {
        RunYouTubeJob();
        return;
    }
    state_.CurrentOutput = MakeOutputName(state_.OutputFolder, view_.SelectedFormat(),
                                          QFileInfo(state_.CurrentSource).fileName());
    StartEncoder();
}

void BatchDriver::StartEncoder() {
    const quint64 batch = batch_;
    view_.SelectRow(state_.CurrentIndex, true);
    view_.SetStatusText("Converting");
    view_.PumpMessages();
    if (batch != batch_)
        return;
    if (state_.CurrentSource.isEmpty() || state_.CurrentOutput.isEmpty()) {
        // Every output name is taken: this row fails and the batch goes on without it.
        EndJob(RecordJobResult(false));
        return;
    }
    const QStringList arguments =
        BuildEncoderArguments(state_.ProgramFolder, state_.CurrentSource, state_.CurrentOutput,
                              EncoderOptions(view_.SelectedFormat()));
    view_.SetProgress(0);
    encoder_.StopEncoder();
    if (!view_.IsBusy()) {
        view_.SetControlsEnabled(false);
        view_.PumpMessages();
        if (batch != batch_)
            return;
    }
    exitNotifier_.reset(); // before the start closes the descriptor it watches
    if (encoder_.Start(arguments)) {
        WatchEncoderExit();
        timer_.start();
        return;
    }
    RemoveReservedOutput(state_.CurrentOutput);
    if (view_.IsBusy())
        view_.SetControlsEnabled(true);
    AnnounceBatchEnd();
    view_.ShowError("Can't convert video.");
}

void BatchDriver::WatchEncoderExit() {
    if (encoder_.ExitDescriptor() < 0)
        return;
    exitNotifier_ =
        std::make_unique<QSocketNotifier>(encoder_.ExitDescriptor(), QSocketNotifier::Read);
    connect(exitNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        exitNotifier_->setEnabled(false);
        QTimer::singleShot(0, this, &BatchDriver::PollEndedEncoder);
    });
}

// The same ticks as the timer's, only sooner: one reads what the encoder left in the pipe, the
// next finds it empty and finishes the job. A nested tick leaves the work to the timer.
void BatchDriver::PollEndedEncoder() {
    for (int tick = 0; tick < 2 && timer_.isActive() && !state_.PollBusy && encoder_.Started() &&
                       encoder_.ExitCode() != StillActive;
         ++tick)
        TimerTimer();
}

void BatchDriver::TimerTimer() {
    if (state_.PollBusy)
        return;
    const PollGuard guard(state_.PollBusy);
    const quint64 batch = batch_;
    view_.PumpMessages();
    if (batch != batch_)
        return;
    const QString text = encoder_.ReadEncoderOutput(state_.ReadChunkSize);

    // An ended child is finished only once its pipe is empty, so all its output is read first.
    if (text.isEmpty()) {
        if (!encoder_.Started() || encoder_.ExitCode() == StillActive)
            return;
        timer_.stop(); // the child has ended and is reaped: nothing is left to terminate
        if (!view_.IsBusy())
            return;
        if (state_.CurrentOutput.isEmpty())
            view_.SetControlsEnabled(true);
        else
            FinishCurrentJob();
        return;
    }

    if (!view_.IsBusy()) {
        view_.SetControlsEnabled(false);
        view_.PumpMessages();
    }
    if (batch != batch_ || !view_.IsBusy())
        return;
    if (const std::optional<int> percent = ProgressPercent(text)) {
        view_.SetProgress(*percent);
        view_.PumpMessages();
    }
}

void BatchDriver::FinishCurrentJob() {
    // An encoder ended by a signal it cannot catch leaves its partial file behind.
    RemovePartialOutput(state_.CurrentOutput, encoder_.ProcessId());
    // A status that cannot be read says nothing against the file, so the file alone decides.
    const int exitCode = encoder_.ExitCode();
    EndJob(RecordJobResult(exitCode == 0 || exitCode == ExitStatusLost));
}

bool BatchDriver::RecordJobResult(bool encoderSucceeded) {
    // A file left by an encoder that failed, even a complete-looking one, is not a result.
    bool converted = false;
    if (FileExists(state_.CurrentOutput)) {
        converted = encoderSucceeded && OutputSize(state_.CurrentOutput).value_or(0) > 0;
        if (!converted)
            QFile::remove(state_.CurrentOutput);
    }
    RemoveFileIfAny(state_.TempDownload);
    if (converted)
        jobs_.SetOutput(state_.CurrentIndex, state_.CurrentOutput);
    if (state_.CurrentIndex == jobs_.RowCount() - 1)
        AnnounceBatchEnd();
    if (!converted)
        view_.ShowError("Can't convert " + Quoted(state_.CurrentSource) + ".");
    return converted;
}

void BatchDriver::AnnounceBatchEnd() {
    int converted = 0;
    for (int row = 0; row <= state_.CurrentIndex; ++row)
        converted += jobs_.Output(row).isEmpty() ? 0 : 1;
    emit BatchEnded(converted, state_.CurrentIndex + 1 - converted);
}

void BatchDriver::EndJob(bool converted) {
    const quint64 batch = batch_;
    view_.SetProgress(100);
    view_.PumpMessages();
    if (batch != batch_) // stopped, perhaps while the row's message was open
        return;
    if (state_.CurrentIndex < jobs_.RowCount() - 1) {
        ++state_.CurrentIndex;
        state_.CurrentSource = jobs_.Source(state_.CurrentIndex);
        state_.CurrentOutput.clear();
        state_.TempDownload.clear();
        BeginCurrentJob();
        return;
    }
    if (converted)
        view_.ShowInformation(
            "Conversion successfully, output MP4 files save in the output folder.");
    view_.PumpMessages();
    if (batch != batch_)
        return;
    state_.CurrentOutput.clear();
    state_.CurrentIndex = -1;
    if (view_.IsBusy())
        view_.SetControlsEnabled(true);
}

void BatchDriver::Shutdown() {
    ++batch_;
    AbortYouTubeJob();
    StopBatch();
}

void BatchDriver::StopConversion() {
    ++batch_;
    const bool downloading = AbortYouTubeJob();
    StopBatch();
    state_.CurrentOutput.clear();
    state_.TempDownload.clear();
    state_.CurrentIndex = -1;
    // An aborted download returns the window to idle itself, once its request has unwound.
    if (!downloading)
        view_.SetControlsEnabled(true);
}

void BatchDriver::StopBatch() {
    timer_.stop();
    exitNotifier_.reset();
    // The current job's output is kept only once its row holds it: until then it may be partial.
    const bool unfinished = !state_.CurrentOutput.isEmpty() &&
                            jobs_.Output(state_.CurrentIndex) != state_.CurrentOutput;
    const pid_t encoderId = encoder_.ProcessId();
    encoder_.Terminate();
    if (unfinished)
        RemoveFileIfAny(state_.CurrentOutput);
    RemovePartialOutput(state_.CurrentOutput, encoderId); // left by an encoder that was killed
    RemoveReservedOutput(state_.CurrentOutput);
    RemoveFileIfAny(state_.TempDownload);
}

} // namespace kelvara
