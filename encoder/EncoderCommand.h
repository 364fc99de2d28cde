#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// The command line as text: quoted encoder path, quoted source, -o and quoted output, then
// `options` (the output format's, each option starting with a blank).
QString BuildEncoderCommand(const QString &programFolder, const QString &source,
                            const QString &output, const QString &options);

// The same command as the argument vector the process is started with: encoder path, source,
// "-o", output, then the options split at their blanks. No path can change what runs.
QStringList BuildEncoderArguments(const QString &programFolder, const QString &source,
                                  const QString &output, const QString &options);

} // namespace kelvara
