/*
 * Turns user input into changes to the job list and reports which row to select or what to say.
 * AddInput sorts an input into address or local path and hands it to the matching add function.
 * Both of those look the source up first, so a listed one is selected again instead of being
 * appended.
 */
#include "batch/JobListCommands.h"

#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "youtube/YouTubeHelpers.h"

#include <QDir>
#include <QRegularExpression>
#include <sys/stat.h>

namespace kelvara {

QString LocalSource(const QString &path) {
    return QDir::toNativeSeparators(AbsolutePath(path));
}

ListCommandResult AddLocalFiles(JobListModel &jobs, BatchState &state, const QStringList &paths) {
    ListCommandResult result;
    for (const QString &path : paths) {
        const QString source = LocalSource(path);
        // Set even when the path is already listed, so with several paths the last one decides the
        // folder.
        state.OutputFolder = FolderPart(source);
        const int existing = jobs.FindSource(source);
        result.SelectRow = existing >= 0 ? existing : jobs.AppendRow(JobKind::LocalFile, source);
    }
    return result;
}

ListCommandResult AddYouTubePage(JobListModel &jobs, const QString &typed,
                                 const QString &siteBase) {
    const QString text = TrimControl(typed);
    // This lookup covers rows of both kinds and runs before the address check, so a listed text is
    // never refused.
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
    // Deleting row 2 selects row 1; deleting row 0 selects the row that moved up into its place.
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
    struct stat info {};
    // stat follows links, so a link to a regular file counts as one; a failed stat passes the
    // input over.
    if (nonFiles == NonFileInput::PassOver &&
        (::stat(NativePath(input).constData(), &info) != 0 || !S_ISREG(info.st_mode)))
        return {};
    return AddLocalFiles(jobs, state, {input});
}

} // namespace kelvara
