/*
 * Holds the wording and box kind of the messages in one constant table, indexed directly by the
 * MessageId's number. Text and Kind look up their row there at each call, so a Message carries
 * only its id and values, not the words.
 */
#include "batch/Messages.h"

#include "batch/EnumTable.h"
#include "util/FileHelpers.h"

namespace kelvara {

namespace {

struct MessageWords {
    MessageId id;
    MessageKind kind;
    // A part next to a quoted value must bring its own space, since Text joins the pieces without
    // adding any.
    const char *before; // the text, or the part before the quoted value
    const char *after;  // the part after the quoted value; null when the text quotes none
};

constexpr MessageWords Table[] = {
    {MessageId::EncoderMissing, MessageKind::Error,
     "MPEG4 codec files missed, software need re-install.", nullptr},
    {MessageId::NoOutputFolder, MessageKind::Information, "Please select a output folder.",
     nullptr},
    {MessageId::FolderMissing, MessageKind::Error, "Directory ", " don't exists."},
    {MessageId::RowNotConverted, MessageKind::Error, "Can't convert ", "."},
    {MessageId::EncoderNotStarted, MessageKind::Error, "Can't convert video.", nullptr},
    {MessageId::BatchConverted, MessageKind::Information,
     "Conversion successfully, output MP4 files save in the output folder.", nullptr},
    {MessageId::PageUnreadable, MessageKind::Error, "Can't read YouTube webpage ", "."},
    {MessageId::NoVideoInformation, MessageKind::Error,
     "Can't read YouTube video information in webpage ", "."},
    {MessageId::NoTempFile, MessageKind::Error, "Can't create temp file for YouTube page ", "."},
    {MessageId::DownloadFailed, MessageKind::Error, "Can't read this YouTube webpage URL ", "."},
    {MessageId::NotAWatchPage, MessageKind::Information, "Please input a YouTube webpage URL.",
     nullptr},
    {MessageId::NothingSelected, MessageKind::Information,
     "Please select one FLV file or youtube page.", nullptr},
};

// RowOf indexes without a range check, so a misplaced row has to stop the build here. When an id
// is added at the end of the enum, the last id named here must change with it.
static_assert(RowsInEnumOrder(Table, &MessageWords::id, MessageId::NothingSelected),
              "one row a message, in the order of MessageId");

} // namespace

QString Message::Text() const {
    const MessageWords &words = RowOf(Table, Id);
    // A null second part means the message quotes nothing, so Value is left out even if it was
    // set.
    if (!words.after)
        return QString::fromUtf8(words.before);
    return QString::fromUtf8(words.before) + Quoted(Value) + QString::fromUtf8(words.after);
}

MessageKind Message::Kind() const {
    return RowOf(Table, Id).kind;
}

} // namespace kelvara
