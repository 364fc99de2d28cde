#pragma once

#include "batch/BatchView.h"
#include "cli/Console.h"

#include <QString>
#include <functional>

namespace kelvara {

// The batch's view for one slot of kelvara-cli: it runs a one-row batch at a time into a folder
// known in advance, and turns the batch's boxes and progress into console output. The row's
// result is its first error, or the batch's final information when the row converted.
class ConsoleView : public BatchView {
public:
    // `ended` hears the row's result once, with the error text when it failed; `pump` runs
    // wherever the batch lets the window deliver its events.
    ConsoleView(Console &console, int slot, int format, std::function<void(bool, QString)> ended,
                std::function<void()> pump)
        : console_(console), slot_(slot), format_(format), ended_(std::move(ended)),
          pump_(std::move(pump)) {}

    void BeginRow(const QString &input, const QString &outputFolder);

    bool IsBusy() const override { return busy_; }
    void SetControlsEnabled(bool enabled) override { busy_ = !enabled; }
    void SetStatusText(const QString &text) override;
    void SetProgress(int position) override;
    void SelectRow(int, bool) override {}
    int SelectedFormat() const override { return format_; }
    void ShowError(const QString &text) override;
    void ShowInformation(const QString &text) override;
    bool SelectOutputFolder(QString &folder) override;
    // Nothing else waits for events while the batch works: only a pending signal is handled.
    void PumpMessages() override { pump_(); }

private:
    void End(bool converted, const QString &message);

    Console &console_;
    int slot_;
    int format_;
    std::function<void(bool, QString)> ended_;
    std::function<void()> pump_;
    QString input_;
    QString outputFolder_;
    bool busy_ = false;
    bool rowEnded_ = false;
};

} // namespace kelvara
