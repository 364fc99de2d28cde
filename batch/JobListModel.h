#pragma once

#include "batch/BatchState.h"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace kelvara {

// The job list: rows in batch order, each a kind, a source and an output.
// Shown by the window's list in two columns; the kind travels with its row.
class JobListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { SourceColumn = 0, OutputColumn = 1 };
    static constexpr int KindRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    int RowCount() const { return static_cast<int>(rows_.size()); }
    JobKind Kind(int row) const;
    QString Source(int row) const;
    QString Output(int row) const;
    void SetOutput(int row, const QString &output);
    void ClearOutputs();
    int AppendRow(JobKind kind, const QString &source); // returns the new row's position
    void DeleteRow(int row);
    int FindSource(const QString &source) const; // exact, case-sensitive; -1 when absent

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row {
        JobKind kind;
        QString source;
        QString output;
    };
    std::vector<Row> rows_;
};

} // namespace kelvara
