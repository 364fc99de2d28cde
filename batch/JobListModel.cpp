#include "batch/JobListModel.h"

namespace kelvara {

JobKind JobListModel::Kind(int row) const {
    return row >= 0 && row < RowCount() ? rows_[row].kind : JobKind::LocalFile;
}

QString JobListModel::Source(int row) const {
    return row >= 0 && row < RowCount() ? rows_[row].source : QString();
}

QString JobListModel::Output(int row) const {
    return row >= 0 && row < RowCount() ? rows_[row].output : QString();
}

void JobListModel::SetOutput(int row, const QString &output) {
    if (row < 0 || row >= RowCount())
        return;
    rows_[row].output = output;
    const QModelIndex cell = index(row, OutputColumn);
    emit dataChanged(cell, cell);
}

void JobListModel::ClearOutputs() {
    if (rows_.empty())
        return;
    for (Row &row : rows_)
        row.output.clear();
    emit dataChanged(index(0, OutputColumn), index(RowCount() - 1, OutputColumn));
}

int JobListModel::AppendRow(JobKind kind, const QString &source) {
    const int row = RowCount();
    beginInsertRows({}, row, row);
    rows_.push_back({kind, source, QString()});
    endInsertRows();
    return row;
}

void JobListModel::DeleteRow(int row) {
    if (row < 0 || row >= RowCount())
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
    return parent.isValid() ? 0 : RowCount();
}

int JobListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant JobListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= RowCount())
        return {};
    const Row &row = rows_[index.row()];
    if (role == KindRole)
        return static_cast<int>(row.kind);
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
        return index.column() == SourceColumn ? row.source : row.output;
    return {};
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case SourceColumn:
        return QStringLiteral("FLV File / YouTube WebPage URL");
    case OutputColumn:
        return QStringLiteral("Output MP4 Video");
    default:
        return {};
    }
}

} // namespace kelvara
