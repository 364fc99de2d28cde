/*
 * Reads a list of inputs in chunks and yields its distinct entries in order of first appearance.
 * Each chunk goes through the collector, which cuts it at the separator and carries an unfinished
 * entry over to the next chunk, so Finish has to follow the last Take or a final entry without a
 * separator is lost. Both return false when the cap on distinct entries is passed, and the file
 * reader turns that, too many bytes or a failed read into an error text and no list.
 */
#include "cli/BatchFile.h"

#include "util/NativePath.h"
#include "util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace kelvara {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// A line that lists nothing: empty, blanks only, or a comment.
bool ListsNothing(QByteArrayView line) {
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

BatchEntryCollector::BatchEntryCollector(bool nulSeparated, qsizetype maxEntries)
    : separator_(nulSeparated ? '\0' : '\n'), maxEntries_(maxEntries) {}

// With "a", a newline and "b" in one call and "c" and a newline in the next, the first call takes
// "a" and keeps "b"; the second joins the two pieces and takes "bc".
bool BatchEntryCollector::Take(QByteArrayView bytes) {
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = bytes.indexOf(separator_, start);
        if (end < 0)
            break;
        QByteArrayView entry = bytes.sliced(start, end - start);
        start = end + 1;
        if (!partial_.isEmpty()) {
            partial_.append(entry);
            const QByteArray whole = std::exchange(partial_, QByteArray());
            if (!TakeEntry(whole))
                return false;
        } else if (!TakeEntry(entry)) {
            return false;
        }
    }
    // Copied, since the caller may reuse its buffer, and appended rather than assigned, because
    // one entry can span several calls.
    partial_.append(bytes.sliced(start));
    return true;
}

bool BatchEntryCollector::Finish() {
    const QByteArray last = std::exchange(partial_, QByteArray());
    return TakeEntry(last);
}

bool BatchEntryCollector::TakeEntry(QByteArrayView entry) {
    if (separator_ == '\n') {
        if (entry.endsWith('\r'))
            entry.chop(1);
        if (ListsNothing(entry))
            return true;
    }
    if (entry.isEmpty())
        return true;
    // Looked up in place: a list of one name repeated millions of times allocates nothing
    // for the repeats.
    if (seen_.contains(QByteArray::fromRawData(entry.data(), entry.size())))
        return true;
    // Tested after the lookup, so a full list still accepts repeats: with a cap of 2, "a", "b",
    // "a" passes and a following "c" fails.
    if (entries_.size() >= maxEntries_)
        return false;
    // The set and the list share this one deep copy; the view itself points into bytes that may be
    // gone after the call.
    const QByteArray kept = entry.toByteArray();
    seen_.insert(kept);
    entries_.append(kept);
    return true;
}

QStringList BatchEntryCollector::Entries() const {
    QStringList entries;
    entries.reserve(entries_.size());
    for (const QByteArray &entry : entries_)
        entries << PathFromNative(entry);
    return entries;
}

QStringList BatchEntries(const QByteArray &bytes, bool nulSeparated) {
    BatchEntryCollector collector(nulSeparated, std::numeric_limits<qsizetype>::max());
    // Both results can be ignored: the cap is the largest qsizetype, which no list in memory
    // reaches.
    collector.Take(bytes);
    collector.Finish();
    return collector.Entries();
}

std::optional<QStringList> ReadBatchFile(const QString &path, bool nulSeparated, QString &error) {
    // Stays closed for standard input, so that leaving the function closes only a descriptor
    // opened here.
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
    BatchEntryCollector collector(nulSeparated);
    const QString tooMany = QStringLiteral("%1 lists more than %2 different inputs")
                                .arg(Described(path))
                                .arg(MaxBatchEntries);
    qint64 total = 0;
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
        total += got;
        // Checked before the chunk is taken; a list of exactly 256 MiB still passes, and one byte
        // more fails.
        if (total > MaxBatchFileBytes) {
            error = QStringLiteral("%1 holds more than %2 MiB")
                        .arg(Described(path))
                        .arg(MaxBatchFileBytes >> 20);
            return std::nullopt;
        }
        if (!collector.Take(QByteArrayView(chunk, got))) {
            error = tooMany;
            return std::nullopt;
        }
    }
    if (!collector.Finish()) {
        error = tooMany;
        return std::nullopt;
    }
    return collector.Entries();
}

} // namespace kelvara
