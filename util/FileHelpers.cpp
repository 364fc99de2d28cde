/*
 * Works on path text, checks, measures and moves files, and keeps a note of the input each output
 * was made from. QString paths go through NativePath before a system call sees them, so names that
 * are not valid UTF-8 still reach the right file. UniqueTempName joins several helpers: it settles
 * on a folder, then lets TryNumberedNames offer names that FileExists tests. A source record lives
 * in an extended attribute or else in a record file beside the output; reader and writer choose
 * between the two by the same test, NoAttributes, and have to stay in step.
 */
#include "util/FileHelpers.h"

#include "util/NativePath.h"
#include "util/UniqueFd.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kelvara {

namespace {

bool IsSeparator(QChar c) {
#ifdef _WIN32
    // The colon bounds a name as well: in "C:name" the drive is no part of the file name.
    return c == u'/' || c == u'\\' || c == u':';
#else
    return c == u'/';
#endif
}

// The extension after the last dot of the file name, without the dot; empty if there is none.
QString ExtensionOf(const QString &path) {
    // Walking from the end stops at the nearest separator, so a folder's dot never counts: "a.b/c"
    // gives nothing, "x.tar.gz" gives "gz".
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        if (path.at(i) == u'.')
            return path.mid(i + 1);
        if (IsSeparator(path.at(i)))
            break;
    }
    return {};
}

} // namespace

