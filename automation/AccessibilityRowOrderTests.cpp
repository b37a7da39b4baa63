/*
 * Checks the row sort on small lists of names, tops and discovery places. One test compares fixed
 * inputs with the order expected for them. The other two use tops that creep by less than the
 * tolerance, and look mainly for a repeatable result and for rows lost or doubled.
 */
#include "automation/AccessibilityRowOrder.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::automation {
namespace {

struct Row {
  std::string name;
  double top = 0;
  int order = 0;
};

// Takes the rows by value, so the caller's list keeps its order; the permutation loop below relies
// on that to step to its next arrangement.
std::vector<std::string> sortedNames(std::vector<Row> rows) {
  sortRowsTopToBottom(
      rows, [](const Row &row) { return row.top; }, [](const Row &row) { return row.order; });
  std::vector<std::string> names;
  for (const auto &row : rows)
    names.push_back(row.name);
  return names;
}

TEST(AccessibilityRowOrder, RowsOnOneLineKeepTheirDiscoveryOrderAndLinesSortTopFirst) {
  struct Case {
    const char *story;
    std::vector<Row> rows;
    std::vector<std::string> expected;
  };
  // 101 and 100 differ by exactly 1, which is not greater than the tolerance, so the discovery
  // places 0 and 1 decide and "a" stays first.
  const std::vector<Case> cases{
      {"tops 0.4 apart are one line, found 1 then 0", {{"a", 100.4, 1}, {"b", 100.0, 0}}, {"b", "a"}},
      {"tops 0.4 apart, found 0 then 1", {{"a", 100.4, 0}, {"b", 100.0, 1}}, {"a", "b"}},
      {"exactly 1 point apart is still one line", {{"a", 101, 0}, {"b", 100, 1}}, {"a", "b"}},
      {"2 points apart sort by top", {{"a", 102, 0}, {"b", 100, 1}}, {"b", "a"}},
      {"a column found bottom up", {{"c", 300, 0}, {"b", 200, 1}, {"a", 100, 2}}, {"a", "b", "c"}},
      {"no rows", {}, {}},
  };
  for (const auto &testCase : cases)
    EXPECT_EQ(sortedNames(testCase.rows), testCase.expected) << testCase.story;
}

TEST(AccessibilityRowOrder, TopsThatChainWithinTheToleranceGetOneOrderEveryTime) {
  // 0 and 0.8 are one line, 0.8 and 1.6 too, 0 and 1.6 not: no ordering
  // satisfies all three, yet every input gives the same answer each time and
  // loses no row.
  std::vector<Row> rows{{"a", 0, 0}, {"b", 0.8, 1}, {"c", 1.6, 2}};
  // next_permutation reaches all six arrangements only from the lowest one, so the rows are first
  // sorted by the same comparison.
  std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.name < y.name; });
  do {
    const std::vector<std::string> first = sortedNames(rows);
    EXPECT_EQ(sortedNames(rows), first);
    std::vector<std::string> names = first;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  } while (std::next_permutation(rows.begin(), rows.end(),
                                 [](const Row &x, const Row &y) { return x.name < y.name; }));
  // In discovery order, as the readers hold them, they stay as found.
  EXPECT_EQ(sortedNames({{"a", 0, 0}, {"b", 0.8, 1}, {"c", 1.6, 2}}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AccessibilityRowOrder, ManyCreepingTopsStayInBounds) {
  std::vector<Row> rows;
  // Tops fall from 100 to 94.6 in steps of 0.9 and start over: one step apart is one line, two
  // steps (1.8) are not.
  for (int index = 0; index < 64; ++index)
    rows.push_back({std::to_string(index), 100 - 0.9 * (index % 7), 63 - index});
  const std::vector<std::string> names = sortedNames(rows);
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 64u);
}

} // namespace
} // namespace vesk::automation
