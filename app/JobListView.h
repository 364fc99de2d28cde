#pragma once

#include <QStringList>
#include <QTableView>

namespace kelvara {

// The report-style job list: two fixed columns, 20-pixel rows, grid lines, one whole selected
// row, shown only while the list has the keyboard focus. Local files dropped on it and the
// Delete key are passed on as signals.
class JobListView : public QTableView {
    Q_OBJECT
public:
    explicit JobListView(QWidget *parent = nullptr);

    // The selected row, or -1.
    int SelectedRow() const;
    // Selects `row` alone without scrolling the list.
    void SelectOnly(int row);

signals:
    void FilesDropped(const QStringList &paths);
    void DeletePressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

} // namespace kelvara
