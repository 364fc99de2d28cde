#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace kelvara {

// The most a batch file may hold: a million names of 256 bytes, far more than any list needs,
// and still a bound for a file that never ends (`-a /dev/zero`).
inline constexpr qint64 MaxBatchFileBytes = qint64{256} << 20;

// The most distinct entries a batch file may list. Repeats are free: they are dropped as they
// are read, so a list of one name repeated to the byte cap costs no more than its bytes.
inline constexpr qsizetype MaxBatchEntries = 1000000;

// The inputs a batch file lists, collected as its bytes arrive. One a line: a line ending
// "\r\n" loses its "\r", and blank lines and lines whose first non-blank character is "#" are
// passed over. NUL-separated (`nulSeparated`): each entry as it is, only empty entries passed
// over, so that any name can be listed. An entry whose bytes were listed before is dropped
// (the path rule of the arguments then finds inputs that differ only in how they are
// written). Each entry is kept as the file system's bytes, as PathFromNative carries them.
class BatchEntryCollector {
public:
    explicit BatchEntryCollector(bool nulSeparated, qsizetype maxEntries = MaxBatchEntries);

    // Takes the next bytes of the list; false once it names more than `maxEntries` distinct
    // entries.
    bool Take(QByteArrayView bytes);
    // Takes the last entry, which need not end in its separator; false as Take is.
    bool Finish();
    // The distinct entries, in the order of their first appearance.
    QStringList Entries() const;

private:
    bool TakeEntry(QByteArrayView entry);

    char separator_;
    qsizetype maxEntries_;
    QByteArray partial_; // the start of an entry that the bytes so far cut
    QSet<QByteArray> seen_;
    QList<QByteArray> entries_;
};

// The entries of the whole list `bytes`, as BatchEntryCollector gives them, without the cap.
QStringList BatchEntries(const QByteArray &bytes, bool nulSeparated);

// The entries of the batch file at `path`, standard input for "-"; nothing, with `error` set
// to why, when it cannot be read whole or lists more than MaxBatchEntries distinct entries.
std::optional<QStringList> ReadBatchFile(const QString &path, bool nulSeparated, QString &error);

} // namespace kelvara
