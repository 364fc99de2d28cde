/*
 * Translates between the bytes of a file name and QString so that the round trip loses nothing,
 * and builds absolute and shortened paths on top of that. PathFromNative decodes stretches of
 * valid UTF-8 and turns each other byte into a lone low surrogate; NativePath finds those
 * surrogates and puts the bytes back. The two must agree on the escape range, or names would no
 * longer open the files they came from.
 */
#include "util/NativePath.h"

#include <QDir>
#include <QTextBoundaryFinder>

#include <climits>
#include <unistd.h>

namespace kelvara {

namespace {

constexpr char16_t EscapeBase = 0xDC00; // + the byte, for bytes 0x80 to 0xFF

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when its first byte must be escaped:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF.
int ValidSequenceAt(const QByteArray &bytes, qsizetype at) {
    const auto byte = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    int length = 0;
    char32_t codePoint = 0;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only values past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if (!IsContinuation(byte(at + i)))
            return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length. The surrogate test below also guards the escapes: ED B2 80 would decode
    // to U+DC80, which NativePath would write back as the single byte 0x80.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString PathFromNative(const QByteArray &native) {
    QString path;
    path.reserve(native.size());
    qsizetype validStart = 0;
    qsizetype at = 0;
    const auto flushValid = [&] {
        if (at > validStart)
            path += QString::fromUtf8(native.constData() + validStart, at - validStart);
    };
    while (at < native.size()) {
        const int length = ValidSequenceAt(native, at);
        if (length > 0) {
            at += length;
            continue;
        }
        // The pending run has to go in before the escape to keep the order: 61 FF 62 becomes "a",
        // U+DCFF, "b". Just one byte is skipped, so the bytes after a broken lead are examined on
        // their own.
        flushValid();
        path += QChar(static_cast<char16_t>(EscapeBase + static_cast<unsigned char>(native[at])));
        validStart = ++at;
    }
    flushValid();
    return path;
}

QByteArray NativePath(const QString &path) {
    QByteArray native;
    native.reserve(path.size());
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t unit = path.at(i).unicode();
        // A low surrogate after a high one is half of a real character, not an escape: U+1F480 is
        // D83D DC80, and its second unit lies in the escape range.
        const bool pairedLow = i > 0 && path.at(i - 1).isHighSurrogate();
        if (unit < EscapeBase + 0x80 || unit > EscapeBase + 0xFF || pairedLow)
            continue;
        native += QStringView(path).mid(runStart, i - runStart).toUtf8();
        native += static_cast<char>(unit - EscapeBase);
        runStart = i + 1;
    }
    native += QStringView(path).mid(runStart).toUtf8();
    return native;
}

QString CurrentFolder() {
    char folder[PATH_MAX];
    return ::getcwd(folder, sizeof folder) ? PathFromNative(folder) : QDir::currentPath();
}

QString AbsolutePath(const QString &path) {
    // cleanPath works on the text without looking at links: from "/work", "a/../b" gives
    // "/work/b". An empty path gives the current folder.
    return QDir::cleanPath(path.startsWith(u'/') ? path : CurrentFolder() + u'/' + path);
}

QString CutToNativeBytes(const QString &name, int maxBytes) {
    if (NativePath(name).size() <= maxBytes)
        return name;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, name);
    qsizetype fits = 0;
    qsizetype bytes = 0;
    // toNextBoundary returns -1 past the end, which stops the loop. With "aé" and a limit of 2,
    // "a" takes 1 byte and "é" brings the sum to 3, so "a" is kept. If even the first character is
    // too long, the result is empty.
    for (qsizetype at = boundaries.toNextBoundary(); at > 0; at = boundaries.toNextBoundary()) {
        bytes += NativePath(name.mid(fits, at - fits)).size();
        if (bytes > maxBytes)
            break;
        fits = at;
    }
    return name.left(fits);
}

} // namespace kelvara
