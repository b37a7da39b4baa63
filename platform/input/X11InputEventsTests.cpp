#include "platform/input/X11InputEvents.h"

#include <chrono>
#include <cmath>
#include <future>
#include <cstdlib>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "platform/testing/X11TestDesktop.h"

namespace vesk::platform {
namespace {

using testing::eventually;
using Lines = std::vector<std::string>;

struct ReplyFree {
  void operator()(void *reply) const { std::free(reply); }
};
using PointerControl = std::unique_ptr<xcb_get_pointer_control_reply_t, ReplyFree>;

// One display for the suite: each test opens its own windows, and the last
// one opened has the focus.
class X11InputEventsTest : public testing::X11DesktopTest<X11InputEventsTest> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.sharedBySuite = true, .input = true}; }

protected:
  void setUpDesktop() override { ASSERT_TRUE(input_->canPost()); }

  void postKey(std::uint16_t keyCode, std::uint64_t flags, std::optional<pid_t> process = std::nullopt) {
    for (bool down : {true, false}) {
      auto event = input_->createKeyboardEvent(EventSourceState::hidSystemState, keyCode, down);
      ASSERT_TRUE(event) << "key code " << keyCode;
      event->flags = flags;
      if (process)
        input_->postToProcess(*process, *event);
      else
        input_->postToSystem(*event);
    }
  }

  void postScroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) {
    auto event = input_->createScrollWheelEvent(EventSourceState::hidSystemState, unit, 2, vertical, horizontal, 0);
    ASSERT_TRUE(event);
    input_->postToSystem(*event);
  }
};

TEST_F(X11InputEventsTest, AMouseMoveMovesThePointerAndTheNullEventReadsItBack) {
  auto move = input_->createMouseEvent(EventSourceState::hidSystemState, MouseEventType::mouseMoved, {300.4, 200.6}, 0);
  ASSERT_TRUE(move);
  input_->postToSystem(*move);
  ASSERT_TRUE(eventually([&] { return display_->pointer() == std::pair{300, 201}; }));

  auto null = input_->createNullEvent(EventSourceState::hidSystemState);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->location, (EventLocation{300, 201}));

  // Another client moving the pointer, as the user's mouse does.
  xcb_test_fake_input(display_->connection(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, display_->root(), 500, 400, 0);
  xcb_flush(display_->connection());
  EXPECT_TRUE(eventually([&] {
    auto moved = input_->createNullEvent(std::nullopt);
    return moved && moved->location == EventLocation{500, 400};
  }));
}

// Pointer input is written from the caller's thread only while the
// connection's thread is idle; posted while it is busy, it waits behind what
// is queued there, so input keeps its order.
TEST_F(X11InputEventsTest, PointerInputPostedWhileTheConnectionIsBusyKeepsItsOrder) {
  auto move = [&](double x, double y) {
    auto event = input_->createMouseEvent(EventSourceState::hidSystemState, MouseEventType::mouseMoved, {x, y}, 0);
    ASSERT_TRUE(event);
    input_->postToSystem(*event);
  };
  auto release = testing::holdConnectionThread(*connection_);
  // Queued behind the running work: a move of the connection's own.
  connection_->post([root = display_->root()](xcb_connection_t &raw) {
    xcb_test_fake_input(&raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 120, 130, 0);
  });
  move(640, 410);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return display_->pointer() == std::pair{640, 410}; }));
  // Everything posted has run and been flushed: the first move came first.
  connection_->call<void>([](xcb_connection_t &) {});
  EXPECT_EQ(display_->pointer(), (std::pair{640, 410}));
  auto null = input_->createNullEvent(std::nullopt);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->location, (EventLocation{640, 410}));
}

