#pragma once

#include "batch/Messages.h"
#include "batch/RowState.h"

#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <map>

namespace kelvara {

// Where kelvara-cli writes: messages on standard error, and on standard output either live
// progress lines (a terminal), JSON objects, one converted path a line, or nothing. Names and
// messages are printed with their control characters escaped; JSON holds them exactly.
class Console {
public:
    enum class Mode { Terminal, Json, Plain, Silent };

    // `quiet`: standard error gets only the errors.
    Console(Mode mode, bool quiet, std::FILE *out, std::FILE *err)
        : mode_(mode), quiet_(quiet), out_(out), err_(err) {}

    // An error, and the reason behind it on a line of its own when there is one.
    void Error(const QString &text, const QString &reason = {});
    void Information(const QString &text);

    // The row of slot `slot` is at work (downloading or converting) at `percent`.
    void ShowWork(int slot, const QString &input, RowState state, int percent);

    // `wasThere`: the output was there already, and nothing was converted.
    void Done(int slot, const QString &input, const QString &output, bool wasThere = false);
    // The row waits for `output`, which another job is writing.
    void Waiting(int slot, const QString &input, const QString &output);
    void Failed(int slot, const QString &input, const Message &failure);
    void Stopped(int slot, const QString &input);
    void Summary(int converted, int failed, int stopped, double seconds);

private:
    struct LiveRow {
        QString input;
        RowState state = RowState::Waiting;
        int percent = 0;
        int stagePercent = 0; // where the stage began, for its speed
        QElapsedTimer since;
    };

    void Say(const char *caption, const QString &text);
    void Json(const QString &input, RowState state, const QString &fields = {});
    void JsonPercent(const LiveRow &row);
    void EndRow(int slot);
    void ClearLive();
    void DrawLive();
    QString LiveLine(const LiveRow &row) const;

    Mode mode_;
    bool quiet_;
    std::FILE *out_;
    std::FILE *err_;
    std::map<int, LiveRow> live_;
    int drawnLines_ = 0;
};

// A JSON string literal holding `text`.
QString JsonString(const QString &text);

// `text` with every control character (C0, DEL, C1) shown as \xHH and every bidirectional
// control as \uHHHH, so that printing it cannot move the cursor, recolour the terminal or
// reorder what follows; a byte of a name that is not UTF-8 shows as \xHH too, and a backslash
// as \\, so that no text reads as an escape it is not.
QString EscapeControls(const QString &text);

} // namespace kelvara
