/*
 * Lets a test drive a joystick controller by hand and then read back what it did. Input goes in
 * through performNow or the small builders at the end, the manual executor runs what is due, and
 * moves, buttons, scrolls and keys each filter the desktop's one event log by type. They return
 * everything still in the log in posting order, so order between different types is not visible
 * through them.
 */
#pragma once

// What the joystick's tests share: the controller on a simulated desktop and
// the virtual clock, the events it posted, read back from the desktop's
// log, and the diagnostics it reported.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clients/mac/MacJoystickController.h"
#include "core/Executor.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::mac::testing {

using namespace std::chrono_literals;

// One key event, not a whole press: a tap reads as two entries, down true and then down false. The
// defaulted comparison lets tests compare whole lists.
struct PostedKey {
  std::uint16_t keyCode = 0;
  bool down = false;
  bool autorepeat = false;
  friend bool operator==(const PostedKey &, const PostedKey &) = default;
};

struct PostedScroll {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  friend bool operator==(const PostedScroll &, const PostedScroll &) = default;
};

// A shared diagnostics center on the test's executor for the test's life.

class JoystickFixture {
public:
  JoystickFixture() { makeController(); }

  void makeController() {
    // Destroys the old controller before the new one is built; assignment alone would leave both
    // alive on the same desktop for a moment.
    controller.reset();
    controller = std::make_unique<MacJoystickController>(
        executor, effects, desktop, desktop, desktop, std::chrono::milliseconds(150));
  }

  // A discrete action on `on`, answered once the executor ran what was
  // due (a window action's reading of the window in front).
  MacControlResult performOn(MacJoystickController &on, const domain::MacJoystickAction &action) {
    // Stays empty if the action never answers, which then comes back as internalFailure so that
    // the test fails with a reason.
    std::optional<MacControlResult> answered;
    on.perform(action, [&answered](MacControlResult result, auto) { answered = result; });
    executor.runUntilIdle();
    if (!answered)
      return core::fail(domain::ControllerActionFailure::internalFailure, "no answer");
    return *answered;
  }
  MacControlResult performNow(const domain::MacJoystickAction &action) { return performOn(*controller, action); }

  // The pointer motions posted, their deltas as x and y.
  std::vector<platform::EventLocation> moves() const {
    std::vector<platform::EventLocation> deltas;
    for (const auto &posted : desktop.postedEvents())
      if (auto *motion = std::get_if<platform::PointerMotionEvent>(&posted.event.body))
        deltas.push_back({motion->dx, motion->dy});
    return deltas;
  }

  // Plain mouseMoved events are left out, so presses and releases can be compared without the
  // pointer's travel between them.
  std::vector<platform::MouseEventType> buttons() const {
    std::vector<platform::MouseEventType> types;
    for (const auto &posted : desktop.postedEvents())
      if (auto *mouse = std::get_if<platform::MouseEvent>(&posted.event.body);
          mouse && mouse->type != platform::MouseEventType::mouseMoved)
        types.push_back(mouse->type);
    return types;
  }

  // The order is swapped on purpose: wheel2 carries the horizontal delta and wheel1 the vertical
  // one.
  std::vector<PostedScroll> scrolls() const {
    std::vector<PostedScroll> deltas;
    for (const auto &posted : desktop.postedEvents())
      if (auto *wheel = std::get_if<platform::ScrollWheelEvent>(&posted.event.body))
        deltas.push_back({wheel->wheel2, wheel->wheel1});
    return deltas;
  }

  std::vector<PostedKey> keys() const {
    std::vector<PostedKey> posted;
    for (const auto &entry : desktop.postedEvents())
      if (auto *key = std::get_if<platform::KeyboardEvent>(&entry.event.body)) {
        // The autorepeat field may be absent, which counts as no repeat, as does any value other
        // than 1.
        auto repeat = entry.event.fields.find(platform::eventFields::keyboardAutorepeat);
        posted.push_back({key->keyCode, key->keyDown,
                          repeat != entry.event.fields.end() && repeat->second == 1});
      }
    return posted;
  }

  // The members below are built on this executor and on the desktop, so both come first and the
  // controller, declared last, is destroyed first.
  core::ManualExecutor executor;
  platform::SimulatedDesktop desktop{executor};
  MacJoystickEffects effects = macJoystickEffects(desktop, desktop);
  std::unique_ptr<MacJoystickController> controller;
};

inline domain::ControllerRealtimeInput pointer(double x, double y) {
  return domain::ControllerRealtimeInputPointerVector{domain::MacJoystickVector(x, y)};
}
inline domain::ControllerRealtimeInput scroll(double x, double y) {
  return domain::ControllerRealtimeInputScrollVector{domain::MacJoystickVector(x, y)};
}
inline domain::ControllerRealtimeInput arrow(domain::MacJoystickDirection direction) {
  return domain::ControllerRealtimeInputArrowDirection{direction};
}
inline domain::ControllerRealtimeInput release() {
  return domain::ControllerRealtimeInputJoystickRelease{};
}

// Turns success into an empty value, so a test can compare either outcome without first checking
// whether there is an error to read.
inline std::optional<domain::ControllerActionFailure> failureOf(const MacControlResult &result) {
  if (result)
    return std::nullopt;
  return result.error().kind;
}

} // namespace vesk::clients::mac::testing
