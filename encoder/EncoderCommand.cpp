#include "encoder/EncoderCommand.h"

#include "encoder/EncoderCheck.h"
#include "util/FileHelpers.h"

namespace kelvara {

namespace {

constexpr const char *FormatOptions[] = {
    " -oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4 -lavcopts "
    "acodec=libfaac",
    " -srate 32000 -stereo 0 -oac mp3lame -lameopts mode=2:cbr:br=128 -ovc lavc -ffourcc DX50 "
    "-lavcopts vcodec=mpeg4 -ofps 24000/1001",
    " -vf pp=lb -oac mp3lame -ovc xvid -xvidencopts "
    "vhq=2:bvhq=1:chroma_opt:quant_type=mpeg:bitrate=640:pass=1:autoaspect -ffourcc DIVX",
    " -of lavf -ovc lavc -lavfopts format=mov -lavcopts "
    "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 -oac mp3lame -mc 0",
    " -oac lavc -ovc lavc -of lavf -lavcopts aglobal=1:vglobal=1:vcodec=mpeg4:vbitrate=500 "
    "-lavcopts acodec=libfaac -vf harddup,scale=480:272 -ofps 30000/1001 -srate 22050",
};
constexpr const char *FallbackOptions = " -vf pp=lb -oac mp3lame -ovc lavc";

constexpr int FormatOptionCount = sizeof(FormatOptions) / sizeof(FormatOptions[0]);

// A relative path that starts with a dash would read as an option.
QString AsPathArgument(const QString &path) {
    return path.startsWith(u'-') ? QStringLiteral("./") + path : path;
}

} // namespace

QString EncoderOptions(int formatIndex) {
    return formatIndex >= 0 && formatIndex < FormatOptionCount ? FormatOptions[formatIndex]
                                                               : FallbackOptions;
}

QString BuildEncoderCommand(const QString &programFolder, const QString &source,
                            const QString &output, int formatIndex) {
    return Quoted(EncoderPath(programFolder)) + u' ' + Quoted(source) + " -o " + Quoted(output) +
           EncoderOptions(formatIndex);
}

QStringList BuildEncoderArguments(const QString &programFolder, const QString &source,
                                  const QString &output, int formatIndex) {
    QStringList arguments{EncoderPath(programFolder), AsPathArgument(source), QStringLiteral("-o"),
                          AsPathArgument(output)};
    arguments += EncoderOptions(formatIndex).split(u' ', Qt::SkipEmptyParts);
    return arguments;
}

} // namespace kelvara
