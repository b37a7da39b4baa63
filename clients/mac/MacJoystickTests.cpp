#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clients/mac/MacJoystickController.h"
#include "clients/mac/testing/MacJoystickTestSupport.h"
#include "core/JsonCoding.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "platform/input/GnomeRemoteDesktopInput.h"
#include "platform/testing/PrivateDBus.h"

namespace vesk::clients {
namespace {

using namespace mac::testing;
using domain::ControllerActionFailure;
using domain::MacJoystickDirection;
using platform::InputEventKind;

constexpr std::uint16_t leftKey = 123;
constexpr std::uint16_t upKey = 126;

class MacJoystickTest : public ::testing::Test, public JoystickFixture {};

// ---- Pointer ---------------------------------------------------------------

TEST_F(MacJoystickTest, AFullDeflectionTickMovesByTheSpeedAndALateTickByNoMoreThanTheCap) {
  desktop.setPointerLocation({400, 300});
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  executor.advance(16ms);
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_NEAR(moves()[0].x, 0.016 * 840, 1e-9);
  EXPECT_DOUBLE_EQ(moves()[0].y, 0);
  EXPECT_NEAR(desktop.pointerLocation().x, 400 + 0.016 * 840, 1e-9);

  // The main executor is busy for 200 ms before the next tick can run.
  executor.clock().advance(200ms);
  executor.runUntilIdle();
  ASSERT_GE(moves().size(), 2u);
  EXPECT_NEAR(moves()[1].x, 0.05 * 840, 1e-9);
}

struct DeadZoneCase {
  const char *name;
  std::string vectorJson; // as the wire carries it, not yet normalised
  bool keepsMoving;
  double dx;
  double dy;
};

TEST_F(MacJoystickTest, TheDeadZoneAndTheUnitDiscShapeEachTick) {
  const double tick = 0.016 * 840;
  const DeadZoneCase cases[] = {
      {"just inside the dead zone", R"({"x":0.139,"y":0})", false, 0, 0},
      {"on its edge", R"({"x":0.14,"y":0})", true, 0, 0},
      {"beyond the unit disc", R"({"x":3,"y":4})", true, 0.6 * tick, 0.8 * tick},
      {"upwards", R"({"x":0,"y":-1})", true, 0, -tick},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    makeController();
    desktop.clearPostedEvents();
    desktop.setPointerLocation({500, 500});
    ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
    auto vector = json::decode<domain::MacJoystickVector>(c.vectorJson);
    ASSERT_TRUE(vector);
    ASSERT_TRUE(controller->handleRealtimeInput(domain::ControllerRealtimeInputPointerVector{*vector}));
    EXPECT_EQ(controller->isPointerMoving(), c.keepsMoving);
    executor.advance(16ms);
    if (!c.keepsMoving) {
      EXPECT_TRUE(moves().empty());
      EXPECT_EQ(controller->pointerVector(), domain::MacJoystickVector());
      continue;
    }
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_NEAR(moves()[0].x, c.dx, 1e-9);
    EXPECT_NEAR(moves()[0].y, c.dy, 1e-9);
  }
}

TEST_F(MacJoystickTest, AnUpdateBetweenTicksChangesOnlyTheVectorTheNextTickReads) {
  desktop.setPointerLocation({0, 0});
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  executor.advance(8ms);
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(0, 1)));
  executor.advance(8ms);
  // One loop, one tick at 16 ms, along the newer vector.
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_NEAR(moves()[0].x, 0, 1e-9);
  EXPECT_NEAR(moves()[0].y, 13.44, 1e-9);
  // The pointer moved by something else between ticks: the next moves on
  // from there, unclamped (the system keeps the pointer on a display).
  desktop.setPointerLocation({-5000, -5000});
  executor.advance(16ms);
  EXPECT_NEAR(desktop.pointerLocation().x, -5000, 1e-9);
  EXPECT_NEAR(desktop.pointerLocation().y, -5000 + 13.44, 1e-9);
}

TEST_F(MacJoystickTest, APointerInputWithoutALocationFailsAndStopsEveryMotion) {
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  desktop.failEventCreation(InputEventKind::null);
  EXPECT_EQ(failureOf(controller->handleRealtimeInput(pointer(1, 0))),
            ControllerActionFailure::keyEventUnavailable);
  EXPECT_FALSE(controller->isPointerMoving());
  EXPECT_FALSE(controller->activeArrow());
  EXPECT_EQ(keys(), (std::vector<PostedKey>{{leftKey, true, false}, {leftKey, false, false}}));
  executor.advance(1s);
  EXPECT_TRUE(moves().empty());
}

