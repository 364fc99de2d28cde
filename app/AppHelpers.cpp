#include "app/AppHelpers.h"

#include <QDir>
#include <QFileDialog>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kelvara {

bool SelectOutputFolder(QWidget *owner, const QString &prompt, QString &folder) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, prompt, folder);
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
                                            const QString &caption, const QString &text) {
    auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText); // paths, addresses and titles are never markup
    box->setDefaultButton(QMessageBox::Ok);
    return box;
}

std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget *parent, const QString &caption,
                                             const QString &text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, caption, text,
                                             QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

QIcon SvgIcon(const QString &path, QSize size) {
    QSvgRenderer renderer(path);
    QIcon icon;
    for (int scale = 1; scale <= 2; ++scale) {
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace kelvara
