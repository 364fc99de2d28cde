#pragma once

#include "batch/BatchState.h"
#include "batch/JobListModel.h"

#include <QString>
#include <QStringList>

// The list commands' rules, on the job list and the batch state; the window asks for the input,
// calls one of these and shows what it returns.
namespace kelvara {

// What the window shows after a list command.
struct ListCommandResult {
    int SelectRow = -1;  // the row to select, or -1 for none
    QString Information; // a message for the user, or empty
};

// Add FLV File, a drop and the program's file arguments: each path becomes a local row unless a
// row has it already, and the output folder becomes the path's folder. The last path's row is
// the one to select.
ListCommandResult AddLocalFiles(JobListModel &jobs, BatchState &state, const QStringList &paths);

// Add YouTube URL: the typed text, trimmed, becomes a watch-page row of the site at `siteBase`
// unless a row has it already, which is then the one to select; any other text is refused.
ListCommandResult AddYouTubePage(JobListModel &jobs, const QString &typed, const QString &siteBase);

// Delete: removes the selected row (-1 when none is), and the row before it, or else the first
// row, is the one to select.
ListCommandResult DeleteJob(JobListModel &jobs, int selectedRow);

} // namespace kelvara
