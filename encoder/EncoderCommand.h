#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// The encoder options of format `index`, each string starting with a blank.
QString EncoderOptions(int formatIndex);

// The command line as text: quoted encoder path, quoted source, -o and quoted output, options.
QString BuildEncoderCommand(const QString &programFolder, const QString &source,
                            const QString &output, int formatIndex);

// The same command as the argument vector the process is started with: encoder path, source,
// "-o", output, then the options split at their blanks. No path can change what runs.
QStringList BuildEncoderArguments(const QString &programFolder, const QString &source,
                                  const QString &output, int formatIndex);

} // namespace kelvara
