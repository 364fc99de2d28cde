/*
 * Turns a row's state into its word for people or its key for machines through one constant table,
 * and builds the status text from the word, with a percentage only for the two states that count
 * as active.
 */
#include "batch/RowState.h"

#include "batch/EnumTable.h"

namespace kelvara {

namespace {

struct StateWords {
    RowState state;
    const char *word;
    const char *key;
};

constexpr StateWords Table[] = {
    {RowState::Waiting, "Waiting", "waiting"},
    {RowState::Downloading, "Downloading", "downloading"},
    {RowState::Converting, "Converting", "converting"},
    {RowState::Done, "Done", "done"},
    {RowState::Failed, "Failed", "failed"},
    {RowState::Stopped, "Stopped", "stopped"},
};

static_assert(RowsInEnumOrder(Table, &StateWords::state, RowState::Stopped),
              "one row a state, in the order of RowState");

} // namespace

QString StateWord(RowState state) {
    return QString::fromUtf8(RowOf(Table, state).word);
}

QString StateKey(RowState state) {
    return QString::fromUtf8(RowOf(Table, state).key);
}

QString StatusText(RowState state, int percent) {
    if (!IsActive(state))
        return StateWord(state);
    // Only %1 is a place marker; the lone % behind it stays as text.
    return StateWord(state) + QStringLiteral(" %1 %").arg(percent);
}

bool IsActive(RowState state) {
    return state == RowState::Downloading || state == RowState::Converting;
}

} // namespace kelvara
