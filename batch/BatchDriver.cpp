#include "batch/BatchDriver.h"

#include "batch/OutputFormats.h"
#include "encoder/EncoderCommand.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "youtube/YouTubeHelpers.h"
#include "youtube/YouTubeJob.h"

#include <QSocketNotifier>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

// An encoder that reported success may still have put an empty file in place. It is no result;
// removing it loses nothing, even were it someone else's.
void RemoveEmptyOutput(const QString &path) {
    const QByteArray native = NativePath(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        ::unlink(native.constData());
}

// The file-name part of a local source: the text after its last separator.
QString FileNamePart(const QString &path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// The bytes a name may lose to its collision counter, "(100000)" at most, and its extension.
int OutputNameReserve(int formatIndex) {
    return static_cast<int>(QByteArray("(100000)").size() +
                            FormatExtension(formatIndex).toUtf8().size());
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
    if (!IsFolder(state_.OutputFolder)) {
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
                                          FileNamePart(state_.CurrentSource), reservation_);
    StartEncoder();
}

bool BatchDriver::AnnounceRow(const QString &status) {
    const quint64 batch = batch_;
    view_.SelectRow(state_.CurrentIndex, true);
    view_.SetStatusText(status);
    view_.PumpMessages();
    return batch == batch_;
}

bool BatchDriver::EnterBusyMode() {
    if (view_.IsBusy())
        return true;
    const quint64 batch = batch_;
    view_.SetControlsEnabled(false);
    view_.PumpMessages();
    return batch == batch_;
}

void BatchDriver::LeaveBusyMode() {
    if (view_.IsBusy())
        view_.SetControlsEnabled(true);
}

BatchDriver::EncoderStart BatchDriver::StartEncoder() {
    if (!AnnounceRow("Converting"))
        return EncoderStart::Stopped;
    if (state_.CurrentSource.isEmpty() || state_.CurrentOutput.isEmpty() ||
        !FileExists(state_.CurrentSource)) {
        // Every output name is taken, or the input is gone: this row fails and the batch goes on
        // without it; no encoder is started for it.
        EndJob(RecordJobResult(false));
        return EncoderStart::RowFailed;
    }
    const QStringList arguments =
        BuildEncoderArguments(state_.ProgramFolder, state_.CurrentSource, state_.CurrentOutput,
                              EncoderOptions(view_.SelectedFormat()));
    view_.SetProgress(0);
    encoder_.Kill();
    if (!EnterBusyMode())
        return EncoderStart::Stopped;
    exitNotifier_.reset(); // before the start closes the descriptor it watches
    if (encoder_.Start(arguments)) {
        WatchEncoderExit();
        timer_.start();
        return EncoderStart::Started;
    }
    reservation_.Release();
    LeaveBusyMode();
    AnnounceBatchEnd();
    view_.ShowError("Can't convert video.");
    return EncoderStart::CouldNotStart;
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

    if (!EnterBusyMode() || !view_.IsBusy())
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
    // The encoder puts its output at the name only when it is complete, and never over a file
    // that is there: after a failure, whatever lies at the name is not ours and stays.
    bool converted = false;
    if (encoderSucceeded && FileExists(state_.CurrentOutput)) {
        const std::optional<quint64> size = OutputSize(state_.CurrentOutput);
        converted = size.value_or(0) > 0;
        if (size == quint64{0})
            RemoveEmptyOutput(state_.CurrentOutput);
    }
    reservation_.Release();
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
    LeaveBusyMode();
}

void BatchDriver::RunYouTubeJob() {
    if (!AnnounceRow("Downloading") || !EnterBusyMode())
        return;
    const quint64 batch = batch_;

    state_.VideoId.clear();
    state_.VideoToken.clear();
    state_.VideoTitle.clear();
    state_.VideoUrl.clear();
    state_.TempDownload.clear();
    state_.ExpectedLength = 0;
    if (!youtube_) {
        youtube_ = std::make_shared<YouTubeJob>(
            siteBase_,
            YouTubeJobCallbacks{[this](const QString &text) { view_.SetStatusText(text); },
                                [this](int position) { view_.SetProgress(position); },
                                [this] { view_.PumpMessages(); }},
            transferLimits_);
    }
    // The job pumps messages; a shut-down inside them must not free it under its own feet.
    const std::shared_ptr<YouTubeJob> job = youtube_;
    const YouTubeDownload download = job->Run(state_.CurrentSource);
    if (batch != batch_) {
        // Stopped while the job pumped, perhaps after its last byte: nothing of it is kept.
        RemoveFileIfAny(download.TempDownload);
        LeaveBusyMode();
        return;
    }
    state_.ExpectedLength = job->ExpectedLength();
    state_.VideoId = download.VideoId;
    state_.VideoToken = download.VideoToken;
    state_.VideoTitle = download.VideoTitle;
    state_.VideoUrl = download.VideoUrl;

    if (download.Outcome != YouTubeOutcome::Downloaded) {
        if (download.Outcome != YouTubeOutcome::Aborted)
            AnnounceBatchEnd();
        switch (download.Outcome) {
        case YouTubeOutcome::PageUnreadable:
            view_.ShowError("Can't read YouTube webpage " + Quoted(state_.CurrentSource) + ".");
            view_.PumpMessages();
            break;
        case YouTubeOutcome::NoVideoInformation:
            view_.ShowError("Can't read YouTube video information in webpage " +
                            Quoted(state_.CurrentSource) + ".");
            break;
        case YouTubeOutcome::TempFileMissing:
            view_.ShowError("Can't create temp file for YouTube page " +
                            Quoted(state_.CurrentSource) + ".");
            break;
        case YouTubeOutcome::DownloadFailed:
            view_.ShowError("Can't read this YouTube webpage URL " + Quoted(state_.CurrentSource) +
                            ".");
            view_.PumpMessages();
            break;
        case YouTubeOutcome::Aborted: // the window is closing: nobody is left to tell
        case YouTubeOutcome::Downloaded:
            break;
        }
        LeaveBusyMode();
        return;
    }

    // From here the row is a local job on the downloaded file.
    state_.TempDownload = download.TempDownload;
    const int format = view_.SelectedFormat();
    // A name that starts with a dot, or is only an extension, would be hidden.
    state_.VideoTitle =
        CutToUtf8Bytes(VisibleTitle(SanitiseTitle(state_.VideoTitle), state_.VideoId),
                       MaxFileNameBytes - OutputNameReserve(format));
    state_.CurrentOutput =
        MakeOutputName(state_.OutputFolder, format, state_.VideoTitle + ".flv", reservation_);
    state_.CurrentSource = state_.TempDownload;
    // An encoder that could not start has stopped the batch at this row: the download goes,
    // and the window is idle. A row without an output name failed and the batch moved on.
    if (StartEncoder() == EncoderStart::CouldNotStart) {
        RemoveFileIfAny(state_.TempDownload);
        LeaveBusyMode();
    }
}

bool BatchDriver::AbortYouTubeJob() {
    if (!youtube_ || !youtube_->Running())
        return false;
    youtube_->Abort();
    return true;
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

void BatchDriver::AskEncoderToEnd() {
    encoder_.AskToEnd();
}

void BatchDriver::StopBatch() {
    timer_.stop();
    exitNotifier_.reset();
    // Only the encoder's partial file can be half-written: a file at the output name is either
    // complete, put there by the encoder, or someone else's. Both stay.
    const pid_t encoderId = encoder_.ProcessId();
    encoder_.EndGracefully();
    RemovePartialOutput(state_.CurrentOutput, encoderId); // left by an encoder that was killed
    reservation_.Release();
    RemoveFileIfAny(state_.TempDownload);
}

} // namespace kelvara
