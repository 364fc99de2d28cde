#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <map>

namespace kelvara {

// Where kelvara-cli writes: messages on standard error, and on standard output either live
// progress lines (a terminal), JSON objects, or one converted path a line.
class Console {
public:
    enum class Mode { Terminal, Json, Plain, Quiet };
    enum class Stage { Downloading, Converting };

    Console(Mode mode, std::FILE *out, std::FILE *err) : mode_(mode), out_(out), err_(err) {}

    Mode GetMode() const { return mode_; }

    void Error(const QString &text);
    void Information(const QString &text);

    // A row of slot `slot` entered a stage, or moved on within it.
    void SetStage(int slot, const QString &input, Stage stage);
    void SetProgress(int slot, int percent);

    void Done(int slot, const QString &input, const QString &output);
    void Failed(int slot, const QString &input, const QString &message);
    void Cancelled(int slot, const QString &input);
    void Summary(int converted, int failed, double seconds);

private:
    struct LiveRow {
        QString input;
        Stage stage = Stage::Converting;
        int percent = -1;
        int stagePercent = 0; // where the stage began, for its speed
        QElapsedTimer since;
    };

    void Message(const char *caption, const QString &text);
    void Json(const QString &input, const char *state, const QString &key, const QString &value);
    void EndRow(int slot);
    void ClearLive();
    void DrawLive();
    QString LiveLine(const LiveRow &row) const;

    Mode mode_;
    std::FILE *out_;
    std::FILE *err_;
    std::map<int, LiveRow> live_;
    int drawnLines_ = 0;
};

// A JSON string literal holding `text`.
QString JsonString(const QString &text);

} // namespace kelvara
