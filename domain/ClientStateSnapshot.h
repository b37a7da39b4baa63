#pragma once

// The whole live state of one client as the controller sees it: the phase of
// its service, its selectable resources, the live state of each behaviour,
// and the two counters that guard against stale actions.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/EnumNames.h"
#include "core/Expected.h"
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

// A client state's resources: a list that copies by sharing, so that a
// state of thousands of resources (the Mac's applications) is copied, kept
// and sent at the cost of a pointer.
//
// A change is explicit: `edit()` gives the list to change, a copy of its
// own first when it shares one (the others keep theirs), and a new
// identity, so that what was made from the list before (the link keeps the
// text it wrote of a list, by its identity) is not taken for the changed
// one. A reference from `edit()` is for the change at hand, not to be kept.
//
// Used on the core loop only: whether a list is shared is read from how
// many hold it, which a copy made at the same time on another thread would
// make wrong. What the core loop has handed on (a frame being written, a
// snapshot for the window) is only read, which is safe anywhere.
class ClientResourceList {
public:
  using value_type = ClientResource;
  using const_iterator = std::vector<ClientResource>::const_iterator;
  using size_type = std::size_t;

  // Names a list as it is: the copies that share it have the same name
  // until one is edited, and no two lists, alive or gone, ever had the
  // same; 0 is the empty list's. `held` expires once no list holds it.
  struct Identity {
    std::uint64_t serial = 0;
    std::weak_ptr<const void> held;
  };

  ClientResourceList() = default;
  ClientResourceList(std::vector<ClientResource> items);
  ClientResourceList(std::initializer_list<ClientResource> items)
      : ClientResourceList(std::vector<ClientResource>(items)) {}

  const std::vector<ClientResource> &items() const;
  operator const std::vector<ClientResource> &() const { return items(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  size_type size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const ClientResource &operator[](size_type index) const { return items()[index]; }
  const ClientResource &at(size_type index) const { return items().at(index); }
  const ClientResource &front() const { return items().front(); }
  const ClientResource &back() const { return items().back(); }

  std::vector<ClientResource> &edit();

  Identity identity() const;
  // Whether both share one list.
  bool sharesWith(const ClientResourceList &other) const { return shared_ == other.shared_; }

  friend bool operator==(const ClientResourceList &a, const ClientResourceList &b) {
    return a.shared_ == b.shared_ || a.items() == b.items();
  }

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
VESK_JSON_CODABLE(ClientResourceList);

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
  ClientResourceList resources;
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
