#include "batch/OutputFormats.h"

#include "util/FileHelpers.h"
#include "util/NativePath.h"

#include <iterator>
#include <sys/stat.h>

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

namespace {

// The plain candidate's stem and extension in the file system's bytes; a numbered candidate is
// the stem, "(i)" and the extension.
struct NameParts {
    QByteArray stem;
    QByteArray extension;
    QByteArray Plain() const { return stem + extension; }
};

NameParts PartsOf(const QString &outputFolder, int formatIndex, const QString &name) {
    const QString ext = FormatExtension(formatIndex);
    const QString base = outputFolder.endsWith(u'/') ? outputFolder + TrimControl(name)
                                                     : outputFolder + u'/' + TrimControl(name);
    // Each candidate is the change-extension rule applied with ext or "(i)" + ext, which is the
    // name without its extension followed by that text; it is built in the file system's bytes
    // so that the search costs little more than its system calls per candidate.
    return {NativePath(FittingStem(ChangeFileExt(base, QString()), ext)), NativePath(ext)};
}

// Holds `candidate` for a job, clearing what ended encoders left for it; false when taken.
bool Claim(OutputReservation &reservation, const QByteArray &candidate) {
    const OutputReservation::Outcome outcome = reservation.Reserve(candidate);
    if (outcome == OutputReservation::Outcome::Taken || outcome == OutputReservation::Outcome::Held)
        return false;
    reservation.RemoveStalePartials();
    return true;
}

// The first numbered candidate that can be held, or empty.
QString NumberedName(const NameParts &parts, OutputReservation &reservation) {
    QByteArray candidate;
    for (int suffix = 1; suffix <= MaxSuffix; ++suffix) {
        candidate = parts.stem;
        candidate += '(';
        candidate += QByteArray::number(suffix);
        candidate += ')';
        candidate += parts.extension;
        if (Claim(reservation, candidate))
            return PathFromNative(candidate);
    }
    return {};
}

} // namespace

QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                       OutputReservation &reservation) {
    const NameParts parts = PartsOf(outputFolder, formatIndex, name);
    if (Claim(reservation, parts.Plain()))
        return PathFromNative(parts.Plain());
    return NumberedName(parts, reservation);
}

QString PlainOutputName(const QString &outputFolder, int formatIndex, const QString &name) {
    return PathFromNative(PartsOf(outputFolder, formatIndex, name).Plain());
}

bool HoldsCompleteOutput(const QString &path) {
    struct stat info {};
    return ::lstat(NativePath(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_size > 0;
}

OutputChoice ChooseOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                              OutputReservation &reservation) {
    using Kind = OutputChoice::Kind;
    const NameParts parts = PartsOf(outputFolder, formatIndex, name);
    const QString plain = PathFromNative(parts.Plain());
    if (HoldsCompleteOutput(plain))
        return {Kind::Found, plain};
    switch (reservation.Reserve(parts.Plain())) {
    case OutputReservation::Outcome::Reserved:
    case OutputReservation::Outcome::Unmarked:
        reservation.RemoveStalePartials();
        return {Kind::Reserved, plain};
    case OutputReservation::Outcome::Held:
        return {Kind::PlainHeld, plain};
    case OutputReservation::Outcome::Taken:
        break;
    }
    // The job that held the name may have completed it between the two looks.
    if (HoldsCompleteOutput(plain))
        return {Kind::Found, plain};
    QString numbered = NumberedName(parts, reservation);
    return {numbered.isEmpty() ? Kind::NoName : Kind::Reserved, numbered};
}

} // namespace kelvara
