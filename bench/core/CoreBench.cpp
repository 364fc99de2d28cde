// Output naming and page scanning, each against the bare work it cannot avoid.
#include "batch/OutputFormats.h"
#include "youtube/WatchPageScanner.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <vector>

namespace {

// Has to equal the highest counter MakeOutputName tries: with fewer files it would find a free
// name, and the benchmark would no longer time a full, failing search.
constexpr int TakenSuffixes = 100000;

// A folder holding "clip.mp4" and "clip(1).mp4" to "clip(100000).mp4", made once.
const QTemporaryDir &FullFolder() {
    // Both statics last until the program exits, so the two benchmarks that use the folder share
    // its 100001 files, and the directory goes with its contents at the end.
    static QTemporaryDir dir;
    static bool made = false;
    if (!made) {
        QFile(dir.filePath("clip.mp4")).open(QIODevice::WriteOnly);
        for (int i = 1; i <= TakenSuffixes; ++i)
            QFile(dir.filePath("clip(" + QString::number(i) + ").mp4")).open(QIODevice::WriteOnly);
        made = true;
    }
    return dir;
}

// Format 0 has to be the one with the extension ".mp4", or the files in the folder would not
// collide with the candidates.
void MakeOutputNameAllTaken(benchmark::State &state) {
    const QString folder = FullFolder().path();
    kelvara::OutputReservation reservation;
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvara::MakeOutputName(folder, 0, "clip.flv", reservation));
}

void BareExistenceQueries(benchmark::State &state) {
    const QString folder = FullFolder().path();
    // The paths are built and encoded ahead of the timed loop, so that it holds nothing but the
    // stat calls, one for each file in the folder.
    std::vector<QByteArray> paths{QFile::encodeName(folder + "/clip.mp4")};
    for (int i = 1; i <= TakenSuffixes; ++i)
        paths.push_back(QFile::encodeName(folder + "/clip(" + QString::number(i) + ").mp4"));
    for (auto _ : state) {
        for (const QByteArray &path : paths) {
            struct stat info {};
            benchmark::DoNotOptimize(::stat(path.constData(), &info));
        }
    }
}

// About 1 MB of page text with the values on its last lines.
const QString &LargePage() {
    static const QString page = [] {
        QString text;
        const QString filler =
            "<div class=\"related\"><a href=\"/watch?v=abcdefghijk\">A related video</a></div>\n";
        // The filler matches none of the markers in IndexOfPerMarker, so a search has to cross the
        // whole megabyte before it reaches the lines added below.
        while (text.size() < 1'000'000)
            text += filler;
        text += "<title>YouTube - The title</title>\n"
                "var swfArgs = {\"video_id\": \"abcdefghijk\", \"l\": 1};\n"
                "fullscreenUrl = '/watch_fullscreen?v=x&t=TOKEN-12345&y=1'\n";
        return text;
    }();
    return page;
}

void ScanLargePage(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvara::ScanWatchPage(LargePage(), kelvara::VideoSiteBase));
}

// Searches the page from its start once for each marker. One that is absent, such as the last,
// costs a pass over the full text.
void IndexOfPerMarker(benchmark::State &state) {
    const QString markers[] = {"\"video_id\":",
                               "fullscreenUrl",
                               "<title>YouTube -",
                               QString(kelvara::VideoSiteBase) + "/v/",
                               "<meta name=\"title\" content=\"",
                               "\"t\":"};
    for (auto _ : state) {
        for (const QString &marker : markers)
            benchmark::DoNotOptimize(LargePage().indexOf(marker));
    }
}

} // namespace

BENCHMARK(MakeOutputNameAllTaken)->Unit(benchmark::kMillisecond);
BENCHMARK(BareExistenceQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanLargePage)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexOfPerMarker)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