TEST_F(MacJoystickTest, ALoopWhosePostFailsStopsSilently) {
  struct Case {
    const char *name;
    InputEventKind failing;
    bool scrolling;
  };
  const Case cases[] = {{"pointer motion refused", InputEventKind::mouse, false},
                        {"scroll refused", InputEventKind::scrollWheel, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    makeController();
    desktop.allowEventCreation();
    ASSERT_TRUE(controller->handleRealtimeInput(c.scrolling ? scroll(0, 1) : pointer(1, 0)));
    desktop.failEventCreation(c.failing);
    executor.advance(16ms);
    EXPECT_FALSE(controller->isPointerMoving());
    EXPECT_FALSE(controller->isScrolling());
  }
}

// ---- Scroll ----------------------------------------------------------------

TEST_F(MacJoystickTest, FullDeflectionScrollPostsWholePixelsWithInvertedSignsAndCarriesTheRest) {
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  for (int i = 0; i < 3; ++i)
    executor.advance(16ms);
  // 22.4 pixels a tick: 22, then 22 (0.8 left over), then 23.
  EXPECT_EQ(scrolls(), (std::vector<PostedScroll>{{0, -22}, {0, -22}, {0, -23}}));
  for (const auto &posted : desktop.postedEvents()) {
    auto &wheel = std::get<platform::ScrollWheelEvent>(posted.event.body);
    EXPECT_EQ(wheel.unit, platform::ScrollUnit::pixel);
    EXPECT_EQ(wheel.wheelCount, 2u);
    EXPECT_EQ(posted.event.fields.at(platform::eventFields::scrollWheelIsContinuous), 1);
  }

  desktop.clearPostedEvents();
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(-1, 0)));
  executor.advance(16ms);
  // The remainder (0.2 of vertical travel) survives a change of direction.
  EXPECT_EQ(scrolls(), (std::vector<PostedScroll>{{22, 0}}));
}

TEST_F(MacJoystickTest, SlowScrollPostsNothingUntilAWholePixelHasBuiltUp) {
  // 0.109 pixels a tick: the tenth tick makes the first pixel.
  for (int tickNumber = 1; tickNumber <= 10; ++tickNumber) {
    ASSERT_TRUE(controller->handleRealtimeInput(scroll(0.2, 0)));
    executor.advance(16ms);
    if (tickNumber < 10) {
      EXPECT_TRUE(scrolls().empty()) << "tick " << tickNumber;
    }
  }
  EXPECT_EQ(scrolls(), (std::vector<PostedScroll>{{-1, 0}}));
}

TEST_F(MacJoystickTest, OnlyStoppingTheScrollResetsItsRemainder) {
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  executor.advance(16ms); // 22 posted, 0.4 left
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 0))); // below the dead zone
  EXPECT_FALSE(controller->isScrolling());
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  executor.advance(16ms);
  executor.advance(16ms);
  // Without the stop these would be 22 and 23.
  EXPECT_EQ(scrolls(), (std::vector<PostedScroll>{{0, -22}, {0, -22}, {0, -22}}));
}

TEST(MacJoystickEffects, TheHostsScrollInvertsBothAxesWithoutOverflow) {
  core::ManualExecutor executor;
  platform::SimulatedDesktop desktop{executor};
  auto effects = macJoystickEffects(desktop, desktop);
  ASSERT_TRUE(effects.postScroll(std::numeric_limits<std::int32_t>::min(), 7));
  auto &wheel = std::get<platform::ScrollWheelEvent>(desktop.postedEvents().at(0).event.body);
  EXPECT_EQ(wheel.wheel2, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wheel.wheel1, -7);
}

