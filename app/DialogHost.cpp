/*
 * Builds the file, message and question dialogs and runs them modally for the main window. The
 * Make functions only configure a dialog and hand over its ownership; the DialogHost methods run
 * it and reduce the outcome to a list or a bool. Paths chosen by the user leave here with native
 * separators.
 */
#include "app/DialogHost.h"

#include "app/YouTubeDlg.h"

#include <QDir>
#include <QFileDialog>

namespace kelvara {

bool SelectOutputFolder(QWidget *owner, const QString &prompt, QString &folder) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, prompt, folder);
    // An empty path means the picker was cancelled; the caller's folder then keeps its old value.
    if (chosen.isEmpty())
        return false;
    folder = QDir::toNativeSeparators(chosen);
    return true;
}

std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget *parent) {
    auto dialog = std::make_unique<QFileDialog>(parent, "Open");
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    // "*" and not "*.*", which would hide the files that have no extension.
    dialog->setNameFilters({"FLV Files (*.flv)", "All Files (*)"});
    dialog->selectNameFilter("FLV Files (*.flv)");
    dialog->setDefaultSuffix("flv");
    dialog->selectFile(QString());
    return dialog;
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget *parent, QMessageBox::Icon icon,
                                            const QString &caption, const QString &text,
                                            const QString &details) {
    auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::Ok, parent);
    // Without this the box would guess the format, and a text that looks like HTML would be
    // rendered as such.
    box->setTextFormat(Qt::PlainText); // paths, addresses and titles are never markup
    if (!details.isEmpty())
        box->setDetailedText(details); // always shown as plain text
    box->setDefaultButton(QMessageBox::Ok);
    return box;
}

std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *parent, const QString &caption,
                                             const QString &text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, caption, text,
                                             QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    // Closing the box by its title bar counts as Escape, so that gives No too.
    box->setEscapeButton(QMessageBox::No);
    return box;
}

QStringList DialogHost::AskFlvFiles(QWidget *parent) {
    const auto dialog = MakeOpenDialog(parent);
    // A cancelled dialog gives an empty list, so callers need no separate flag for it.
    if (dialog->exec() != QDialog::Accepted)
        return {};
    QStringList files;
    for (const QString &file : dialog->selectedFiles())
        files << QDir::toNativeSeparators(file);
    return files;
}

bool DialogHost::AskYouTubeUrl(TYouTubeDlg &dialog) {
    return dialog.exec() == QDialog::Accepted;
}

bool DialogHost::AskFolder(QWidget *parent, const QString &prompt, QString &folder) {
    return SelectOutputFolder(parent, prompt, folder);
}

void DialogHost::ShowMessage(QWidget *parent, QMessageBox::Icon icon, const QString &caption,
                             const QString &text, const QString &details) {
    MakeMessageBox(parent, icon, caption, text, details)->exec();
}

bool DialogHost::AskYesNo(QWidget *parent, const QString &caption, const QString &text) {
    // The result is the button's own value, so No, Escape and closing the box all give false.
    return MakeQuestionBox(parent, caption, text)->exec() == QMessageBox::Yes;
}

} // namespace kelvara
