#include "batch/BatchDriver.h"

#include "batch/OutputFormats.h"
#include "encoder/EncoderCommand.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "util/PartialOutput.h"
#include "youtube/YouTubeHelpers.h"
#include "youtube/YouTubeJob.h"

#include <QSocketNotifier>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvara {
namespace {

constexpr int PollIntervalMs = 100;
// How long a skipping row waits for a name held by a lock that this host cannot trace to a
// running job (one of another host, or of another process namespace) before it fails.
constexpr qint64 UntraceableWaitMs = 30 * 60 * 1000;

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

// The record of a watch page's video: its id, whatever address led to it.
QByteArray VideoSourceRecord(const QString &videoId) {
    return "video:" + videoId.toUtf8();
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

// A video's cleaned title as the name of a file, short enough for its counter and extension.
QString VideoFileTitle(const QString &title, const QString &videoId, int formatIndex) {
    // A name that starts with a dot, or is only an extension, would be hidden.
    return CutToUtf8Bytes(VisibleTitle(SanitiseTitle(title), videoId),
                          MaxFileNameBytes - OutputNameReserve(formatIndex));
}

// The message of a watch-page job that did not download; none for a job that was aborted,
// because then the window is closing or the user stopped it, and nobody is left to tell.
std::optional<MessageId> FailureOf(YouTubeOutcome outcome) {
    switch (outcome) {
    case YouTubeOutcome::PageUnreadable:
        return MessageId::PageUnreadable;
    case YouTubeOutcome::NoVideoInformation:
        return MessageId::NoVideoInformation;
    case YouTubeOutcome::TempFileMissing:
        return MessageId::NoTempFile;
    case YouTubeOutcome::DownloadFailed:
        return MessageId::DownloadFailed;
    case YouTubeOutcome::Aborted:
    case YouTubeOutcome::NotWanted:
    case YouTubeOutcome::Downloaded:
        break;
    }
    return std::nullopt;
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

bool BatchDriver::SameBatchAfter(const std::function<void()> &step) {
    const quint64 batch = batch_;
    step();
    return batch == batch_;
}

void BatchDriver::ConvertToolButtonClick() {
    if (jobs_.RowCount() == 0)
        return;
    ++batch_;
    if (!EncoderReady(state_.ProgramFolder, fingerprint_)) {
        view_.ShowMessage({MessageId::EncoderMissing});
        return;
    }
    QString folder = state_.OutputFolder;
    bool chosen = false;
    if (!SameBatchAfter([&] { chosen = view_.SelectOutputFolder(folder); }))
        return; // the window closed while the picker was open
    if (!chosen) {
        view_.ShowMessage({MessageId::NoOutputFolder});
        return;
    }
    state_.OutputFolder = folder;
    if (!IsFolder(state_.OutputFolder)) {
        view_.ShowMessage({MessageId::FolderMissing, state_.OutputFolder});
        return;
    }
    jobs_.ClearOutputs();
    state_.BeginRow(0, jobs_.Source(0));
    BeginCurrentJob();
}

void BatchDriver::BeginCurrentJob() {
    announcedWait_.clear();
    nameProblem_.clear();
    untraceableSince_.invalidate();
    if (jobs_.Kind(state_.CurrentIndex) == JobKind::YouTubePage) {
        RunYouTubeJob();
        return;
    }
    source_ = FileSourceRecord(state_.CurrentSource);
    NameOutputAndStart(FileNamePart(state_.CurrentSource));
}

void BatchDriver::NameOutputAndStart(const QString &name) {
    const int format = view_.SelectedFormat();
    outputName_ = name;
    if (!skipExisting_) {
        state_.CurrentOutput = MakeOutputName(state_.OutputFolder, format, name, reservation_);
        if (state_.CurrentOutput.isEmpty())
            nameProblem_ = reservation_.Problem();
        StartNamedRow();
        return;
    }
    const OutputChoice choice =
        ChooseOutputName(state_.OutputFolder, format, name, source_, reservation_);
    state_.CurrentOutput = choice.Path;
    switch (choice.Result) {
    case OutputChoice::Kind::Held:
        if (!choice.HolderUntraceable || !UntraceableWaitOver())
            WaitForPlainName(name);
        return;
    case OutputChoice::Kind::Found:
        RecordFoundOutput();
        return;
    case OutputChoice::Kind::Refused:
        state_.CurrentOutput.clear();
        nameProblem_ = choice.Reason;
        break;
    case OutputChoice::Kind::Reserved:
    case OutputChoice::Kind::NoName:
        break;
    }
    StartNamedRow();
}

// A lock that this host cannot trace may be a job on another host, which ends in its time, or
// anything at all, which need not ever end: it is waited for only so long, and then the row
// fails and says why.
bool BatchDriver::UntraceableWaitOver() {
    if (!untraceableSince_.isValid())
        untraceableSince_.start();
    if (untraceableSince_.elapsed() < UntraceableWaitMs)
        return false;
    const QString held = state_.CurrentOutput;
    state_.CurrentOutput.clear();
    nameProblem_ = QStringLiteral("%1 has been held for over %2 minutes by a lock that this "
                                  "host cannot trace to a running Kelvara job")
                       .arg(Quoted(held))
                       .arg(UntraceableWaitMs / 60000);
    StartNamedRow();
    return true;
}

void BatchDriver::StartNamedRow() {
    // An encoder that could not start has stopped the batch at this row: a download goes, and
    // the window is idle. A row without an output name failed and the batch moved on.
    if (StartEncoder() == EncoderStart::CouldNotStart) {
        RemoveFileIfAny(state_.TempDownload);
        LeaveBusyMode();
    }
}

// Nothing is held meanwhile, so two jobs that each wait for a name the other will write cannot
// stand in each other's way. The job that holds it either completes it, and this row finds it,
// or leaves it free for this row to take.
void BatchDriver::WaitForPlainName(const QString &name) {
    if (!EnterBusyMode())
        return;
    if (announcedWait_ != state_.CurrentOutput) {
        announcedWait_ = state_.CurrentOutput;
        emit PlainNameHeld(state_.CurrentOutput);
    }
    const quint64 batch = batch_;
    QTimer::singleShot(PollIntervalMs, this, [this, batch, name] {
        if (batch == batch_)
            NameOutputAndStart(name);
    });
}

void BatchDriver::RecordFoundOutput() {
    RemoveFileIfAny(state_.TempDownload);
    jobs_.SetFound(state_.CurrentIndex, state_.CurrentOutput);
    if (IsLastRow())
        AnnounceBatchEnd();
    EndJob(true);
}

bool BatchDriver::AnnounceRow(RowState stage) {
    return SameBatchAfter([&] {
        view_.SelectRow(state_.CurrentIndex, true);
        jobs_.SetState(state_.CurrentIndex, stage);
        view_.SetStatusText(StateWord(stage));
        view_.PumpMessages();
    });
}

void BatchDriver::ShowProgress(int percent) {
    view_.SetProgress(percent);
    jobs_.SetProgress(state_.CurrentIndex, percent);
}

bool BatchDriver::EnterBusyMode() {
    if (view_.IsBusy())
        return true;
    return SameBatchAfter([this] {
        view_.SetControlsEnabled(false);
        view_.PumpMessages();
    });
}

void BatchDriver::LeaveBusyMode() {
    if (view_.IsBusy())
        view_.SetControlsEnabled(true);
}

BatchDriver::EncoderStart BatchDriver::StartEncoder() {
    if (!AnnounceRow(RowState::Converting))
        return EncoderStart::Stopped;
    if (state_.CurrentSource.isEmpty() || state_.CurrentOutput.isEmpty() ||
        !FileExists(state_.CurrentSource)) {
        // Every output name is taken, the folder refuses markers, or the input is gone: this row
        // fails and the batch goes on without it; no encoder is started for it.
        EndJob(RecordJobResult(false, nameProblem_));
        return EncoderStart::RowFailed;
    }
    const QStringList arguments =
        BuildEncoderArguments(state_.ProgramFolder, state_.CurrentSource, state_.CurrentOutput,
                              EncoderOptions(view_.SelectedFormat()));
    ShowProgress(0);
    encoder_.Kill();
    if (!EnterBusyMode())
        return EncoderStart::Stopped;
    exitNotifier_.reset(); // before the start closes the descriptor it watches
    if (encoder_.Start(arguments)) {
        WatchEncoderExit();
        timer_.start();
        // The next row's encoder loads its libraries while this one converts.
        if (!IsLastRow() || moreRowsFollow_)
            encoder_.PrepareSpare(arguments.front());
        return EncoderStart::Started;
    }
    reservation_.Release();
    LeaveBusyMode();
    FailRow({MessageId::EncoderNotStarted}, true);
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
    if (!SameBatchAfter([this] { view_.PumpMessages(); }))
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
        ShowProgress(*percent);
        view_.PumpMessages();
    }
}

void BatchDriver::FinishCurrentJob() {
    const QString output = state_.CurrentOutput;
    const int exitCode = encoder_.ExitCode();
    const bool placed = exitCode == OutputLeftAsPartialStatus && PlaceKeptOutput();
    // An encoder ended by a signal it cannot catch leaves its partial file behind.
    RemovePartialOutput(output, encoder_.ProcessId());
    // A status that cannot be read says nothing against the file, so the file alone decides.
    EndJob(RecordJobResult(placed || exitCode == 0 || exitCode == ExitStatusLost,
                           encoder_.LastLine()));
}

// The encoder completed the output, but a file of someone else's came to its name meanwhile:
// that file stays as it is, and the output goes to the next free name.
bool BatchDriver::PlaceKeptOutput() {
    const QByteArray partial = QByteArray::fromStdString(PartialOutputPath(
        NativePath(state_.CurrentOutput).toStdString(), static_cast<long>(encoder_.ProcessId())));
    if (!HoldsCompleteOutput(PathFromNative(partial)))
        return false;
    // Only a program that keeps no marker can fill a held name, so a few tries are enough.
    for (int attempt = 0; attempt < 3; ++attempt) {
        OutputReservation next;
        const QString path =
            MakeOutputName(state_.OutputFolder, view_.SelectedFormat(), outputName_, next);
        if (path.isEmpty())
            return false;
        if (MoveNoReplace(partial, NativePath(path))) {
            reservation_ = std::move(next);
            state_.CurrentOutput = path;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool BatchDriver::RecordJobResult(bool encoderSucceeded, const QString &reason) {
    // The encoder puts its output at the name only when it is complete, and never over a file
    // that is there: after a failure, whatever lies at the name is not ours and stays.
    bool converted = false;
    if (encoderSucceeded && FileExists(state_.CurrentOutput)) {
        const std::optional<quint64> size = OutputSize(state_.CurrentOutput);
        converted = size.value_or(0) > 0;
        if (size == quint64{0})
            RemoveEmptyOutput(state_.CurrentOutput);
    }
    // Recorded while the name is still held, so that a run looking for its input's output
    // never sees this one without its source (an extended attribute, or where the file system
    // has none a NAME.kelvara.from beside the output).
    if (converted)
        WriteSourceRecord(state_.CurrentOutput, source_);
    reservation_.Release();
    RemoveFileIfAny(state_.TempDownload);
    if (converted) {
        jobs_.SetOutput(state_.CurrentIndex, state_.CurrentOutput);
        jobs_.SetState(state_.CurrentIndex, RowState::Done);
        if (IsLastRow())
            AnnounceBatchEnd();
        return true;
    }
    FailRow({MessageId::RowNotConverted, state_.CurrentSource, reason}, IsLastRow());
    return false;
}

void BatchDriver::FailRow(const Message &failure, bool batchEnds) {
    jobs_.SetFailed(state_.CurrentIndex, failure);
    if (batchEnds)
        AnnounceBatchEnd();
    view_.ShowMessage(failure);
}

void BatchDriver::AnnounceBatchEnd() {
    int converted = 0;
    int failed = 0;
    for (int row = 0; row < jobs_.RowCount(); ++row) {
        converted += jobs_.State(row) == RowState::Done ? 1 : 0;
        failed += jobs_.State(row) == RowState::Failed ? 1 : 0;
    }
    if (!moreRowsFollow_)
        encoder_.ReleaseSpare();
    emit BatchEnded(converted, failed);
}

void BatchDriver::EndJob(bool converted) {
    // Stopped, perhaps while the row's message was open: the stop has done the rest.
    if (!SameBatchAfter([this] {
            view_.SetProgress(100);
            view_.PumpMessages();
        }))
        return;
    if (!IsLastRow()) {
        state_.BeginRow(state_.CurrentIndex + 1, jobs_.Source(state_.CurrentIndex + 1));
        BeginCurrentJob();
        return;
    }
    if (!SameBatchAfter([&] {
            if (converted)
                view_.ShowMessage({MessageId::BatchConverted});
            view_.PumpMessages();
        }))
        return;
    state_.EndRows();
    LeaveBusyMode();
}

void BatchDriver::RunYouTubeJob() {
    if (!AnnounceRow(RowState::Downloading) || !EnterBusyMode())
        return;
    if (!youtube_) {
        youtube_ = std::make_unique<YouTubeJob>(
            siteBase_,
            YouTubeJobCallbacks{[this](const QString &text) { view_.SetStatusText(text); },
                                [this](int position) { ShowProgress(position); },
                                [this] { view_.PumpMessages(); }},
            transferLimits_);
        youtube_->SetVideoWanted([this](const QString &videoId, const QString &title) {
            return !skipExisting_ || !FoundVideoOutput(videoId, title);
        });
    }
    YouTubeDownload download;
    if (!SameBatchAfter([&] { download = youtube_->Run(state_.CurrentSource); })) {
        // Stopped while the job pumped, perhaps after its last byte: nothing of it is kept.
        RemoveFileIfAny(download.TempDownload);
        LeaveBusyMode();
        return;
    }
    state_.VideoId = download.VideoId;
    state_.VideoTitle = download.VideoTitle;

    if (download.Outcome == YouTubeOutcome::NotWanted) {
        RecordFoundOutput();
        return;
    }
    if (download.Outcome != YouTubeOutcome::Downloaded) {
        if (const std::optional<MessageId> failure = FailureOf(download.Outcome)) {
            FailRow({*failure, state_.CurrentSource, download.Reason}, true);
            // These two boxes let the window deliver its events before the batch ends.
            if (*failure == MessageId::PageUnreadable || *failure == MessageId::DownloadFailed)
                view_.PumpMessages();
        }
        LeaveBusyMode();
        return;
    }

    // From here the row is a local job on the downloaded file.
    source_ = VideoSourceRecord(state_.VideoId);
    state_.TempDownload = download.TempDownload;
    state_.VideoTitle = VideoFileTitle(state_.VideoTitle, state_.VideoId, view_.SelectedFormat());
    state_.CurrentSource = state_.TempDownload;
    NameOutputAndStart(state_.VideoTitle + ".flv");
}

bool BatchDriver::FoundVideoOutput(const QString &videoId, const QString &title) {
    const int format = view_.SelectedFormat();
    const QString plain = PlainOutputName(state_.OutputFolder, format,
                                          VideoFileTitle(title, videoId, format) + ".flv");
    // Only the plain name saves the download; the other candidates are looked at once the
    // video is here, as a file's are. A job that has just put an output there holds its marker
    // until the output records its source: until then it is no one's yet.
    if (!HoldsCompleteOutput(plain) ||
        OutputReservation::MarkerHolder(NativePath(plain)) != OutputReservation::Holder::None ||
        !IsOutputOf(plain, VideoSourceRecord(videoId)))
        return false;
    state_.CurrentOutput = plain;
    return true;
}

bool BatchDriver::AbortYouTubeJob() {
    if (!youtube_ || !youtube_->Running())
        return false;
    youtube_->Abort();
    return true;
}

void BatchDriver::StopCurrentRow() {
    ++batch_;
    if (IsActive(jobs_.State(state_.CurrentIndex)))
        jobs_.SetState(state_.CurrentIndex, RowState::Stopped);
}

void BatchDriver::Shutdown() {
    StopCurrentRow();
    AbortYouTubeJob();
    StopBatch();
}

void BatchDriver::StopConversion() {
    StopCurrentRow();
    const bool downloading = AbortYouTubeJob();
    StopBatch();
    state_.EndRows();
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
    encoder_.ReleaseSpare();
    RemovePartialOutput(state_.CurrentOutput, encoderId); // left by an encoder that was killed
    reservation_.Release();
    RemoveFileIfAny(state_.TempDownload);
}

} // namespace kelvara
