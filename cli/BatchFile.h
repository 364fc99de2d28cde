#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace kelvara {

// The inputs a batch file lists. One a line: a line ending "\r\n" loses its "\r", and blank
// lines and lines whose first non-blank character is "#" are passed over. NUL-separated
// (`nulSeparated`): each entry as it is, only empty entries passed over, so that any name can
// be listed. Each entry is kept as the file system's bytes, as PathFromNative carries them.
QStringList BatchEntries(const QByteArray &bytes, bool nulSeparated);

// The most a batch file may hold: a million names of 256 bytes, far more than any list needs,
// and still a bound for a file that never ends (`-a /dev/zero`).
inline constexpr qint64 MaxBatchFileBytes = qint64{256} << 20;

// The entries of the batch file at `path`, standard input for "-"; nothing, with `error` set
// to why, when it cannot be read whole.
std::optional<QStringList> ReadBatchFile(const QString &path, bool nulSeparated, QString &error);

} // namespace kelvara
