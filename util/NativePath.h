#pragma once

#include <QByteArray>
#include <QString>

// Paths as the file system has them: bytes, which need not be valid UTF-8. The core keeps
// paths in QString; a byte that is not part of valid UTF-8 is carried as the lone surrogate
// U+DC80 + (byte - 0x80), which no valid text holds, so every name maps back to its exact bytes
// when a file is opened or the encoder's argument vector is built. Qt's own encodeName and
// decodeName would turn such a byte into U+FFFD and lose it.
namespace kelvara {

// The longest file name the file systems here accept, in bytes.
inline constexpr int MaxFileNameBytes = 255;

// The text form of the bytes `native`: valid UTF-8 as its characters, every other byte escaped.
QString PathFromNative(const QByteArray &native);

// The exact bytes of a path made by PathFromNative, or of any text (its UTF-8).
QByteArray NativePath(const QString &path);

// The current folder as PathFromNative gives it.
QString CurrentFolder();

// `path` made absolute from the current folder and cleaned, as text alone: Qt's file-system
// calls would take it through a lossy encoding.
QString AbsolutePath(const QString &path);

// The longest start of `name` whose bytes fit `maxBytes`, cut between two characters a reader
// sees as one (a letter and its accents stay together).
QString CutToNativeBytes(const QString &name, int maxBytes);

} // namespace kelvara
