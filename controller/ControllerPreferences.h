#pragma once

// Everything the user of a controller can set, in one record stored as one
// JSON document, with the built-in assignments it starts from.
//
// The document is read tolerantly: it starts from the defaults, and the
// stored "version" selects the upgrades of documents that earlier versions
// wrote. A key that is read and holds a value of the wrong type fails the
// whole read; a key that a version does not read is never looked at.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "controller/ControllerOptions.h"
#include "controller/MacApplicationSlot.h"
#include "core/JsonFwd.h"
#include "domain/ControlBehaviorDescriptor.h"
#include "domain/ControlTypes.h"
#include "domain/JoystickDirection.h"

namespace vesk::controller {

struct ControlDefaults {
  // The two controls the controller handles itself: "dial0" runs
  // "local.dial" and "joystick0" "local.joystick"; built once.
  static std::map<domain::ControlID, domain::ControlBehaviorAssignment> localAssignments();
  // Each joystick direction that has a default command, mapped to it.
  static std::map<domain::JoystickDirection, std::string> joystickAssignments();
};

struct ControllerPreferences {
  static constexpr std::int64_t currentVersion = 25;
  // The input device a host without a choice of its own uses.
  static constexpr std::string_view systemDefaultInputDeviceID = "system-default";

  std::int64_t version = currentVersion;
  AcrylicSlotMode acrylicSlotMode = AcrylicSlotMode::recent;
  bool focusWithSingleTap = true;
  bool acrylicStatusIconsEnabled = true;
  MacJoystickMode macJoystickMode = MacJoystickMode::windowManagement;
  ClientJoystickMode clientJoystickMode = ClientJoystickMode::commands;
  std::map<domain::ControlID, domain::ControlBehaviorAssignment> controlAssignments;
  std::map<std::int64_t, std::int64_t> acrylicSlotAssignments; // key position to slot number
  std::map<domain::JoystickDirection, std::string> joystickAssignments;
  // By host id (a paired host's id), then slot index to bundle identifier.
  std::map<std::string, std::map<std::int64_t, std::string>> macAppAssignmentsByHost;
  std::map<std::string, MacApplicationLayoutMode> macApplicationLayoutModeByHost;
  std::map<std::string, std::string> microphoneInputDeviceIDByHost;
  // From documents older than the per-host map, waiting to be moved.
  std::optional<std::string> legacyMicrophoneInputDeviceID;
  // From old documents, waiting to become the dial's assignment.
  std::optional<std::string> legacyDialFunction;
  bool mechanicalSoundEnabled = true;
  double mechanicalSoundVolume = 0.82; // never clamped here
  bool alertSoundsEnabled = true;
  bool hapticsEnabled = true;
  double hapticIntensity = 1.0; // never clamped here

  // The defaults, with the default slot and joystick maps.
  ControllerPreferences();
  // The defaults; built once, handed out as a copy.
  static ControllerPreferences defaultPreferences();

  // Assigns the descriptor's behaviour to the control, its keycap as the
  // symbol override.
  void assign(const domain::ControlBehaviorDescriptor &descriptor, domain::ControlID control);
  // Replaces the symbol override of an assigned control; an unassigned
  // control stays unassigned.
  void setSymbolOverride(const std::optional<std::string> &symbol, domain::ControlID control);
  // The given assignments, and the default joystick commands.
  void resetAssignments(std::map<domain::ControlID, domain::ControlBehaviorAssignment> assignments);

  // "system-default" without a host or an entry for it.
  std::string microphoneInputDeviceID(const std::optional<std::string> &hostID) const;
  void setMicrophoneInputDeviceID(const std::string &deviceID, const std::string &hostID);
  // `dock` without a host or an entry for it.
  MacApplicationLayoutMode macApplicationLayoutMode(const std::optional<std::string> &hostID) const;
  void setMacApplicationLayoutMode(MacApplicationLayoutMode mode, const std::string &hostID);
  void removeHostPreferences(const std::string &hostID);

  // Moves the legacy device id to the host's entry, unless the host has one
  // already (then the legacy id is dropped). Without a host or a legacy id
  // nothing changes.
  void migrateLegacyMicrophoneInputDevice(const std::optional<std::string> &hostID);
  // Turns the legacy dial function into the dial's assignment when its
  // behaviour is known (keeping the dial's symbol override), and clears it.
  // False when there was none.
  bool migrateLegacyDialFunction(const std::set<std::string> &knownBehaviorIDs,
                                 const std::optional<std::string> &tactileDetentsBehaviorID);

  friend bool operator==(const ControllerPreferences &, const ControllerPreferences &) = default;
};
// Written at the current version, whatever `version` holds; read tolerantly
// (see above).
VESK_JSON_CODABLE(ControllerPreferences);

} // namespace vesk::controller
