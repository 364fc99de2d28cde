#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvara {

// The dialog in which a watch-page address is typed. Made once with the main window and reused.
// Its widgets are its own; each has an object name by which tests find it.
class TYouTubeDlg : public QDialog {
    Q_OBJECT
public:
    TYouTubeDlg(const QString &siteBase, QWidget *parent = nullptr);

    // The address as typed, and emptying it before the dialog is shown again.
    QString Address() const;
    void ClearAddress();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QGroupBox *GroupBox;
    QLineEdit *Edit;
    QLabel *ExampleLabel;
    QPushButton *OKBtn;
    QPushButton *CancelBtn;
};

} // namespace kelvara
