#include "batch/BatchDriver.h"

#include "batch/OutputFormats.h"
#include "util/FileHelpers.h"
#include "youtube/YouTubeHelpers.h"
#include "youtube/YouTubeJob.h"

#include <QFile>

namespace kelvara {

namespace {

// The bytes a name may lose to its collision counter, "(100000)" at most, and its extension.
int OutputNameReserve(int formatIndex) {
    return static_cast<int>(QByteArray("(100000)").size() +
                            FormatExtension(formatIndex).toUtf8().size());
}

} // namespace

void BatchDriver::RunYouTubeJob() {
    const quint64 batch = batch_;
    view_.SelectRow(state_.CurrentIndex, true);
    view_.SetStatusText("Downloading");
    view_.PumpMessages();
    if (batch != batch_)
        return;
    if (!view_.IsBusy()) {
        view_.SetControlsEnabled(false);
        view_.PumpMessages();
        if (batch != batch_)
            return;
    }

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
        if (view_.IsBusy())
            view_.SetControlsEnabled(true);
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
        if (view_.IsBusy())
            view_.SetControlsEnabled(true);
        return;
    }

    // From here the row is a local job on the downloaded file.
    state_.TempDownload = download.TempDownload;
    const int format = view_.SelectedFormat();
    // A name that starts with a dot, or is only an extension, would be hidden.
    state_.VideoTitle =
        CutToUtf8Bytes(VisibleTitle(SanitiseTitle(state_.VideoTitle), state_.VideoId),
                       MaxFileNameBytes - OutputNameReserve(format));
    state_.CurrentOutput = MakeOutputName(state_.OutputFolder, format, state_.VideoTitle + ".flv");
    state_.CurrentSource = state_.TempDownload;
    const int row = state_.CurrentIndex;
    const QString tempDownload = state_.TempDownload;
    StartEncoder();

    // An encoder that could not start has stopped the batch at this row: the download goes,
    // and the window is idle. (An empty output name failed the row and the batch moved on.)
    if (!timer_.isActive() && state_.CurrentIndex == row) {
        RemoveFileIfAny(tempDownload);
        if (view_.IsBusy())
            view_.SetControlsEnabled(true);
    }
}

bool BatchDriver::AbortYouTubeJob() {
    if (!youtube_ || !youtube_->Running())
        return false;
    youtube_->Abort();
    return true;
}

} // namespace kelvara
