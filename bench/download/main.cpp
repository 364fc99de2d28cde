// Fetches one URL into a file through the watch-page source's HTTP client, with the same
// feedback work the window does (progress arithmetic and a message pump on every callback).
//
//   kelvara_download_bench URL FILE   download, print bytes and seconds
//   kelvara_download_bench --idle     make the client and exit: the baseline for memory
#include "util/UniqueFd.h"
#include "youtube/HttpClient.h"
#include "youtube/YouTubeHelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <fcntl.h>

using namespace kelvara;

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    quint32 expectedLength = 0;
    int position = 0;
    qint64 received = 0;
    HttpClient client({[](const QString &) { QCoreApplication::processEvents(); },
                       [&](qint64 announced) { expectedLength = ExpectedLengthOf(announced); },
                       [&](qint64 workCount) {
                           received = workCount;
                           if (HasDownloadProgress(expectedLength)) {
                               const qint64 percent = DownloadPercent(expectedLength, workCount);
                               if (percent >= 0 && percent <= 100)
                                   position = static_cast<int>(percent);
                           }
                           QCoreApplication::processEvents();
                       },
                       [] { QCoreApplication::processEvents(); }});
    if (argc == 2 && QByteArray(argv[1]) == "--idle")
        return 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL FILE | --idle\n", argv[0]);
        return 2;
    }

    UniqueFd file(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
        std::perror(argv[2]);
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    const HttpResult result = client.GetToFile(QString::fromLocal8Bit(argv[1]), file.Get());
    const bool closed = file.Close();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (!result.Ok || !closed) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(result.Error));
        return 1;
    }
    std::printf("%lld bytes in %.3f s, bar at %d\n", static_cast<long long>(received), seconds,
                position);
    return 0;
}