// A window shortcut reaches GNOME's remote-desktop service (a stand-in on
// a bus of the test's own that records its calls) as a keyboard makes it:
// the modifiers down, the key down and up, the modifiers up.
TEST(MacJoystickEffects, AWindowShortcutReachesGnomeAsAKeyboardMakesIt) {
  auto bus = platform::testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  auto service = (*bus)->startService(platform::testing::TestDBusRole::remoteDesktop);
  ASSERT_TRUE(service) << service.error();
  platform::DBusBusAddresses addresses;
  addresses.session = (*bus)->address();
  core::ManualExecutor executor;
  auto input = platform::GnomeRemoteDesktopInput::open(platform::DBusBuses::open(addresses), executor);
  ASSERT_TRUE(input);
  platform::SimulatedDesktop desktop{executor};
  auto effects = macJoystickEffects(desktop, *input);
  // Super-Left, then Control-Super-Up.
  ASSERT_TRUE(effects.postChord(leftKey, platform::eventFlags::super));
  ASSERT_TRUE(effects.postChord(upKey, platform::eventFlags::super | platform::eventFlags::control));
  ASSERT_TRUE((*service)->waitForLine([&](const std::string &line) { return line == "NotifyKeyboardKeysym 1 65507 false"; }));
  std::vector<std::string> keys;
  for (const auto &line : (*service)->linesStartingWith("NotifyKeyboardKeysym"))
    keys.push_back(line);
  // After the session's warm-up (a Shift press and release).
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "NotifyKeyboardKeysym 1 65505 true", "NotifyKeyboardKeysym 1 65505 false",
                      "NotifyKeyboardKeysym 1 65515 true", "NotifyKeyboardKeysym 1 65361 true",
                      "NotifyKeyboardKeysym 1 65361 false", "NotifyKeyboardKeysym 1 65515 false",
                      "NotifyKeyboardKeysym 1 65507 true", "NotifyKeyboardKeysym 1 65515 true",
                      "NotifyKeyboardKeysym 1 65362 true", "NotifyKeyboardKeysym 1 65362 false",
                      "NotifyKeyboardKeysym 1 65515 false", "NotifyKeyboardKeysym 1 65507 false"}));
}

// ---- Arrows ----------------------------------------------------------------

TEST_F(MacJoystickTest, AHeldArrowRepeatsEvery55MillisecondsAndASwitchReleasesItFirst) {
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  EXPECT_EQ(keys(), (std::vector<PostedKey>{{leftKey, true, false}}));
  executor.advance(54ms);
  EXPECT_EQ(keys().size(), 1u);
  executor.advance(1ms);
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  executor.advance(55ms);
  EXPECT_EQ(keys(), (std::vector<PostedKey>{
                        {leftKey, true, false}, {leftKey, true, true}, {leftKey, true, true}}));

  desktop.clearPostedEvents();
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::up)));
  EXPECT_EQ(keys(), (std::vector<PostedKey>{{leftKey, false, false}, {upKey, true, false}}));
  EXPECT_EQ(controller->activeArrow(), MacJoystickDirection::up);
  executor.advance(55ms);
  EXPECT_EQ(keys().back(), (PostedKey{upKey, true, true}));
  // Every key went to the system's stream.
  for (const auto &posted : desktop.postedEvents())
    EXPECT_FALSE(posted.process);
}

TEST_F(MacJoystickTest, TheThreeMotionsExcludeEachOther) {
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  EXPECT_EQ(keys(), (std::vector<PostedKey>{{leftKey, true, false}, {leftKey, false, false}}));
  EXPECT_FALSE(controller->activeArrow());
  EXPECT_TRUE(controller->isPointerMoving());

  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  EXPECT_FALSE(controller->isPointerMoving());
  EXPECT_EQ(controller->pointerVector(), domain::MacJoystickVector());
  EXPECT_TRUE(controller->isScrolling());

  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  EXPECT_FALSE(controller->isScrolling());
  EXPECT_EQ(controller->scrollVector(), domain::MacJoystickVector());

  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::up)));
  EXPECT_FALSE(controller->isPointerMoving());
  EXPECT_FALSE(controller->isScrolling());
  EXPECT_EQ(controller->activeArrow(), MacJoystickDirection::up);
  executor.advance(50ms);
  EXPECT_TRUE(moves().empty());
  EXPECT_TRUE(scrolls().empty());
}

TEST_F(MacJoystickTest, AnArrowWhoseKeyCannotBePostedIsNotHeld) {
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  desktop.failEventCreation(InputEventKind::keyboard);
  EXPECT_EQ(failureOf(controller->handleRealtimeInput(arrow(MacJoystickDirection::down))),
            ControllerActionFailure::keyEventUnavailable);
  EXPECT_FALSE(controller->activeArrow());
  executor.advance(1s);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(moves().empty());
}

