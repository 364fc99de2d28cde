#include "youtube/YouTubeHelpers.h"

#include <QTextBoundaryFinder>
#include <QUrl>
#include <cmath>
#include <optional>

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

// Characters that would act rather than show in a name on a terminal or in a file manager:
// controls (C0, DEL, C1) and the marks and overrides that reorder text.
bool IsControlOrReordering(QChar c) {
    const char16_t code = c.unicode();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
           code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// The site an address leads to, as the request will see it: scheme, host and port.
struct Origin {
    QString scheme;
    QString host;
    int port;
    bool operator==(const Origin &other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

std::optional<Origin> OriginOf(const QString &address) {
    // Parsed as the request parses it, so that the rule judges the host that is fetched.
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    return Origin{scheme, url.host().toLower(), url.port(defaultPort)};
}

} // namespace

bool IsWatchPageAddress(const QString &text, const QString &siteBase) {
    if (text.isEmpty() || text == siteBase + "/watch?v=" ||
        AsciiLower(text.left(siteBase.size())) != siteBase)
        return false;
    const std::optional<Origin> site = OriginOf(siteBase);
    const std::optional<Origin> address = OriginOf(text);
    return site && address && *site == *address;
}

QString SanitiseTitle(const QString &title) {
    QString cleaned = title;
    for (QChar &c : cleaned) {
        if (IsControlOrReordering(c))
            c = QLatin1Char(' ');
    }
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
