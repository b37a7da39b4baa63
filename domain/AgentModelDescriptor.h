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

struct AgentPermissionDescriptor {
  std::string id;
  std::string title;
  std::optional<std::string> description;

  friend bool operator==(const AgentPermissionDescriptor &,
                         const AgentPermissionDescriptor &) = default;
};
VESK_JSON_CODABLE(AgentPermissionDescriptor);

struct AgentReasoningEffortDescriptor {
  std::string id;
  std::optional<std::string> description;

  friend bool operator==(const AgentReasoningEffortDescriptor &,
                         const AgentReasoningEffortDescriptor &) = default;
};
VESK_JSON_CODABLE(AgentReasoningEffortDescriptor);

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

struct AgentModelDescriptor {
  std::string id;
  std::string displayName;
  std::optional<std::string> description;
  bool isDefault = false;
  std::optional<std::string> defaultReasoningEffort;
  std::vector<AgentReasoningEffortDescriptor> supportedReasoningEfforts;
  std::optional<std::string> defaultServiceTierID;
  std::vector<CodexServiceTierDescriptor> serviceTiers;

  // The first tier, in the runtime's order, that is a fast tier; returned as
  // stored, untrimmed, because its id is what the runtime expects back.
  std::optional<CodexServiceTierDescriptor> fastServiceTier() const;

  friend bool operator==(const AgentModelDescriptor &, const AgentModelDescriptor &) = default;
};
VESK_JSON_CODABLE(AgentModelDescriptor);

struct AgentComposerNavigationSnapshot {
  std::string targetID;
  std::string title;
  bool isMenuOpen = false;
  std::int64_t targetCount = 0;
  std::vector<std::string> optionTitles;
  std::optional<std::int64_t> selectedOptionIndex;

  friend bool operator==(const AgentComposerNavigationSnapshot &,
                         const AgentComposerNavigationSnapshot &) = default;
};
VESK_JSON_CODABLE(AgentComposerNavigationSnapshot);

} // namespace vesk::domain
