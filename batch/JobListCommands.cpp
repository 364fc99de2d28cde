#include "batch/JobListCommands.h"

#include "util/FileHelpers.h"
#include "youtube/YouTubeHelpers.h"

namespace kelvara {

ListCommandResult AddLocalFiles(JobListModel &jobs, BatchState &state, const QStringList &paths) {
    ListCommandResult result;
    for (const QString &path : paths) {
        state.OutputFolder = FolderPart(path);
        const int existing = jobs.FindSource(path);
        result.SelectRow = existing >= 0 ? existing : jobs.AppendRow(JobKind::LocalFile, path);
    }
    return result;
}

ListCommandResult AddYouTubePage(JobListModel &jobs, const QString &typed,
                                 const QString &siteBase) {
    const QString text = TrimControl(typed);
    if (const int existing = jobs.FindSource(text); existing >= 0)
        return {existing, {}};
    if (!IsWatchPageAddress(text, siteBase))
        return {-1, QStringLiteral("Please input a YouTube webpage URL.")};
    return {jobs.AppendRow(JobKind::YouTubePage, text), {}};
}

ListCommandResult DeleteJob(JobListModel &jobs, int selectedRow) {
    if (selectedRow < 0 || selectedRow >= jobs.RowCount())
        return {-1, QStringLiteral("Please select one FLV file or youtube page.")};
    jobs.DeleteRow(selectedRow);
    if (jobs.RowCount() == 0)
        return {};
    return {selectedRow > 0 ? selectedRow - 1 : 0, {}};
}

} // namespace kelvara
