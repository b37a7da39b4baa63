/*
 * Exercises the control ids, the JSON form of a placement, and the board's validation, lookup and
 * moves. Most board tests start from the default layout and alter a copy, so each expectation is a
 * difference from that one known board: dial0 at row 0 column 0, the bar on columns 1 and 2 of row
 * 3, command4 last. Move results are compared with a layout that has itself gone through
 * validation, so the move tests lean on the validation tests.
 */
#include "domain/BoardLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/JsonCoding.h"

namespace {

using namespace vesk::domain;
namespace json = vesk::json;
using C = ControlID;
using Layout = std::vector<ControlPlacement>;

// The two ends of the integer range reach arithmetic that ordinary out-of-range values miss: one
// column past int64Max cannot be represented, so a bounds check made after the addition would come
// too late.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Takes the layout by value, so the caller's board is untouched. The entry is replaced where it
// stands, which keeps the list order even when the new cell sorts elsewhere, and an id that is not
// in the list changes nothing.
Layout withPlacement(Layout layout, ControlPlacement replacement) {
  for (auto &placement : layout)
    if (placement.controlID == replacement.controlID)
      placement = replacement;
  return layout;
}

TEST(ControlID, KeysAreNumberedForPeopleFromOneAndOtherControlsHaveNoIndex) {
  struct Case {
    ControlID id;
    ControlType type;
    ControlFootprint footprint;
    std::optional<std::int64_t> index;
    const char *title;
  };
  // The index counts from zero and the title from one, so acrylic5 has index 5 and the title
  // "Acrylic key 6". The first and last key of each numbered family are listed to catch a shift at
  // either end.
  const Case cases[] = {
      {C::acrylic0, ControlType::acrylicKey, ControlFootprint::single(), 0, "Acrylic key 1"},
      {C::acrylic5, ControlType::acrylicKey, ControlFootprint::single(), 5, "Acrylic key 6"},
      {C::command0, ControlType::commandKey, ControlFootprint::single(), 0, "Command key 1"},
      {C::command4, ControlType::commandKey, ControlFootprint::single(), 4, "Command key 5"},
      {C::wide0, ControlType::wideBar, ControlFootprint::wide(), std::nullopt, "Wide bar"},
      {C::dial0, ControlType::dial, ControlFootprint::single(), std::nullopt, "Dial"},
      {C::joystick0, ControlType::joystick, ControlFootprint::single(), std::nullopt, "Joystick"},
      {C::touch0, ControlType::touchPanel, ControlFootprint::single(), std::nullopt,
       "Touch panel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(rawValue(c.id));
    EXPECT_EQ(controlType(c.id), c.type);
    EXPECT_EQ(footprint(c.id), c.footprint);
    EXPECT_EQ(index(c.id), c.index);
    EXPECT_EQ(title(c.id), c.title);
  }
}

TEST(ControlID, DecodesOnlyTheFifteenRawValues) {
  EXPECT_EQ(json::decode<ControlID>("\"joystick0\"").value(), C::joystick0);
  // The acrylic ids end at 5, so acrylic6 is one past the last. The capital letter shows that
  // matching is case sensitive, and the bare 3 that a number is not taken as an index.
  for (const char *text : {"\"acrylic6\"", "\"Acrylic0\"", "\"\"", "3"})
    EXPECT_FALSE(json::decode<ControlID>(text)) << text;
}

TEST(ControlPlacement, RoundTripsAndRequiresEveryKey) {
  ControlPlacement placement{C::wide0, 3, 1};
  auto text = json::encode(placement, json::Style::plain);
  // The exact text pins the key order, which is alphabetical and not the order of the struct's
  // fields.
  EXPECT_EQ(*text, R"({"column":1,"controlID":"wide0","row":3})");
  EXPECT_EQ(json::decode<ControlPlacement>(*text).value(), placement);
  // The struct gives column a default of 0, but a missing key must fail to decode rather than fall
  // back to it.
  EXPECT_FALSE(json::decode<ControlPlacement>(R"({"controlID":"wide0","row":3})"));
}

TEST(BoardLayout, TheDefaultBoardIsValidAndAlreadyInOrder) {
  auto valid = BoardLayout::validated(BoardLayout::defaultPlacements());
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, BoardLayout::defaultPlacements());
}

TEST(BoardLayout, ValidationSortsAnyOrderByRowThenColumn) {
  Layout shuffled = BoardLayout::defaultPlacements();
  // Reversing and then rotating by five gives a list that is neither sorted nor simply backwards:
  // it starts with the tenth default placement, command1, runs down to the first, and ends with
  // the last five reversed.
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
  EXPECT_EQ(BoardLayout::validated(shuffled), BoardLayout::defaultPlacements());
}

TEST(BoardLayout, RefusesEverythingThatIsNotACompleteBoard) {
  Layout board = BoardLayout::defaultPlacements();
  // Dropping the last entry removes command4 and leaves its cell, row 3 column 3, uncovered.
  Layout fourteen(board.begin(), board.end() - 1);
  Layout sixteen = board;
  sixteen.push_back(board.front());
  Layout repeated = board;
  repeated[1].controlID = C::dial0; // dial0 twice, acrylic0 missing
  // Two one-cell controls on one cell, and the freed cell left empty.
  Layout stacked = withPlacement(board, {C::acrylic0, 0, 0});

  struct Case {
    const char *name;
    Layout layout;
  };
  // The bar at column 3 would cover columns 3 and 4. Command4 is moved off column 3 in that case
  // so that the bar's reach past the edge is not hidden behind an overlap.
  const Case cases[] = {
      {"fourteen placements", fourteen},
      {"sixteen placements", sixteen},
      {"one id twice and one missing", repeated},
      {"wide bar reaching past the last column",
       withPlacement(withPlacement(board, {C::wide0, 3, 3}), {C::command4, 3, 1})},
      {"negative row", withPlacement(board, {C::dial0, -1, 0})},
      {"negative column", withPlacement(board, {C::dial0, 0, -1})},
      {"row four", withPlacement(board, {C::dial0, 4, 0})},
      {"two controls on one cell", stacked},
      {"largest column", withPlacement(board, {C::wide0, 3, int64Max})},
      {"smallest column", withPlacement(board, {C::wide0, 3, int64Min})},
      {"largest row", withPlacement(board, {C::dial0, int64Max, 0})},
      {"smallest row", withPlacement(board, {C::dial0, int64Min, 0})},
  };
  for (const auto &c : cases)
    EXPECT_FALSE(BoardLayout::validated(c.layout)) << c.name;
}

TEST(BoardLayout, CellsOfAPlacementStopShortOfOverflow) {
  auto cells = BoardLayout::cells({C::wide0, 0, int64Max});
  // The bar normally covers two cells, but here the second column would be int64Max + 1, so just
  // the first is returned. The assertion stops the test before it indexes a list of another size.
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].column, int64Max);
  auto wide = BoardLayout::cells({C::wide0, 2, 1});
  EXPECT_EQ(wide, (std::vector<BoardLayout::Cell>{{2, 1}, {2, 2}}));
}

