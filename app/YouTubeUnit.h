#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvara {

// The dialog in which a watch-page address is typed. Made once with the main window and reused.
class TYouTubeDlg : public QDialog {
    Q_OBJECT
public:
    TYouTubeDlg(const QString &siteBase, QWidget *parent = nullptr);

    QGroupBox *GroupBox;
    QLineEdit *Edit;
    QLabel *ExampleLabel;
    QPushButton *OKBtn;
    QPushButton *CancelBtn;

protected:
    void showEvent(QShowEvent *event) override;
};

} // namespace kelvara
