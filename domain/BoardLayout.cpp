#include "domain/BoardLayout.h"

#include <algorithm>
#include <set>

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ControlPlacement, controlID, row, column)

namespace {

// Compares without adding to the decoded numbers, which may lie anywhere in
// the integer range.
bool fitsGrid(ControlID control, std::int64_t row, std::int64_t column) {
  return row >= 0 && row < BoardLayout::rows && column >= 0 &&
         column <= BoardLayout::columns - footprint(control).columns;
}

bool covers(const ControlPlacement &placement, std::int64_t row, std::int64_t column) {
  for (const auto &cell : BoardLayout::cells(placement))
    if (cell.row == row && cell.column == column)
      return true;
  return false;
}

std::vector<ControlPlacement>::iterator find(std::vector<ControlPlacement> &placements,
                                             ControlID control) {
  return std::find_if(placements.begin(), placements.end(),
                      [control](const ControlPlacement &p) { return p.controlID == control; });
}

std::vector<ControlPlacement>::iterator coveringCell(std::vector<ControlPlacement> &placements,
                                                     std::int64_t row, std::int64_t column) {
  return std::find_if(placements.begin(), placements.end(),
                      [&](const ControlPlacement &p) { return covers(p, row, column); });
}

bool contains(const std::vector<BoardLayout::Cell> &cells, const BoardLayout::Cell &cell) {
  return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

} // namespace

std::vector<ControlPlacement> BoardLayout::defaultPlacements() {
  using C = ControlID;
  return {
      {C::dial0, 0, 0},    {C::acrylic0, 0, 1}, {C::acrylic1, 0, 2}, {C::joystick0, 0, 3},
      {C::acrylic2, 1, 0}, {C::acrylic3, 1, 1}, {C::acrylic4, 1, 2}, {C::acrylic5, 1, 3},
      {C::command0, 2, 0}, {C::command1, 2, 1}, {C::command2, 2, 2}, {C::command3, 2, 3},
      {C::touch0, 3, 0},   {C::wide0, 3, 1},    {C::command4, 3, 3},
  };
}

std::vector<BoardLayout::Cell> BoardLayout::cells(const ControlPlacement &placement) {
  std::vector<Cell> result;
  std::int64_t count = footprint(placement.controlID).columns;
  for (std::int64_t offset = 0; offset < count; ++offset) {
    std::int64_t column = 0;
    if (__builtin_add_overflow(placement.column, offset, &column))
      break;
    result.push_back({placement.row, column});
  }
  return result;
}

std::optional<std::vector<ControlPlacement>>
BoardLayout::validated(const std::vector<ControlPlacement> &placements) {
  if (placements.size() != allControlIDs.size())
    return std::nullopt;
  std::set<ControlID> ids;
  for (const auto &placement : placements)
    ids.insert(placement.controlID);
  if (ids.size() != allControlIDs.size())
    return std::nullopt;

  std::set<std::int64_t> occupied;
  for (const auto &placement : placements) {
    if (!fitsGrid(placement.controlID, placement.row, placement.column))
      return std::nullopt;
    for (const auto &cell : cells(placement))
      if (!occupied.insert(cell.row * columns + cell.column).second)
        return std::nullopt;
  }
  if (occupied.size() != static_cast<std::size_t>(rows * columns))
    return std::nullopt;

  std::vector<ControlPlacement> sorted = placements;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  return sorted;
}

std::optional<ControlPlacement>
BoardLayout::placement(std::int64_t row, std::int64_t column,
                       const std::vector<ControlPlacement> &placements) {
  for (const auto &candidate : placements)
    if (covers(candidate, row, column))
      return candidate;
  return std::nullopt;
}

std::optional<std::vector<ControlPlacement>>
BoardLayout::moving(ControlID control, std::int64_t row, std::int64_t column,
                    const std::vector<ControlPlacement> &placements) {
  auto valid = validated(placements);
  if (!valid)
    return std::nullopt;
  std::vector<ControlPlacement> layout = std::move(*valid);
  auto mover = find(layout, control);
  if (mover == layout.end() || !fitsGrid(control, row, column))
    return std::nullopt;
  if (mover->row == row && mover->column == column)
    return layout;

  if (control != ControlID::wide0) {
    auto target = coveringCell(layout, row, column);
    if (target == layout.end() || target->controlID == ControlID::wide0)
      return std::nullopt;
    std::swap(mover->row, target->row);
    std::swap(mover->column, target->column);
    return validated(layout);
  }

  // The bar slides over the cells it enters, and the controls it pushes out
  // take the cells it leaves, in column order.
  std::vector<Cell> oldCells = cells(*mover);
  std::vector<Cell> newCells = cells({control, row, column});
  std::vector<Cell> entering;
  std::vector<Cell> vacated;
  for (const auto &cell : newCells)
    if (!contains(oldCells, cell))
      entering.push_back(cell);
  for (const auto &cell : oldCells)
    if (!contains(newCells, cell))
      vacated.push_back(cell);
  if (entering.size() != vacated.size())
    return std::nullopt;

  std::vector<ControlID> displaced;
  for (const auto &cell : entering) {
    auto occupant = coveringCell(layout, cell.row, cell.column);
    if (occupant == layout.end())
      continue;
    if (occupant->controlID == ControlID::wide0)
      return std::nullopt;
    displaced.push_back(occupant->controlID);
  }
  if (displaced.size() != entering.size())
    return std::nullopt;

  mover->row = row;
  mover->column = column;
  for (std::size_t i = 0; i < displaced.size(); ++i) {
    auto pushed = find(layout, displaced[i]);
    pushed->row = vacated[i].row;
    pushed->column = vacated[i].column;
  }
  return validated(layout);
}

} // namespace vesk::domain