TEST_F(MacJoystickTest, AFailedRepeatReleasesTheArrow) {
  int keyCalls = 0;
  auto post = effects.postKey;
  effects.postKey = [&](std::uint16_t code, bool down, bool repeat) {
    ++keyCalls;
    return post(code, down, repeat);
  };
  makeController();
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  desktop.failEventCreation(InputEventKind::keyboard);
  executor.advance(55ms);
  // The repeat, the up, and the up once more.
  EXPECT_EQ(keyCalls, 4);
  EXPECT_FALSE(controller->activeArrow());
  executor.advance(200ms);
  EXPECT_EQ(keyCalls, 4);
}

// ---- Watchdog and release -----------------------------------------------------

TEST_F(MacJoystickTest, TheWatchdogStopsASilentControllersMotionAndNewInputPostponesIt) {
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  executor.advance(100ms);
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  executor.advance(149ms);
  EXPECT_TRUE(controller->isPointerMoving());
  executor.advance(1ms);
  EXPECT_FALSE(controller->isPointerMoving());
  auto moved = moves().size();
  executor.advance(1s);
  EXPECT_EQ(moves().size(), moved);

  // A held arrow is released by the watchdog too.
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  executor.advance(150ms);
  EXPECT_FALSE(controller->activeArrow());
  EXPECT_EQ(keys().back(), (PostedKey{leftKey, false, false}));
}

TEST_F(MacJoystickTest, ACancelledWatchdogStopsNothing) {
  ASSERT_TRUE(controller->handleRealtimeInput(scroll(0, 1)));
  controller->cancelRealtimeWatchdog();
  executor.advance(500ms);
  EXPECT_TRUE(controller->isScrolling());
}

TEST_F(MacJoystickTest, AReleaseStopsEverythingAtOnce) {
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  ASSERT_TRUE(controller->handleRealtimeInput(release()));
  EXPECT_FALSE(controller->activeArrow());
  EXPECT_EQ(keys().back(), (PostedKey{leftKey, false, false}));

  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  ASSERT_TRUE(controller->handleRealtimeInput(release()));
  EXPECT_FALSE(controller->isPointerMoving());
  executor.advance(1s);
  EXPECT_TRUE(moves().empty());
}

TEST_F(MacJoystickTest, BrightnessAndVolumeAreRefusedAndTouchNothing) {
  const domain::ControllerRealtimeInput inputs[] = {
      domain::ControllerRealtimeInputBrightnessDelta{3},
      domain::ControllerRealtimeInputVolumeDelta{-2}};
  for (const auto &input : inputs) {
    makeController();
    ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
    executor.advance(100ms);
    EXPECT_EQ(failureOf(controller->handleRealtimeInput(input)),
              ControllerActionFailure::internalFailure);
    EXPECT_TRUE(controller->isPointerMoving());
    // Nor was the watchdog re-armed: the stop still comes 150 ms after the
    // pointer input.
    executor.advance(50ms);
    EXPECT_FALSE(controller->isPointerMoving());
  }
}

TEST_F(MacJoystickTest, UntrustedInputStopsEverythingAndIsReported) {
  clients::testing::ScopedDiagnostics diagnostics(executor, clients::testing::runDueFirst);
  ASSERT_TRUE(controller->handleRealtimeInput(arrow(MacJoystickDirection::left)));
  desktop.setAccessibilityTrusted(false);
  EXPECT_EQ(failureOf(controller->handleRealtimeInput(pointer(1, 0))),
            ControllerActionFailure::permissionDenied);
  EXPECT_FALSE(controller->activeArrow());
  EXPECT_FALSE(controller->isPointerMoving());
  EXPECT_EQ(keys().back(), (PostedKey{leftKey, false, false}));
  EXPECT_EQ(failureOf(performNow(domain::MacJoystickActionPointerClick{})),
            ControllerActionFailure::permissionDenied);
  EXPECT_TRUE(buttons().empty());
  EXPECT_EQ(diagnostics.codes(),
            (std::vector<std::string>{"mac.joystick.line77.error", "mac.joystick.line55.error"}));

  // The click without the check still clicks.
  EXPECT_TRUE(controller->click());
  EXPECT_EQ(buttons().size(), 2u);
}

