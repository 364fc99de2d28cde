#include "batch/Messages.h"

#include "util/FileHelpers.h"

#include <iterator>

namespace kelvara {

namespace {

struct MessageWords {
    MessageId id;
    MessageKind kind;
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

constexpr bool EveryIdentityInItsRow() {
    for (std::size_t row = 0; row < std::size(Table); ++row) {
        if (Table[row].id != static_cast<MessageId>(row))
            return false;
    }
    return std::size(Table) == static_cast<std::size_t>(MessageId::NothingSelected) + 1;
}
static_assert(EveryIdentityInItsRow(), "one row a message, in the order of MessageId");

const MessageWords &WordsOf(MessageId id) {
    return Table[static_cast<std::size_t>(id)];
}

} // namespace

QString Message::Text() const {
    const MessageWords &words = WordsOf(Id);
    if (!words.after)
        return QString::fromUtf8(words.before);
    return QString::fromUtf8(words.before) + Quoted(Value) + QString::fromUtf8(words.after);
}

MessageKind Message::Kind() const {
    return WordsOf(Id).kind;
}

} // namespace kelvara
