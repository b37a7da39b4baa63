#pragma once

// Two transcripts of many lines, compared whole: where they differ, the
// failure names the first line that differs and shows it on both sides,
// each on a line of its own. GoogleTest prints two long vectors of strings
// as two lines of thousands of characters, cut with "..." before the
// difference is reached.
//
//   EXPECT_TRUE(vesk::testing::sameLines(transcript(desktop), expected));

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::testing {

inline ::testing::AssertionResult sameLines(const std::vector<std::string> &actual,
                                            const std::vector<std::string> &expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  std::size_t first = 0;
  while (first < common && actual[first] == expected[first])
    ++first;
  if (first == common && actual.size() == expected.size())
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << actual.size() << " lines where " << expected.size() << " were expected; line " << first + 1
          << " is the first that differs:\n  actual:   "
          << (first < actual.size() ? actual[first] : "(none: the transcript ends before it)")
          << "\n  expected: " << (first < expected.size() ? expected[first] : "(none: the transcript ends before it)");
  if (first > 0)
    failure << "\n  after:    " << actual[first - 1];
  return failure;
}

} // namespace vesk::testing
