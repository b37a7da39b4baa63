#pragma once

// The controller's own list of clients: every client it knows, in the order
// the user sees them, and the ones that are switched on. Positions given to
// the operations count in the list of enabled clients, the one the user
// sees, not in the full order. Ids compare as exact strings.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/JsonFwd.h"
#include "domain/ClientID.h"

namespace vesk::controller {

struct ControllerClientConfiguration {
  static constexpr std::int64_t currentVersion = 8;

  std::int64_t version = currentVersion;
  std::vector<domain::ClientID> orderedClients;
  std::vector<domain::ClientID> enabledClients;

  // Empty lists, for the decoder to fill; not normalised.
  ControllerClientConfiguration() = default;
  // Stores the three values, then normalises.
  ControllerClientConfiguration(std::int64_t version, std::vector<domain::ClientID> orderedClients,
                                std::vector<domain::ClientID> enabledClients);

  // The four built-in clients, all enabled, in their own order; built once.
  static ControllerClientConfiguration defaultConfiguration();

  // Brings the configuration into normal form, in place: the first
  // occurrence of an id in the order wins, and the enabled list keeps the
  // first occurrence of each id that the order holds.
  void normalized();

  bool isEnabled(const domain::ClientID &client) const;
  // The order, filtered to the enabled clients.
  std::vector<domain::ClientID> enabledOrderedClients() const;
  // An enabled client joins the end of the leading run of enabled clients;
  // a disabled one moves to the end of the order.
  void setEnabled(bool enabled, const domain::ClientID &client);
  // Moves the enabled clients at `offsets` to `destination` (a position in
  // the enabled list before the move; past its end means the end). An
  // offset out of range changes nothing. Every move, even of no offsets,
  // gathers the enabled clients in front of the disabled ones.
  void moveClients(const std::set<std::int64_t> &offsets, std::int64_t destination);
  // The next (step 0 or more) or previous enabled client, wrapping around;
  // only the sign of the step counts. From an absent or disabled client:
  // the first enabled one, or the last for a negative step.
  std::optional<domain::ClientID> adjacentEnabledClient(const std::optional<domain::ClientID> &current,
                                                        std::int64_t step) const;

  friend bool operator==(const ControllerClientConfiguration &, const ControllerClientConfiguration &) = default;
};
// Strict: all three keys, read as they stand (neither normalised nor
// checked for their version).
VESK_JSON_CODABLE(ControllerClientConfiguration);

} // namespace vesk::controller
