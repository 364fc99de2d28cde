/*
 * Resets the current row's fields between rows and derives the program's folder.
 */
#include "batch/BatchState.h"

#include <QCoreApplication>

namespace kelvara {

void BatchState::BeginRow(qint32 row, const QString &source) {
    CurrentIndex = row;
    CurrentSource = source;
    CurrentOutput.clear();
    TempDownload.clear();
    VideoId.clear();
    VideoTitle.clear();
}

void BatchState::EndRows() {
    CurrentIndex = -1;
    CurrentOutput.clear();
    TempDownload.clear();
}

QString CurrentProgramFolder() {
    const QString program = QCoreApplication::applicationFilePath();
    // The +1 keeps the slash: "/opt/app/run" gives "/opt/app/"; without a slash, -1 + 1 gives an
    // empty string.
    return program.left(program.lastIndexOf(u'/') + 1);
}

} // namespace kelvara