TEST_F(MacJoystickTest, ADestroyedControllersLoopsNeverTick) {
  ASSERT_TRUE(controller->handleRealtimeInput(pointer(1, 0)));
  controller.reset();
  executor.advance(1s);
  EXPECT_TRUE(moves().empty());
}

// ---- Click and Return ----------------------------------------------------------

TEST_F(MacJoystickTest, AClickPressesAndReleasesTheLeftButtonAtThePointer) {
  desktop.setPointerLocation({120, 80});
  ASSERT_TRUE(performNow(domain::MacJoystickActionPointerClick{}));
  EXPECT_EQ(buttons(), (std::vector<platform::MouseEventType>{
                           platform::MouseEventType::leftMouseDown, platform::MouseEventType::leftMouseUp}));
  for (const auto &posted : desktop.postedEvents())
    EXPECT_EQ(posted.event.location, (platform::EventLocation{120, 80}));

  desktop.clearPostedEvents();
  ASSERT_TRUE(performNow(domain::MacJoystickActionArrowReturn{}));
  EXPECT_EQ(keys(), (std::vector<PostedKey>{{36, true, false}, {36, false, false}}));
}

TEST_F(MacJoystickTest, AFailedUpIsPostedOnceMoreAndThenReported) {
  struct Case {
    const char *name;
    InputEventKind failing;
    std::function<MacControlResult(MacJoystickController &)> act;
    int expectedCalls; // presses, ups and the retried up
  };
  const Case cases[] = {
      {"click", InputEventKind::mouse,
       [this](MacJoystickController &c) { return performOn(c, domain::MacJoystickActionPointerClick{}); }, 3},
      {"Return", InputEventKind::keyboard,
       [this](MacJoystickController &c) { return performOn(c, domain::MacJoystickActionArrowReturn{}); }, 3},
      {"arrow release", InputEventKind::keyboard,
       [](MacJoystickController &c) {
         (void)c.handleRealtimeInput(arrow(MacJoystickDirection::right));
         return c.handleRealtimeInput(release());
       },
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto base = macJoystickEffects(desktop, desktop);
    effects = base;
    effects.postMouseButton = [&calls, base](bool down, platform::EventLocation at) {
      ++calls;
      return base.postMouseButton(down, at);
    };
    effects.postKey = [&calls, base](std::uint16_t code, bool down, bool repeat) {
      ++calls;
      return base.postKey(code, down, repeat);
    };
    makeController();
    // The press is made; every later event of the kind is refused.
    desktop.failEventCreation(c.failing, 1);
    EXPECT_EQ(failureOf(c.act(*controller)), ControllerActionFailure::keyEventUnavailable);
    EXPECT_EQ(calls, c.expectedCalls);
    desktop.allowEventCreation();
  }
}

TEST_F(MacJoystickTest, AFailedPressOrNoPointerGivesKeyEventUnavailableAtOnce) {
  desktop.failEventCreation(InputEventKind::null);
  EXPECT_EQ(failureOf(controller->click()), ControllerActionFailure::keyEventUnavailable);
  desktop.failEventCreation(InputEventKind::mouse);
  EXPECT_EQ(failureOf(controller->click()), ControllerActionFailure::keyEventUnavailable);
  desktop.failEventCreation(InputEventKind::keyboard);
  EXPECT_EQ(failureOf(performNow(domain::MacJoystickActionArrowReturn{})),
            ControllerActionFailure::keyEventUnavailable);
  EXPECT_TRUE(desktop.postedEvents().empty());
}

TEST_F(MacJoystickTest, AWindowOverrideReplacesTheBuiltInWindowActions) {
  std::vector<domain::MacWindowAction> asked;
  effects.windowActionOverride = [&](domain::MacWindowAction action) -> MacControlResult {
    asked.push_back(action);
    return core::fail(ControllerActionFailure::timeout);
  };
  makeController();
  EXPECT_EQ(failureOf(performNow(domain::MacJoystickActionWindow{domain::MacWindowAction::maximize})),
            ControllerActionFailure::timeout);
  EXPECT_EQ(asked, std::vector<domain::MacWindowAction>{domain::MacWindowAction::maximize});
  EXPECT_EQ(desktop.accessibilityCallCount(platform::AccessibilityCall::Kind::setAttributeValue), 0u);
}

} // namespace
} // namespace vesk::clients
