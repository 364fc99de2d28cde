#include "cli/Console.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace kelvara {

namespace {

constexpr int BarWidth = 24;
constexpr int NameWidth = 28;

const char *StageName(Console::Stage stage) {
    return stage == Console::Stage::Downloading ? "downloading" : "converting";
}

QString Clock(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
}

void Print(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QString JsonString(const QString &text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

void Console::Message(const char *caption, const QString &text) {
    ClearLive();
    Print(err_, QStringLiteral("kelvara-cli: %1: %2\n").arg(caption, text));
    DrawLive();
}

void Console::Error(const QString &text) {
    Message("ERROR", text);
}

void Console::Information(const QString &text) {
    if (mode_ != Mode::Quiet)
        Message("INFORMATION", text);
}

void Console::Json(const QString &input, const char *state, const QString &key,
                   const QString &value) {
    Print(out_, QStringLiteral("{\"input\":%1,\"state\":\"%2\"%3}\n")
                    .arg(JsonString(input), state,
                         key.isEmpty() ? QString() : ",\"" + key + "\":" + value));
}

void Console::SetStage(int slot, const QString &input, Stage stage) {
    LiveRow &row = live_[slot];
    if (row.input == input && row.stage == stage && row.since.isValid())
        return;
    row.input = input;
    row.stage = stage;
    row.percent = -1;
    row.stagePercent = 0;
    row.since.start();
    if (mode_ == Mode::Json)
        Json(input, StageName(stage), {}, {});
    else if (mode_ == Mode::Terminal) {
        ClearLive();
        DrawLive();
    }
}

void Console::SetProgress(int slot, int percent) {
    const auto found = live_.find(slot);
    if (found == live_.end() || found->second.percent == percent)
        return;
    LiveRow &row = found->second;
    if (row.percent < 0)
        row.stagePercent = percent;
    row.percent = percent;
    if (mode_ == Mode::Json)
        Json(row.input, StageName(row.stage), "percent", QString::number(percent));
    else if (mode_ == Mode::Terminal) {
        ClearLive();
        DrawLive();
    }
}

void Console::EndRow(int slot) {
    ClearLive();
    live_.erase(slot);
}

void Console::Done(int slot, const QString &input, const QString &output) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, "done", "output", JsonString(output));
    else if (mode_ == Mode::Terminal)
        Print(out_, QFileInfo(input).fileName() + " -> " + output + "\n");
    else if (mode_ == Mode::Plain)
        Print(out_, output + "\n");
    DrawLive();
}

void Console::Failed(int slot, const QString &input, const QString &message) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, "failed", "message", JsonString(message));
    DrawLive();
}

void Console::Cancelled(int slot, const QString &input) {
    EndRow(slot);
    if (mode_ == Mode::Json)
        Json(input, "cancelled", {}, {});
    DrawLive();
}

void Console::Summary(int converted, int failed, double seconds) {
    ClearLive();
    if (mode_ == Mode::Json)
        Print(out_, QStringLiteral("{\"converted\":%1,\"failed\":%2,\"seconds\":%3}\n")
                        .arg(converted)
                        .arg(failed)
                        .arg(seconds, 0, 'f', 1));
    else if (mode_ != Mode::Quiet)
        Print(err_, QStringLiteral("kelvara-cli: %1 converted, %2 failed, %3 s\n")
                        .arg(converted)
                        .arg(failed)
                        .arg(seconds, 0, 'f', 1));
}

// The live lines are redrawn in place: up to the first of them, erase to the end, draw again.
void Console::ClearLive() {
    if (mode_ != Mode::Terminal || drawnLines_ == 0)
        return;
    Print(out_, QStringLiteral("\x1b[%1A\x1b[J").arg(drawnLines_));
    drawnLines_ = 0;
}

void Console::DrawLive() {
    if (mode_ != Mode::Terminal || drawnLines_ != 0)
        return;
    QString text;
    for (const auto &[slot, row] : live_)
        text += LiveLine(row) + '\n';
    Print(out_, text);
    drawnLines_ = static_cast<int>(live_.size());
}

QString Console::LiveLine(const LiveRow &row) const {
    QString name = row.stage == Stage::Downloading ? row.input : QFileInfo(row.input).fileName();
    if (name.size() > NameWidth)
        name = name.left(NameWidth - 3) + "...";
    const int percent = qMax(row.percent, 0);
    const int filled = percent * BarWidth / 100;
    const QString bar = QString(filled, u'#') + QString(BarWidth - filled, u'-');

    // The speed is the stage's percent per second so far, and the time left follows from it.
    QString speed = QStringLiteral("   --%/s");
    QString left = QStringLiteral("--:-- left");
    const double seconds = row.since.elapsed() / 1000.0;
    const int gained = percent - row.stagePercent;
    if (row.percent >= 0 && gained > 0 && seconds > 0.2) {
        const double rate = gained / seconds;
        speed = QStringLiteral("%1%/s").arg(rate, 5, 'f', 1);
        left = Clock(static_cast<qint64>((100 - percent) / rate + 0.5)) + " left";
    }
    return QStringLiteral("%1 %2 [%3] %4% %5 %6")
        .arg(name, -NameWidth)
        .arg(row.stage == Stage::Downloading ? "get" : "enc")
        .arg(bar)
        .arg(percent, 3)
        .arg(speed, left);
}

} // namespace kelvara
