#include "observability/vocabulary/ObservabilityVocabulary.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::observability {

namespace {

bool isAllowed(char32_t scalar) {
  return scalar == U'.' || scalar == U'_' || scalar == U':' || scalar == U'-' ||
         core::unicode::isLetterMarkOrNumber(scalar);
}

} // namespace

std::string ObservabilityIdentifier::sanitized(std::string_view text) {
  // A scalar takes at most four bytes, so a longer text is refused before it
  // is decoded. Invalid UTF-8 decodes as U+FFFD, a symbol, and so is refused
  // below.
  if (text.empty() || text.size() > 4 * maximumScalars ||
      core::unicode::scalarCount(text) > maximumScalars)
    return std::string(invalid);
  auto scalars = core::unicode::scalars(text);
  if (!std::all_of(scalars.begin(), scalars.end(), isAllowed))
    return std::string(invalid);
  return std::string(text);
}

void encodeJson(json::Value &out, const ObservabilityIdentifier &value) { out = value.rawValue(); }

void decodeJson(const json::Value &in, ObservabilityIdentifier &value) {
  value = ObservabilityIdentifier(json::readString(in));
}

ObservabilityFailureCause::ObservabilityFailureCause(std::string_view sentence)
    : text_(core::unicode::quotedLine(sentence, maximumBytes)) {
  // A refusal quoted from another program may not be UTF-8, and the
  // journal writes only UTF-8: what is not becomes U+FFFD, cut again.
  if (!core::unicode::isValidUtf8(text_))
    text_ = core::unicode::quotedLine(core::unicode::fromScalars(core::unicode::scalars(text_)), maximumBytes);
}

void encodeJson(json::Value &out, const ObservabilityFailureCause &value) { out = value.text(); }

void decodeJson(const json::Value &in, ObservabilityFailureCause &value) {
  value = ObservabilityFailureCause(json::readString(in));
}

namespace {

std::int64_t atLeastZero(std::int64_t count) { return count < 0 ? 0 : count; }

} // namespace

ObservabilityAccessibilityMetrics::ObservabilityAccessibilityMetrics(
    std::string_view selectorID, std::string_view searchOutcome, std::int64_t visitedCount,
    std::int64_t attributeReadCount, std::int64_t attributeFailureCount, std::int64_t attempts,
    bool budgetExhausted)
    : selectorID(selectorID), searchOutcome(searchOutcome), visitedCount(atLeastZero(visitedCount)),
      attributeReadCount(atLeastZero(attributeReadCount)),
      attributeFailureCount(atLeastZero(attributeFailureCount)), attempts(atLeastZero(attempts)),
      budgetExhausted(budgetExhausted) {}

VESK_JSON_FIELDS(ObservabilityAccessibilityMetrics, selectorID, searchOutcome, visitedCount,
                 attributeReadCount, attributeFailureCount, attempts, budgetExhausted)

} // namespace vesk::observability
