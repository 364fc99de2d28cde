#pragma once

#include <QString>
#include <QtGlobal>

namespace kelvara {

// The kind of a job row; the values are what the row keeps.
enum class JobKind { LocalFile = 0, YouTubePage = 1 };

// The record of the batch in progress, owned by the main window for its whole life.
// The encoder child and its pipes live in the driver's EncoderProcess.
struct BatchState {
    QString ProgramFolder; // folder of the program file, with its trailing separator
    QString OutputFolder;
    qint32 CurrentIndex = -1;
    QString CurrentSource;
    QString CurrentOutput;
    QString TempDownload;
    bool PollBusy = false;
    quint32 ReadChunkSize = 1024;
    QString VideoId;
    QString VideoTitle;

    // Row `row` becomes the current one, with `source` as its input, nothing named and nothing
    // downloaded yet.
    void BeginRow(qint32 row, const QString &source);
    // No row is current any more: the batch has ended or was stopped.
    void EndRows();
};

// The folder of the running program's file, with its trailing separator.
QString CurrentProgramFolder();

} // namespace kelvara
