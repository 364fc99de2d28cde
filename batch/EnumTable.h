#pragma once

#include <cstddef>

namespace kelvara {

// Whether `table` holds one row for each value of its enum, up to `last` and in the enum's
// order, so that RowOf finds a value's row by its number. `key` is the row's value.
template <class Row, std::size_t Size, class Enum>
constexpr bool RowsInEnumOrder(const Row (&table)[Size], Enum Row::*key, Enum last) {
    for (std::size_t row = 0; row < Size; ++row) {
        if (table[row].*key != static_cast<Enum>(row))
            return false;
    }
    return Size == static_cast<std::size_t>(last) + 1;
}

template <class Row, std::size_t Size, class Enum>
constexpr const Row &RowOf(const Row (&table)[Size], Enum value) {
    return table[static_cast<std::size_t>(value)];
}

} // namespace kelvara
