#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// The video site's base address: scheme and host, no trailing slash.
inline constexpr char VideoSiteBase[] = "http://www.youtube.com";

struct WatchPageValues {
    QString VideoId;
    QString VideoToken;
    QString VideoTitle;
    bool Found() const { return !VideoId.isEmpty() && !VideoToken.isEmpty(); }
};

// Splits page text into lines at CR LF, lone CR or lone LF; the text ends at its first NUL.
QStringList SplitPageLines(const QString &text);

// Scans the page's lines in two passes for the video identifier, token and title.
// `siteBase` is the site's base address, which the player address starts with.
WatchPageValues ScanWatchPage(const QString &pageText, const QString &siteBase);
WatchPageValues ScanWatchPage(const QStringList &lines, const QString &siteBase);

} // namespace kelvara
