#pragma once

#include <QString>
#include <utility>

namespace kelvara {

// Every message the core raises. Its words live in one table (Messages.cpp); views show or
// print the text and act on the identity, never on the words.
enum class MessageId {
    EncoderMissing,     // the encoder check failed
    NoOutputFolder,     // the folder picker was cancelled
    FolderMissing,      // the chosen folder does not exist; value: the folder
    RowNotConverted,    // a row's encoder left no output; value: the row's input
    EncoderNotStarted,  // the encoder would not start: the batch ends at this row
    BatchConverted,     // the last row converted
    PageUnreadable,     // value: the watch-page address
    NoVideoInformation, // value: the watch-page address
    NoTempFile,         // value: the watch-page address
    DownloadFailed,     // value: the watch-page address
    NotAWatchPage,      // a typed or given address is not one of the site's watch pages
    NothingSelected,    // Delete without a selected row
};

// Which box shows a message: caption "ERROR" with the error icon, or "INFORMATION".
enum class MessageKind { Error, Information };

// One raised message: its identity, the value it quotes, and for a failed row the encoder's
// own last word on why (empty when there is none).
struct Message {
    Message() = default;
    Message(MessageId id, QString value = {}, QString reason = {})
        : Id(id), Value(std::move(value)), Reason(std::move(reason)) {}

    MessageId Id = MessageId::EncoderMissing;
    QString Value;
    QString Reason;

    QString Text() const; // the exact text, with the value quoted where the words have one
    MessageKind Kind() const;
};

} // namespace kelvara
