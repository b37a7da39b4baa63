#pragma once

// The host's own four clients (the Mac, Codex, Claude Desktop and Cursor)
// and every behaviour descriptor they list. Each value is built once, on
// first use from any thread, and never changes; readers get copies, so a
// caller that fills in a tested configuration changes only its own.

#include <string_view>
#include <vector>

#include "domain/ClientManifest.h"
#include "domain/ControlBehaviorDescriptor.h"

namespace vesk::domain {

struct BuiltInClientManifests {
  BuiltInClientManifests() = delete;

  // Descriptors that several clients list with identical content.
  static ControlBehaviorDescriptor dictationBehavior();
  static ControlBehaviorDescriptor navigationJoystickBehavior();
  static ControlBehaviorDescriptor clientSwitcherBehavior();
  static ControlBehaviorDescriptor clientFocusBehavior();
  static ControlBehaviorDescriptor newTaskBehavior();
  static ControlBehaviorDescriptor openResourceBehavior();
  static ControlBehaviorDescriptor previewResourceBehavior();
  static ControlBehaviorDescriptor submitComposerBehavior();
  static ControlBehaviorDescriptor approveBehavior();
  static ControlBehaviorDescriptor declineBehavior();

  // The dial's model, reasoning and permission behaviours, and the settings
  // of the same ids that go with them.
  static std::vector<ControlBehaviorDescriptor> settingsBehaviors();
  static std::vector<ClientSettingDescriptor> settings();

  // The six acrylic slot behaviours for a kind word ("Task",
  // "Application"); built anew on every call. Ids count from 0, titles from 1.
  static std::vector<ControlBehaviorDescriptor> slotBehaviors(std::string_view kind);

  static ClientManifest mac();
  static ClientManifest codex();
  static ClientManifest claude();
  static ClientManifest cursor();
  // mac, codex, claude and cursor, in that order.
  static std::vector<ClientManifest> all();
};

} // namespace vesk::domain