// Another program warps the pointer (as an application, the window manager
// or xdotool may): the server has it, and the host asks the server. A click
// lands where the pointer now is, and a motion moves on from there.
TEST_F(X11InputEventsTest, AfterAnotherProgramWarpsThePointerAClickAndAMotionStartThere) {
  auto left = openWindow("Left");
  auto right = openWindow("Right");
  ASSERT_TRUE(left && right);
  // A point of each window that the other does not cover (the last opened
  // is on top).
  const std::pair<int, int> rightCorner = display_->rootPosition(right->window());
  const int rightX = rightCorner.first, rightY = rightCorner.second;
  auto inRight = [rightX, rightY](int x, int y) {
    return x >= rightX && x < rightX + 480 && y >= rightY && y < rightY + 320;
  };
  const auto [leftX, leftY] = display_->rootPosition(left->window());
  std::optional<std::pair<int, int>> onLeft;
  for (auto [dx, dy] : {std::pair{20, 20}, {460, 20}, {20, 300}, {460, 300}})
    if (!onLeft && !inRight(leftX + dx, leftY + dy))
      onLeft = std::pair{leftX + dx, leftY + dy};
  ASSERT_TRUE(onLeft) << "the windows overlap";
  const std::pair onRight{rightX + 240, rightY + 160};

  auto post = [&](MouseEventType type, EventLocation at) {
    auto event = input_->createMouseEvent(EventSourceState::hidSystemState, type, at, 0);
    ASSERT_TRUE(event);
    input_->postToSystem(*event);
  };
  auto at = [](std::pair<int, int> point) {
    return EventLocation{static_cast<double>(point.first), static_cast<double>(point.second)};
  };

  // The host last put the pointer over the left window; then it is warped
  // over the right one, and the joystick clicks where the pointer is.
  post(MouseEventType::mouseMoved, at(*onLeft));
  ASSERT_TRUE(eventually([&] { return display_->pointer() == *onLeft; }));
  ASSERT_TRUE(display_->warpPointer(onRight.first, onRight.second));
  auto here = input_->createNullEvent(std::nullopt);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->location, at(onRight));
  post(MouseEventType::leftMouseDown, here->location);
  post(MouseEventType::leftMouseUp, here->location);
  EXPECT_EQ(right->waitForLines(1), Lines{"Button1"});
  EXPECT_TRUE(left->lines().empty());

  // A motion just after one of the host's own moves from where the pointer
  // was warped meanwhile.
  auto motion = input_->createPointerMotionEvent(std::nullopt, 13, 0);
  ASSERT_TRUE(motion);
  input_->postToSystem(*motion);
  ASSERT_TRUE(eventually([&] { return display_->pointer() == std::pair{onRight.first + 13, onRight.second}; }));
  const std::pair warped{onRight.first - 40, onRight.second + 20};
  ASSERT_TRUE(display_->warpPointer(warped.first, warped.second));
  input_->postToSystem(*motion);
  EXPECT_TRUE(eventually([&] { return display_->pointer() == std::pair{warped.first + 13, warped.second}; }));
  auto after = input_->createNullEvent(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->location, at({warped.first + 13, warped.second}));
}

