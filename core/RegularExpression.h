#pragma once

// Regular expressions with ICU's syntax, on UTF-8 text. A pattern is compiled
// once by make() and can then be shared between threads: each call makes its
// own matcher. Matching is bounded (see RegularExpression.cpp), so a pattern
// that backtracks badly on hostile text fails with an error value instead of
// stalling its thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Expected.h"

namespace vesk::core {

enum class RegularExpressionFailure {
  invalidPattern, // the pattern does not compile
  matchFailed,    // matching ran out of its time or stack budget
  invalidReplacement, // a replacement names a group the pattern lacks, or ends in "\\"
};
std::string_view describe(RegularExpressionFailure kind);
using RegularExpressionError = Error<RegularExpressionFailure>;

struct RegularExpressionOptions {
  bool dotMatchesLineSeparators = false; // "." also matches line ends
  bool caseInsensitive = false;
};

struct RegularExpressionMatch {
  std::string text;
  // Byte offset of the match in the searched text.
  std::size_t offset = 0;
  // Capture groups 1..n; a group that did not take part is absent.
  std::vector<std::optional<std::string>> groups;
};

class RegularExpression {
public:
  static Expected<RegularExpression, RegularExpressionError>
  make(std::string_view pattern, RegularExpressionOptions options = {});

  RegularExpression(RegularExpression &&) noexcept;
  RegularExpression &operator=(RegularExpression &&) noexcept;
  ~RegularExpression();

  // Whether the whole text matches.
  Expected<bool, RegularExpressionError> matches(std::string_view text) const;
  // The first match anywhere in the text, if any.
  Expected<std::optional<RegularExpressionMatch>, RegularExpressionError>
  firstMatch(std::string_view text) const;
  // Replaces every match. In `replacement`, "$1" names a group and "\\"
  // escapes the next character, as in ICU.
  Expected<std::string, RegularExpressionError> replacingAll(std::string_view text,
                                                             std::string_view replacement) const;

private:
  struct State;
  explicit RegularExpression(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace vesk::core
