/*
 * Checks the injector against a SimulatedDesktop, which stands in for the event service and
 * records what is posted to it. A typical test sets up the desktop, calls a static helper or the
 * fixture's injector, and compares the recorded events or the returned error. Failures are
 * provoked by telling the desktop to stop making a kind of event or by withdrawing trust. Since
 * the recording grows with each post, tests clear it between steps that count or index events.
 */
#include "automation/InputInjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "automation/AccessibilityAutomation.h"
#include "core/Error.h"
#include "core/JsonCoding.h"
#include "domain/ClaudeActionResult.h"
#include "domain/CodexActionResult.h"
#include "domain/ControllerActionResult.h"
#include "domain/DictationAction.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk::automation;
using vesk::platform::EventLocation;
using vesk::platform::EventSourceState;
using vesk::platform::InputEvent;
using vesk::platform::InputEventKind;
using vesk::platform::InputEventService;
using vesk::platform::KeyboardEvent;
using vesk::platform::MouseEvent;
using vesk::platform::MouseEventType;
using vesk::platform::ScrollWheelEvent;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SystemDefinedEvent;

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

// Member order matters: the desktop is built from the executor and the injector keeps a reference
// to the desktop, so each has to be declared after what it uses. The injector gets no key poster
// and no media or audio service, so strokes take the default path and media keys end as posted
// events.
class InputInjectorTest : public ::testing::Test {
protected:
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  // Read through the captured this at each check, so a test can change it after the injector has
  // been built.
  bool trusted = true;
  int trustChecks = 0;
  InputInjector injector{desktop, [this] {
                           ++trustChecks;
                           return trusted;
                         }};

  // Picks out the keyboard events in posting order and drops their flags, process and source, for
  // tests that care just about keys and direction.
  std::vector<KeyboardEvent> keys() const {
    std::vector<KeyboardEvent> out;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<KeyboardEvent>(&posted.event.body))
        out.push_back(*key);
    return out;
  }
};

TEST_F(InputInjectorTest, AStrokeIsAKeyDownAndAKeyUpCarryingExactlyItsModifiers) {
  struct Case {
    const char *name;
    InjectedKeyStroke stroke;
    std::uint64_t flags;
  };
  // The strokes are filled in by position: key code, command, control, option, shift. The second
  // row's flags are the sum of the four single bits, which the other rows show one at a time.
  const Case cases[] = {
      {"Command+V", {9, true, false, false, false}, 0x100000},
      {"all four modifiers", {9, true, true, true, true}, 0x1E0000},
      {"Shift+Tab", {48, false, false, false, true}, 0x20000},
      {"Option", {0, false, false, true, false}, 0x80000},
      {"Control", {0, false, true, false, false}, 0x40000},
      {"Return without modifiers", {36, false, false, false, false}, 0},
  };
  for (const auto &c : cases) {
    desktop.clearPostedEvents();
    ASSERT_TRUE(InputInjector::postKeyStroke(desktop, c.stroke, AutomationTarget::process(501))) << c.name;
    const auto &posted = desktop.postedEvents();
    // This has to be an ASSERT, since the lines below index both events and must not run on a
    // shorter list.
    ASSERT_EQ(posted.size(), 2u) << c.name;
    EXPECT_EQ(std::get<KeyboardEvent>(posted[0].event.body), (KeyboardEvent{c.stroke.keyCode, true})) << c.name;
    EXPECT_EQ(std::get<KeyboardEvent>(posted[1].event.body), (KeyboardEvent{c.stroke.keyCode, false})) << c.name;
    // Both events are checked, because a key-up without the modifiers would differ from its
    // key-down.
    for (const auto &event : posted) {
      EXPECT_EQ(event.event.flags, c.flags) << c.name;
      EXPECT_EQ(event.process, 501) << c.name;
      EXPECT_EQ(event.event.source, EventSourceState::privateState) << c.name;
    }
  }
}

TEST_F(InputInjectorTest, ARawStrokeCarriesFlagsBeyondTheFourModifiers) {
  // InjectedKeyStroke has no member for this modifier, so the flags have to go through the
  // overload that takes them raw.
  constexpr std::uint64_t functionKey = vesk::platform::eventFlags::secondaryFunction;
  ASSERT_TRUE(InputInjector::postKeyStroke(desktop, 103, functionKey, AutomationTarget::global()));
  const auto &posted = desktop.postedEvents();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(std::get<KeyboardEvent>(posted[0].event.body), (KeyboardEvent{103, true}));
  EXPECT_EQ(std::get<KeyboardEvent>(posted[1].event.body), (KeyboardEvent{103, false}));
  for (const auto &event : posted) {
    // 0x800000 lies outside 0x1E0000, the bits that flags() can produce, and arrives unchanged on
    // both events.
    EXPECT_EQ(event.event.flags, 0x800000u);
    EXPECT_FALSE(event.process);
  }
}

