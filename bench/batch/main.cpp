// Runs one batch of local files through the batch driver, as the window would, and prints its
// wall time and this process's own CPU time (children excluded), in seconds.
//
//   batch_bench --options FORMAT                         the encoder options of FORMAT
//   batch_bench PROGRAM_FOLDER OUTPUT_FOLDER FILE...     wall-seconds cpu-seconds errors
#include "batch/BatchDriver.h"
#include "batch/OutputFormats.h"
#include "batch/RecordingView.h"
#include "batch/TestEncoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdio>
#include <sys/resource.h>

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Leaves the event loop when the batch returns the window to idle mode.
class BenchView : public kelvara::RecordingView {
public:
    explicit BenchView(QEventLoop &loop) : loop_(loop) {}
    void SetControlsEnabled(bool enabled) override {
        RecordingView::SetControlsEnabled(enabled);
        if (enabled)
            loop_.quit();
    }

private:
    QEventLoop &loop_;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments[1] == "--options") {
        std::printf("%s\n", qPrintable(kelvara::EncoderOptions(arguments[2].toInt())));
        return 0;
    }
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: batch_bench PROGRAM_FOLDER OUTPUT_FOLDER FILE...\n");
        return 2;
    }

    kelvara::BatchState state;
    state.ProgramFolder = arguments[1].endsWith('/') ? arguments[1] : arguments[1] + '/';
    kelvara::JobListModel jobs;
    for (const QString &file : arguments.mid(3))
        jobs.AppendRow(kelvara::JobKind::LocalFile, file);
    QEventLoop loop;
    BenchView view(loop);
    view.folderAnswer = arguments[2];
    // The encoder in the folder is taken as it is: the real one or the stand-in.
    const kelvara::Fingerprint fingerprint =
        kelvara::test::FingerprintOf(kelvara::EncoderPath(state.ProgramFolder));
    kelvara::BatchDriver driver(view, jobs, state, fingerprint, "http://127.0.0.1:9");

    const double cpuBefore = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    driver.ConvertToolButtonClick();
    if (view.busy)
        loop.exec();
    const double wallSeconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    std::printf("%.3f %.4f %lld\n", wallSeconds, CpuSeconds() - cpuBefore,
                static_cast<long long>(view.errors.size()));
    for (const QString &error : view.errors)
        std::fprintf(stderr, "%s\n", qPrintable(error));
    return view.errors.isEmpty() ? 0 : 1;
}
