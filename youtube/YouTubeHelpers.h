#pragma once

#include "util/NativePath.h"

#include <QString>
#include <QtGlobal>

// Helpers of the watch-page source: the address rule, title cleaning, identifier check and
// transfer arithmetic.
namespace kelvara {

// Whether the trimmed `text` may become a watch-page row of the site at `siteBase`: it begins
// with `siteBase` in any letter case, it leads to the site itself (its parsed scheme, host and
// port are the site's, and it names no user), and it is neither empty nor the bare watch
// address of the site in its exact letter case. Anything refused gets "Please input a YouTube
// webpage URL.".
bool IsWatchPageAddress(const QString &text, const QString &siteBase);

// Replaces every control character (C0, DEL, C1) and bidirectional control, then each of
// : \ / * ? < > |, by a space; then "  " by " " in one left-to-right pass.
QString SanitiseTitle(const QString &title);

// `name` cut at the last character boundary that keeps its UTF-8 form within `maxBytes`.
QString CutToUtf8Bytes(const QString &name, int maxBytes);

// A cleaned title as the stem of a name that file managers show: without leading dots and
// blanks (characters of code 32 or lower), and `videoId` when nothing is left.
QString VisibleTitle(const QString &cleanedTitle, const QString &videoId);

// Whether a video identifier may name a file: only letters, digits, "-" and "_", not empty.
bool IsPlainVideoId(const QString &videoId);

// The announced body length as kept for progress: its low 32 bits; -1 (none) gives 4294967295.
quint32 ExpectedLengthOf(qint64 announcedLength);

// Whether progress is computed at all: the expected length holds at least one whole KiB.
bool HasDownloadProgress(quint32 expectedLength);

// Whole KiB received as a truncated percentage of whole KiB expected; may lie outside 0..100.
// Only meaningful when HasDownloadProgress(expectedLength).
qint64 DownloadPercent(quint32 expectedLength, qint64 workCount);

} // namespace kelvara
