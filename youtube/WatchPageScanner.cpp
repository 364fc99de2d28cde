/*
 * Takes the video's identifier, token and title out of the page text by finding fixed markers and
 * cutting up to a terminator. ScanWatchPage calls FirstValue for each marker; FirstValue hands
 * whole lines to an extractor, and an empty answer sends it on to the next line with that marker.
 * Positions are 1-based with 0 for not found, so a marker's position plus its length is the first
 * character after it.
 */
#include "youtube/WatchPageScanner.h"

#include "util/FileHelpers.h"

#include <QStringView>

namespace kelvara {

namespace {

// Markers of the page text. All searches are exact and case-sensitive.
const QString IdKey = QStringLiteral("\"video_id\":");
const QString IdEnd = QStringLiteral("\",");
const QString TokenEnd = IdEnd;
const QString FullscreenKey = QStringLiteral("fullscreenUrl");
const QString TokenParam = QStringLiteral("&t=");
const QString Amp = QStringLiteral("&");
const QString TitleOpen = QStringLiteral("<title>YouTube -");
const QString TitleClose = QStringLiteral("</title>");
const QString MetaTitle = QStringLiteral("<meta name=\"title\" content=\"");
const QString Dq = QStringLiteral("\"");
const QString TokenKey = QStringLiteral("\"t\":");

constexpr int MinimumValueLength = 8;

// 1-based helpers over one line, in the terms of the marker rules.
int Pos(const QString &marker, const QString &line) {
    return FindFrom(marker, line, 1);
}

QString Copy(const QString &line, int from, int count) {
    // The count is tested because mid takes a negative one as the whole rest of the line.
    return count > 0 && from >= 1 ? line.mid(from - 1, count) : QString();
}

QString Unquote(QString value) {
    // Each side is handled on its own, since a value cut before its closing quote arrives with
    // only the opening one.
    if (value.startsWith(u'"'))
        value.remove(0, 1);
    if (value.endsWith(u'"'))
        value.chop(1);
    return value;
}

QString AtLeastMinimum(const QString &value) {
    // Seven characters count as no value and eight pass, so a short match does not end the search.
    return value.size() < MinimumValueLength ? QString() : value;
}

QString IdFromDataLine(const QString &line) {
    const int c = Pos(IdKey, line);
    const int d = c > 0 ? FindFrom(IdEnd, line, c) : 0;
    // The marker has 11 characters. In "video_id":"abcdefghijk", c is 1 and d is 24, so 12
    // characters are copied from position 12: the opening quote and the identifier. With c and d
    // both 0 the test fails.
    if (!(c + 10 < d))
        return {};
    return AtLeastMinimum(Unquote(TrimControl(Copy(line, c + 11, d - c - 11))));
}

QString TokenFromFullscreenLine(const QString &line) {
    int c = Pos(FullscreenKey, line);
    if (c > 0)
        c = FindFrom(TokenParam, line, c);
    const int d = c > 0 ? FindFrom(Amp, line, c + 3) : 0;
    // Here c is at the 3 characters of &t=, so the test asks for at least 8 characters before the
    // next &. The later length check still matters, as trimming may shorten the value.
    if (!(c + 10 < d))
        return {};
    return AtLeastMinimum(TrimControl(Copy(line, c + 3, d - c - 3)));
}

QString TitleFromTitleLine(const QString &line) {
    const int c = Pos(TitleOpen, line);
    const int d = c > 0 ? FindFrom(TitleClose, line, c + 16) : 0;
    // No minimum length applies to titles. For <title>YouTube - Cats</title>, c is 1 and d is 22,
    // and the 5 characters from position 17 go to TrimControl.
    if (!(c < d))
        return {};
    return TrimControl(Copy(line, c + 16, d - c - 16));
}

QString IdFromPlayerLine(const QString &line, const QString &playerPrefix) {
    const int length = static_cast<int>(playerPrefix.size());
    const int c = Pos(playerPrefix, line);
    const int d = c > 0 ? FindFrom(Amp, line, c + length) : 0;
    // The search for & starts after the prefix, so with a prefix of 10 or more characters this
    // test only rejects a missing marker or &.
    if (!(c + 10 < d))
        return {};
    return AtLeastMinimum(Unquote(TrimControl(Copy(line, c + length, d - c - length))));
}

QString TitleFromMetaLine(const QString &line) {
    const int c = Pos(MetaTitle, line);
    const int d = c > 0 ? FindFrom(Dq, line, c + 28) : 0;
    // The marker has 28 characters, and the title ends at the first quote after it.
    if (!(c + 10 < d))
        return {};
    return TrimControl(Copy(line, c + 28, d - c - 28));
}

QString TokenFromTokenLine(const QString &line) {
    const int c = Pos(TokenKey, line);
    const int d = c > 0 ? FindFrom(TokenEnd, line, c + 4) : 0;
    // In "t":"ABCDEFGH", c is 1 and d is 14; 9 characters are copied and Unquote leaves 8, just
    // enough.
    if (!(c + 10 < d))
        return {};
    return AtLeastMinimum(Unquote(TrimControl(Copy(line, c + 4, d - c - 4))));
}

bool IsLineBreak(QChar c) {
    return c == u'\n' || c == u'\r';
}

// The text up to its first NUL.
QStringView UpToNul(const QString &text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? QStringView(text) : QStringView(text).left(nul);
}

// The first line, in order, from which `extract` takes a value. Each of a pass's values depends
// only on its own marker, so the text is searched for that marker directly and only the lines
// holding it are looked at; the result is that of walking every line in order.
template <typename Extract>
QString FirstValue(QStringView text, const QString &marker, Extract extract) {
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype hit = text.indexOf(marker, from);
        if (hit < 0)
            return {};
        // The marker may sit anywhere in its line, so both ends are sought outwards from the hit.
        qsizetype start = hit;
        while (start > 0 && !IsLineBreak(text[start - 1]))
            --start;
        qsizetype end = hit;
        while (end < text.size() && !IsLineBreak(text[end]))
            ++end;
        const QString value = extract(text.mid(start, end - start).toString());
        if (!value.isEmpty())
            return value;
        // The rest of the line is skipped, as the extractors look only at its first marker. After
        // CR LF the search resumes on the LF, which does no harm.
        from = end + 1;
    }
    return {};
}

} // namespace

WatchPageValues ScanWatchPage(const QString &pageText, const QString &siteBase) {
    // A view into pageText, not a copy; it holds because pageText outlives the scan.
    const QStringView text = UpToNul(pageText);
    const QString playerPrefix = siteBase + QStringLiteral("/v/");
    WatchPageValues values;

    values.VideoId = FirstValue(text, IdKey, IdFromDataLine);
    values.VideoToken = FirstValue(text, FullscreenKey, TokenFromFullscreenLine);
    values.VideoTitle = FirstValue(text, TitleOpen, TitleFromTitleLine);

    // Each fallback runs only for a value still empty, so a value from the first pass is kept even
    // if the others are missing.
    if (values.VideoId.isEmpty())
        values.VideoId = FirstValue(text, playerPrefix, [&playerPrefix](const QString &line) {
            return IdFromPlayerLine(line, playerPrefix);
        });
    if (values.VideoTitle.isEmpty())
        values.VideoTitle = FirstValue(text, MetaTitle, TitleFromMetaLine);
    if (values.VideoToken.isEmpty())
        values.VideoToken = FirstValue(text, TokenKey, TokenFromTokenLine);

    values.VideoTitle = TrimControl(values.VideoTitle);
    return values;
}

} // namespace kelvara
