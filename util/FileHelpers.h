#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// File and text helpers shared by the batch, the encoder check and the watch-page source.
// Positions are 1-based; 0 means "not found".
namespace kelvara {

// Position of the first `sub` in `s` at or after position `start`, or 0.
int FindFrom(const QString &sub, const QString &s, int start);

// The text between two double quotes, as messages show a path or an address.
QString Quoted(const QString &text);

// Removes every character of code 32 (space) or lower from both ends.
QString TrimControl(const QString &text);

// The change-extension rule: if the last dot, separator (or, on Windows, colon) of `path` is a
// dot, everything from it on is replaced by `ext`; otherwise `ext` is appended.
QString ChangeFileExt(const QString &path, const QString &ext);

// The folder of `path`: everything before its last separator, which only a root keeps (a
// drive's root too, on Windows); empty when there is no separator.
QString FolderPart(const QString &path);

// True when a regular file (not a folder) exists at `path`.
bool FileExists(const QString &path);
bool NativeFileExists(const QByteArray &nativePath); // a path in the file system's encoding

// True when `path` is a folder, or a link to one.
bool IsFolder(const QString &path);

// Removes the file at `path` when FileExists says there is one; an empty path is none.
void RemoveFileIfAny(const QString &path);

// The system's temporary folder with a trailing separator, or empty.
QString TempFolder();

// A monotonic millisecond clock, wrapping as an unsigned 32-bit value.
quint32 TickCount();

// Offers the numbered names of `pattern` to `tryName` until it returns true: "*" replaced by a
// number of eight upper-case hexadecimal digits, counting up from the tick count. False when
// 10001 names in a row were refused.
bool TryNumberedNames(const QString &pattern, const std::function<bool(const QString &)> &tryName);

// A path for a new temporary file after `pattern`; a "*" marks where a unique number goes.
// Throws std::runtime_error after 10001 taken candidates in a row.
QString UniqueTempName(const QString &pattern);

// Size of the file in bytes. Throws std::runtime_error when it cannot be opened.
quint64 FileSizeOf(const QString &path);

// Moves the file `from` to `to` in one step unless something is at `to`, which is never
// replaced; false (errno EEXIST) then. A file system without the no-replace rename gets a hard
// link and the old name's removal, which never replaces either.
bool MoveNoReplace(const QByteArray &from, const QByteArray &to);

// What an output records of the input it was made from: the extended attribute
// "user.kelvara.source", or, on a file system without extended attributes, the file
// "NAME.kelvara.from" beside it while it names this very output. Empty when it records nothing
// (made before outputs had a record, replaced since, or not by this system).
QByteArray ReadSourceRecord(const QString &path);
// Records `source` for the output at `path`; false when neither way can be written.
bool WriteSourceRecord(const QString &path, const QByteArray &source);
// The record of a local input: "file:" and its absolute path with every link resolved, so that
// one file named by two paths is one source.
QByteArray FileSourceRecord(const QString &path);

} // namespace kelvara
