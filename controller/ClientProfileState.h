#pragma once

// What the controller last learned from the host about each built-in
// client, with the empty value each profile starts from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/MacApplicationSlot.h"
#include "core/Base64.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClaudeActionResult.h"
#include "domain/ClaudeStateSnapshot.h"
#include "domain/CodexActionResult.h"
#include "domain/CodexStateSnapshot.h"
#include "domain/ControllerAction.h"
#include "domain/ControllerActionResult.h"
#include "domain/MacApplicationDescriptor.h"

namespace vesk::controller {

// The number of slots every profile starts with.
inline constexpr std::size_t profileSlotCount = 6;

struct MacClientProfileState {
  std::vector<domain::MacApplicationDescriptor> applications;
  std::map<std::string, core::Data> applicationIcons; // PNG data by icon token
  std::vector<std::string> dockApplicationBundleIdentifiers;
  std::vector<std::string> recentApplicationBundleIdentifiers;
  std::vector<MacApplicationSlot> slots;
  std::optional<double> volume;
  std::optional<bool> isMuted;
  bool volumeSupported = false;
  bool muteSupported = false;
  bool isShowingVolumeHUD = false;
  std::optional<domain::ControllerActionFailure> lastFailure;
  domain::MacKeepAwakeDuration keepAwakeSelection = domain::MacKeepAwakeDuration::off;
  std::optional<std::string> pixelPanelReadout;

  // Six empty slots ("Unassigned", ids 0 to 5) and nothing else; built once,
  // handed out as a copy.
  static MacClientProfileState empty();

  friend bool operator==(const MacClientProfileState &, const MacClientProfileState &) = default;
};

struct CodexClientProfileState {
  std::optional<domain::CodexStateSnapshot> state;
  std::vector<std::optional<std::string>> threadIDsBySlot; // by slot index
  std::optional<domain::CodexActionFailure> lastFailure;
  std::optional<domain::AgentTaskPreview> threadPreview;

  // No state, six absent thread ids; built once, handed out as a copy.
  static CodexClientProfileState empty();

  friend bool operator==(const CodexClientProfileState &, const CodexClientProfileState &) = default;
};

struct ClaudeClientProfileState {
  std::optional<domain::ClaudeStateSnapshot> state;
  std::vector<std::optional<std::string>> sessionIDsBySlot; // by slot index
  std::optional<domain::ClaudeActionFailure> lastFailure;
  std::optional<domain::AgentTaskPreview> taskPreview;

  // No state, six absent session ids; built once, handed out as a copy.
  static ClaudeClientProfileState empty();

  friend bool operator==(const ClaudeClientProfileState &, const ClaudeClientProfileState &) = default;
};

} // namespace vesk::controller
