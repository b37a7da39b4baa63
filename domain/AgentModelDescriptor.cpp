#include "domain/AgentModelDescriptor.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

namespace {

bool isFastWord(std::string_view text) {
  std::string folded = core::unicode::lowercased(core::unicode::trimmed(text));
  return folded == "fast" || folded == "priority";
}

} // namespace

bool CodexServiceTierDescriptor::isFast() const { return isFastWord(id) || isFastWord(name); }

std::optional<CodexServiceTierDescriptor> AgentModelDescriptor::fastServiceTier() const {
  auto found = std::find_if(serviceTiers.begin(), serviceTiers.end(),
                            [](const CodexServiceTierDescriptor &tier) { return tier.isFast(); });
  if (found == serviceTiers.end())
    return std::nullopt;
  return *found;
}

VESK_JSON_FIELDS(AgentPermissionDescriptor, id, title, description)
VESK_JSON_FIELDS(AgentReasoningEffortDescriptor, id, description)
VESK_JSON_FIELDS(CodexServiceTierDescriptor, id, name, description)
VESK_JSON_FIELDS(AgentModelDescriptor, id, displayName, description, isDefault,
                 defaultReasoningEffort, supportedReasoningEfforts, defaultServiceTierID,
                 serviceTiers)
VESK_JSON_FIELDS(AgentComposerNavigationSnapshot, targetID, title, isMenuOpen, targetCount,
                 optionTitles, selectedOptionIndex)

} // namespace vesk::domain
