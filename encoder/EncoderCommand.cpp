#include "encoder/EncoderCommand.h"

#include "encoder/EncoderCheck.h"

namespace kelvara {

namespace {

// A relative path that starts with a dash would read as an option.
QString AsPathArgument(const QString &path) {
    return path.startsWith(u'-') ? QStringLiteral("./") + path : path;
}

} // namespace

QStringList BuildEncoderArguments(const QString &programFolder, const QString &source,
                                  const QString &output, const QString &options) {
    QStringList arguments{EncoderPath(programFolder), AsPathArgument(source), QStringLiteral("-o"),
                          AsPathArgument(output)};
    arguments += options.split(u' ', Qt::SkipEmptyParts);
    return arguments;
}

} // namespace kelvara
