/*
 * Lays out and frames three panels side by side by hand instead of using the status bar's own item
 * layout. PlaceControls recomputes the middle width and moves the hosted controls; it runs after
 * each resize and whenever a control is set. Painting reads the same widths through PanelRect, so
 * frames and controls stay aligned.
 */
#include "app/PanelStatusBar.h"

#include <QLabel>
#include <QPainter>
#include <QStyleOption>

namespace kelvara {

namespace {
constexpr int PanelTop = 2;
constexpr int ControlInset = 15;
} // namespace

PanelStatusBar::PanelStatusBar(QWidget *parent) : QStatusBar(parent) {
    setFixedHeight(19);
    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("StatusLabel");
    statusLabel_->setTextFormat(Qt::PlainText); // it may hold an address from outside
    statusLabel_->setAlignment(Qt::AlignCenter);
    statusLabel_->setAccessibleDescription("Status line");
    SetPanelControl(0, statusLabel_);
}

// The panel must be 0 to 2, as it indexes the array directly.
void PanelStatusBar::SetPanelControl(int panel, QWidget *control) {
    controls_[panel] = control;
    control->setParent(this);
    PlaceControls();
}

QRect PanelStatusBar::PanelRect(int panel) const {
    int left = 0;
    for (int i = 0; i < panel; ++i)
        left += widths_[i];
    return QRect(left, PanelTop, widths_[panel], height() - PanelTop);
}

void PanelStatusBar::resizeEvent(QResizeEvent *event) {
    QStatusBar::resizeEvent(event);
    PlaceControls();
}

void PanelStatusBar::PlaceControls() {
    // In a bar 500 pixels wide this gives 500 - 120 - 160 = 220, so panel 2 starts at 340.
    const int middle = width() - widths_[0] - widths_[2];
    if (widths_[1] != middle)
        widths_[1] = middle;
    for (int panel = 0; panel < PanelCount; ++panel) {
        if (!controls_[panel])
            continue;
        const QRect inside = PanelRect(panel);
        // The status line fills its panel; the embedded controls stop short of the edge.
        const int inset = panel == 0 ? 0 : ControlInset;
        controls_[panel]->setGeometry(inside.left(), inside.top(), inside.width() - inset,
                                      inside.height());
    }
}

void PanelStatusBar::paintEvent(QPaintEvent *event) {
    QStatusBar::paintEvent(event);
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    for (int panel = 0; panel < PanelCount; ++panel) {
        // Two pixels less on the right leave a gap between neighbouring frames.
        option.rect = PanelRect(panel).adjusted(0, 0, -2, 0);
        style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &option, &painter, this);
    }
}

} // namespace kelvara
