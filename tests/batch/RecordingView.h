#pragma once

#include "batch/BatchView.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace kelvara {

// A headless window for the batch: it answers the folder picker as told and records every call.
class RecordingView : public BatchView {
public:
    bool IsBusy() const override { return busy; }
    void SetControlsEnabled(bool enabled) override {
        busy = !enabled;
        calls << (enabled ? "idle" : "busy");
    }
    void SetStatusText(const QString &text) override { calls << "status " + text; }
    void SetProgress(int position) override { progress.push_back(position); }
    void SelectRow(int row, bool) override {
        selectedRows.push_back(row);
        if (onSelectRow)
            onSelectRow();
    }
    int SelectedFormat() const override { return format; }
    void ShowMessage(const Message &message) override {
        const QString text = message.Text();
        if (message.Kind() == MessageKind::Error) {
            errors << text;
            reasons << message.Reason;
            calls << "error " + text;
        } else {
            information << text;
            calls << "information " + text;
        }
    }
    bool SelectOutputFolder(QString &folder) override {
        calls << "folder dialog";
        if (!folderAnswer)
            return false;
        folder = *folderAnswer;
        return true;
    }
    void PumpMessages() override {
        ++pumps;
        if (onPump)
            onPump();
        QCoreApplication::processEvents();
    }

    // What the user does.
    int format = 0;
    std::optional<QString> folderAnswer; // nothing: the picker is cancelled
    std::function<void()> onSelectRow;
    std::function<void()> onPump; // runs at each pump, before the events are delivered

    // What the batch did.
    bool busy = false;
    QStringList calls;
    QStringList errors;
    QStringList reasons; // each error's
    QStringList information;
    std::vector<int> progress;
    std::vector<int> selectedRows;
    int pumps = 0;
};

} // namespace kelvara
