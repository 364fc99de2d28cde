#include "batch/OutputFormats.h"

#include "util/FileHelpers.h"
#include "util/NativePath.h"

#include <iterator>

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

// The bytes a name may lose to its collision counter, "(100000)" at most.
constexpr int CounterBytes = 8;

// `stemPath` with its file name cut so that the longest candidate and its reservation marker
// fit in one file name.
QString FittingStem(const QString &stemPath, const QString &ext) {
    const qsizetype nameStart = stemPath.lastIndexOf(u'/') + 1;
    const int room = MaxFileNameBytes - CounterBytes - static_cast<int>(NativePath(ext).size()) -
                     OutputReservation::MarkerSuffixBytes;
    return stemPath.left(nameStart) + CutToNativeBytes(stemPath.mid(nameStart), room);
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

QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                       OutputReservation &reservation) {
    const QString ext = FormatExtension(formatIndex);
    const QString base = outputFolder.endsWith(u'/') ? outputFolder + TrimControl(name)
                                                     : outputFolder + u'/' + TrimControl(name);
    // Each candidate is the change-extension rule applied with ext or "(i)" + ext, which is the
    // name without its extension followed by that text; it is built in the file system's bytes
    // so that the search costs little more than its system calls per candidate.
    const QByteArray stem = NativePath(FittingStem(ChangeFileExt(base, QString()), ext));
    const QByteArray nativeExt = NativePath(ext);
    const auto claim = [&reservation](const QByteArray &candidate) {
        if (reservation.Reserve(candidate) == OutputReservation::Outcome::Taken)
            return false;
        reservation.RemoveStalePartials();
        return true;
    };
    if (claim(stem + nativeExt))
        return PathFromNative(stem + nativeExt);
    QByteArray candidate;
    for (int suffix = 1; suffix <= MaxSuffix; ++suffix) {
        candidate = stem;
        candidate += '(';
        candidate += QByteArray::number(suffix);
        candidate += ')';
        candidate += nativeExt;
        if (claim(candidate))
            return PathFromNative(candidate);
    }
    return {};
}

} // namespace kelvara
