/*
 * Exercises the expression class through its public calls. A table drives make, matches and
 * firstMatch together, so each row states both the whole-text answer and the first match found.
 * Separate tests cover replacement, patterns that do not compile and a search that ICU must cut
 * short.
 */
#include "core/RegularExpression.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core = vesk::core;
using core::RegularExpression;
using core::RegularExpressionFailure;

namespace {

TEST(RegularExpression, MatchesWholeTextsAndFindsTheFirstMatchWithItsGroups) {
  struct Case {
    const char *pattern;
    core::RegularExpressionOptions options;
    std::string text;
    bool matchesWhole;
    std::optional<std::string> first;
    std::size_t offset;
    std::vector<std::optional<std::string>> groups;
  };
  // Without caseInsensitive the search passes over "Model 4" and matches at byte 12, after "Model
  // 4 and ". In the no-break space row the literal is split because "b" is a hex digit and would
  // extend the escape before it.
  const std::vector<Case> cases = {
      {"a.b", {}, "a\nb", false, std::nullopt, 0, {}},
      {"a.b", {.dotMatchesLineSeparators = true}, "a\nb", true, "a\nb", 0, {}},
      {"model (\\d+)(\\.\\d+)?", {}, "Model 4 and model 4.5", false, "model 4.5", 12, {"4", ".5"}},
      {"model (\\d+)(\\.\\d+)?", {.caseInsensitive = true}, "Model 4 and model 4.5", false, "Model 4", 0,
       {"4", std::nullopt}},
      // Offsets count UTF-8 bytes: "é" is two.
      {"x", {}, "\xC3\xA9 x", false, "x", 3, {}},
      {"\\s+", {}, "a\xC2\xA0" "b", false, "\xC2\xA0", 1, {}},
      {"[0-9]+", {}, "2025", true, "2025", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    auto expression = RegularExpression::make(c.pattern, c.options);
    ASSERT_TRUE(expression);
    auto whole = expression->matches(c.text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, c.matchesWhole);
    auto first = expression->firstMatch(c.text);
    ASSERT_TRUE(first);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(first->has_value(), c.first.has_value());
    if (*first) {
      EXPECT_EQ((*first)->text, *c.first);
      EXPECT_EQ((*first)->offset, c.offset);
      EXPECT_EQ((*first)->groups, c.groups);
    }
  }
}

TEST(RegularExpression, ReplacesEveryMatchWithGroupReferences) {
  auto spaces = RegularExpression::make("\\s+");
  ASSERT_TRUE(spaces);
  EXPECT_EQ(*spaces->replacingAll("  a \n\t b  ", " "), " a b ");
  auto swap = RegularExpression::make("(\\w+)=(\\w+)");
  ASSERT_TRUE(swap);
  EXPECT_EQ(*swap->replacingAll("a=1, b=2", "$2=$1"), "1=a, 2=b");
  EXPECT_EQ(*swap->replacingAll("no pairs", "$2=$1"), "no pairs");
  // The pattern has two groups, so "$9" names none. The text needs a match, because ICU reads the
  // replacement only when it has one to replace.
  auto missingGroup = swap->replacingAll("a=1", "$9");
  ASSERT_FALSE(missingGroup);
  EXPECT_EQ(missingGroup.error().kind, RegularExpressionFailure::invalidReplacement);
}

TEST(RegularExpression, ABadPatternIsAnErrorValue) {
  for (const char *pattern : {"(", "[a-", "a{2,1}", "*", "(?<name", "\\"}) {
    auto expression = RegularExpression::make(pattern);
    ASSERT_FALSE(expression) << pattern;
    EXPECT_EQ(expression.error().kind, RegularExpressionFailure::invalidPattern) << pattern;
    EXPECT_NE(expression.error().detail, "") << pattern;
  }
}

TEST(RegularExpression, RunawayBacktrackingFailsInsteadOfStallingTheThread) {
  auto nested = RegularExpression::make("(a+)+$");
  ASSERT_TRUE(nested);
  // The nested repeats can split 40 letters in 2^39 ways, and the final "!" makes each of them
  // fail at "$".
  auto result = nested->firstMatch(std::string(40, 'a') + "!");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RegularExpressionFailure::matchFailed);
}

} // namespace
