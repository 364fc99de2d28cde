#pragma once

#include "batch/BatchState.h"
#include "batch/Messages.h"
#include "batch/RowState.h"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace kelvara {

// The job list: rows in batch order, each a kind, a source, an output and where it stands.
// Shown by the window's list in three columns; the kind travels with its row. The batch driver
// writes a row's state; views only read it.
class JobListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { SourceColumn = 0, OutputColumn = 1, StatusColumn = 2, ColumnCount };
    static constexpr int KindRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    int RowCount() const { return static_cast<int>(rows_.size()); }
    JobKind Kind(int row) const;
    QString Source(int row) const;
    QString Output(int row) const;
    void SetOutput(int row, const QString &output);
    RowState State(int row) const;
    int Progress(int row) const;    // 0 to 100 while the row is at work, else 0
    Message Failure(int row) const; // why a failed row failed
    // A new state begins at 0 %.
    void SetState(int row, RowState state);
    // Ignored unless the row is at work.
    void SetProgress(int row, int percent);
    void SetFailed(int row, const Message &failure);
    // The row is done with `output`, which was there before the batch reached it: nothing was
    // converted for it.
    void SetFound(int row, const QString &output);
    bool Found(int row) const; // done with an output that was there already
    // A batch begins: every output is cleared and every row waits again.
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
        RowState state = RowState::Waiting;
        int percent = 0;
        Message failure;
        bool found = false;
    };
    bool Exists(int row) const { return row >= 0 && row < RowCount(); }
    void Changed(int row, Column first, Column last);
    std::vector<Row> rows_;
};

} // namespace kelvara
