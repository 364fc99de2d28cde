/*
 * Keeps the batch's rows in a vector and presents them to Qt views as a flat table. Setters ignore
 * a row number that doesn't exist; otherwise they write the field first and then emit dataChanged,
 * so a view that re-reads at once gets the new value. Getters answer a missing row with a neutral
 * default. SetFailed and SetFound build on SetState, which also restarts the percentage.
 */
#include "batch/JobListModel.h"

namespace kelvara {

JobKind JobListModel::Kind(int row) const {
    return Exists(row) ? rows_[row].kind : JobKind::LocalFile;
}

QString JobListModel::Source(int row) const {
    return Exists(row) ? rows_[row].source : QString();
}

QString JobListModel::Output(int row) const {
    return Exists(row) ? rows_[row].output : QString();
}

RowState JobListModel::State(int row) const {
    return Exists(row) ? rows_[row].state : RowState::Waiting;
}

int JobListModel::Progress(int row) const {
    return Exists(row) ? rows_[row].percent : 0;
}

Message JobListModel::Failure(int row) const {
    return Exists(row) ? rows_[row].failure : Message();
}

void JobListModel::Changed(int row, Column first, Column last) {
    emit dataChanged(index(row, first), index(row, last));
}

void JobListModel::SetOutput(int row, const QString &output) {
    if (!Exists(row))
        return;
    rows_[row].output = output;
    Changed(row, OutputColumn, OutputColumn);
}

void JobListModel::SetState(int row, RowState state) {
    if (!Exists(row))
        return;
    rows_[row].state = state;
    rows_[row].percent = 0;
    Changed(row, StatusColumn, StatusColumn);
}

void JobListModel::SetProgress(int row, int percent) {
    // Progress that arrives after the row has left an active state is dropped here, and an
    // unchanged percentage causes no repaint.
    if (!Exists(row) || !IsActive(rows_[row].state) || rows_[row].percent == percent)
        return;
    // A report outside the range is clamped, so 130 is stored as 100 and -5 as 0.
    rows_[row].percent = qBound(0, percent, 100);
    Changed(row, StatusColumn, StatusColumn);
}

void JobListModel::SetFailed(int row, const Message &failure) {
    if (!Exists(row))
        return;
    // Stored before SetState emits its signal, because a view may ask for the failed row's tip
    // during that signal.
    rows_[row].failure = failure;
    SetState(row, RowState::Failed);
}

void JobListModel::SetFound(int row, const QString &output) {
    if (!Exists(row))
        return;
    // SetState doesn't touch this flag; once set, it stays until ClearOutputs or until the row is
    // deleted.
    rows_[row].found = true;
    SetOutput(row, output);
    SetState(row, RowState::Done);
}

bool JobListModel::Found(int row) const {
    return Exists(row) && rows_[row].found;
}

void JobListModel::ClearOutputs() {
    // With no rows, the last index below would be built from row -1 and be invalid.
    if (rows_.empty())
        return;
    for (Row &row : rows_) {
        row.output.clear();
        row.state = RowState::Waiting;
        row.percent = 0;
        row.failure = Message();
        row.found = false;
    }
    // One signal covers the block from the first row's output to the last row's status, which
    // works because those columns are adjacent.
    emit dataChanged(index(0, OutputColumn), index(RowCount() - 1, StatusColumn));
}

int JobListModel::AppendRow(JobKind kind, const QString &source) {
    const int row = RowCount();
    // Qt needs the vector to change between the begin and end calls, so that views and persistent
    // indexes stay in step. The new row's number is the old row count.
    beginInsertRows({}, row, row);
    rows_.push_back({kind, source, QString(), RowState::Waiting, 0, Message()});
    endInsertRows();
    return row;
}

void JobListModel::DeleteRow(int row) {
    if (!Exists(row))
        return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

int JobListModel::FindSource(const QString &source) const {
    for (int row = 0; row < RowCount(); ++row) {
        if (rows_[row].source == source)
            return row;
    }
    return -1;
}

int JobListModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : RowCount();
}

int JobListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JobListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= RowCount())
        return {};
    const Row &row = rows_[index.row()];
    // Answered before the role filter and without looking at the column, so any cell of a row
    // yields its kind.
    if (role == KindRole)
        return static_cast<int>(row.kind);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole &&
        role != Qt::AccessibleDescriptionRole)
        return {};
    switch (index.column()) {
    case SourceColumn:
        return role == Qt::AccessibleDescriptionRole ? QVariant() : row.source;
    case OutputColumn:
        return role == Qt::AccessibleDescriptionRole ? QVariant() : row.output;
    case StatusColumn:
        // A failed row tells why in its tip, and to a screen reader as the cell's description.
        if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
            if (row.state != RowState::Failed)
                return {};
            // The encoder's own reason wins over the general message text when there is one.
            return row.failure.Reason.isEmpty() ? row.failure.Text() : row.failure.Reason;
        }
        return StatusText(row.state, row.percent);
    default:
        return {};
    }
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case SourceColumn:
        return QStringLiteral("FLV File / YouTube WebPage URL");
    case OutputColumn:
        return QStringLiteral("Output MP4 Video");
    case StatusColumn:
        return QStringLiteral("Status");
    default:
        return {};
    }
}

} // namespace kelvara
