#include "batch/JobListCommands.h"

#include "util/FileHelpers.h"
#include "youtube/YouTubeHelpers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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
        return {-1, Message{MessageId::NotAWatchPage}};
    return {jobs.AppendRow(JobKind::YouTubePage, text), {}};
}

ListCommandResult DeleteJob(JobListModel &jobs, int selectedRow) {
    if (selectedRow < 0 || selectedRow >= jobs.RowCount())
        return {-1, Message{MessageId::NothingSelected}};
    jobs.DeleteRow(selectedRow);
    if (jobs.RowCount() == 0)
        return {};
    return {selectedRow > 0 ? selectedRow - 1 : 0, {}};
}

bool IsAddressInput(const QString &input) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(TrimControl(input)).hasMatch();
}

ListCommandResult AddInput(JobListModel &jobs, BatchState &state, const QString &input,
                           const QString &siteBase, NonFileInput nonFiles) {
    if (IsAddressInput(input))
        return AddYouTubePage(jobs, input, siteBase);
    // One path a file: "." and ".." resolved, so that a file named two ways is listed once.
    const QFileInfo file(input);
    if (nonFiles == NonFileInput::PassOver && !file.isFile())
        return {};
    return AddLocalFiles(jobs, state,
                         {QDir::toNativeSeparators(QDir::cleanPath(file.absoluteFilePath()))});
}

} // namespace kelvara
