#include "app/DialogHost.h"

#include "app/AppHelpers.h"
#include "app/YouTubeUnit.h"

#include <QDir>
#include <QFileDialog>

namespace kelvara {

QStringList DialogHost::AskFlvFiles(QWidget *parent) {
    const auto dialog = MakeOpenDialog(parent);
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
                             const QString &text) {
    MakeMessageBox(parent, icon, caption, text)->exec();
}

bool DialogHost::AskYesNo(QWidget *parent, const QString &caption, const QString &text) {
    return MakeQuestionBox(parent, caption, text)->exec() == QMessageBox::Yes;
}

} // namespace kelvara