// The server moves the pointer by exactly the whole pixels it is given,
// even with the strongest acceleration set (XTest's motion is not
// accelerated), the fractions adding up across motions, and keeps it on
// the screen: a motion pushed past an edge leaves it at the edge, and the
// next one back moves it at once.
TEST_F(X11InputEventsTest, MotionsMoveByExactWholePixelsCarryTheirFractionsAndStopAtTheEdges) {
  xcb_connection_t *other = display_->connection();
  const auto pointerControl = [other] {
    return PointerControl(xcb_get_pointer_control_reply(other, xcb_get_pointer_control(other), nullptr));
  };
  const auto before = pointerControl();
  ASSERT_TRUE(before);
  // The suite's display gets its acceleration back however the test ends.
  struct Restore {
    xcb_connection_t *connection;
    const xcb_get_pointer_control_reply_t &was;
    ~Restore() {
      xcb_change_pointer_control(connection, static_cast<std::int16_t>(was.acceleration_numerator),
                                 static_cast<std::int16_t>(was.acceleration_denominator),
                                 static_cast<std::int16_t>(was.threshold), 1, 1);
      xcb_flush(connection);
    }
  } restore{other, *before};
  // Twenty times beyond one pixel: a motion accelerated would overshoot.
  xcb_change_pointer_control(other, 20, 1, 1, 1, 1);
  const auto strong = pointerControl();
  ASSERT_TRUE(strong);
  EXPECT_EQ(strong->acceleration_numerator, 20);
  EXPECT_EQ(strong->threshold, 1);

  auto motion = [&](double dx, double dy) {
    auto event = input_->createPointerMotionEvent(EventSourceState::hidSystemState, dx, dy);
    ASSERT_TRUE(event);
    input_->postToSystem(*event);
  };
  ASSERT_TRUE(display_->warpPointer(400, 300));
  struct Step {
    double dx, dy;
    std::pair<int, int> at;
  };
  // Fractions carry both ways, toward zero (quarters, which add up
  // exactly, and to nothing by the end).
  const Step steps[] = {
      {13.25, 0, {413, 300}},      {13.25, 0, {426, 300}},    {13.75, -0.5, {440, 300}},
      {-0.75, -0.75, {440, 299}},  {-0.75, 0, {439, 299}},    {0.25, 25.25, {439, 324}},
      {-120, -90, {319, 234}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(::testing::Message() << "by " << step.dx << "," << step.dy);
    motion(step.dx, step.dy);
    EXPECT_TRUE(eventually([&] { return display_->pointer() == step.at; }))
        << display_->pointer().first << "," << display_->pointer().second;
  }

  const int right = display_->options().width - 1;
  const int bottom = display_->options().height - 1;
  struct Push {
    double dx, dy;
    std::pair<int, int> edge;
    std::pair<int, int> back;
  };
  const Push pushes[] = {
      {5000, 0, {right, 300}, {-13, 0}},
      {-9000, 0, {0, 300}, {13, 0}},
      {0, 9000, {300, bottom}, {0, -13}},
      {0, -20000, {300, 0}, {0, 13}},
  };
  for (const auto &push : pushes) {
    SCOPED_TRACE(::testing::Message() << "pushed by " << push.dx << "," << push.dy);
    ASSERT_TRUE(display_->warpPointer(300, 300));
    motion(push.dx, push.dy);
    ASSERT_TRUE(eventually([&] { return display_->pointer() == push.edge; }));
    motion(push.back.first, push.back.second);
    const std::pair<int, int> backed{push.edge.first + push.back.first, push.edge.second + push.back.second};
    EXPECT_TRUE(eventually([&] { return display_->pointer() == backed; }));
  }

}

TEST_F(X11InputEventsTest, KeysReachTheFocusedWindowWithTheirModifiersTranslated) {
  auto window = openWindow("Keys");
  ASSERT_TRUE(window);
  struct Case {
    std::uint16_t keyCode;
    std::uint64_t flags;
    std::string line;
  };
  const Case cases[] = {
      {36, 0, "Return"},
      {126, 0, "Up"},
      {125, 0, "Down"},
      {123, 0, "Left"},
      {124, 0, "Right"},
      {53, 0, "Escape"},
      {51, 0, "BackSpace"},
      {48, 0, "Tab"},
      {49, 0, "space"},
      {0, eventFlags::shift, "Shift+a"},
      {29, 0, "0"},
      {24, eventFlags::alternate, "Alt+equal"},
      {122, 0, "F1"},
      // Command is Control for shortcuts sent to applications.
      {9, eventFlags::command, "Control+v"},
      {8, eventFlags::control | eventFlags::shift, "Control+Shift+c"},
  };
  Lines expected;
  for (const auto &testCase : cases) {
    postKey(testCase.keyCode, testCase.flags);
    expected.push_back(testCase.line);
  }
  // Control+V asks for the clipboard, which nobody owns here.
  expected.push_back("paste refused");
  EXPECT_EQ(window->waitForLines(expected.size()), expected);

  // No modifier stays held: a plain key after them comes plain.
  postKey(0, 0);
  expected.push_back("a");
  EXPECT_EQ(window->waitForLines(expected.size()), expected);

  // A held arrow repeats as the joystick holds it: down, repeats, up.
  for (auto [down, repeat] : {std::pair{true, false}, {true, true}, {true, true}, {false, false}}) {
    auto event = input_->createKeyboardEvent(std::nullopt, 123, down);
    ASSERT_TRUE(event);
    if (repeat)
      event->fields[eventFields::keyboardAutorepeat] = 1;
    input_->postToSystem(*event);
  }
  postKey(36, 0);
  expected.insert(expected.end(), {"Left", "Left", "Left", "Return"});
  EXPECT_EQ(window->waitForLines(expected.size()), expected);
}

TEST_F(X11InputEventsTest, WhatTheServerCannotTakeCannotBeMade) {
  // The volume keys are the sound service's; 176 (Siri) has no key at all.
  for (std::uint16_t keyCode : {72, 73, 74, 176, 200})
    EXPECT_FALSE(input_->createKeyboardEvent(std::nullopt, keyCode, true)) << keyCode;
  // Nor can a media key: X would deliver it nowhere.
  EXPECT_FALSE(input_->createSystemDefinedEvent(8, 0x100A00, -1));
  // A motion is 16 bits a axis, and finite.
  const double beyond = InputEventService::maximumPointerMotion + 1;
  for (auto [dx, dy] : {std::pair{beyond, 0.0}, {0.0, -beyond}, {std::nan(""), 0.0}, {0.0, HUGE_VAL}})
    EXPECT_FALSE(input_->createPointerMotionEvent(std::nullopt, dx, dy)) << dx << "," << dy;
  EXPECT_TRUE(input_->createPointerMotionEvent(std::nullopt, -InputEventService::maximumPointerMotion, 0));
}

TEST_F(X11InputEventsTest, ScrollsBecomeWheelClicksAndPixelsAddUpAcrossEvents) {
  auto window = openWindow("Scroll");
  ASSERT_TRUE(window);
  const auto [x, y] = display_->rootPosition(window->window());
  auto move = input_->createMouseEvent(std::nullopt, MouseEventType::mouseMoved,
                                       {static_cast<double>(x + 20), static_cast<double>(y + 20)}, 0);
  ASSERT_TRUE(move);
  input_->postToSystem(*move);

  postScroll(ScrollUnit::line, 2, 0);   // up twice
  postScroll(ScrollUnit::line, -1, 0);  // down
  postScroll(ScrollUnit::line, 0, -1);  // right
  postScroll(ScrollUnit::line, 0, 1);   // left
  postScroll(ScrollUnit::pixel, -25, 0); // two clicks down, 5 pixels kept
  postScroll(ScrollUnit::pixel, -4, 0);  // 9 pixels: nothing yet
  postScroll(ScrollUnit::pixel, -1, 0);  // 10 pixels: one click
  EXPECT_EQ(window->waitForLines(8),
            (Lines{"Button4", "Button4", "Button5", "Button7", "Button6", "Button5", "Button5", "Button5"}));
}

TEST_F(X11InputEventsTest, PostingToAProcessActivatesItsWindowFirst) {
  auto first = openWindow("First");
  auto second = openWindow("Second");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(display_->activeWindow(), second->window());

  postKey(36, 0, first->pid());
  EXPECT_EQ(first->waitForLines(1), Lines{"Return"});
  EXPECT_EQ(display_->activeWindow(), first->window());

  // A process without a window takes nothing, and nothing else does either.
  postKey(0, 0, ::getpid());
  postKey(1, 0, second->pid());
  EXPECT_EQ(second->waitForLines(1), Lines{"s"});
  EXPECT_EQ(first->lines(), Lines{"Return"});
}

// A bare server of the test's own, which the test ends.
class X11InputEventsLoss : public testing::X11DesktopTest<X11InputEventsLoss> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.display = testing::bareXvfb, .input = true}; }
};

