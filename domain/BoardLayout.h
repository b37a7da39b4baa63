#pragma once

// Where the controls sit on the four-by-four grid, and the checks and moves
// by which the controller rearranges its board. None of them reports an
// error: a layout that is not a complete board, or a move that is not
// allowed, gives no result and leaves the caller's list alone.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/JsonFwd.h"
#include "domain/ControlTypes.h"

namespace vesk::domain {

struct ControlPlacement {
  ControlID controlID = ControlID::acrylic0;
  std::int64_t row = 0;
  std::int64_t column = 0; // the control's first cell

  ControlID id() const { return controlID; }

  friend bool operator==(const ControlPlacement &, const ControlPlacement &) = default;
};
VESK_JSON_CODABLE(ControlPlacement);

struct BoardLayout {
  BoardLayout() = delete;

  static constexpr std::int64_t rows = 4;
  static constexpr std::int64_t columns = 4;

  struct Cell {
    std::int64_t row = 0;
    std::int64_t column = 0;
    friend bool operator==(const Cell &, const Cell &) = default;
  };

  static std::vector<ControlPlacement> defaultPlacements();

  // The cells a placement covers, left to right. Checks nothing, but stops
  // short rather than overflow on a column at the top of the integer range.
  static std::vector<Cell> cells(const ControlPlacement &placement);

  // The placements sorted by row and then column, or nothing when the list
  // is not a complete board.
  static std::optional<std::vector<ControlPlacement>>
  validated(const std::vector<ControlPlacement> &placements);

  // The first placement in list order that covers the cell; the list is not
  // validated.
  static std::optional<ControlPlacement>
  placement(std::int64_t row, std::int64_t column, const std::vector<ControlPlacement> &placements);

  // The validated layout after moving `control`, or nothing when the move is
  // not allowed.
  static std::optional<std::vector<ControlPlacement>>
  moving(ControlID control, std::int64_t row, std::int64_t column,
         const std::vector<ControlPlacement> &placements);
};

} // namespace vesk::domain
