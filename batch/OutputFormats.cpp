#include "batch/OutputFormats.h"

#include "util/FileHelpers.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvara {

namespace {

struct OutputFormat {
    const char *label;
    const char *name;
    const char *extension;
    const char *options;
};

constexpr OutputFormat Formats[] = {
    {"MPEG4", "mp4", ".mp4",
     " -oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4 -lavcopts "
     "acodec=libfaac"},
    {"MPEG4 (DivX)", "divx", ".divx",
     " -srate 32000 -stereo 0 -oac mp3lame -lameopts mode=2:cbr:br=128 -ovc lavc -ffourcc DX50 "
     "-lavcopts vcodec=mpeg4 -ofps 24000/1001"},
    {"MPEG4 (Xvid)", "xvid", ".xvid.avi",
     " -vf pp=lb -oac mp3lame -ovc xvid -xvidencopts "
     "vhq=2:bvhq=1:chroma_opt:quant_type=mpeg:bitrate=640:pass=1:autoaspect -ffourcc DIVX"},
    {"MOV (Quicktime)", "mov", ".mov",
     " -of lavf -ovc lavc -lavfopts format=mov -lavcopts "
     "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 -oac mp3lame -mc 0"},
    {"MP4 for Song PSP", "psp", ".psp.mp4",
     " -oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4:vbitrate=500 "
     "-lavcopts acodec=libfaac -vf harddup,scale=480:272 -ofps 30000/1001 -srate 22050"},
};
constexpr const char *UnknownFormatOptions = " -vf pp=lb -oac mp3lame -ovc lavc";

constexpr int MaxSuffix = 100000;

bool IsFormat(int index) {
    return index >= 0 && index < FormatCount;
}

// Claims a candidate by creating it, empty, only if nothing is there: two batches, in this
// process or another, that reach the same name at once cannot both have it. The encoder then
// writes over the empty file. A folder of that name does not count as taken, and where nothing
// can be created (a missing or read-only folder) the name is judged by its existence alone, so
// that the encoder is the one that fails on it.
bool ClaimName(const QByteArray &nativePath) {
    const int fd =
        ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat info {};
    if (errno == EEXIST)
        return ::lstat(nativePath.constData(), &info) == 0 && S_ISDIR(info.st_mode);
    return !NativeFileExists(nativePath);
}

} // namespace

extern const int FormatCount = static_cast<int>(std::size(Formats));

QString FormatLabel(int index) {
    return IsFormat(index) ? Formats[index].label : QString();
}

QString FormatName(int index) {
    return IsFormat(index) ? Formats[index].name : QString();
}

QString FormatExtension(int index) {
    return IsFormat(index) ? Formats[index].extension : QStringLiteral(".mp4");
}

QString EncoderOptions(int index) {
    return IsFormat(index) ? Formats[index].options : UnknownFormatOptions;
}

QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name) {
    const QString ext = FormatExtension(formatIndex);
    const QString base = outputFolder.endsWith(u'/') ? outputFolder + TrimControl(name)
                                                     : outputFolder + u'/' + TrimControl(name);
    const QString plain = ChangeFileExt(base, ext);
    if (ClaimName(QFile::encodeName(plain)))
        return plain;

    // Each candidate is the change-extension rule applied with "(i)" + ext, which is the name
    // without its extension followed by that text; it is built in the file system's encoding so
    // that the search costs little more than its one system call per candidate.
    const QByteArray stem = QFile::encodeName(ChangeFileExt(base, QString()));
    const QByteArray nativeExt = QFile::encodeName(ext);
    QByteArray candidate;
    for (int suffix = 1; suffix <= MaxSuffix; ++suffix) {
        candidate = stem;
        candidate += '(';
        candidate += QByteArray::number(suffix);
        candidate += ')';
        candidate += nativeExt;
        if (ClaimName(candidate))
            return QFile::decodeName(candidate);
    }
    return {};
}

} // namespace kelvara
