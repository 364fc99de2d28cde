#include "batch/RowState.h"

#include <iterator>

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

constexpr bool EveryStateInItsRow() {
    for (std::size_t row = 0; row < std::size(Table); ++row) {
        if (Table[row].state != static_cast<RowState>(row))
            return false;
    }
    return std::size(Table) == static_cast<std::size_t>(RowState::Stopped) + 1;
}
static_assert(EveryStateInItsRow(), "one row a state, in the order of RowState");

const StateWords &WordsOf(RowState state) {
    return Table[static_cast<std::size_t>(state)];
}

} // namespace

QString StateWord(RowState state) {
    return QString::fromUtf8(WordsOf(state).word);
}

QString StateKey(RowState state) {
    return QString::fromUtf8(WordsOf(state).key);
}

QString StatusText(RowState state, int percent) {
    if (!IsActive(state))
        return StateWord(state);
    return StateWord(state) + QStringLiteral(" %1 %").arg(percent);
}

bool IsActive(RowState state) {
    return state == RowState::Downloading || state == RowState::Converting;
}

} // namespace kelvara
