/*
 * Shows the job table and turns drops and the Delete key into signals, without changing the model
 * itself. The three drag handlers share one filter, DroppedFiles, so the cursor's feedback and the
 * final drop agree on what counts as a file. The painted selection depends on the keyboard focus:
 * the delegate leaves it out while the focus is elsewhere, and the focus handlers repaint the
 * rows.
 */
#include "app/JobListView.h"

#include "util/NativePath.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#include <sys/stat.h>

namespace kelvara {

namespace {

// Draws a selected row as plain while its view lacks the keyboard focus, and shows a cell's
// tool tip as plain text: a tip that looks like markup would otherwise be rendered as such.
class FocusSelectionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override {
        if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString tip = index.data(Qt::ToolTipRole).toString();
        if (tip.isEmpty()) {
            // Hides a tip left over from the cell the pointer was on before.
            QToolTip::hideText();
            event->ignore();
            return false;
        }
        // The conversion escapes markup and keeps a long text on one line. Passing the cell's
        // rectangle makes the tip vanish once the pointer leaves that cell.
        QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpaceNoWrap),
                           view, option.rect);
        return true;
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Only the painting changes. The selection model keeps its row, so SelectedRow still
        // answers while another widget has the focus.
        if (option->widget && !option->widget->hasFocus())
            option->state &= ~QStyle::State_Selected;
    }
};

QStringList DroppedFiles(const QMimeData *data) {
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl &url : data->urls()) {
        if (!url.isLocalFile() || !url.host().isEmpty())
            continue;
        // The path's own bytes, which need not be UTF-8: toLocalFile would make U+FFFD of
        // those that are not, and no file has that name.
        const QString path = AbsolutePath(PathFromNative(
            QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1())));
        // stat follows links, so a link to a folder is left out as well. A path that cannot be
        // examined is kept, which leaves the verdict to the receiver of FilesDropped.
        struct stat entry {};
        if (::stat(NativePath(path).constData(), &entry) != 0 || !S_ISDIR(entry.st_mode))
            files << path;
    }
    return files;
}

} // namespace

JobListView::JobListView(QWidget *parent) : QTableView(parent) {
    // The view does not take ownership of a delegate; the parent passed here is what deletes it.
    setItemDelegate(new FocusSelectionDelegate(this));
    setShowGrid(true);
    setWordWrap(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(20);
    verticalHeader()->setDefaultSectionSize(20);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setDefaultSectionSize(250);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setHighlightSections(false);
}

int JobListView::SelectedRow() const {
    if (!selectionModel())
        return -1;
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void JobListView::SelectOnly(int row) {
    if (!model() || !selectionModel() || row < 0 || row >= model()->rowCount())
        return;
    const QModelIndex index = model()->index(row, 0);
    // A change of the current index makes the view scroll to it when auto-scroll is on. It is
    // switched off for this one call and then put back to what it was.
    const bool scrolls = hasAutoScroll();
    setAutoScroll(false);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                 QItemSelectionModel::Rows);
    setAutoScroll(scrolls);
}

void JobListView::keyPressEvent(QKeyEvent *event) {
    // Only the bare key counts: Shift+Delete, or the keypad's Delete with its keypad modifier,
    // goes to the table.
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit DeletePressed();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void JobListView::focusInEvent(QFocusEvent *event) {
    QTableView::focusInEvent(event);
    // The base class need not repaint every cell of the selected row, and the delegate draws them
    // all differently now.
    viewport()->update();
}

void JobListView::focusOutEvent(QFocusEvent *event) {
    QTableView::focusOutEvent(event);
    viewport()->update();
}

void JobListView::dragEnterEvent(QDragEnterEvent *event) {
    if (DroppedFiles(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void JobListView::dragMoveEvent(QDragMoveEvent *event) {
    // Moves are accepted or refused on their own, so the test is repeated here. The base handler
    // is not called, as it would ask the model about the data.
    if (DroppedFiles(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void JobListView::dropEvent(QDropEvent *event) {
    const QStringList files = DroppedFiles(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit FilesDropped(files);
}

} // namespace kelvara