TEST_F(X11InputEventsLoss, AfterTheServerGoesNothingIsMadeAndPostingNeitherCrashesNorBlocks) {
  auto &connection = connection_;
  auto &input = input_;
  auto keptEvent = input->createKeyboardEvent(std::nullopt, 36, true);
  ASSERT_TRUE(keptEvent);
  EXPECT_TRUE(input->createEventSource(EventSourceState::hidSystemState));

  display_->killServer();
  ASSERT_TRUE(eventually([&] { return connection->isLost(); }));

  EXPECT_FALSE(input->canPost());
  EXPECT_FALSE(input->trusted());
  EXPECT_FALSE(input->createEventSource(EventSourceState::hidSystemState));
  EXPECT_FALSE(input->createKeyboardEvent(std::nullopt, 36, true));
  EXPECT_FALSE(input->createNullEvent(std::nullopt));
  EXPECT_FALSE(input->createPointerMotionEvent(std::nullopt, 1, 0));
  input->postToSystem(*keptEvent);
  input->postToProcess(::getpid(), *keptEvent);
  // The connection's thread is still there and answers.
  EXPECT_TRUE(connection->call<bool>([](xcb_connection_t &) { return true; }));
}

TEST(X11InputTrust, AWaylandSessionIsNotTrusted) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool wayland;
  };
  const Case cases[] = {
      {{}, false},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"WAYLAND_DISPLAY", ""}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "x11"}}, true},
  };
  for (const auto &testCase : cases) {
    const auto lookup = [&](const char *name) -> const char * {
      auto found = testCase.environment.find(name);
      return found == testCase.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(isWaylandSession(lookup), testCase.wayland);
  }
}

} // namespace
} // namespace vesk::platform
