#include "batch/OutputFormats.h"

#include "util/FileHelpers.h"
#include "util/NativePath.h"

#include <cerrno>
#include <iterator>
#include <optional>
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

// What trying one candidate came to.
enum class Claimed { Held, Next, Stop };

// Holds `candidate` for a job, clearing what ended encoders left for it. A folder that refuses
// markers refuses them for every candidate, so the search stops there (reservation.Problem()
// says why).
Claimed Claim(OutputReservation &reservation, const QByteArray &candidate) {
    switch (reservation.Reserve(candidate)) {
    case OutputReservation::Outcome::Reserved:
    case OutputReservation::Outcome::Unmarked:
        reservation.RemoveStalePartials();
        return Claimed::Held;
    case OutputReservation::Outcome::Failed:
        return Claimed::Stop;
    case OutputReservation::Outcome::Taken:
    case OutputReservation::Outcome::Held:
    case OutputReservation::Outcome::Foreign:
        break;
    }
    return Claimed::Next;
}

QByteArray Candidate(const NameParts &parts, int suffix) {
    if (suffix == 0)
        return parts.Plain();
    QByteArray candidate = parts.stem;
    candidate += '(';
    candidate += QByteArray::number(suffix);
    candidate += ')';
    candidate += parts.extension;
    return candidate;
}

} // namespace

QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                       OutputReservation &reservation) {
    const NameParts parts = PartsOf(outputFolder, formatIndex, name);
    for (int suffix = 0; suffix <= MaxSuffix; ++suffix) {
        const QByteArray candidate = Candidate(parts, suffix);
        switch (Claim(reservation, candidate)) {
        case Claimed::Held:
            return PathFromNative(candidate);
        case Claimed::Stop:
            return {};
        case Claimed::Next:
            break;
        }
    }
    return {};
}

QString PlainOutputName(const QString &outputFolder, int formatIndex, const QString &name) {
    return PathFromNative(PartsOf(outputFolder, formatIndex, name).Plain());
}

bool HoldsCompleteOutput(const QString &path) {
    struct stat info {};
    return ::lstat(NativePath(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_size > 0;
}

bool IsOutputOf(const QString &path, const QByteArray &source) {
    const QByteArray record = ReadSourceRecord(path);
    return record.isEmpty() || record == source;
}

namespace {

bool NameExists(const QByteArray &native) {
    struct stat info {};
    return ::lstat(native.constData(), &info) == 0 || errno != ENOENT;
}

// What a complete output at a candidate means for a row from `source`; nothing when the row
// passes it over.
std::optional<OutputChoice> JudgeCompleteOutput(const QByteArray &candidate,
                                                const QByteArray &source) {
    using Kind = OutputChoice::Kind;
    using Holder = OutputReservation::Holder;
    const QString path = PathFromNative(candidate);
    // A job that has just put its output in place holds the name until it has recorded the
    // output's source: until then, whose output it is cannot be told.
    const Holder holder = OutputReservation::MarkerHolder(candidate);
    if (holder == Holder::Job || holder == Holder::Untraceable)
        return OutputChoice{Kind::Held, path, {}, holder == Holder::Untraceable};
    if (IsOutputOf(path, source))
        return OutputChoice{Kind::Found, path, {}, false};
    return std::nullopt;
}

} // namespace

OutputChoice ChooseOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                              const QByteArray &source, OutputReservation &reservation) {
    using Kind = OutputChoice::Kind;
    using Outcome = OutputReservation::Outcome;
    const NameParts parts = PartsOf(outputFolder, formatIndex, name);
    // First a look for the input's output, past a free plain name (its job may have failed
    // after another had to take a numbered name) up to the first free numbered one.
    for (int suffix = 0; suffix <= MaxSuffix; ++suffix) {
        const QByteArray candidate = Candidate(parts, suffix);
        if (HoldsCompleteOutput(PathFromNative(candidate))) {
            if (std::optional<OutputChoice> choice = JudgeCompleteOutput(candidate, source))
                return *choice;
        } else if (suffix > 0 && !NameExists(candidate)) {
            break;
        }
    }
    // Then the first candidate that is free, in the order MakeOutputName gives them.
    for (int suffix = 0; suffix <= MaxSuffix; ++suffix) {
        const QByteArray candidate = Candidate(parts, suffix);
        const QString path = PathFromNative(candidate);
        if (HoldsCompleteOutput(path)) {
            if (std::optional<OutputChoice> choice = JudgeCompleteOutput(candidate, source))
                return *choice;
            continue;
        }
        const Outcome outcome = reservation.Reserve(candidate);
        switch (outcome) {
        case Outcome::Reserved:
        case Outcome::Unmarked:
            reservation.RemoveStalePartials();
            return {Kind::Reserved, path, {}, false};
        case Outcome::Held:
            return {Kind::Held, path, {}, reservation.HolderUntraceable()};
        case Outcome::Foreign:
        case Outcome::Failed:
            return {Kind::Refused, path, reservation.Problem(), false};
        case Outcome::Taken:
            break;
        }
        // The job that held the name may have completed it between the two looks.
        if (HoldsCompleteOutput(path))
            if (std::optional<OutputChoice> choice = JudgeCompleteOutput(candidate, source))
                return *choice;
    }
    return {Kind::NoName, {}, {}, false};
}

} // namespace kelvara
