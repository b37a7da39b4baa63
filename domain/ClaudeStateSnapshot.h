/*
 * Plain value types with JSON coding: a snapshot owns a service status, a list of session
 * descriptors, and the catalogues with the ids chosen from them. Selections are optional ids
 * rather than pointers or indexes, so a reader looks them up in the matching list, and these types
 * do not ensure that the id is found there. Equality is memberwise, so two snapshots that differ
 * only in sequence are unequal.
 */
#pragma once

// The state of Claude Desktop on this Mac: the installation, the Claude Code
// sessions in the order of the controller's task slots, the selection, and
// the composer's models, permission modes and Fast mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "domain/AgentModelDescriptor.h"

namespace vesk::domain {

enum class ClaudeServicePhase { unavailable, ready, accessibilityRequired, failed };
// The entries are written out by hand and the array takes its size from them, so a new enumerator
// needs its own entry here.
constexpr auto enumNames(ClaudeServicePhase) {
  using E = core::EnumName<ClaudeServicePhase>;
  return std::array{E{ClaudeServicePhase::unavailable, "unavailable"},
                    E{ClaudeServicePhase::ready, "ready"},
                    E{ClaudeServicePhase::accessibilityRequired, "accessibilityRequired"},
                    E{ClaudeServicePhase::failed, "failed"}};
}

enum class ClaudeSessionPhase {
  idle,
  active,
  waitingForApproval,
  waitingForInput,
  completedUnread,
  failed
};
constexpr auto enumNames(ClaudeSessionPhase) {
  using E = core::EnumName<ClaudeSessionPhase>;
  return std::array{E{ClaudeSessionPhase::idle, "idle"},
                    E{ClaudeSessionPhase::active, "active"},
                    E{ClaudeSessionPhase::waitingForApproval, "waitingForApproval"},
                    E{ClaudeSessionPhase::waitingForInput, "waitingForInput"},
                    E{ClaudeSessionPhase::completedUnread, "completedUnread"},
                    E{ClaudeSessionPhase::failed, "failed"}};
}

struct ClaudeSessionDescriptor {
  std::string id;
  // An absent id and an empty one are different values and compare unequal.
  std::optional<std::string> cliSessionID;
  std::optional<std::string> bridgeSessionID;
  std::string title;
  std::string cwd;
  core::Date updatedAt{};
  // Value initialisation gives idle, the enumerator with value 0, so reordering the enum would
  // change this default.
  ClaudeSessionPhase phase{};
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permissionMode;
  std::int64_t completedTurns = 0;

  friend bool operator==(const ClaudeSessionDescriptor &,
                         const ClaudeSessionDescriptor &) = default;
};
VESK_JSON_CODABLE(ClaudeSessionDescriptor);

struct ClaudeServiceStatus {
  // Starts as unavailable, the first enumerator, so a status that has not been filled in does not
  // read as ready.
  ClaudeServicePhase phase{};
  std::optional<std::string> desktopVersion;
  std::optional<std::string> runtimeVersion;
  std::string detail;

  friend bool operator==(const ClaudeServiceStatus &, const ClaudeServiceStatus &) = default;
};
VESK_JSON_CODABLE(ClaudeServiceStatus);

struct ClaudeStateSnapshot {
  ClaudeServiceStatus service;
  std::vector<ClaudeSessionDescriptor> sessions;
  std::optional<std::string> selectedSessionID;
  // Both counters are unsigned, so stepping past the maximum gives 0.
  std::uint64_t mappingRevision = 0;
  std::uint64_t sequence = 0;
  std::optional<AgentComposerNavigationSnapshot> composerNavigation;
  std::vector<AgentModelDescriptor> modelCatalog;
  std::optional<std::string> selectedModelID;
  std::optional<std::string> selectedReasoningEffort;
  std::vector<AgentPermissionDescriptor> permissionCatalog;
  std::optional<std::string> selectedPermissionID;
  bool isFastModeEnabled = false;

  friend bool operator==(const ClaudeStateSnapshot &, const ClaudeStateSnapshot &) = default;
};
VESK_JSON_CODABLE(ClaudeStateSnapshot);

} // namespace vesk::domain
