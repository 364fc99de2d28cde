#pragma once

#include "batch/BatchState.h"
#include "batch/JobListModel.h"
#include "batch/Messages.h"

#include <QString>
#include <QStringList>
#include <optional>

// The list commands' rules, on the job list and the batch state; the window asks for the input,
// calls one of these and shows what it returns.
namespace kelvara {

// What the window shows after a list command.
struct ListCommandResult {
    int SelectRow = -1;                 // the row to select, or -1 for none
    std::optional<Message> Information; // a message for the user
};

// A local file's source, its key for "listed already": the path made absolute, with "." and
// "..", and doubled separators, resolved.
QString LocalSource(const QString &path);

// Add FLV File and a drop: each path's source becomes a local row unless a row has it already,
// and the output folder becomes its folder. The last path's row is the one to select.
ListCommandResult AddLocalFiles(JobListModel &jobs, BatchState &state, const QStringList &paths);

// Add YouTube URL: the typed text, trimmed, becomes a watch-page row of the site at `siteBase`
// unless a row has it already, which is then the one to select; any other text is refused.
ListCommandResult AddYouTubePage(JobListModel &jobs, const QString &typed, const QString &siteBase);

// Delete: removes the selected row (-1 when none is), and the row before it, or else the first
// row, is the one to select.
ListCommandResult DeleteJob(JobListModel &jobs, int selectedRow);

// What becomes of an input that names no regular file.
enum class NonFileInput { PassOver, Add };

// The program's arguments and kelvara-cli's inputs, one at a time: an address (a scheme and
// "://") is added as Add YouTube URL adds a typed one; anything else is a local path, added as
// Add FLV File adds a chosen one, or passed over when it names no regular file and `nonFiles`
// says so.
ListCommandResult AddInput(JobListModel &jobs, BatchState &state, const QString &input,
                           const QString &siteBase, NonFileInput nonFiles);

// Whether an input is an address rather than a local path.
bool IsAddressInput(const QString &input);

} // namespace kelvara
