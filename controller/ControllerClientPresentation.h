/*
 * Gathers what is displayed for one client into plain values that can be compared as a whole. The
 * presentation holds the part common to all clients, while the detail variant carries the profile
 * or snapshot particular to one kind of client. Nothing here updates itself: a change is shown by
 * building a new value, and the equality operators tell whether it differs from the previous one.
 */
#pragma once

// How the controller presents the active client: its surface, key slots
// and connection line, and the detail it shows for it.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "controller/ClientProfileState.h"
#include "controller/ControllerKeySlot.h"
#include "controller/HostRegistry.h"
#include "core/EnumNames.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControllerSoftwareVersion.h"

namespace vesk::controller {

// How the controller is connected; not stored.
enum class ConnectionCapability { simulationOnly, standalone, hostUnavailable, hostConnected };
// Pairs each enumerator with its name by hand, so a new capability needs an entry here too.
constexpr auto enumNames(ConnectionCapability) {
  using C = ConnectionCapability;
  using N = core::EnumName<C>;
  return std::array{N{C::simulationOnly, "simulationOnly"}, N{C::standalone, "standalone"},
                    N{C::hostUnavailable, "hostUnavailable"}, N{C::hostConnected, "hostConnected"}};
}

struct ControllerConnectionPresentation {
  ConnectionCapability capability = ConnectionCapability::standalone;
  HostConnectionPhase hostPhase = HostConnectionPhase::unavailable;
  std::string label;
  // Absent when there is no issue to report, as in local().
  std::optional<domain::ControllerCompatibilityIssue> compatibilityIssue;

  // Compares all members, so a change of label alone makes two connections unequal.
  friend bool operator==(const ControllerConnectionPresentation &, const ControllerConnectionPresentation &) = default;
};

struct ControllerClientPresentation {
  domain::ControllerSurfaceStyle surfaceStyle = domain::ControllerSurfaceStyle::local;
  // Order counts in comparisons: the same keys in another sequence make a different presentation.
  std::vector<ControllerKeySlot> keySlots;
  ControllerConnectionPresentation connection;
  // As a set it holds no duplicates, and the order of insertion does not affect equality.
  std::set<domain::ControllerCapability> capabilities;

  // The controller's own surface: no key slots, standalone, "Local", and
  // the demo alone; built once, handed out as a copy.
  static ControllerClientPresentation local();

  friend bool operator==(const ControllerClientPresentation &, const ControllerClientPresentation &) = default;
};

// Each kind of client has its own wrapper type, so the variant's active alternative identifies the
// client as well as carrying its data.
struct ControllerClientDetailStateMac {
  // A default-constructed profile has no slots at all; the six unassigned ones come from
  // MacClientProfileState::empty().
  MacClientProfileState _0;
  friend bool operator==(const ControllerClientDetailStateMac &, const ControllerClientDetailStateMac &) = default;
};
struct ControllerClientDetailStateCodex {
  CodexClientProfileState _0;
  friend bool operator==(const ControllerClientDetailStateCodex &, const ControllerClientDetailStateCodex &) = default;
};
struct ControllerClientDetailStateClaude {
  ClaudeClientProfileState _0;
  friend bool operator==(const ControllerClientDetailStateClaude &,
                         const ControllerClientDetailStateClaude &) = default;
};
// A client without a profile of its own.
struct ControllerClientDetailStateGeneric {
  // Absent while there is no snapshot, which compares unequal to any snapshot present.
  std::optional<domain::ClientStateSnapshot> _0;
  friend bool operator==(const ControllerClientDetailStateGeneric &,
                         const ControllerClientDetailStateGeneric &) = default;
};
// Carries no data, so two of these are equal; inside the variant it still differs from the equally
// empty Cursor alternative, because variants compare their active alternative first.
struct ControllerClientDetailStateLocal {
  friend bool operator==(const ControllerClientDetailStateLocal &, const ControllerClientDetailStateLocal &) = default;
};
struct ControllerClientDetailStateCursor {
  friend bool operator==(const ControllerClientDetailStateCursor &,
                         const ControllerClientDetailStateCursor &) = default;
};

using ControllerClientDetailState =
    std::variant<ControllerClientDetailStateMac, ControllerClientDetailStateCodex, ControllerClientDetailStateClaude,
                 ControllerClientDetailStateGeneric, ControllerClientDetailStateLocal,
                 ControllerClientDetailStateCursor>;

} // namespace vesk::controller
