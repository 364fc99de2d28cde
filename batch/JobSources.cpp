#include "batch/JobSources.h"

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

} // namespace kelvara