TEST_F(InputInjectorTest, GlobalStrokesUseTheHardwareStateAndReachTheFrontmostApplication) {
  // The launched application is the frontmost one, so it receives events posted to the system
  // without being named as the target.
  auto &front = desktop.launch("com.example.front", "Front");
  ASSERT_TRUE(InputInjector::postKeyStroke(desktop, {36, false, false, false, false}, AutomationTarget::global()));
  for (const auto &posted : desktop.postedEvents()) {
    EXPECT_FALSE(posted.process);
    EXPECT_EQ(posted.event.source, EventSourceState::hidSystemState);
  }
  EXPECT_EQ(front.receivedEvents().size(), 2u);

  // Without a source the event is still made.
  desktop.failEventSources(true);
  // Without this, at(0) below would still find the key-down of the first stroke, which does have a
  // source.
  desktop.clearPostedEvents();
  ASSERT_TRUE(InputInjector::postKeyStroke(desktop, {36, false, false, false, false}, AutomationTarget::global()));
  EXPECT_FALSE(desktop.postedEvents().at(0).event.source);
}

TEST_F(InputInjectorTest, AKeyUpThatCannotBeMadeLeavesTheKeyDownPosted) {
  // The number is how many events of this kind can still be made before creation fails: with 1 the
  // key-down succeeds and the key-up does not, with 0 not even the key-down is made.
  desktop.failEventCreation(InputEventKind::keyboard, 1);
  EXPECT_FALSE(InputInjector::postKeyStroke(desktop, {9, true, false, false, false}, AutomationTarget::process(7)));
  EXPECT_EQ(keys(), std::vector<KeyboardEvent>{(KeyboardEvent{9, true})});

  desktop.clearPostedEvents();
  desktop.failEventCreation(InputEventKind::keyboard, 0);
  EXPECT_FALSE(InputInjector::postKeyStroke(desktop, {9, true, false, false, false}, AutomationTarget::process(7)));
  EXPECT_TRUE(desktop.postedEvents().empty());
}

TEST_F(InputInjectorTest, ASingleKeyEventCanBeMarkedAsAutorepeat) {
  ASSERT_TRUE(InputInjector::postKeyEvent(desktop, {125, false, false, false, true}, true, true,
                                          AutomationTarget::global()));
  ASSERT_TRUE(InputInjector::postKeyEvent(desktop, {125, false, false, false, false}, false, false,
                                          AutomationTarget::global()));
  const auto &posted = desktop.postedEvents();
  ASSERT_EQ(posted.size(), 2u);
  // The whole map is compared, so a stray extra field would fail the test as well. Field 8 is the
  // one postKeyEvent sets for autorepeat.
  EXPECT_EQ(posted[0].event.fields, (std::map<std::int32_t, std::int64_t>{{8, 1}}));
  EXPECT_EQ(posted[0].event.flags, 0x20000u);
  // An ordinary event has no autorepeat entry at all, rather than one set to 0.
  EXPECT_TRUE(posted[1].event.fields.empty());
  EXPECT_EQ(std::get<KeyboardEvent>(posted[1].event.body), (KeyboardEvent{125, false}));
}

TEST_F(InputInjectorTest, KeySequencesHoldOneToSixtyFourStrokes) {
  const InjectedKeyStroke tab{48, false, false, false, false};
  // The longest sequence allowed: 64 strokes of two events each make 128 events.
  ASSERT_TRUE(injector.postKeys(std::vector<InjectedKeyStroke>(64, tab), AutomationTarget::process(9)));
  EXPECT_EQ(desktop.postedEvents().size(), 128u);

  desktop.clearPostedEvents();
  const AutomationError range(AutomationFailure::invalidRequest,
                              "A key sequence must contain between 1 and 64 strokes");
  // One stroke too many and none at all get the same error. The count is checked before the first
  // stroke, so the 65 strokes are refused whole rather than cut to 64.
  EXPECT_EQ(injector.postKeys(std::vector<InjectedKeyStroke>(65, tab), AutomationTarget::process(9)).error(), range);
  EXPECT_EQ(injector.postKeys({}, AutomationTarget::process(9)).error(), range);
  EXPECT_TRUE(desktop.postedEvents().empty());
}

