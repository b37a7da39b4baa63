#pragma once

// The whole live state of one client as the controller sees it: the phase of
// its service, its selectable resources, the live state of each behaviour,
// and the two counters that guard against stale actions.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "domain/ClientID.h"
#include "domain/ClientOption.h"
#include "domain/ClientValue.h"

namespace vesk::domain {

enum class ClientServicePhase {
  unavailable,
  starting,
  ready,
  permissionRequired,
  authenticationRequired,
  incompatible,
  failed,
};

constexpr auto enumNames(ClientServicePhase) {
  using P = ClientServicePhase;
  using N = core::EnumName<P>;
  return std::array{N{P::unavailable, "unavailable"},
                    N{P::starting, "starting"},
                    N{P::ready, "ready"},
                    N{P::permissionRequired, "permissionRequired"},
                    N{P::authenticationRequired, "authenticationRequired"},
                    N{P::incompatible, "incompatible"},
                    N{P::failed, "failed"}};
}

enum class ClientResourcePhase {
  idle,
  active,
  waitingForApproval,
  waitingForInput,
  completedUnread,
  failed,
  unknown,
};

constexpr auto enumNames(ClientResourcePhase) {
  using P = ClientResourcePhase;
  using N = core::EnumName<P>;
  return std::array{N{P::idle, "idle"},
                    N{P::active, "active"},
                    N{P::waitingForApproval, "waitingForApproval"},
                    N{P::waitingForInput, "waitingForInput"},
                    N{P::completedUnread, "completedUnread"},
                    N{P::failed, "failed"},
                    N{P::unknown, "unknown"}};
}

struct ClientResource {
  std::string id;
  std::string title;
  std::string subtitle;
  core::Date updatedAt;
  ClientResourcePhase phase = ClientResourcePhase::idle;
  std::optional<std::string> source;
  std::optional<std::string> iconToken; // asked for with an asset request
  std::map<std::string, std::string> metadata;

  friend bool operator==(const ClientResource &, const ClientResource &) = default;
};
VESK_JSON_CODABLE(ClientResource);

struct ClientResourceMetadataKey {
  ClientResourceMetadataKey() = delete;
  // Positions of an application in the Dock and the recent list, as decimal text.
  static constexpr std::string_view dockIndex = "application.dockIndex";
  static constexpr std::string_view recentIndex = "application.recentIndex";
};

struct ClientPresentationMetadataKey {
  ClientPresentationMetadataKey() = delete;
  // A string value holding a ClientResourceLayout raw value.
  static constexpr std::string_view resourceLayout = "resourceLayout";
};

enum class ClientResourceLayout { rankedApplications };

constexpr auto enumNames(ClientResourceLayout) {
  return std::array{
      core::EnumName<ClientResourceLayout>{ClientResourceLayout::rankedApplications,
                                           "rankedApplications"}};
}

// A closed range of numbers, written as the array of its two bounds, lower
// first. A lower bound above the upper one is refused in both directions.
struct ClosedRange {
  double lowerBound = 0;
  double upperBound = 0;

  friend bool operator==(const ClosedRange &, const ClosedRange &) = default;
};
VESK_JSON_CODABLE(ClosedRange);

struct ClientBehaviorState {
  std::string behaviorID;
  bool isAvailable = false;
  bool isActive = false;
  std::optional<ClientValue> value;
  std::optional<std::string> displayValue;
  std::vector<ClientOption> options;
  std::optional<std::string> selectedOptionID;
  std::optional<ClosedRange> range;

  friend bool operator==(const ClientBehaviorState &, const ClientBehaviorState &) = default;
};
VESK_JSON_CODABLE(ClientBehaviorState);

struct ClientStateSnapshot {
  ClientID clientID;
  ClientServicePhase servicePhase = ClientServicePhase::unavailable;
  std::string detail;
  std::optional<std::string> runtimeVersion;
  std::vector<ClientResource> resources;
  std::optional<std::string> selectedResourceID;
  // Raised by one whenever what the slots and targets refer to changes;
  // wraps to 0 after its largest value.
  std::uint64_t mappingRevision = 0;
  std::map<std::string, ClientBehaviorState> behaviorStates; // by behaviour id
  // One higher for every snapshot the client's service publishes; wraps to 0.
  std::uint64_t sequence = 0;

  friend bool operator==(const ClientStateSnapshot &, const ClientStateSnapshot &) = default;
};
VESK_JSON_CODABLE(ClientStateSnapshot);

} // namespace vesk::domain
