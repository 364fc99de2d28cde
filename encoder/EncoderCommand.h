#pragma once

#include <QString>
#include <QStringList>

namespace kelvara {

// The encoder's command as the argument vector the process is started with: encoder path,
// source, "-o", output, then `options` (the output format's) split at their blanks. No path
// can change what runs.
QStringList BuildEncoderArguments(const QString &programFolder, const QString &source,
                                  const QString &output, const QString &options);

} // namespace kelvara
