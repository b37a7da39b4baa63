/*
 * Decides whether a service tier is the fast one and picks the first such tier of a model, then
 * lists the JSON members of the shared descriptor records.
 */
#include "domain/CodexModelDescriptor.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

namespace {

// Compares the whole word after trimming and lowercasing: "Priority\n" becomes "priority" and
// matches, while "faster" does not.
bool isFastWord(std::string_view text) {
  std::string folded = core::unicode::lowercased(core::unicode::trimmed(text));
  return folded == "fast" || folded == "priority";
}

} // namespace

bool CodexServiceTierDescriptor::isFast() const { return isFastWord(id) || isFastWord(name); }

std::optional<CodexServiceTierDescriptor> CodexModelDescriptor::fastServiceTier() const {
  auto found = std::find_if(serviceTiers.begin(), serviceTiers.end(),
                            [](const CodexServiceTierDescriptor &tier) { return tier.isFast(); });
  // Covers an empty tier list too, where the search ends at once.
  if (found == serviceTiers.end())
    return std::nullopt;
  // Returns a copy, so the result stays usable after the model is changed or destroyed.
  return *found;
}

VESK_JSON_FIELDS(CodexPermissionDescriptor, id, title, description)
VESK_JSON_FIELDS(CodexReasoningEffortDescriptor, id, description)
VESK_JSON_FIELDS(CodexServiceTierDescriptor, id, name, description)
VESK_JSON_FIELDS(CodexModelDescriptor, id, displayName, description, isDefault,
                 defaultReasoningEffort, supportedReasoningEfforts, defaultServiceTierID,
                 serviceTiers)
VESK_JSON_FIELDS(CodexComposerNavigationSnapshot, targetID, title, isMenuOpen, targetCount,
                 optionTitles, selectedOptionIndex)

} // namespace vesk::domain
