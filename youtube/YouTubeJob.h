#pragma once

#include "util/OutputReservation.h"
#include "youtube/HttpClient.h"

#include <QString>
#include <functional>

namespace kelvara {

// What the window shows while a job runs; every callback is optional.
struct YouTubeJobCallbacks {
    std::function<void(const QString &text)> StatusText;
    std::function<void(int position)> Progress; // 0 to 100
    std::function<void()> Pump;
};

enum class YouTubeOutcome {
    Downloaded,
    PageUnreadable,     // the page request failed or its text could not be decoded
    NoVideoInformation, // no identifier or token, or an identifier that cannot name a file
    DownloadFailed,     // the temporary file could not be made or the video request failed
    TempFileMissing,    // the download finished but its file is gone
    Aborted,            // Abort() ended it; nobody is told
    NotWanted,          // WantsVideo said no: nothing was downloaded
};

struct YouTubeDownload {
    YouTubeOutcome Outcome = YouTubeOutcome::PageUnreadable;
    QString VideoId;
    QString VideoToken;
    QString VideoTitle; // as scanned, not yet cleaned
    QString VideoUrl;
    QString TempDownload; // the downloaded FLV file; empty unless Downloaded
    FileIdentity TempIdentity;
    QString Reason; // why the page or the video could not be read, for the row's failure
};

// Turns a watch-page address into a downloaded temporary FLV file, the video identifier and
// its title. It owns the HTTP client, so the site's cookies last as long as the job object.
// A failed or aborted job leaves no temporary file behind; a downloaded one belongs to the
// caller.
class YouTubeJob {
public:
    // `siteBase` is the site's scheme and host without a trailing slash.
    YouTubeJob(const QString &siteBase, YouTubeJobCallbacks callbacks = {}, HttpLimits limits = {});

    YouTubeDownload Run(const QString &pageAddress);

    // Ends a running job at its next message pump, and starts no further request for it, even
    // when it is asked between two requests. Does nothing between jobs.
    void Abort();
    bool Running() const { return running_; }

    // Asked once a page is read, with the video's identifier and title as scanned: false ends
    // the job as NotWanted before the video is requested. Every video is wanted unless set.
    using VideoWanted = std::function<bool(const QString &videoId, const QString &title)>;
    void SetVideoWanted(VideoWanted wanted) { videoWanted_ = std::move(wanted); }

    // The body length the current response announced, as the progress arithmetic keeps it.
    quint32 ExpectedLength() const { return expectedLength_; }

    // The HTTP client's feedback, turned into status text, progress and pumps.
    void IdHTTPStatus(const QString &statusText);
    void IdHTTPWorkBegin(qint64 announcedLength);
    void IdHTTPWork(qint64 workCount);

private:
    YouTubeDownload Download(const QString &pageAddress);
    void Pump();

    QString siteBase_;
    YouTubeJobCallbacks callbacks_;
    VideoWanted videoWanted_;
    HttpClient http_;
    quint32 expectedLength_ = 0;
    bool running_ = false;
    bool abortRequested_ = false;
};

} // namespace kelvara