TEST_F(InputInjectorTest, TrustIsAskedBeforeEveryStroke) {
  const InjectedKeyStroke tab{48, false, false, false, false};
  int strokes = 0;
  // Trust depends on the counter that the poster below raises. The checks see 0, 1 and then 2, so
  // the third stroke of five is refused before the poster is called.
  InputInjector losingTrust(desktop, [&] { return strokes < 2; },
                            [&](const InjectedKeyStroke &stroke, const AutomationTarget &target) {
                              ++strokes;
                              return InputInjector::postKeyStroke(desktop, stroke, target);
                            });
  auto result = losingTrust.postKeys(std::vector<InjectedKeyStroke>(5, tab), AutomationTarget::global());
  EXPECT_EQ(result.error(), AutomationError(AutomationFailure::permissionDenied,
                                            "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland"));
  EXPECT_EQ(strokes, 2);
  // The two strokes before the refusal stay posted, with two events each.
  EXPECT_EQ(desktop.postedEvents().size(), 4u);

  // With trust granted and a poster that answers false, the error has to be creationFailed and not
  // permissionDenied.
  InputInjector failingPoster(desktop, [] { return true; },
                              [](const InjectedKeyStroke &, const AutomationTarget &) { return false; });
  EXPECT_EQ(failingPoster.postStroke(tab, AutomationTarget::global()).error(),
            AutomationError(AutomationFailure::creationFailed, "The X server could not be given the key event"));
}

TEST_F(InputInjectorTest, AnUntrustedHostPostsNothingAndSaysWhatInputNeeds) {
  trusted = false;
  const AutomationError injection(AutomationFailure::permissionDenied,
                                  "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland");
  const AutomationError plain = injection;
  EXPECT_EQ(injector.postStroke({9, true, false, false, false}, AutomationTarget::global()).error(), injection);
  // One stroke is enough to pass the count check; an empty list would give the range error before
  // trust is asked.
  EXPECT_EQ(injector.postKeys({{9, true, false, false, false}}, AutomationTarget::global()).error(), injection);
  // The trust check comes before the coordinates are looked at.
  EXPECT_EQ(injector.movePointer(notANumber, 3, AutomationTarget::global()).error(), plain);
  EXPECT_EQ(injector.click(0, AutomationTarget::global()).error(), plain);
  EXPECT_EQ(injector.scroll(1, 1, AutomationTarget::global()).error(), plain);
  // 300 is out of range too, so this shows that trust is asked before the key is checked.
  EXPECT_EQ(injector.postMediaKey(300).error(), plain);
  EXPECT_TRUE(desktop.postedEvents().empty());
}

// Posting input, reading windows, the Mac controls, Codex, Claude and
// dictation all need the one input and say so in one sentence.
TEST_F(InputInjectorTest, EveryWayThatNeedsInputSaysOneSentenceWithoutIt) {
  trusted = false;
  // The window reader is built from the desktop alone and does not see the fixture's flag, so
  // trust has to be withdrawn in both places.
  desktop.setAccessibilityTrusted(false);
  AccessibilityAutomation windows(desktop);
  struct Case {
    const char *way;
    // A string of its own, because the error details are read from temporary results that are gone
    // once the table is built.
    std::string said;
  };
  const Case cases[] = {
      {"a key stroke", injector.postStroke({9, true, false, false, false}, AutomationTarget::global()).error().detail},
      {"a click", injector.click(0, AutomationTarget::global()).error().detail},
      {"a window read", windows.snapshot(1, 1, 1, {}).error().detail},
      {"a Mac control", std::string(vesk::domain::describe(vesk::domain::ControllerActionFailure::permissionDenied))},
      {"Codex", std::string(vesk::domain::describe(vesk::domain::CodexActionFailure::accessibilityDenied))},
      {"Claude", std::string(vesk::domain::describe(vesk::domain::ClaudeActionFailure::accessibilityDenied))},
      {"dictation", std::string(vesk::domain::describe(vesk::domain::DictationActionFailure::accessibilityDenied))},
  };
  // The expected sentence is put together here from its two parts, so the test does not compare
  // the injector's constant with itself.
  const auto sentence = vesk::core::notAvailableSentence("Input", "it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland");
  for (const auto &c : cases)
    EXPECT_EQ(c.said, sentence) << c.way;
}

