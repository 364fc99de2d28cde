#include "youtube/YouTubeHelpers.h"

#include <QTextBoundaryFinder>
#include <cmath>

namespace kelvara {

namespace {

// Lower-cases the letters A to Z only, so no other character can change the text's length.
QString AsciiLower(QString text) {
    for (QChar &c : text) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return text;
}

} // namespace

bool IsWatchPageAddress(const QString &text, const QString &siteBase) {
    return !text.isEmpty() && text != siteBase + "/watch?v=" &&
           AsciiLower(text.left(siteBase.size())) == siteBase;
}

QString SanitiseTitle(const QString &title) {
    QString cleaned = title;
    for (const QChar unsafe : QStringLiteral(":\\/*?<>|"))
        cleaned.replace(unsafe, QLatin1Char(' '));
    // One pass only: "   " becomes "  ", as the names of earlier outputs did.
    return cleaned.replace(QStringLiteral("  "), QStringLiteral(" "));
}

QString CutToUtf8Bytes(const QString &name, int maxBytes) {
    if (name.toUtf8().size() <= maxBytes)
        return name;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, name);
    qsizetype fits = 0;
    qsizetype bytes = 0;
    for (qsizetype at = boundaries.toNextBoundary(); at > 0; at = boundaries.toNextBoundary()) {
        bytes += QStringView(name).mid(fits, at - fits).toUtf8().size();
        if (bytes > maxBytes)
            break;
        fits = at;
    }
    return name.left(fits);
}

QString VisibleTitle(const QString &cleanedTitle, const QString &videoId) {
    qsizetype start = 0;
    while (start < cleanedTitle.size() &&
           (cleanedTitle.at(start) == u'.' || cleanedTitle.at(start).unicode() <= 32))
        ++start;
    return start == cleanedTitle.size() ? videoId : cleanedTitle.mid(start);
}

bool IsPlainVideoId(const QString &videoId) {
    if (videoId.isEmpty())
        return false;
    for (const QChar c : videoId) {
        if (!c.isLetter() && !c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

quint32 ExpectedLengthOf(qint64 announcedLength) {
    return static_cast<quint32>(static_cast<quint64>(announcedLength) & 0xFFFFFFFFu);
}

bool HasDownloadProgress(quint32 expectedLength) {
    return expectedLength != 0 && expectedLength / 1024 != 0;
}

qint64 DownloadPercent(quint32 expectedLength, qint64 workCount) {
    const double ratio =
        static_cast<double>(workCount / 1024) / static_cast<double>(expectedLength / 1024);
    return static_cast<qint64>(std::trunc(ratio * 100));
}

} // namespace kelvara
