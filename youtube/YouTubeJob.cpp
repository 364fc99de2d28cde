/*
 * Fetches a watch page, scans it for the video's identifier, token and title, then downloads the
 * video into a newly created temporary file. Run guards against re-entry and settles the outcome,
 * while Download performs the steps in order and stops at the first that fails. The HTTP client
 * reports back through the IdHTTP handlers, which feed status text and progress to the window and
 * pump after status and work reports. Abort can arrive from inside such a pump, so its flag is
 * looked at again once a request returns.
 */
#include "youtube/YouTubeJob.h"

#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "util/OutputReservation.h"
#include "util/UniqueFd.h"
#include "youtube/WatchPageScanner.h"
#include "youtube/YouTubeHelpers.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace kelvara {

namespace {

struct TempFile {
    UniqueFd fd;
    QString path;
    FileIdentity identity; // so that only this file is ever removed, whatever comes to its name
};

UniqueFd CreateExclusively(const QString &path) {
    // O_CREAT with O_EXCL fails with EEXIST when the name exists, even as a dangling link, and
    // callers rely on that errno to try another name. Mode 0600 gives access to the owner alone.
    return UniqueFd(::open(NativePath(path).constData(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::optional<TempFile> Opened(UniqueFd fd, const QString &path) {
    struct stat info {};
    // The identity is read from the open descriptor, not the path, so it describes the file just
    // created even if the name has since been given to another.
    if (!fd.IsOpen() || ::fstat(fd.Get(), &info) != 0)
        return std::nullopt;
    return TempFile{std::move(fd), path, {info.st_dev, info.st_ino}};
}

// A new file named after the video in the temporary folder, created here and now so that
// nothing already there (a file, a link planted under the name) is ever opened or replaced.
// When the name the helper picked was taken in between, the numbered names follow.
std::optional<TempFile> CreateTempDownload(const QString &videoId) {
    QString path;
    try {
        path = UniqueTempName(videoId + QStringLiteral(".flv"));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (UniqueFd fd = CreateExclusively(path); fd.IsOpen())
        return Opened(std::move(fd), path);
    if (errno != EEXIST)
        return std::nullopt;

    std::optional<TempFile> file;
    TryNumberedNames(TempFolder() + videoId + QStringLiteral("*.flv"),
                     [&file](const QString &candidate) {
                         if (UniqueFd fd = CreateExclusively(candidate); fd.IsOpen())
                             file = Opened(std::move(fd), candidate);
                         // True stops the search: either a file was made, or the failure was
                         // something a different name would not cure.
                         return file.has_value() || errno != EEXIST; // any other failure ends it
                     });
    return file;
}

} // namespace

YouTubeJob::YouTubeJob(const QString &siteBase, YouTubeJobCallbacks callbacks, HttpLimits limits)
    : siteBase_(siteBase), callbacks_(std::move(callbacks)), http_({}, limits) {
    // These lambdas capture this, so the job must stay at the same address for as long as the
    // client may call them.
    http_.SetCallbacks({
        [this](const QString &text) { IdHTTPStatus(text); },
        [this](qint64 announcedLength) { IdHTTPWorkBegin(announcedLength); },
        [this](qint64 workCount) { IdHTTPWork(workCount); },
        [this] { Pump(); },
    });
}

void YouTubeJob::Pump() {
    if (callbacks_.Pump)
        callbacks_.Pump();
}

void YouTubeJob::IdHTTPStatus(const QString &statusText) {
    // These three texts are kept from the window, but the pump below still runs for them.
    const bool shown = statusText != QLatin1String("Disconnecting.") &&
                       statusText != QLatin1String("Disconnected.") &&
                       statusText != QLatin1String("Chunk Started");
    if (shown && callbacks_.StatusText)
        callbacks_.StatusText(statusText);
    Pump();
}

void YouTubeJob::IdHTTPWorkBegin(qint64 announcedLength) {
    // With no announced length (-1) this becomes 4294967295, so progress is still computed but
    // creeps: 50 MiB received is 51200 * 100 / 4194303, shown as 1 percent.
    expectedLength_ = ExpectedLengthOf(announcedLength);
}

void YouTubeJob::IdHTTPWork(qint64 workCount) {
    if (HasDownloadProgress(expectedLength_)) {
        const qint64 percent = DownloadPercent(expectedLength_, workCount);
        if (callbacks_.StatusText)
            callbacks_.StatusText(QStringLiteral("Downloading"));
        // Only the low 32 bits of the length are kept, so the percentage can pass 100. A 5 GiB
        // body is expected as 1 GiB, and at 2 GiB received the result is 200, which is dropped.
        if (percent >= 0 && percent <= 100 && callbacks_.Progress)
            callbacks_.Progress(static_cast<int>(percent));
    }
    Pump();
}

void YouTubeJob::Abort() {
    if (!running_)
        return;
    // The flag covers the time between requests, when the client has nothing to stop. It is a
    // plain bool, so call this on the thread executing Run, for instance from the Pump callback.
    abortRequested_ = true;
    http_.Abort();
}

YouTubeDownload YouTubeJob::Run(const QString &pageAddress) {
    // A pump may lead back here while a job is under way. The inner call gets a default result,
    // PageUnreadable with no reason, and leaves the outer job's state untouched.
    if (running_)
        return {};
    running_ = true;
    abortRequested_ = false;
    YouTubeDownload download = Download(pageAddress);
    if (abortRequested_ && download.Outcome == YouTubeOutcome::Downloaded) {
        // asked in the last pump of the video request
        RemoveIfStillOurs(NativePath(download.TempDownload), download.TempIdentity);
        download.TempDownload.clear();
    }
    // An abort overrides whatever Download reported, including a failure or NotWanted.
    if (abortRequested_)
        download.Outcome = YouTubeOutcome::Aborted;
    running_ = false;
    return download;
}

YouTubeDownload YouTubeJob::Download(const QString &pageAddress) {
    YouTubeDownload download;
    // Zero switches progress off until a response announces its length, so a previous job's length
    // is not reused.
    expectedLength_ = 0;

    QString page;
    const HttpResult pageResult = http_.GetText(pageAddress, page);
    // Tested before the result, because a page may arrive complete although the abort was asked
    // during its last pump.
    if (abortRequested_) {
        download.Outcome = YouTubeOutcome::Aborted;
        return download;
    }
    if (!pageResult.Ok) {
        download.Outcome =
            pageResult.Aborted ? YouTubeOutcome::Aborted : YouTubeOutcome::PageUnreadable;
        download.Reason = pageResult.Error;
        return download;
    }

    const WatchPageValues values = ScanWatchPage(page, siteBase_);
    download.VideoId = values.VideoId;
    download.VideoToken = values.VideoToken;
    download.VideoTitle = values.VideoTitle;
    // The identifier names the temporary file, so it must not be able to leave its folder.
    if (!values.Found() || !IsPlainVideoId(values.VideoId)) {
        download.Outcome = YouTubeOutcome::NoVideoInformation;
        return download;
    }
    if (videoWanted_ && !videoWanted_(values.VideoId, values.VideoTitle)) {
        download.Outcome = YouTubeOutcome::NotWanted;
        return download;
    }

    std::optional<TempFile> file = CreateTempDownload(values.VideoId);
    if (!file) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        download.Outcome = YouTubeOutcome::DownloadFailed;
        download.Reason = QStringLiteral("cannot create the temporary download in %1: %2")
                              .arg(TempFolder(), QString::fromLocal8Bit(std::strerror(error)));
        return download;
    }
    download.VideoUrl = siteBase_ + QStringLiteral("/get_video?video_id=") + values.VideoId +
                        QStringLiteral("&t=") + values.VideoToken;
    const HttpResult videoResult = http_.GetToFile(download.VideoUrl, file->fd.Get());
    // Closed explicitly because a write error may surface only here; the result decides whether
    // the download counts.
    const bool closed = file->fd.Close();
    const int closeError = errno;

    if (!videoResult.Ok || !closed) {
        RemoveIfStillOurs(NativePath(file->path), file->identity);
        download.Outcome =
            videoResult.Aborted ? YouTubeOutcome::Aborted : YouTubeOutcome::DownloadFailed;
        download.Reason = !videoResult.Ok
                              ? videoResult.Error
                              : QStringLiteral("cannot write the download: %1")
                                    .arg(QString::fromLocal8Bit(std::strerror(closeError)));
        return download;
    }
    if (!FileExists(file->path)) {
        download.Outcome = YouTubeOutcome::TempFileMissing;
        return download;
    }
    download.TempDownload = file->path;
    download.TempIdentity = file->identity;
    download.Outcome = YouTubeOutcome::Downloaded;
    return download;
}

} // namespace kelvara
