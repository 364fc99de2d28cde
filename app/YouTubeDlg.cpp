/*
 * Lays out a fixed-size dialog around one address field and hands back the typed text unchecked.
 * OK and Cancel only close it with a result, so the text outlives both. A caller therefore reads
 * the address after acceptance and clears it before reuse.
 */
#include "app/YouTubeDlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace kelvara {

TYouTubeDlg::TYouTubeDlg(const QString &siteBase, QWidget *parent) : QDialog(parent) {
    setObjectName("YouTubeDlg");
    setWindowTitle("Add YouTube WebPage");
    setAccessibleName("Add YouTube WebPage");
    setFixedSize(384, 126);

    GroupBox = new QGroupBox("YouTube WebPage URL", this);
    GroupBox->setObjectName("GroupBox");
    GroupBox->setAccessibleName("YouTube WebPage URL");
    GroupBox->setGeometry(13, 8, 358, 69);

    // Being a child of the group box, the field is placed relative to it: (14, 20) here is (27,
    // 28) in the dialog.
    Edit = new QLineEdit(GroupBox);
    Edit->setObjectName("Edit");
    Edit->setAccessibleName("YouTube WebPage URL");
    Edit->setGeometry(14, 20, 330, 22);

    ExampleLabel = new QLabel("Example: " + siteBase + "/watch?v=k3lv4r4dem0", GroupBox);
    ExampleLabel->setObjectName("ExampleLabel");
    ExampleLabel->setTextFormat(Qt::PlainText);
    ExampleLabel->setGeometry(14, 46, 330, 16);

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setAccessibleName("OK");
    OKBtn->setGeometry(215, 89, 75, 25);
    // Enter in the field presses OK.
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);

    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setAccessibleName("Cancel");
    CancelBtn->setGeometry(296, 89, 75, 25);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(Edit, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    Edit->setFocus();
}

// May be empty or carry surrounding spaces, since nothing is trimmed.
QString TYouTubeDlg::Address() const {
    return Edit->text();
}

void TYouTubeDlg::ClearAddress() {
    Edit->clear();
}

// Runs at every show, so a dragged position is not kept. On a 1920x1040 area at the origin, (959,
// 519) minus (191, 62) puts the corner at (768, 457).
void TYouTubeDlg::showEvent(QShowEvent *event) {
    // Centred on the screen rather than over the main window.
    if (const QScreen *shown = screen())
        move(shown->availableGeometry().center() - rect().center());
    QDialog::showEvent(event);
}

} // namespace kelvara
