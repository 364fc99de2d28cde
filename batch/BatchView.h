#pragma once

#include "batch/Messages.h"

#include <QString>

namespace kelvara {

// What the batch needs from the window. The main window implements it; tests record it.
class BatchView {
public:
    virtual bool IsBusy() const = 0; // the Convert command is disabled
    virtual void SetControlsEnabled(bool enabled) = 0;
    virtual void SetStatusText(const QString &text) = 0;
    virtual void SetProgress(int position) = 0;
    virtual void SelectRow(int row, bool focusList) = 0;
    virtual int SelectedFormat() const = 0;
    // The error or information box of the message's kind, with its text.
    virtual void ShowMessage(const Message &message) = 0;
    virtual bool SelectOutputFolder(QString &folder) = 0;
    virtual void PumpMessages() = 0;
    virtual ~BatchView() = default;
};

} // namespace kelvara