TEST_F(InputInjectorTest, PointerDestinationsMustBeFinite) {
  const AutomationError invalid(AutomationFailure::invalidRequest, "The pointer destination is invalid");
  EXPECT_EQ(injector.movePointer(notANumber, 10, AutomationTarget::global()).error(), invalid);
  EXPECT_EQ(injector.movePointer(10, -infinite, AutomationTarget::global()).error(), invalid);
  // The destination (10, 10) is finite, but with no mouse event to be had it is reported as
  // invalid like the others.
  desktop.failEventCreation(InputEventKind::mouse);
  EXPECT_EQ(injector.movePointer(10, 10, AutomationTarget::global()).error(), invalid);
  // The failure set above lasts until it is lifted, and the moves below need mouse events again.
  desktop.allowEventCreation();
  ASSERT_TRUE(injector.movePointer(120.5, 80, AutomationTarget::process(44)));
  const auto &moved = desktop.postedEvents().back();
  EXPECT_EQ(moved.process, 44);
  EXPECT_EQ(std::get<MouseEvent>(moved.event.body).type, MouseEventType::mouseMoved);
  // The fraction in 120.5 survives; coordinates are not rounded to whole pixels.
  EXPECT_EQ(moved.event.location, (EventLocation{120.5, 80}));
  EXPECT_FALSE(moved.event.source);

  // A motion moves from where the pointer is, by deltas no system refuses.
  EXPECT_FALSE(InputInjector::postPointerMotion(desktop, infinite, 0));
  // One more than the largest delta the service accepts, so this finite value is refused as well.
  EXPECT_FALSE(InputInjector::postPointerMotion(desktop, 0, InputEventService::maximumPointerMotion + 1));
  EXPECT_FALSE(InputInjector::postMouseButton(desktop, true, 0, notANumber));
  // The start is chosen to give round numbers: 287.5 + 12.5 = 300 and 204 - 4 = 200.
  desktop.setPointerLocation({287.5, 204});
  ASSERT_TRUE(InputInjector::postPointerMotion(desktop, 12.5, -4));
  EXPECT_EQ(InputInjector::currentPointerLocation(desktop), (EventLocation{300, 200}));
  ASSERT_TRUE(InputInjector::postMouseButton(desktop, false, 300, 200));
  EXPECT_EQ(std::get<MouseEvent>(desktop.postedEvents().back().event.body).type, MouseEventType::leftMouseUp);
  // The location is read from a null event, so without one there is no answer rather than a
  // made-up point.
  desktop.failEventCreation(InputEventKind::null);
  EXPECT_FALSE(InputInjector::currentPointerLocation(desktop));
}

TEST_F(InputInjectorTest, ClicksPressAndReleaseWhereThePointerIs) {
  desktop.setPointerLocation({50, 60});
  struct Case {
    std::uint32_t button;
    MouseEventType down;
    MouseEventType up;
  };
  // Button 2 shows the rule for numbers other than 1: left-button event types, with the number
  // itself kept in the event.
  const Case cases[] = {
      {0, MouseEventType::leftMouseDown, MouseEventType::leftMouseUp},
      {1, MouseEventType::rightMouseDown, MouseEventType::rightMouseUp},
      {2, MouseEventType::leftMouseDown, MouseEventType::leftMouseUp},
  };
  for (const auto &c : cases) {
    desktop.clearPostedEvents();
    ASSERT_TRUE(injector.click(c.button, AutomationTarget::process(12)));
    const auto &posted = desktop.postedEvents();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(std::get<MouseEvent>(posted[0].event.body), (MouseEvent{c.down, c.button}));
    EXPECT_EQ(std::get<MouseEvent>(posted[1].event.body), (MouseEvent{c.up, c.button}));
    // click takes no coordinates, so the point can only have come from the pointer location set
    // above.
    EXPECT_EQ(posted[0].event.location, (EventLocation{50, 60}));
    EXPECT_EQ(posted[1].process, 12);
  }

  desktop.clearPostedEvents();
  // The press can be made but the release cannot. Because click makes both before posting, not
  // even the press goes out.
  desktop.failEventCreation(InputEventKind::mouse, 1);
  EXPECT_EQ(injector.click(0, AutomationTarget::global()).error(),
            AutomationError(AutomationFailure::creationFailed, "The X server could not be given the click events"));
  // click asks for the location before it makes any mouse event, so this failure is the one
  // reported.
  desktop.failEventCreation(InputEventKind::null);
  EXPECT_EQ(injector.click(0, AutomationTarget::global()).error(),
            AutomationError(AutomationFailure::targetUnavailable, "The current pointer location is unavailable"));
  // Covers both failed clicks, as the recording was last cleared before the first of them.
  EXPECT_TRUE(desktop.postedEvents().empty());
}

