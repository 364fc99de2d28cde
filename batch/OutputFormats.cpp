#include "batch/OutputFormats.h"

#include "util/FileHelpers.h"

#include <QFile>

namespace kelvara {

namespace {

struct OutputFormat {
    const char *label;
    const char *extension;
};

constexpr OutputFormat Formats[FormatCount] = {
    {"MPEG4", ".mp4"},           {"MPEG4 (DivX)", ".divx"},        {"MPEG4 (Xvid)", ".xvid.avi"},
    {"MOV (Quicktime)", ".mov"}, {"MP4 for Song PSP", ".psp.mp4"},
};

constexpr int MaxSuffix = 100000;

bool IsFormat(int index) {
    return index >= 0 && index < FormatCount;
}

} // namespace

QString FormatLabel(int index) {
    return IsFormat(index) ? Formats[index].label : QString();
}

QString FormatExtension(int index) {
    return IsFormat(index) ? Formats[index].extension : QStringLiteral(".mp4");
}

QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name) {
    const QString ext = FormatExtension(formatIndex);
    const QString base = outputFolder.endsWith(u'/') ? outputFolder + TrimControl(name)
                                                     : outputFolder + u'/' + TrimControl(name);
    const QString plain = ChangeFileExt(base, ext);
    if (!FileExists(plain))
        return plain;

    // Each candidate is the change-extension rule applied with "(i)" + ext, which is the name
    // without its extension followed by that text; it is built in the file system's encoding so
    // that the search costs little more than its existence queries.
    const QByteArray stem = QFile::encodeName(ChangeFileExt(base, QString()));
    const QByteArray nativeExt = QFile::encodeName(ext);
    QByteArray candidate;
    for (int suffix = 1; suffix <= MaxSuffix; ++suffix) {
        candidate = stem;
        candidate += '(';
        candidate += QByteArray::number(suffix);
        candidate += ')';
        candidate += nativeExt;
        if (!NativeFileExists(candidate))
            return QFile::decodeName(candidate);
    }
    return {};
}

} // namespace kelvara
