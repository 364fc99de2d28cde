#pragma once

#include <QRect>
#include <QStatusBar>

class QLabel;

namespace kelvara {

// The status bar's three panels: the status line (120 pixels), the progress panel taking what
// the others leave, and the link panel (160 pixels). The controls hosted in panels 1 and 2 are
// placed in them after every resize, each 15 pixels short of its panel's right edge.
class PanelStatusBar : public QStatusBar {
    Q_OBJECT
public:
    static constexpr int PanelCount = 3;

    explicit PanelStatusBar(QWidget *parent = nullptr);

    QLabel *StatusLabel() const { return statusLabel_; }
    void SetPanelControl(int panel, QWidget *control);
    int PanelWidth(int panel) const { return widths_[panel]; }
    // The panel's inside, in status-bar coordinates.
    QRect PanelRect(int panel) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void PlaceControls();

    QLabel *statusLabel_;
    QWidget *controls_[PanelCount] = {};
    int widths_[PanelCount] = {120, 250, 160};
};

} // namespace kelvara
