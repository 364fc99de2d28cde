#pragma once

#include <QString>

namespace kelvara {

// The video site's base address: scheme and host, no trailing slash.
inline constexpr char VideoSiteBase[] = "http://www.youtube.com";

struct WatchPageValues {
    QString VideoId;
    QString VideoToken;
    QString VideoTitle;
    bool Found() const { return !VideoId.isEmpty() && !VideoToken.isEmpty(); }
};

// Scans the page's lines in two passes for the video identifier, token and title. A line ends
// at CR LF, a lone CR or a lone LF, and the text at its first NUL. `siteBase` is the site's base
// address, which the player address starts with.
WatchPageValues ScanWatchPage(const QString &pageText, const QString &siteBase);

} // namespace kelvara
