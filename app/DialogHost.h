#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <memory>

class QFileDialog;
class QWidget;

namespace kelvara {

class TYouTubeDlg;

// Every modal dialog of the main window goes through here, so that a test can answer them
// without blocking. This implementation shows the real dialogs.
class DialogHost {
public:
    virtual ~DialogHost() = default;

    // The files chosen in the open dialog, in the dialog's order; empty when cancelled.
    virtual QStringList AskFlvFiles(QWidget *parent);

    // Shows the URL dialog modally; true when it closed with OK.
    virtual bool AskYouTubeUrl(TYouTubeDlg &dialog);

    // The folder picker: true when a folder was chosen, which then replaces `folder`.
    virtual bool AskFolder(QWidget *parent, const QString &prompt, QString &folder);

    // A message box; `details` (when not empty) shows behind its "Show Details..." button.
    virtual void ShowMessage(QWidget *parent, QMessageBox::Icon icon, const QString &caption,
                             const QString &text, const QString &details);

    // A question with Yes and No; true for Yes.
    virtual bool AskYesNo(QWidget *parent, const QString &caption, const QString &text);
};

// The real dialogs that DialogHost shows, each made as the program shows it.

// Lets the user pick a folder, starting at `folder`. True when one was chosen; `folder` then
// holds its path.
bool SelectOutputFolder(QWidget *owner, const QString &prompt, QString &folder);

// The open dialog of Add FLV File: FLV files first, every file second, several at once.
std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget *parent);

// A modal message box with one OK button, and `details` as its detailed text when not empty.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget *parent, QMessageBox::Icon icon,
                                            const QString &caption, const QString &text,
                                            const QString &details = {});

// A modal question with Yes and No buttons; No is the default, and Escape answers it.
std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *parent, const QString &caption,
                                             const QString &text);

} // namespace kelvara
