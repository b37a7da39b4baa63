#pragma once

// The choices a task offers (permission profiles, models with their
// reasoning efforts and service tiers) and the composer control under
// navigation. The Codex and the Claude Desktop state share these records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonFwd.h"

namespace vesk::domain {

struct CodexPermissionDescriptor {
  std::string id;
  std::string title;
  std::optional<std::string> description;

  friend bool operator==(const CodexPermissionDescriptor &,
                         const CodexPermissionDescriptor &) = default;
};
VESK_JSON_CODABLE(CodexPermissionDescriptor);

struct CodexReasoningEffortDescriptor {
  std::string id;
  std::optional<std::string> description;

  friend bool operator==(const CodexReasoningEffortDescriptor &,
                         const CodexReasoningEffortDescriptor &) = default;
};
VESK_JSON_CODABLE(CodexReasoningEffortDescriptor);

struct CodexServiceTierDescriptor {
  std::string id;
  std::string name;
  std::optional<std::string> description;

  // The runtime names its fast tier inconsistently ("fast", "Priority\n"),
  // so either the id or the name may carry the word, in any case and with
  // surrounding white space; a longer value that merely contains it does not
  // count.
  bool isFast() const;

  friend bool operator==(const CodexServiceTierDescriptor &,
                         const CodexServiceTierDescriptor &) = default;
};
VESK_JSON_CODABLE(CodexServiceTierDescriptor);

struct CodexModelDescriptor {
  std::string id;
  std::string displayName;
  std::optional<std::string> description;
  bool isDefault = false;
  std::optional<std::string> defaultReasoningEffort;
  std::vector<CodexReasoningEffortDescriptor> supportedReasoningEfforts;
  std::optional<std::string> defaultServiceTierID;
  std::vector<CodexServiceTierDescriptor> serviceTiers;

  // The first tier, in the runtime's order, that is a fast tier; returned as
  // stored, untrimmed, because its id is what the runtime expects back.
  std::optional<CodexServiceTierDescriptor> fastServiceTier() const;

  friend bool operator==(const CodexModelDescriptor &, const CodexModelDescriptor &) = default;
};
VESK_JSON_CODABLE(CodexModelDescriptor);

struct CodexComposerNavigationSnapshot {
  std::string targetID;
  std::string title;
  bool isMenuOpen = false;
  std::int64_t targetCount = 0;
  std::vector<std::string> optionTitles;
  std::optional<std::int64_t> selectedOptionIndex;

  friend bool operator==(const CodexComposerNavigationSnapshot &,
                         const CodexComposerNavigationSnapshot &) = default;
};
VESK_JSON_CODABLE(CodexComposerNavigationSnapshot);

} // namespace vesk::domain