TEST(BoardLayout, FindsThePlacementCoveringACell) {
  Layout board = BoardLayout::defaultPlacements();
  // Column 2 is the bar's second cell. The placement itself names column 1, so a lookup that
  // compared first cells alone would miss it.
  EXPECT_EQ(BoardLayout::placement(3, 2, board)->controlID, C::wide0);
  EXPECT_EQ(BoardLayout::placement(0, 0, board)->controlID, C::dial0);
  EXPECT_FALSE(BoardLayout::placement(4, 0, board));
  EXPECT_FALSE(BoardLayout::placement(int64Min, int64Max, board));
  // Overlapping placements: the first in list order wins.
  Layout overlapping = {{C::touch0, 1, 1}, {C::dial0, 1, 1}};
  EXPECT_EQ(BoardLayout::placement(1, 1, overlapping)->controlID, C::touch0);
}

// What a move changes in the default board; every other control stays.
struct MoveCase {
  const char *name;
  ControlID control;
  std::int64_t row;
  std::int64_t column;
  // No value means the move must be refused, while an empty map means it must succeed and leave
  // the board as it was.
  std::optional<std::map<ControlID, std::pair<std::int64_t, std::int64_t>>> moved;
};

TEST(BoardLayout, MovesInTheDefaultBoard) {
  using Moves = std::map<ControlID, std::pair<std::int64_t, std::int64_t>>;
  // Displaced controls take the cells the mover frees. The bar going from columns 1 and 2 to
  // columns 2 and 3 frees column 1, where command4 lands. Going to the top row it frees two cells,
  // filled left to right by dial0 and acrylic0.
  const MoveCase cases[] = {
      {"a key onto another swaps the two", C::command0, 0, 1,
       Moves{{C::command0, {0, 1}}, {C::acrylic0, {2, 0}}}},
      {"the joystick onto the dial swaps them", C::joystick0, 0, 0,
       Moves{{C::joystick0, {0, 0}}, {C::dial0, {0, 3}}}},
      {"a control onto its own cell changes nothing", C::acrylic3, 1, 1, Moves{}},
      {"the bar onto its own cells changes nothing", C::wide0, 3, 1, Moves{}},
      {"the bar one column right pushes command4 left", C::wide0, 3, 2,
       Moves{{C::wide0, {3, 2}}, {C::command4, {3, 1}}}},
      {"the bar one column left pushes touch0 right", C::wide0, 3, 0,
       Moves{{C::wide0, {3, 0}}, {C::touch0, {3, 2}}}},
      {"the bar to the top row sends both controls down", C::wide0, 0, 0,
       Moves{{C::wide0, {0, 0}}, {C::dial0, {3, 1}}, {C::acrylic0, {3, 2}}}},
      {"a one-cell control onto the bar's first cell", C::command0, 3, 1, std::nullopt},
      {"a one-cell control onto the bar's second cell", C::dial0, 3, 2, std::nullopt},
      {"the bar to the last column", C::wide0, 3, 3, std::nullopt},
      {"a control below the board", C::dial0, 4, 0, std::nullopt},
      {"a control left of the board", C::dial0, 0, -1, std::nullopt},
      {"a control to the largest column", C::dial0, 0, int64Max, std::nullopt},
      {"the bar to the largest column", C::wide0, 0, int64Max, std::nullopt},
      {"the bar to the smallest row", C::wide0, int64Min, 0, std::nullopt},
  };
  const Layout board = BoardLayout::defaultPlacements();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto result = BoardLayout::moving(c.control, c.row, c.column, board);
    if (!c.moved) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result);
    Layout expected = board;
    for (const auto &[control, cell] : *c.moved)
      expected = withPlacement(expected, {control, cell.first, cell.second});
    // Replacing entries in place leaves the expected list out of order, so validation sorts it to
    // match the result. It also guards the table: an expected layout that is not a complete board
    // gives nothing and cannot equal a successful move.
    EXPECT_EQ(result, BoardLayout::validated(expected));
  }
}

TEST(BoardLayout, RefusesAnyMoveOnAnInvalidBoard) {
  Layout board = BoardLayout::defaultPlacements();
  Layout incomplete(board.begin(), board.end() - 1);
  // The same move succeeds on the full board, so the refusal here comes from the missing fifteenth
  // placement.
  EXPECT_FALSE(BoardLayout::moving(C::command0, 0, 1, incomplete));
  // The caller's list is left as it was.
  EXPECT_EQ(incomplete.size(), 14u);
  EXPECT_EQ(incomplete[8], (ControlPlacement{C::command0, 2, 0}));
}

} // namespace
