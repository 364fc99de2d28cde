#include "cli/BatchFile.h"

#include "util/NativePath.h"
#include "util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelvara {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// A line that lists nothing: empty, blanks only, or a comment.
bool ListsNothing(const QByteArray &line) {
    for (const char c : line) {
        if (!IsBlank(c))
            return c == '#';
    }
    return true;
}

// "the batch file "list.txt"", or standard input for "-".
QString Described(const QString &path) {
    return path == QLatin1String("-") ? QStringLiteral("the batch list on standard input")
                                      : QStringLiteral("the batch file \"%1\"").arg(path);
}

QString ReadError(const QString &path, int error) {
    return QStringLiteral("cannot read %1: %2")
        .arg(Described(path), QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

QStringList BatchEntries(const QByteArray &bytes, bool nulSeparated) {
    QStringList entries;
    const char separator = nulSeparated ? '\0' : '\n';
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf(separator, start);
        if (end < 0)
            end = bytes.size();
        QByteArray entry = bytes.mid(start, end - start);
        start = end + 1;
        if (!nulSeparated) {
            if (entry.endsWith('\r'))
                entry.chop(1);
            if (ListsNothing(entry))
                continue;
        }
        if (!entry.isEmpty())
            entries << PathFromNative(entry);
    }
    return entries;
}

std::optional<QStringList> ReadBatchFile(const QString &path, bool nulSeparated, QString &error) {
    UniqueFd opened;
    int fd = STDIN_FILENO;
    if (path != QLatin1String("-")) {
        opened.Reset(::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC));
        if (!opened.IsOpen()) {
            error = ReadError(path, errno);
            return std::nullopt;
        }
        fd = opened.Get();
    }
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = ReadError(path, errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        if (bytes.size() + got > MaxBatchFileBytes) {
            error = QStringLiteral("%1 holds more than %2 MiB")
                        .arg(Described(path))
                        .arg(MaxBatchFileBytes >> 20);
            return std::nullopt;
        }
        bytes.append(chunk, got);
    }
    return BatchEntries(bytes, nulSeparated);
}

} // namespace kelvara