TEST_F(InputInjectorTest, ScrollsCarryVerticalOnTheFirstWheelAndHorizontalOnTheSecond) {
  ASSERT_TRUE(injector.scroll(5, -3, AutomationTarget::global()));
  const auto &scrolled = desktop.postedEvents().back();
  // The arguments were horizontal 5 and vertical -3; the event holds -3 first, then 5. Swapped
  // deltas would show up here because the two values differ.
  EXPECT_EQ(std::get<ScrollWheelEvent>(scrolled.event.body),
            (ScrollWheelEvent{vesk::platform::ScrollUnit::pixel, 2, -3, 5, 0}));
  // The checked scroll does not mark its events as continuous; that is left to the static helper,
  // whose mark is field 88 below.
  EXPECT_TRUE(scrolled.event.fields.empty());

  ASSERT_TRUE(InputInjector::postScrollWheel(desktop, 0, 12, true));
  EXPECT_EQ(desktop.postedEvents().back().event.fields, (std::map<std::int32_t, std::int64_t>{{88, 1}}));

  desktop.failEventCreation(InputEventKind::scrollWheel);
  EXPECT_FALSE(InputInjector::postScrollWheel(desktop, 0, 12, false));
  EXPECT_EQ(injector.scroll(0, 1, AutomationTarget::global()).error(),
            AutomationError(AutomationFailure::creationFailed, "The X server could not be given the scroll event"));
}

TEST_F(InputInjectorTest, MediaKeysPackTheKeyAndItsStateIntoData1) {
  ASSERT_TRUE(injector.postMediaKey(16));
  const auto &posted = desktop.postedEvents();
  ASSERT_EQ(posted.size(), 2u);
  // The key sits above the lower 16 bits and the state within them: 16 * 65536 + 0x0A00 = 1051136
  // for the press, and 0x0B00 in place of 0x0A00 gives 1051392 for the release.
  EXPECT_EQ(std::get<SystemDefinedEvent>(posted[0].event.body), (SystemDefinedEvent{8, 16 * 65'536 + 0x0A00, -1}));
  EXPECT_EQ(std::get<SystemDefinedEvent>(posted[1].event.body), (SystemDefinedEvent{8, 16 * 65'536 + 0x0B00, -1}));
  EXPECT_FALSE(posted[0].process);

  desktop.clearPostedEvents();
  // 255 is the largest key accepted, and it still fits above the state bits without disturbing
  // them.
  ASSERT_TRUE(InputInjector::sendMediaKey(desktop, 255));
  EXPECT_EQ(std::get<SystemDefinedEvent>(desktop.postedEvents()[0].event.body).data1, 255 * 65'536 + 0x0A00);

  const AutomationError invalid(AutomationFailure::invalidRequest, "The media key is invalid");
  // The first key past the range, then two negative ones. Read as unsigned, -1 is 4294967295 and
  // the minimum is 2147483648, so both lie far above 255.
  for (std::int32_t key : {256, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(injector.postMediaKey(key).error(), invalid) << key;
    EXPECT_FALSE(InputInjector::sendMediaKey(desktop, key)) << key;
  }

  // Nothing is posted unless both halves could be made.
  desktop.clearPostedEvents();
  // The press can be made and the release cannot. Unlike a key stroke, whose key-down goes out
  // first, a media key then posts nothing.
  desktop.failEventCreation(InputEventKind::systemDefined, 1);
  EXPECT_FALSE(InputInjector::sendMediaKey(desktop, 16));
  EXPECT_EQ(injector.postMediaKey(16).error(),
            AutomationError(AutomationFailure::creationFailed, "The desktop has no event for this media key"));
  EXPECT_TRUE(desktop.postedEvents().empty());
}

TEST(InjectedKeyStroke, EveryModifierIsRequiredInJson) {
  auto decoded = vesk::json::decode<InjectedKeyStroke>(
      R"({"keyCode":9,"command":true,"control":false,"option":false,"shift":false})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (InjectedKeyStroke{9, true, false, false, false}));
  // The encoder writes the names in alphabetical order, not in the order of the struct, so keyCode
  // comes third.
  EXPECT_EQ(vesk::json::encode(*decoded, vesk::json::Style::plain).value(),
            R"({"command":true,"control":false,"keyCode":9,"option":false,"shift":false})");
  EXPECT_FALSE(vesk::json::decode<InjectedKeyStroke>(R"({"keyCode":9})"));
  // 65536 is one more than a 16-bit key code can hold; it has to be refused, not wrapped round to
  // 0.
  EXPECT_FALSE(vesk::json::decode<InjectedKeyStroke>(
      R"({"keyCode":65536,"command":true,"control":false,"option":false,"shift":false})"));
}

} // namespace