quint32 TickCount() {
    using namespace std::chrono;
    return static_cast<quint32>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool TryNumberedNames(const QString &pattern, const std::function<bool(const QString &)> &tryName) {
    const qsizetype mark = pattern.indexOf(u'*');
    const quint32 start = TickCount();
    // The unsigned difference stays right when the counter wraps: after 0xFFFFFFFF comes 0, and 0
    // - 0xFFFFFFFF is 1.
    for (quint32 counter = start; counter - start <= 10000; ++counter) {
        QString candidate = pattern;
        // Only the number is upper-cased, never the rest of the pattern: 6699 becomes "00001A2B".
        candidate.replace(mark, 1, QStringLiteral("%1").arg(counter, 8, 16, QChar(u'0')).toUpper());
        if (tryName(candidate))
            return true;
    }
    return false;
}

QString Quoted(const QString &text) {
    return u'"' + text + u'"';
}

int FindFrom(const QString &sub, const QString &s, int start) {
    if (sub.isEmpty() || start > s.size())
        return 0;
    // Turns the 1-based start into a 0-based index. For "a" in "abcabc" from 3, tailStart is 2,
    // indexOf gives 3, the position in the tail is 2, and the result is 2 + 3 - 1 = 4.
    const int tailStart = std::max(start, 1) - 1;
    const qsizetype found = s.indexOf(sub, tailStart);
    if (found < 0)
        return 0;
    const int positionInTail = static_cast<int>(found) - tailStart + 1;
    return positionInTail + start - 1;
}

QString TrimControl(const QString &text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // In a text of blanks alone, first runs up to last, the second loop has nothing to do, and the
    // result is empty.
    while (first < last && text.at(first).unicode() <= 32)
        ++first;
    while (last > first && text.at(last - 1).unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

QString ChangeFileExt(const QString &path, const QString &ext) {
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        // The dot goes too, so `ext` has to bring its own: "a.wav" with ".ogg" gives "a.ogg".
        if (c == u'.')
            return path.left(i) + ext;
        if (IsSeparator(c))
            break;
    }
    return path + ext;
}

QString FolderPart(const QString &path) {
    const int separator = static_cast<int>(path.lastIndexOf(QDir::separator()));
    if (separator < 0)
        return QString();
    // Without its separator a root would turn into an empty or drive-relative path. "/a" keeps
    // index 0 and gives "/", while "/usr/lib" is cut at 4 and gives "/usr".
    const bool root = separator == 0 || (separator == 2 && path.at(1) == u':');
    return path.left(root ? separator + 1 : separator);
}

bool FileExists(const QString &path) {
    return NativeFileExists(NativePath(path));
}

bool IsFolder(const QString &path) {
    struct stat info {};
    const QByteArray native = NativePath(path);
    return !native.isEmpty() && ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool NativeFileExists(const QByteArray &native) {
    // One lstat in the common case. A link counts as a file unless it leads to a folder, so a
    // dangling link is a taken name too: nothing is ever written through it.
    struct stat info {};
    // Any failure of lstat counts as no file, not just a missing name.
    if (native.isEmpty() || ::lstat(native.constData(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode))
        return !(::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode));
    return !S_ISDIR(info.st_mode);
}

void RemoveFileIfAny(const QString &path) {
    // For a link, unlink takes away the link itself and leaves its target. A failed removal is not
    // reported.
    if (!path.isEmpty() && FileExists(path))
        ::unlink(NativePath(path).constData());
}

QString TempFolder() {
    QString folder = QDir::tempPath();
    if (!folder.isEmpty() && !IsSeparator(folder.back()))
        folder += u'/';
    return folder;
}

QString UniqueTempName(const QString &pattern) {
    QString path = pattern;
    // Only a bare name is put in the temporary folder; a pattern with a separator keeps its own.
    if (!std::any_of(path.cbegin(), path.cend(), IsSeparator))
        path = TempFolder() + path;
    if (!FileExists(path))
        return path;

    // The number goes before the extension, so the file type stays readable: "a.wav" becomes
    // "a*.wav", then for instance "a00001A2B.wav".
    if (!path.contains(u'*'))
        path = ChangeFileExt(path, "*." + ExtensionOf(path).left(260));

    QString free;
    if (TryNumberedNames(path, [&free](const QString &candidate) {
            if (FileExists(candidate))
                return false;
            free = candidate;
            return true;
        }))
        return free;
    path.replace(path.indexOf(u'*'), 1, QStringLiteral("{UniqueID}"));
    throw std::runtime_error(QString("Can't create temp file " + Quoted(path) + ".").toStdString());
}

quint64 FileSizeOf(const QString &path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The size is
    // read from the open descriptor, so a file that may not be read throws even where its size
    // could be looked up.
    const UniqueFd file(::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        throw std::runtime_error(QString("I/O error: can't open " + Quoted(path) + ": " +
                                         QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    return static_cast<quint64>(info.st_size);
}

bool MoveNoReplace(const QByteArray &from, const QByteArray &to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means that the flag or the call is not supported, and only then is a link
    // tried. Other errors, EEXIST among them, go back to the caller in errno.
    if ((errno != EINVAL && errno != ENOSYS) || ::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

namespace {

// The "user." namespace is the one that ordinary processes may write on regular files.
constexpr char SourceAttribute[] = "user.kelvara.source";
// A path is at most PATH_MAX bytes; a longer value is no record of ours.
constexpr int MaxRecordBytes = 4200;
// Where the file system keeps no extended attributes, the record is a small file beside the
// output, "NAME.kelvara.from", which names the file it is about: a record whose output has been
// replaced since says nothing.
constexpr char RecordFileSuffix[] = ".kelvara.from";
constexpr char RecordFileHeader[] = "kelvara source\n";

// The line that ties a record file to its output: device, inode, size and modification time.
QByteArray IdentityLine(const QByteArray &output) {
    struct stat info {};
    if (::lstat(output.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // The line is only compared with another one built here, so the nanoseconds need no padding:
    // 100 s and 7 ns give "100.7". A change to any field makes older records stop matching.
    return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ' ' +
           QByteArray::number(static_cast<qulonglong>(info.st_ino)) + ' ' +
           QByteArray::number(static_cast<qlonglong>(info.st_size)) + ' ' +
           QByteArray::number(static_cast<qlonglong>(info.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(info.st_mtim.tv_nsec)) + '\n';
}

QByteArray ReadRecordFile(const QByteArray &output) {
    const UniqueFd file(::open((output + RecordFileSuffix).constData(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // The extra 200 bytes hold what precedes the source: 15 bytes of header and an identity line
    // of at most 95. A failed open or read ends as empty content, which matches no head.
    QByteArray content(MaxRecordBytes + 200, Qt::Uninitialized);
    const ssize_t size = file.IsOpen() ? ::read(file.Get(), content.data(), content.size()) : -1;
    content.truncate(qMax<ssize_t>(size, 0));
    const QByteArray head = RecordFileHeader + IdentityLine(output);
    return content.startsWith(head) ? content.mid(head.size()) : QByteArray();
}

// Only a record file of ours is ever rewritten; anything else at its name stays as it is.
bool WriteRecordFile(const QByteArray &output, const QByteArray &source) {
    const QByteArray path = output + RecordFileSuffix;
    // Opened for reading too, and without O_TRUNC, because the present content must be checked
    // before anything is cut. An empty file, such as one just created, passes that check.
    const UniqueFd file(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat info {};
    char start[sizeof RecordFileHeader - 1];
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (info.st_size > 0 &&
        (::pread(file.Get(), start, sizeof start, 0) != static_cast<ssize_t>(sizeof start) ||
         std::memcmp(start, RecordFileHeader, sizeof start) != 0))
        return false;
    // The identity is taken at this moment, so the output must be complete by now: a later write
    // to it changes its time or size and voids the record.
    const QByteArray content = RecordFileHeader + IdentityLine(output) + source;
    // Cutting first keeps the tail of a longer old source from being read as part of the new one.
    return ::ftruncate(file.Get(), 0) == 0 &&
           ::pwrite(file.Get(), content.constData(), static_cast<size_t>(content.size()), 0) ==
               content.size();
}

bool NoAttributes(int error) {
    return error == ENOTSUP || error == ENOSYS;
}

} // namespace

QByteArray ReadSourceRecord(const QString &path) {
    const QByteArray native = NativePath(path);
    QByteArray record(MaxRecordBytes, Qt::Uninitialized);
    // The call does not follow links. A value larger than the buffer fails with ERANGE and so
    // reads as no record.
    const ssize_t size = ::lgetxattr(native.constData(), SourceAttribute, record.data(),
                                     static_cast<size_t>(record.size()));
    if (size < 0 && NoAttributes(errno))
        return ReadRecordFile(native);
    return size > 0 ? record.left(size) : QByteArray();
}

bool WriteSourceRecord(const QString &path, const QByteArray &source) {
    const QByteArray native = NativePath(path);
    if (::lsetxattr(native.constData(), SourceAttribute, source.constData(),
                    static_cast<size_t>(source.size()), 0) == 0)
        return true;
    // Other errors, such as a refused permission, get no record file: ReadSourceRecord would not
    // look for one where attributes work.
    return NoAttributes(errno) && WriteRecordFile(native, source);
}

QByteArray FileSourceRecord(const QString &path) {
    const QByteArray native = NativePath(AbsolutePath(path));
    // realpath allocates its result and gives null when the path cannot be resolved, as for a
    // missing file; the unresolved absolute path then serves. The bytes are copied into `record`
    // before the buffer is freed.
    char *resolved = ::realpath(native.constData(), nullptr);
    const QByteArray record = "file:" + (resolved != nullptr ? QByteArray(resolved) : native);
    std::free(resolved);
    return record;
}

} // namespace kelvara
