#pragma once

#include <QString>

namespace kelvara {

// Where a row of the job list stands. A row waits until its batch reaches it; a new batch puts
// every row back to waiting.
enum class RowState { Waiting, Downloading, Converting, Done, Failed, Stopped };

// The state's word as the window's Status column shows it: "Waiting", "Converting", ...
QString StateWord(RowState state);

// The state's word as machines read it: "waiting", "converting", ...
QString StateKey(RowState state);

// What the Status column shows: the word, and the percentage while the row downloads or
// converts ("Converting 41 %").
QString StatusText(RowState state, int percent);

// Whether the row is at work: its percentage means something, and a stop ends it.
bool IsActive(RowState state);

} // namespace kelvara
