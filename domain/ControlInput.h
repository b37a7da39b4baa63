#pragma once

// How the board's controls are worked. A ControlInput is a gesture of a
// physical control; the controller turns gestures into client interactions
// before anything is sent, so it has no JSON form. The interaction style and
// live-state presentation travel inside behaviour descriptors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "core/EnumNames.h"
#include "domain/JoystickDirection.h"

namespace vesk::domain {

struct ControlInput {
  struct Activate {
    friend bool operator==(const Activate &, const Activate &) = default;
  };
  struct Press {
    friend bool operator==(const Press &, const Press &) = default;
  };
  struct Release {
    friend bool operator==(const Release &, const Release &) = default;
  };
  struct DoubleTap {
    friend bool operator==(const DoubleTap &, const DoubleTap &) = default;
  };
  struct Turn {
    std::int64_t _0 = 0;
    friend bool operator==(const Turn &, const Turn &) = default;
  };
  struct LongPress {
    friend bool operator==(const LongPress &, const LongPress &) = default;
  };
  struct Joystick {
    JoystickDirection _0 = JoystickDirection::up;
    friend bool operator==(const Joystick &, const Joystick &) = default;
  };
  struct JoystickMove {
    double x = 0;
    double y = 0;
    friend bool operator==(const JoystickMove &, const JoystickMove &) = default;
  };
  struct JoystickRelease {
    friend bool operator==(const JoystickRelease &, const JoystickRelease &) = default;
  };
  struct JoystickCenterPress {
    friend bool operator==(const JoystickCenterPress &, const JoystickCenterPress &) = default;
  };
  struct Swipe {
    std::int64_t _0 = 0;
    friend bool operator==(const Swipe &, const Swipe &) = default;
  };

  using Gesture = std::variant<Activate, Press, Release, DoubleTap, Turn, LongPress, Joystick,
                               JoystickMove, JoystickRelease, JoystickCenterPress, Swipe>;
  Gesture gesture;

  friend bool operator==(const ControlInput &, const ControlInput &) = default;

  // Feeds the case's position, then its values; a zero coordinate hashes
  // the same whatever its sign, since 0 and -0 are equal.
  std::size_t hashValue() const;
};

enum class ControlInteractionStyle {
  trigger,
  pressReleaseLatch,
  rotary,
  directional,
  continuousDirectional,
  touchNavigation,
  dynamicSlot,
};

constexpr auto enumNames(ControlInteractionStyle) {
  using S = ControlInteractionStyle;
  using N = core::EnumName<S>;
  return std::array{N{S::trigger, "trigger"},
                    N{S::pressReleaseLatch, "pressReleaseLatch"},
                    N{S::rotary, "rotary"},
                    N{S::directional, "directional"},
                    N{S::continuousDirectional, "continuousDirectional"},
                    N{S::touchNavigation, "touchNavigation"},
                    N{S::dynamicSlot, "dynamicSlot"}};
}

// Only a discrete direction counts; continuous displacement does not.
constexpr bool isDirectional(ControlInteractionStyle style) {
  return style == ControlInteractionStyle::directional;
}

enum class ControlLiveStatePresentation { clientSlot, fastMode, contextualPixelPanel };

constexpr auto enumNames(ControlLiveStatePresentation) {
  using P = ControlLiveStatePresentation;
  using N = core::EnumName<P>;
  return std::array{N{P::clientSlot, "clientSlot"}, N{P::fastMode, "fastMode"},
                    N{P::contextualPixelPanel, "contextualPixelPanel"}};
}

} // namespace vesk::domain

template <>
struct std::hash<vesk::domain::ControlInput> {
  std::size_t operator()(const vesk::domain::ControlInput &input) const {
    return input.hashValue();
  }
};
