#pragma once

// The half of a client adapter that does not depend on the client's
// service: the behaviours its manifest advertises, the completions of the
// actions its service is still working on, the result of an action refused
// at once, the focus flag and slot ids of the controller's actions, and the
// routing of joystick input. The Mac adapter holds one; the agent clients'
// adapters hold one through their shared base (AgentClientAdapter.h).
//
// Main executor only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapter.h"
#include "core/EnumNames.h"
#include "core/Uuid.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientAction.h"
#include "domain/ClientID.h"
#include "domain/ClientManifest.h"
#include "domain/ClientValue.h"
#include "domain/ControllerActionResult.h"

namespace vesk::clients {

// The failed result of an action the adapter answers itself, before its
// service sees it: no resulting state, no preview.
domain::ClientActionResult immediateFailure(domain::ClientID client, const core::Uuid &requestID, std::string detail,
                                            domain::ClientActionFailure failure);

// The failures an agent client answers at once, in the order it checks
// them. First, before the behaviour: an action for another client ("Wrong
// adapter", to that client), or one made on another mapping than the
// published one (a controller acting on an old mapping is told to refresh,
// whatever it asked for); none when neither.
std::optional<domain::ClientActionResult> agentActionRefusal(const domain::ClientAction &action,
                                                             const core::Uuid &requestID,
                                                             const domain::ClientID &client,
                                                             std::uint64_t mappingRevision);
// A task to open that the client does not list ("<name> task not found").
domain::ClientActionResult agentTaskNotFound(const domain::ClientID &client, const core::Uuid &requestID,
                                             std::string_view name);
// A behaviour the client has no action for ("<name> does not support <id>").
domain::ClientActionResult agentUnsupportedBehavior(const domain::ClientID &client, const core::Uuid &requestID,
                                                    std::string_view name, std::string_view behaviorID);

// The focus flag of an action that activates a task: the boolean member
// "focusWindow" of an object value, else true.
bool focusWindowFlag(const std::optional<domain::ClientValue> &value);

// The behaviours of the controller's slot buttons: "client.slot." and a
// number, which clients read in their own ways.
inline constexpr std::string_view clientSlotPrefix = "client.slot.";
bool isClientSlotBehavior(std::string_view behaviorID);
// The slot of a visible-slot behaviour: "client.slot." and a decimal 0 to
// 5, digits only; none for anything else.
std::optional<std::int64_t> visibleSlotIndex(std::string_view behaviorID);

// The behaviours whose moves a joystick takes as pointer or scroll motion.
struct ClientJoystickRoute {
  std::string_view pointer;
  std::string_view scroll;
};
// The agent clients' joystick behaviours.
inline constexpr ClientJoystickRoute agentJoystickRoute{"client.joystick.pointer", "client.joystick.scroll"};

class AgentClientAdapterKit {
public:
  // The joystick must outlive the kit.
  AgentClientAdapterKit(const domain::ClientManifest &manifest, ClientJoystick &joystick,
                        ClientJoystickRoute route = agentJoystickRoute);
  AgentClientAdapterKit(const AgentClientAdapterKit &) = delete;
  AgentClientAdapterKit &operator=(const AgentClientAdapterKit &) = delete;

  // Whether the manifest advertises the behaviour; asked for every realtime
  // envelope, so answered without copying the manifest.
  bool supports(std::string_view behaviorID) const { return behaviorIDs_.contains(behaviorID); }

  // Parks the completion of an action handed to the service until its
  // result comes; a second one for the same request replaces the first.
  void park(const core::Uuid &requestID, ActionResultCallback completion);
  // Takes the parked completion out; none when nobody waits for the
  // request (never parked, already claimed, or dropped).
  std::optional<ActionResultCallback> claim(const core::Uuid &requestID);
  // Forgets the completion of an action no result will come for.
  void drop(const core::Uuid &requestID);
  // Hands a service's result to the completion parked for its request, as
  // the controller gets it: the client's failure code, `state()` (the
  // client's state now, not the service's own copy in the result) and the
  // preview. With nobody waiting, `unclaimed` hears of it with the
  // service's own failure code, so that the server records it.
  template <class ServiceResult, class State>
  void deliver(const domain::ClientID &client, const ServiceResult &result,
               const std::optional<domain::AgentTaskPreview> &preview, const State &state,
               const UnclaimedResultCallback &unclaimed) {
    auto completion = claim(result.requestID);
    if (!completion) {
      if (unclaimed) {
        std::optional<std::string> failureCode;
        if (result.failure)
          failureCode = std::string(core::enumName(*result.failure));
        unclaimed(result.requestID, result.success, failureCode);
      }
      return;
    }
    domain::ClientActionResult converted;
    converted.requestID = result.requestID;
    converted.clientID = client;
    converted.success = result.success;
    converted.detail = result.message;
    if (result.failure)
      converted.failure = clientActionFailure(*result.failure); // the service's own, found by its type
    converted.resultingState = state();
    converted.taskPreview = preview;
    (*completion)(converted);
  }
  std::size_t waitingCount() const { return parked_.size(); }

  // Joystick input on the route's two behaviours: a move becomes a
  // `MacJoystickVector` (a missing axis is 0) as pointer or scroll motion,
  // a release cancels the watchdog and stops every motion. Anything else is
  // ignored, and nothing is answered: the joystick's failures end here.
  void handleJoystick(const domain::ClientRealtimeAction &action);
  // Cancels the watchdog and stops every motion, as a release does.
  void releaseJoystick();

private:
  std::set<std::string, std::less<>> behaviorIDs_;
  std::map<core::Uuid, ActionResultCallback> parked_;
  ClientJoystick &joystick_;
  ClientJoystickRoute route_;
};

} // namespace vesk::clients
