#pragma once

// The hosts this controller has paired with, the one in use, and the state
// of its link with the hosts seen on the local network.
//
// Host ids are compared as text under canonical equivalence (a composed and
// a decomposed "é" are one id), never trimmed or case-folded.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/ControllerSoftwareVersion.h"
#include "domain/DeviceHello.h"

namespace vesk::controller {

// Whether two host ids name the same host.
bool sameHostID(std::string_view a, std::string_view b);

struct PairedHost {
  std::string id;
  std::string name;

  friend bool operator==(const PairedHost &a, const PairedHost &b) {
    return sameHostID(a.id, b.id) && sameHostID(a.name, b.name);
  }
};
VESK_JSON_CODABLE(PairedHost);

struct HostRegistry {
  static constexpr std::int64_t currentVersion = 1;
  // The registry's document in the controller's store.
  static constexpr std::string_view storageKey = "controllerHosts.v1";
  // A single saved host of earlier controllers; only named here.
  static constexpr std::string_view legacyHostIDKey = "mac.savedHelperID";
  static constexpr std::string_view legacyHostNameKey = "mac.savedHelperName";

  std::int64_t version = currentVersion;
  std::vector<PairedHost> pairedHosts; // in the user's order
  std::optional<std::string> activeHostID;

  // The first listed host with the active id, if any.
  std::optional<PairedHost> activeHost() const;
  // Replaces the first listed host with the same id in its place, or
  // appends; the active id is not touched.
  void upsert(const PairedHost &host);
  // Makes a listed host the active one; false (and no change) for an
  // unlisted id.
  bool select(std::string_view id);
  // Removes every listed host with the id; an active id becomes absent,
  // with no other host chosen.
  void remove(std::string_view id);
  // Brings the registry into normal form, in place: the current version,
  // no empty ids (an id of blanks is not empty), the first host of each id,
  // and an active id only when it names a kept host.
  void normalized();

  friend bool operator==(const HostRegistry &a, const HostRegistry &b);
};
// Strict: "version" and "pairedHosts" required, "activeHostID" written only
// when present; read without normalising.
VESK_JSON_CODABLE(HostRegistry);

// Stored as its raw string; a string that names no phase fails to decode.
enum class HostConnectionPhase { unavailable, discovering, pairing, connecting, connected, reconnecting, incompatible };
constexpr auto enumNames(HostConnectionPhase) {
  using P = HostConnectionPhase;
  using N = core::EnumName<P>;
  return std::array{N{P::unavailable, "unavailable"}, N{P::discovering, "discovering"},
                    N{P::pairing, "pairing"},         N{P::connecting, "connecting"},
                    N{P::connected, "connected"},     N{P::reconnecting, "reconnecting"},
                    N{P::incompatible, "incompatible"}};
}
std::string_view title(HostConnectionPhase phase);

// One host seen on the local network; it has no JSON form.
struct DiscoveredHost {
  std::string id;
  std::string name;
  std::string endpointDescription;
  std::int64_t protocolMajor = 0;
  std::int64_t protocolMinor = 0;
  bool isPairingAvailable = false;
  domain::ControllerProtocolSupport protocolSupport;
  std::optional<domain::ControllerSoftwareVersion> softwareVersion;

  DiscoveredHost() = default;
  // Without a range of its own, the host accepts its own major alone.
  DiscoveredHost(std::string id, std::string name, std::string endpointDescription, std::int64_t protocolMajor,
                 std::int64_t protocolMinor, bool isPairingAvailable,
                 std::optional<domain::ControllerProtocolSupport> protocolSupport = std::nullopt,
                 std::optional<domain::ControllerSoftwareVersion> softwareVersion = std::nullopt);

  friend bool operator==(const DiscoveredHost &, const DiscoveredHost &) = default;
};

struct HostConnectionState {
  HostConnectionPhase phase = HostConnectionPhase::unavailable;
  std::optional<std::string> activeHostID;
  std::optional<std::string> activeHostName;
  std::vector<PairedHost> pairedHosts;
  std::vector<DiscoveredHost> discoveredHosts;
  std::set<domain::HelperCapability> capabilities;
  std::optional<std::string> pairingHostID;
  std::optional<std::string> pairingError;
  std::optional<domain::ControllerCompatibilityIssue> compatibilityIssue;

  // Unavailable, with nothing known; built once, handed out as a copy.
  static HostConnectionState initial();

  bool isHostDiscovered(std::string_view id) const;

  friend bool operator==(const HostConnectionState &, const HostConnectionState &) = default;
};

} // namespace vesk::controller
