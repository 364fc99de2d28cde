#include "cli/CliBatch.h"

#include "util/UniqueFd.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace kelvara {

namespace {

// The signals that end a run: each ends it as SIGTERM does, so that nothing it wrote is left.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM};

// The ending signals only note themselves and wake the event loop through a pipe; the batch is
// ended from there, or from the batch's next pump while a transfer blocks the loop.
volatile std::sig_atomic_t pendingSignal = 0;
int signalPipeWrite = -1;

extern "C" void NoteSignal(int signal) {
    pendingSignal = signal;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWrite, &byte, 1);
    errno = saved;
}

// Installs the handlers for the life of the batch and restores the old ones after it.
class SignalWatch {
public:
    SignalWatch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        read_.Reset(fds[0]);
        write_.Reset(fds[1]);
        signalPipeWrite = write_.Get();
        struct sigaction action {};
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            sigaction(EndingSignals[i], &action, &old_[i]);
        // A reader that goes away (`| head`) must not end the program with its encoders
        // still running: writes to it just fail. The encoders start with default handling.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~SignalWatch() {
        if (!write_.IsOpen())
            return;
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            sigaction(EndingSignals[i], &old_[i], nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
        signalPipeWrite = -1;
    }
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    int ReadDescriptor() const { return read_.Get(); }
    void Drain() const {
        char bytes[64];
        while (::read(read_.Get(), bytes, sizeof bytes) > 0) {
        }
    }

private:
    UniqueFd read_;
    UniqueFd write_;
    struct sigaction old_[std::size(EndingSignals)]{};
    struct sigaction oldPipe_ {};
};

SignalWatch *signalWatch = nullptr;

} // namespace

struct CliBatch::Slot {
    Slot(CliBatch &batch, int slotIndex, int format, const QString &programFolder,
         const Fingerprint &fingerprint, const QString &siteBase)
        : view(
              batch.console_, slotIndex, format,
              [this, &batch](bool converted, const QString &message) {
                  // The driver is still inside its own calls: the slot moves on once they return.
                  QTimer::singleShot(0, &batch, [this, &batch, converted, message] {
                      batch.RowEnded(*this, converted, message);
                  });
              },
              [&batch] {
                  if (pendingSignal != 0)
                      batch.Interrupt(pendingSignal);
              }),
          driver(view, jobs, state, fingerprint, siteBase), index(slotIndex) {
        state.ProgramFolder = programFolder;
    }

    JobListModel jobs;
    BatchState state;
    ConsoleView view;
    BatchDriver driver;
    const int index;
    const CliRow *row = nullptr; // the row it runs, or none
};

CliBatch::CliBatch(std::vector<CliRow> rows, int jobs, int format, const QString &programFolder,
                   const Fingerprint &fingerprint, const QString &siteBase, Console &console)
    : rows_(std::move(rows)), console_(console) {
    const int slotCount = static_cast<int>(qMin<std::size_t>(jobs, rows_.size()));
    for (int index = 0; index < slotCount; ++index)
        slots_.push_back(
            std::make_unique<Slot>(*this, index, format, programFolder, fingerprint, siteBase));
}

CliBatch::~CliBatch() = default;

int CliBatch::Run() {
    pendingSignal = 0;
    SignalWatch watch;
    signalWatch = &watch;
    if (watch.ReadDescriptor() >= 0) {
        signalNotifier_ =
            std::make_unique<QSocketNotifier>(watch.ReadDescriptor(), QSocketNotifier::Read);
        connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &CliBatch::HandleSignal);
    }
    clock_.start();
    for (const std::unique_ptr<Slot> &slot : slots_)
        QTimer::singleShot(0, this, [this, slotPointer = slot.get()] { BeginNext(*slotPointer); });
    const int status = QCoreApplication::exec();
    signalNotifier_.reset();
    // Whatever still runs after an interruption goes before the handlers are restored.
    slots_.clear();
    signalWatch = nullptr;
    return status;
}

void CliBatch::BeginNext(Slot &slot) {
    slot.row = nullptr;
    if (interrupted_ || finished_)
        return;
    if (nextRow_ < rows_.size()) {
        slot.row = &rows_[nextRow_++];
        while (slot.jobs.RowCount() > 0)
            slot.jobs.DeleteRow(0);
        slot.jobs.AppendRow(slot.row->Kind, slot.row->Source);
        slot.state.OutputFolder = slot.row->OutputFolder;
        slot.view.BeginRow(slot.row->Input, slot.row->OutputFolder);
        slot.driver.ConvertToolButtonClick();
        return;
    }
    for (const std::unique_ptr<Slot> &other : slots_) {
        if (other->row)
            return;
    }
    if (failed_ == 0)
        console_.Information(
            "Conversion successfully, output MP4 files save in the output folder.");
    Finish(failed_ == 0 ? 0 : 1);
}

void CliBatch::RowEnded(Slot &slot, bool converted, const QString &message) {
    if (!slot.row || interrupted_)
        return;
    if (converted) {
        ++converted_;
        console_.Done(slot.index, slot.row->Input, slot.jobs.Output(0));
    } else {
        ++failed_;
        console_.Failed(slot.index, slot.row->Input, message);
    }
    BeginNext(slot);
}

void CliBatch::HandleSignal() {
    if (signalWatch)
        signalWatch->Drain();
    if (pendingSignal != 0)
        Interrupt(pendingSignal);
}

// The window's shut-down for every slot: transfers aborted, encoders ended, and nothing they
// wrote left behind. Every encoder is asked to end before any is waited for, so that all of
// them share one grace period. An encoder that the signal reached first has ended already; its
// partial file goes too.
void CliBatch::Interrupt(int signal) {
    if (interrupted_ || finished_)
        return;
    interrupted_ = true;
    for (const std::unique_ptr<Slot> &slot : slots_) {
        if (slot->row)
            slot->driver.AskEncoderToEnd();
    }
    for (const std::unique_ptr<Slot> &slot : slots_) {
        if (!slot->row)
            continue;
        slot->driver.Shutdown();
        if (slot->jobs.Output(0).isEmpty())
            console_.Cancelled(slot->index, slot->row->Input);
    }
    Finish(128 + signal);
}

void CliBatch::Finish(int status) {
    if (finished_)
        return;
    finished_ = true;
    console_.Summary(converted_, failed_, clock_.elapsed() / 1000.0);
    QCoreApplication::exit(status);
}

} // namespace kelvara
