/*
 * Writes the state of the running rows and the messages about them in the form the mode asks for.
 * Each slot at work has an entry in a map, made by the first progress report and erased when the
 * row ends or starts to wait. On a terminal these entries are drawn as a block at the bottom of
 * the output, and a counter remembers how many lines of it are on the screen. Anything else that
 * is printed must first clear the block and afterwards draw it again, or the cursor movements
 * would hit the wrong lines.
 */
#include "cli/Console.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace kelvara {

namespace {

constexpr int BarWidth = 24;
// Includes the three dots of a shortened name: 40 characters become the first 25 and "...".
constexpr int NameWidth = 28;

// Minutes don't roll over into hours: 125 seconds give "2:05" and 3725 give "62:05".
QString Clock(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
}

// The flush after each write keeps the two streams in order when both go to one terminal, which
// the clearing and redrawing around messages depends on.
void Print(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The ranges hold the direction marks, the embeddings and overrides, and the isolates, with the
// characters that close them.
bool IsBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

// A text is wrapped in an array because QJsonDocument takes only an array or an object at its top.
// The compact form is ["a"], and dropping the first and last byte leaves "a" with its quotes.
QString JsonString(const QString &text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString EscapeControls(const QString &text) {
    QString printable;
    printable.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A low surrogate after a high one is half of an ordinary character: U+1F480 is D83D DC80
        // and must pass whole. The same DC80 on its own is printed as \x80.
        const bool paired = QChar::isLowSurrogate(c) && i > 0 && text[i - 1].isHighSurrogate();
        if (c == u'\\')
            // Doubled, so that a name holding the text "\x07" never prints as one holding
            // the control character.
            printable += QStringLiteral("\\\\");
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            printable += QStringLiteral("\\x%1").arg(int(c), 2, 16, QChar(u'0'));
        else if (IsBidiControl(c))
            printable += QStringLiteral("\\u%1").arg(int(c), 4, 16, QChar(u'0'));
        else if (c >= 0xDC80 && c <= 0xDCFF && !paired)
            // A byte of a name that is not UTF-8, as PathFromNative carries it.
            printable += QStringLiteral("\\x%1").arg(int(c - 0xDC00), 2, 16, QChar(u'0'));
        else
            printable += text[i];
    }
    return printable;
}

// Passing both texts to one arg call fills the markers in a single pass, so a "%1" inside a file
// name is not replaced. Newlines are escaped too, which keeps a message on one line.
void Console::Say(const char *caption, const QString &text) {
    ClearLive();
    Print(err_, QStringLiteral("kelvara-cli: %1: %2\n").arg(caption, EscapeControls(text)));
    DrawLive();
}

void Console::Error(const QString &text, const QString &reason) {
    Say("ERROR", text);
    if (!reason.isEmpty())
        Say("REASON", reason);
}

void Console::Information(const QString &text) {
    if (!quiet_)
        Say("INFORMATION", text);
}

// `fields` is finished JSON that starts with its own comma and goes in unchanged, so callers must
// have put any text in it through JsonString.
void Console::Json(const QString &input, RowState state, const QString &fields) {
    Print(out_, QStringLiteral("{\"input\":%1,\"state\":%2%3}\n")
                    .arg(JsonString(input), JsonString(StateKey(state)), fields));
}

void Console::ShowWork(int slot, const QString &input, RowState state, int percent) {
    LiveRow &row = live_[slot];
    // The invalid timer marks an entry the lookup above has just created, whose default fields
    // could otherwise pass for a known stage.
    const bool newStage = row.input != input || row.state != state || !row.since.isValid();
    if (!newStage && row.percent == percent)
        return;
    if (newStage) {
        row.input = input;
        row.state = state;
        // A stage first seen at 30 percent counts its speed from 30, not from 0.
        row.stagePercent = percent;
        row.since.start();
    }
    row.percent = percent;
    // A new stage gives two JSON lines, the bare state and then its percentage. The other two
    // modes keep the entry up to date but print nothing.
    if (mode_ == Mode::Json) {
        if (newStage)
            Json(input, state);
        JsonPercent(row);
    } else if (mode_ == Mode::Terminal) {
        ClearLive();
        DrawLive();
    }
}

// Leaves the block cleared, so the caller prints its own line and then calls DrawLive. A slot
// without an entry is fine.
void Console::EndRow(int slot) {
    ClearLive();
    live_.erase(slot);
}

void Console::JsonPercent(const LiveRow &row) {
    Json(row.input, row.state, ",\"percent\":" + QString::number(row.percent));
}

void Console::Done(int slot, const QString &input, const QString &output, bool wasThere) {
    // A row that is done has come to the end of its stage, whatever the encoder last said.
    if (const auto found = live_.find(slot);
        mode_ == Mode::Json && found != live_.end() && found->second.percent < 100) {
        // Has to come before EndRow, which erases the entry. A row that never showed any work has
        // none and goes straight to its closing line.
        found->second.percent = 100;
        JsonPercent(found->second);
    }
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, RowState::Done,
             ",\"output\":" + JsonString(output) + (wasThere ? ",\"skipped\":true" : ""));
    else if (mode_ == Mode::Terminal)
        Print(out_, EscapeControls(QFileInfo(input).fileName() + " -> " + output) +
                        (wasThere ? " (there already)\n" : "\n"));
    else if (mode_ == Mode::Plain)
        Print(out_, EscapeControls(output) + "\n");
    DrawLive();
}

// Dropping the entry means that work shown later in this slot starts a new stage with a fresh
// clock.
void Console::Waiting(int slot, const QString &input, const QString &output) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, RowState::Waiting, ",\"output\":" + JsonString(output));
    else
        Information(QStringLiteral("waiting for \"%1\", which another job is writing").arg(output));
    // Information may already have redrawn the block, and then this does nothing; in quiet mode it
    // prints nothing and the redraw happens here.
    DrawLive();
}

