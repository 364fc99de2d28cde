#pragma once

// Helpers for tests that run the stand-in encoder (test_encoder/main.cpp) and watch what the
// process layer leaves behind.

#include "encoder/EncoderCheck.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kelvara::test {

inline QString TestEncoderPath() {
    return QStringLiteral(KELVARA_TEST_ENCODER);
}

// Writes a script for the stand-in encoder; it is passed as the encoder's input file.
inline bool WriteScript(const QString &path, const QString &script) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(script.toUtf8()) == script.toUtf8().size();
}

// A fingerprint that `path` passes: four bytes of its block at byte 1024, as read from it.
inline Fingerprint FingerprintOf(const QString &path) {
    Fingerprint fingerprint{};
    QFile file(path);
    QByteArray block;
    if (file.open(QIODevice::ReadOnly) && file.seek(1024))
        block = file.read(1024);
    const int positions[] = {0, 255, 511, 1023};
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        const int position = positions[i];
        fingerprint[i] = {
            position, static_cast<unsigned char>(block.size() > position ? block[position] : 0)};
    }
    return fingerprint;
}

inline int OpenDescriptorCount() {
    return static_cast<int>(QDir("/proc/self/fd")
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> ChildProcesses() {
    std::vector<pid_t> children;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        QFile stat("/proc/" + entry + "/stat");
        if (!isPid || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid())
            children.push_back(pid);
    }
    return children;
}

} // namespace kelvara::test
