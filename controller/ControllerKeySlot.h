#pragma once

// What one of the six acrylic slot keys shows: what it is bound to, what
// that currently means, and the colour it is lit in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/EnumNames.h"

namespace vesk::controller {

struct ControllerSlotAssignmentChat {
  std::int64_t _0 = 0; // a chat slot's id
  friend bool operator==(const ControllerSlotAssignmentChat &, const ControllerSlotAssignmentChat &) = default;
};
struct ControllerSlotAssignmentThread {
  std::string _0; // an agent thread's id
  friend bool operator==(const ControllerSlotAssignmentThread &, const ControllerSlotAssignmentThread &) = default;
};
struct ControllerSlotAssignmentApplication {
  std::string _0; // a Mac application's bundle identifier
  friend bool operator==(const ControllerSlotAssignmentApplication &,
                         const ControllerSlotAssignmentApplication &) = default;
};
struct ControllerSlotAssignmentLocal {
  std::int64_t _0 = 0; // a slot of the controller's own demonstration surface
  friend bool operator==(const ControllerSlotAssignmentLocal &, const ControllerSlotAssignmentLocal &) = default;
};
struct ControllerSlotAssignmentNone {
  friend bool operator==(const ControllerSlotAssignmentNone &, const ControllerSlotAssignmentNone &) = default;
};

using ControllerSlotAssignment =
    std::variant<ControllerSlotAssignmentChat, ControllerSlotAssignmentThread, ControllerSlotAssignmentApplication,
                 ControllerSlotAssignmentLocal, ControllerSlotAssignmentNone>;

enum class ChatStatusColorRole { off, white, blue, green, amber, red };
constexpr auto enumNames(ChatStatusColorRole) {
  using R = ChatStatusColorRole;
  using N = core::EnumName<R>;
  return std::array{N{R::off, "off"},     N{R::white, "white"}, N{R::blue, "blue"},
                    N{R::green, "green"}, N{R::amber, "amber"}, N{R::red, "red"}};
}

enum class ControllerKeySemanticState {
  unassigned,
  idle,
  working,
  completedUnread,
  requiresInput,
  failed,
  launchingApplication,
  activeApplication,
};

struct ControllerKeySlot {
  std::string id;
  std::string title;
  std::string subtitle;
  ChatStatusColorRole colorRole = ChatStatusColorRole::off;
  ControllerKeySemanticState semanticState = ControllerKeySemanticState::unassigned;
  bool isPulsing = false;
  ControllerSlotAssignment assignment = ControllerSlotAssignmentNone{};

  friend bool operator==(const ControllerKeySlot &, const ControllerKeySlot &) = default;
};

} // namespace vesk::controller