// Outside JSON this only takes the live line away and prints no text of the failure. In JSON the
// reason is present even when it is empty.
void Console::Failed(int slot, const QString &input, const Message &failure) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, RowState::Failed,
             ",\"message\":" + JsonString(failure.Text()) +
                 ",\"reason\":" + JsonString(failure.Reason));
    DrawLive();
}

void Console::Stopped(int slot, const QString &input) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, RowState::Stopped);
    DrawLive();
}

// The block is not drawn again, so this belongs at the very end. Quiet mode drops the summary for
// people but not the JSON one.
void Console::Summary(int converted, int failed, int stopped, double seconds) {
    ClearLive();
    if (mode_ == Mode::Json)
        Print(out_,
              QStringLiteral("{\"converted\":%1,\"failed\":%2,\"stopped\":%3,\"seconds\":%4}\n")
                  .arg(converted)
                  .arg(failed)
                  .arg(stopped)
                  .arg(seconds, 0, 'f', 1));
    else if (!quiet_)
        Print(err_, QStringLiteral("kelvara-cli: %1 converted, %2 failed, %3 stopped, %4 s\n")
                        .arg(converted)
                        .arg(failed)
                        .arg(stopped)
                        .arg(seconds, 0, 'f', 1));
}

// The live lines are redrawn in place: up to the first of them, erase to the end, draw again.
void Console::ClearLive() {
    // With nothing drawn the sequence must not be sent, as terminals commonly read a count of 0 as
    // 1 and would erase a line above the block. For three lines it moves up three and erases to
    // the end of the screen.
    if (mode_ != Mode::Terminal || drawnLines_ == 0)
        return;
    Print(out_, QStringLiteral("\x1b[%1A\x1b[J").arg(drawnLines_));
    drawnLines_ = 0;
}

void Console::DrawLive() {
    // Drawing over a block that is still there would leave two copies, so new values show only
    // after ClearLive. The map is ordered by slot, which keeps the rows in a steady order.
    if (mode_ != Mode::Terminal || drawnLines_ != 0)
        return;
    QString text;
    for (const auto &[slot, row] : live_)
        text += LiveLine(row) + '\n';
    Print(out_, text);
    drawnLines_ = static_cast<int>(live_.size());
}

QString Console::LiveLine(const LiveRow &row) const {
    const bool downloading = row.state == RowState::Downloading;
    // An address is shown whole, a file without its folders. Escaping comes before the cut, so the
    // width is measured on what is really printed.
    QString name = EscapeControls(downloading ? row.input : QFileInfo(row.input).fileName());
    if (name.size() > NameWidth)
        name = name.left(NameWidth - 3) + "...";
    // Rounds down: 41 percent fills 9 of 24 cells and 99 percent fills 23, so the bar is full only
    // at 100. The percentage must lie from 0 to 100, or one of the two lengths turns negative.
    const int filled = row.percent * BarWidth / 100;
    const QString bar = QString(filled, u'#') + QString(BarWidth - filled, u'-');

    // The speed is the stage's percent per second so far, and the time left follows from it.
    QString speed = QStringLiteral("   --%/s");
    QString left = QStringLiteral("--:-- left");
    const double seconds = row.since.elapsed() / 1000.0;
    const int gained = row.percent - row.stagePercent;
    // A gain above zero keeps the rate from being zero in the division below, and the short wait
    // avoids wild first figures. From 10 to 40 percent in 6 seconds is 5.0 a second, which leaves
    // 60 / 5 = 12 seconds, shown as "0:12 left".
    if (gained > 0 && seconds > 0.2) {
        const double rate = gained / seconds;
        speed = QStringLiteral("%1%/s").arg(rate, 5, 'f', 1);
        left = Clock(static_cast<qint64>((100 - row.percent) / rate + 0.5)) + " left";
    }
    // The fixed widths keep the columns from shifting as the numbers grow.
    return QStringLiteral("%1 %2 [%3] %4% %5 %6")
        .arg(name, -NameWidth)
        .arg(downloading ? "get" : "enc")
        .arg(bar)
        .arg(row.percent, 3)
        .arg(speed, left);
}

} // namespace kelvara
