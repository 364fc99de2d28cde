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
    Slot(CliBatch &batch, int slotIndex, const CliBatchSettings &settings,
         const QString &programFolder, const Fingerprint &fingerprint, const QString &siteBase)
        : view(batch.console_, settings.Format,
               [&batch] {
                   if (pendingSignal != 0)
                       batch.Interrupt(pendingSignal);
               }),
          driver(view, jobs, state, fingerprint, siteBase), index(slotIndex) {
        state.ProgramFolder = programFolder;
        driver.SetSkipExisting(settings.SkipExisting);
        driver.SetTransferLimits(settings.Transfers);
        QObject::connect(&jobs, &JobListModel::dataChanged, &batch,
                         [this, &batch] { batch.RowChanged(*this); });
        QObject::connect(&driver, &BatchDriver::PlainNameHeld, &batch,
                         [this, &batch](const QString &output) {
                             if (row)
                                 batch.console_.Waiting(index, row->Input, output);
                         });
    }

    JobListModel jobs;
    BatchState state;
    ConsoleView view;
    BatchDriver driver;
    const int index;
    const CliRow *row = nullptr; // the row it runs, or none
    bool ending = false;         // its row is done or failed, and is reported once it returns
};

CliBatch::CliBatch(std::vector<CliRow> rows, const CliBatchSettings &settings,
                   const QString &programFolder, const Fingerprint &fingerprint,
                   const QString &siteBase, Console &console)
    : rows_(std::move(rows)), console_(console) {
    const int slotCount = static_cast<int>(qMin<std::size_t>(settings.Jobs, rows_.size()));
    for (int index = 0; index < slotCount; ++index) {
        slots_.push_back(
            std::make_unique<Slot>(*this, index, settings, programFolder, fingerprint, siteBase));
        slots_.back()->driver.SetJobsAtOnce(slotCount);
    }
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
    if (slots_.empty()) // batch files that list nothing: nothing to do
        QTimer::singleShot(0, this, [this] { Finish(0); });
    const int status = QCoreApplication::exec();
    signalNotifier_.reset();
    // Whatever still runs after an interruption goes before the handlers are restored.
    slots_.clear();
    signalWatch = nullptr;
    return status;
}

void CliBatch::BeginNext(Slot &slot) {
    slot.row = nullptr;
    slot.ending = false;
    if (interrupted_ || finished_)
        return;
    if (nextRow_ < rows_.size()) {
        slot.row = &rows_[nextRow_++];
        while (slot.jobs.RowCount() > 0)
            slot.jobs.DeleteRow(0);
        slot.jobs.AppendRow(slot.row->Kind, slot.row->Source);
        slot.state.OutputFolder = slot.row->OutputFolder;
        slot.view.BeginRow(slot.row->OutputFolder);
        slot.driver.SetMoreRowsFollow(nextRow_ < rows_.size());
        slot.driver.ConvertToolButtonClick();
        // A batch that would not begin (its folder is missing) leaves its row waiting.
        if (slot.jobs.State(0) == RowState::Waiting && !slot.view.IsBusy()) {
            const std::optional<Message> &error = slot.view.LastError();
            ++failed_;
            console_.Failed(slot.index, slot.row->Input, error ? *error : Message());
            slot.row = nullptr;
            QTimer::singleShot(0, this, [this, &slot] { BeginNext(slot); });
        }
        return;
    }
    slot.driver.ReleaseSpareEncoder();
    for (const std::unique_ptr<Slot> &other : slots_) {
        if (other->row)
            return;
    }
    if (failed_ == 0)
        console_.Information(Message{MessageId::BatchConverted}.Text());
    Finish(failed_ == 0 ? 0 : 1);
}

void CliBatch::RowChanged(Slot &slot) {
    if (!slot.row || slot.ending || interrupted_)
        return;
    const RowState state = slot.jobs.State(0);
    if (IsActive(state)) {
        console_.ShowWork(slot.index, slot.row->Input, state, slot.jobs.Progress(0));
        return;
    }
    if (state != RowState::Done && state != RowState::Failed)
        return;
    // The driver is still inside its own calls (the row's message comes next): the slot moves
    // on once they return.
    slot.ending = true;
    QTimer::singleShot(0, this, [this, &slot] { RowEnded(slot); });
}

void CliBatch::RowEnded(Slot &slot) {
    if (!slot.row || interrupted_)
        return;
    ReportEnd(slot);
    BeginNext(slot);
}

void CliBatch::ReportEnd(Slot &slot) {
    switch (slot.jobs.State(0)) {
    case RowState::Done:
        ++converted_;
        console_.Done(slot.index, slot.row->Input, slot.jobs.Output(0), slot.jobs.Found(0));
        break;
    case RowState::Failed:
        ++failed_;
        console_.Failed(slot.index, slot.row->Input, slot.jobs.Failure(0));
        break;
    case RowState::Stopped:
        ++stopped_;
        console_.Stopped(slot.index, slot.row->Input);
        break;
    case RowState::Waiting:
        // A row that was waiting for its name when the run was interrupted had begun.
        if (interrupted_) {
            ++stopped_;
            console_.Stopped(slot.index, slot.row->Input);
        }
        break;
    case RowState::Downloading:
    case RowState::Converting:
        break;
    }
    slot.row = nullptr;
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
        ReportEnd(*slot);
    }
    Finish(128 + signal);
}

void CliBatch::Finish(int status) {
    if (finished_)
        return;
    finished_ = true;
    console_.Summary(converted_, failed_, stopped_, clock_.elapsed() / 1000.0);
    QCoreApplication::exit(status);
}

} // namespace kelvara
