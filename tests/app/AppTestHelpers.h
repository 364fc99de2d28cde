#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <unistd.h>

// Small tools of the window tests: media made with the ffmpeg command, and this process's
// children as /proc lists them (zombies included).
namespace apptest {

inline bool HaveFfmpeg() {
    return !QStandardPaths::findExecutable("ffmpeg").isEmpty();
}

// An FLV file of Sorenson video and MP3 audio, `seconds` long.
inline bool MakeFlv(const QString &path, int seconds, const QString &size = "160x120") {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=size=" + size + ":rate=25",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:sample_rate=22050",
                            "-t",
                            QString::number(seconds),
                            "-c:v",
                            "flv1",
                            "-c:a",
                            "libmp3lame",
                            "-ar",
                            "22050",
                            path});
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0 && QFile(path).size() > 0;
}

inline QList<int> ChildProcesses() {
    QList<int> children;
    const QString self = QString::number(getpid());
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold blanks, so read after its last ')'.
        const QString line = QString::fromLocal8Bit(stat.readAll());
        const QStringList fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self)
            children << pid;
    }
    return children;
}

} // namespace apptest
