/*
 * Turns knob touches and lifts into the payloads to send, in order; an empty list means nothing
 * goes out. In commands mode a touch passes the direction gate and the assignment table to become
 * a client action. In the other modes it is mapped by the radius and sent as a realtime move. The
 * gate and the press arbiter keep state between calls, so a lift must end each gesture.
 */
#include "controller/tool/ToolJoystick.h"

#include <type_traits>

namespace vesk::controller {

using Payload = wire::ControllerWirePayload;

namespace {

domain::ClientInteraction moveInteraction(const domain::MacJoystickVector &vector) {
  domain::ClientInteraction interaction;
  interaction.type = domain::ClientInteractionType::joystickMove;
  interaction.x = vector.x();
  interaction.y = vector.y();
  return interaction;
}

// The Mac client's joystick behaviour takes its actions as options named
// after them.
std::string optionID(const domain::MacJoystickAction &action) {
  // The window case carries an enum value whose name is the option; the other cases are named by
  // their type.
  return std::visit(
      [](const auto &chosen) -> std::string {
        using Case = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Case, domain::MacJoystickActionWindow>)
          return std::string(core::enumName(chosen._0));
        else
          return std::string(Case::caseName);
      },
      action);
}

} // namespace

ToolJoystick::ToolJoystick(ClientJoystickMode mode, domain::ClientID client, double radius,
                           std::map<domain::JoystickDirection, std::string> assignments)
    : mode_(mode), client_(std::move(client)), radius_(radius), assignments_(std::move(assignments)) {}

// Both callers return early in commands mode, so whatever is not scroll counts as pointer here.
std::string ToolJoystick::realtimeBehaviorID() const {
  // The Mac client takes joystick motion on its own behaviour's parts; every
  // agent client on the shared route.
  std::string prefix = client_ == domain::ClientID::mac() ? "mac.joystick." : "client.joystick.";
  return prefix + (mode_ == ClientJoystickMode::scroll ? "scroll" : "pointer");
}

std::vector<Payload> ToolJoystick::touch(double dx, double dy) {
  std::vector<Payload> sends;
  if (mode_ == ClientJoystickMode::commands) {
    auto event = gate_.process(dx, dy, radius_);
    const auto *activated = event ? std::get_if<JoystickGateEventActivated>(&*event) : nullptr;
    if (!activated)
      return sends;
    auto assigned = assignments_.find(activated->_0);
    // A direction without an assignment sends nothing, though the gate has already processed the
    // touch.
    if (assigned == assignments_.end())
      return sends;
    domain::ClientAction action;
    action.clientID = client_;
    action.behaviorID = assigned->second;
    sends.push_back(Payload::ClientAction{std::move(action)});
    return sends;
  }
  // Tracks the raw displacement ahead of the early returns, so a touch that sends nothing still
  // counts towards the press decision. With a radius of 50 the limit is 10.
  press_.track(dx, dy, pressFraction * radius_);
  auto mapped = ContinuousJoystickMapping::map(dx, dy, radius_);
  auto input = realtimeInput(mode_, domain::ControlInput{domain::ControlInput::JoystickMove{mapped.x(), mapped.y()}});
  if (!input)
    return sends;
  // At most one of these is set, so past the check below a null pointer means that scroll is set.
  const auto *pointer = std::get_if<domain::ControllerRealtimeInputPointerVector>(&*input);
  const auto *scroll = std::get_if<domain::ControllerRealtimeInputScrollVector>(&*input);
  if (!pointer && !scroll)
    return sends;
  domain::ClientRealtimeAction realtime;
  realtime.clientID = client_;
  realtime.behaviorID = realtimeBehaviorID();
  realtime.interaction = moveInteraction(pointer ? pointer->_0 : scroll->_0);
  sends.push_back(Payload::ClientRealtime{std::move(realtime)});
  return sends;
}

std::vector<Payload> ToolJoystick::lift() {
  std::vector<Payload> sends;
  if (mode_ == ClientJoystickMode::commands) {
    gate_.reset();
    return sends;
  }
  // Must use the same limit as touch, and runs in scroll mode too, before any return.
  bool wasPress = press_.finish(pressFraction * radius_);
  if (realtimeInput(mode_, domain::ControlInput{domain::ControlInput::JoystickRelease{}})) {
    domain::ClientRealtimeAction release;
    release.clientID = client_;
    release.behaviorID = realtimeBehaviorID();
    release.interaction.type = domain::ClientInteractionType::joystickRelease;
    sends.push_back(Payload::ClientRealtime{std::move(release)});
  }
  if (!wasPress)
    return sends;
  auto action = centerPressAction(mode_, domain::ControlInput{domain::ControlInput::JoystickCenterPress{}});
  const auto *joystick = action ? std::get_if<domain::ControllerActionJoystick>(&*action) : nullptr;
  if (!joystick)
    return sends;
  domain::ClientAction click;
  // The click goes to the Mac client whichever client the knob belongs to, and follows the release
  // in the list.
  click.clientID = domain::ClientID::mac();
  click.behaviorID = "mac.joystick";
  click.interaction.type = domain::ClientInteractionType::select;
  click.interaction.optionID = optionID(joystick->_0);
  sends.push_back(Payload::ClientAction{std::move(click)});
  return sends;
}

} // namespace vesk::controller
