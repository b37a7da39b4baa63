/*
 * Runs ICU patterns over UTF-8 text by converting it to ICU's UTF-16 strings, matching there and
 * converting the results back. make compiles the pattern once into State; each later call gets its
 * own time-limited matcher from matcherFor. One status variable runs through a whole call: ICU
 * functions do nothing when handed a status that already holds a failure, so several calls can
 * precede a single check. Failures come back as values whose detail carries ICU's name for the
 * error.
 */
#include "core/RegularExpression.h"

#include "core/IcuStrings.h"

#include <unicode/regex.h>
#include <unicode/utypes.h>

namespace vesk::core {

namespace {

// ICU counts matching work in steps of roughly a millisecond; a second is far
// beyond any pattern of ours on a sane text, and bounds a runaway backtrack.
constexpr int32_t matchTimeLimit = 1000;

Unexpected<RegularExpressionError> matchFailure(UErrorCode status) {
  return fail(RegularExpressionFailure::matchFailed, u_errorName(status));
}

// One matcher per call: a RegexPattern is shareable, a RegexMatcher is not.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern &pattern,
                                              const icu::UnicodeString &input, UErrorCode &status) {
  // ICU may return null here on failure, so the callers also test the status before they use the
  // matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_SUCCESS(status))
    matcher->setTimeLimit(matchTimeLimit, status);
  return matcher;
}

} // namespace

std::string_view describe(RegularExpressionFailure kind) {
  switch (kind) {
  case RegularExpressionFailure::invalidPattern:
    return "The regular expression is invalid";
  case RegularExpressionFailure::matchFailed:
    return "The regular expression could not be matched";
  case RegularExpressionFailure::invalidReplacement:
    return "The replacement text is invalid";
  }
  // Reached only by a value outside the enumerators.
  return "The regular expression failed";
}

// A compiled pattern is immutable, so one is shared by every thread.
struct RegularExpression::State {
  std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs State
// complete, and the header only declares it.
RegularExpression::RegularExpression(RegularExpression &&) noexcept = default;
RegularExpression &RegularExpression::operator=(RegularExpression &&) noexcept = default;
RegularExpression::~RegularExpression() = default;

Expected<RegularExpression, RegularExpressionError>
RegularExpression::make(std::string_view pattern, RegularExpressionOptions options) {
  uint32_t flags = 0;
  if (options.dotMatchesLineSeparators)
    flags |= UREGEX_DOTALL;
  if (options.caseInsensitive)
    flags |= UREGEX_CASE_INSENSITIVE;
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icuString(pattern), flags, where, status));
  if (U_FAILURE(status) || !compiled)
    return fail(RegularExpressionFailure::invalidPattern,
                std::string(u_errorName(status)) + " at offset " + std::to_string(where.offset));
  return RegularExpression(std::make_unique<State>(State{std::move(compiled)}));
}

Expected<bool, RegularExpressionError> RegularExpression::matches(std::string_view text) const {
  // The matcher refers to this string and does not copy it, so it must stay alive and unchanged
  // until matching is done.
  icu::UnicodeString input = icuString(text);
  UErrorCode status = U_ZERO_ERROR;
  auto matcher = matcherFor(*state_->pattern, input, status);
  UBool matched = U_SUCCESS(status) ? matcher->matches(status) : false;
  if (U_FAILURE(status))
    return matchFailure(status);
  return matched != 0;
}

Expected<std::optional<RegularExpressionMatch>, RegularExpressionError>
RegularExpression::firstMatch(std::string_view text) const {
  icu::UnicodeString input = icuString(text);
  UErrorCode status = U_ZERO_ERROR;
  auto matcher = matcherFor(*state_->pattern, input, status);
  UBool found = U_SUCCESS(status) ? matcher->find(status) : false;
  if (U_FAILURE(status))
    return matchFailure(status);
  if (!found)
    return std::optional<RegularExpressionMatch>();
  RegularExpressionMatch match;
  // ICU counts UTF-16 units, so this index cannot serve as the byte offset: in "é x" the x is at
  // unit 2 but at byte 3.
  int32_t start = matcher->start(status);
  match.text = utf8String(matcher->group(status));
  // The offset in UTF-8 bytes: the length of the text before the match.
  match.offset = utf8String(input.tempSubString(0, start)).size();
  // ICU reports start -1 for a group that took no part, which keeps it apart from one that matched
  // empty text: "(a)?(b*)" on "" gives an absent group, then an empty string.
  for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
    if (matcher->start(group, status) < 0)
      match.groups.emplace_back();
    else
      match.groups.emplace_back(utf8String(matcher->group(group, status)));
  }
  // One check covers all the calls since the match was found; a failure drops the partly filled
  // result.
  if (U_FAILURE(status))
    return matchFailure(status);
  return std::optional<RegularExpressionMatch>(std::move(match));
}

Expected<std::string, RegularExpressionError>
RegularExpression::replacingAll(std::string_view text, std::string_view replacement) const {
  icu::UnicodeString input = icuString(text);
  UErrorCode status = U_ZERO_ERROR;
  auto matcher = matcherFor(*state_->pattern, input, status);
  icu::UnicodeString replaced;
  if (U_SUCCESS(status))
    replaced = matcher->replaceAll(icuString(replacement), status);
  // These codes come from the matching itself, so they are tested first; any other failure after
  // this point is put down to the replacement text.
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_MEMORY_ALLOCATION_ERROR)
    return matchFailure(status);
  if (U_FAILURE(status))
    return fail(RegularExpressionFailure::invalidReplacement, u_errorName(status));
  return utf8String(replaced);
}

} // namespace vesk::core
