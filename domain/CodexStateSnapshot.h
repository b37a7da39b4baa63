#pragma once

// Everything the host knows about the Codex client at one moment: the
// runtime, the six agent task slots, the selection and its settings, the
// dictation state and the composer controls.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::domain {

enum class CodexServicePhase {
  unavailable,
  starting,
  ready,
  authenticationRequired,
  incompatible,
  failed
};
constexpr auto enumNames(CodexServicePhase) {
  using E = core::EnumName<CodexServicePhase>;
  return std::array{E{CodexServicePhase::unavailable, "unavailable"},
                    E{CodexServicePhase::starting, "starting"},
                    E{CodexServicePhase::ready, "ready"},
                    E{CodexServicePhase::authenticationRequired, "authenticationRequired"},
                    E{CodexServicePhase::incompatible, "incompatible"},
                    E{CodexServicePhase::failed, "failed"}};
}

enum class CodexThreadPhase {
  notLoaded,
  idle,
  active,
  waitingForApproval,
  waitingForInput,
  completedUnread,
  failed,
};
constexpr auto enumNames(CodexThreadPhase) {
  using E = core::EnumName<CodexThreadPhase>;
  return std::array{E{CodexThreadPhase::notLoaded, "notLoaded"},
                    E{CodexThreadPhase::idle, "idle"},
                    E{CodexThreadPhase::active, "active"},
                    E{CodexThreadPhase::waitingForApproval, "waitingForApproval"},
                    E{CodexThreadPhase::waitingForInput, "waitingForInput"},
                    E{CodexThreadPhase::completedUnread, "completedUnread"},
                    E{CodexThreadPhase::failed, "failed"}};
}

struct CodexThreadDescriptor {
  std::string id;
  std::string title;
  std::string cwd;
  core::Date updatedAt{};
  CodexThreadPhase phase{};
  std::optional<std::string> latestTurnID;
  bool isPinned = false;

  friend bool operator==(const CodexThreadDescriptor &, const CodexThreadDescriptor &) = default;
};
VESK_JSON_CODABLE(CodexThreadDescriptor);

struct CodexServiceStatus {
  CodexServicePhase phase{};
  std::optional<std::string> runtimePath;
  std::optional<std::string> runtimeVersion;
  std::optional<std::string> accountDescription;
  std::string detail;

  friend bool operator==(const CodexServiceStatus &, const CodexServiceStatus &) = default;
};
VESK_JSON_CODABLE(CodexServiceStatus);

struct CodexStateSnapshot {
  CodexServiceStatus service;
  std::vector<CodexThreadDescriptor> agentSlots;
  std::optional<std::string> selectedThreadID;
  std::uint64_t mappingRevision = 0;
  std::uint64_t sequence = 0;
  TranscriptionStateSnapshot transcription;
  std::optional<AgentComposerNavigationSnapshot> composerNavigation;
  std::vector<AgentModelDescriptor> modelCatalog;
  std::optional<std::string> selectedModelID;
  std::optional<std::string> selectedReasoningEffort;
  std::optional<std::string> selectedServiceTierID;
  std::vector<AgentPermissionDescriptor> permissionCatalog;
  std::optional<std::string> selectedPermissionID;

  // Whether the selected task runs on its model's fast tier. The model is
  // the selected one, else the default one, else the first; the tier ids are
  // compared exactly, as the runtime gave them.
  bool isFastModeEnabled() const;

  // A copy with `sequence` 0 and every slot's `updatedAt` at 1970: the
  // service publishes a candidate only when its key differs from the key of
  // the snapshot last published, so that neither the counter nor a mere
  // recency change causes a publication.
  CodexStateSnapshot publicationKey() const;

  friend bool operator==(const CodexStateSnapshot &, const CodexStateSnapshot &) = default;
};
VESK_JSON_CODABLE(CodexStateSnapshot);

} // namespace vesk::domain
