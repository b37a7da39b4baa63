#pragma once

// The order in which rows read through Accessibility are shown: top to
// bottom, except that rows whose tops lie within rowTopTolerance of each
// other count as one line and keep the order in which a search found them
// (a row's frame may move by a fraction of a point while it animates).
//
// That comparison is not a strict weak ordering: the tolerance does not
// chain (rows at 0, 0.8 and 1.6 are pairwise "one line" only for
// neighbours), so `std::sort` and `std::stable_sort`, which may read past a
// range's ends under such a comparison, are never given it. The rows are
// sorted by insertion instead: it stays in bounds whatever the comparisons
// say, gives the same order for the same input every time, and is cheap for
// the few rows a sidebar search keeps.

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace vesk::automation {

// How far apart two tops may lie and still count as one line, in points.
inline constexpr double rowTopTolerance = 1;

// Whether the row with top `topA`, found `orderA`-th, goes before the one
// with top `topB`, found `orderB`-th.
template <class Order>
bool rowComesBefore(double topA, const Order &orderA, double topB, const Order &orderB) {
  if (std::abs(topA - topB) > rowTopTolerance)
    return topA < topB;
  return orderA < orderB;
}

// Sorts `rows` top to bottom; `top(row)` gives a row's top (its minimum y)
// and `discoveryOrder(row)` its place among the search's matches.
template <class Row, class Top, class DiscoveryOrder>
void sortRowsTopToBottom(std::vector<Row> &rows, Top top, DiscoveryOrder discoveryOrder) {
  for (std::size_t index = 1; index < rows.size(); ++index)
    for (std::size_t place = index;
         place > 0 && rowComesBefore(top(rows[place]), discoveryOrder(rows[place]), top(rows[place - 1]),
                                     discoveryOrder(rows[place - 1]));
         --place)
      std::swap(rows[place], rows[place - 1]);
}

} // namespace vesk::automation
