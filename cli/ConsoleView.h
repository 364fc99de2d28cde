#pragma once

#include "batch/BatchView.h"
#include "cli/Console.h"

#include <QString>
#include <functional>
#include <optional>

namespace kelvara {

// The batch's view for one slot of kelvara-cli: it runs a one-row batch at a time into a folder
// known in advance, and prints the messages the batch raises. Where the row stands, the console
// reads from the row itself.
class ConsoleView : public BatchView {
public:
    // `pump` runs wherever the batch lets the window deliver its events.
    ConsoleView(Console &console, int format, std::function<void()> pump)
        : console_(console), format_(format), pump_(std::move(pump)) {}

    void BeginRow(const QString &outputFolder);
    // The last error the row's batch raised, if any.
    const std::optional<Message> &LastError() const { return lastError_; }

    bool IsBusy() const override { return busy_; }
    void SetControlsEnabled(bool enabled) override { busy_ = !enabled; }
    void SetStatusText(const QString &) override {}
    void SetProgress(int) override {}
    void SelectRow(int, bool) override {}
    int SelectedFormat() const override { return format_; }
    void ShowMessage(const Message &message) override;
    bool SelectOutputFolder(QString &folder) override;
    // Nothing else waits for events while the batch works: only a pending signal is handled.
    void PumpMessages() override { pump_(); }

private:
    Console &console_;
    int format_;
    std::function<void()> pump_;
    QString outputFolder_;
    std::optional<Message> lastError_;
    bool busy_ = false;
};

} // namespace kelvara
