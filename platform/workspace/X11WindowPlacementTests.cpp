#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

#include "platform/workspace/X11WindowPlacement.h"

namespace vesk::platform {

void PrintTo(const X11MoveResize &request, std::ostream *out) {
  *out << "flags " << std::hex << request.flags << std::dec << ", x " << request.x << ", y " << request.y
       << ", width " << request.width << ", height " << request.height;
}

void PrintTo(const X11Frame &frame, std::ostream *out) {
  *out << "(" << frame.x << ", " << frame.y << ") " << frame.width << " x " << frame.height;
}

namespace {

// The data words' first flags: static gravity (10), which values are given
// (bits 8 to 11) and the source (2, a pager, in bits 12 to 15).
constexpr std::uint32_t pagerSource = 2;
constexpr std::uint32_t moveAndResize = 10 | 0xF00 | (pagerSource << 12);
constexpr std::uint32_t moveOnly = 10 | 0x300 | (pagerSource << 12);
constexpr std::uint32_t resizeOnly = 10 | 0xC00 | (pagerSource << 12);

// Openbox's decoration: a 1-pixel side, a 20-pixel title bar, a 5-pixel
// bottom handle.
constexpr X11FrameExtents decorated{1, 1, 20, 5};
constexpr X11FrameExtents undecorated{};

X11FrameAsk frameAsk(double x, double y, double width, double height) {
  return X11FrameAsk{std::pair{x, y}, std::pair{width, height}};
}

// Where a manager that obeys a static-gravity request puts the client area:
// the position is the client's own border's outer corner.
X11ClientArea placedAsRequested(const X11MoveResize &request, double border) {
  return X11ClientArea{request.x + border, request.y + border, double(request.width), double(request.height)};
}

// The screens of these cases (root coordinates):
// - one 1280 x 800 screen whose dock takes the bottom 40 rows (work area
//   0,0 1280 x 760), or whose panel takes the top 30 (0,30 1280 x 770);
// - a 1920 x 1080 screen at the root's corner with the 1280 x 1024 primary
//   right of it (the interface's origin is root 1920,0);
// - a 1920 x 1080 screen at the root's corner with the 1920 x 1080 primary
//   below it (origin root 0,1080);
// - a 1279-pixel-wide work area, whose halves cannot both be 639.5.
TEST(X11WindowPlacement, ATileIsAskedAsTheClientAreaInsideTheBordersTheWindowHasFromTheRootsCorner) {
  struct Case {
    const char *name;
    X11RootPoint origin;
    X11FrameExtents extents;
    double border;
    X11FrameAsk asked;
    X11MoveResize expected;
    // A manager that gives what is asked gives exactly the frame asked
    // (whole pixels, nothing below a pixel).
    bool exact;
  };
  const Case cases[] = {
      {"tile left, undecorated", {0, 0}, undecorated, 0, frameAsk(0, 0, 640, 760), {moveAndResize, 0, 0, 640, 760}, true},
      {"tile right, decorated", {0, 0}, decorated, 0, frameAsk(640, 0, 640, 760), {moveAndResize, 641, 20, 638, 735}, true},
      {"tile top of a work area under a panel", {0, 0}, decorated, 0, frameAsk(0, 30, 1280, 385),
       {moveAndResize, 1, 50, 1278, 360}, true},
      {"tile bottom of a work area under a panel", {0, 0}, decorated, 0, frameAsk(0, 415, 1280, 385),
       {moveAndResize, 1, 435, 1278, 360}, true},
      {"tile left of a primary right of another screen", {1920, 0}, decorated, 0, frameAsk(0, 0, 640, 1024),
       {moveAndResize, 1921, 20, 638, 999}, true},
      {"tile right of the screen left of the primary", {1920, 0}, decorated, 0, frameAsk(-960, 0, 960, 1080),
       {moveAndResize, 961, 20, 958, 1055}, true},
      {"tile bottom of a primary below another screen", {0, 1080}, decorated, 0, frameAsk(0, 540, 1920, 540),
       {moveAndResize, 1, 1640, 1918, 515}, true},
      {"tile top of the screen above the primary", {0, 1080}, decorated, 0, frameAsk(0, -1080, 1920, 540),
       {moveAndResize, 1, 20, 1918, 515}, true},
      {"tile right of a window with a border of its own", {0, 0}, decorated, 1, frameAsk(640, 0, 640, 760),
       {moveAndResize, 640, 19, 638, 735}, true},
      {"the smaller half of an odd width, left", {0, 0}, decorated, 0, frameAsk(0, 0, 639, 760),
       {moveAndResize, 1, 20, 637, 735}, true},
      {"the larger half of an odd width, right", {0, 0}, decorated, 0, frameAsk(639, 0, 640, 760),
       {moveAndResize, 640, 20, 638, 735}, true},
      {"half pixels round away from zero, each edge", {0, 0}, decorated, 0, frameAsk(639.5, 0, 639.5, 760),
       {moveAndResize, 641, 20, 637, 735}, false},
      {"uneven borders", {0, 0}, {2, 3, 25, 4}, 0, frameAsk(100, 50, 400, 300), {moveAndResize, 102, 75, 395, 271}, true},
      {"a frame beginning left of and above the root's corner", {0, 0}, decorated, 0, frameAsk(-10, -30, 300, 200),
       {moveAndResize, -9, -10, 298, 175}, true},
      {"a size smaller than the decoration keeps a pixel", {0, 0}, decorated, 0, frameAsk(0, 0, 1, 10),
       {moveAndResize, 1, 20, 1, 1}, false},
      {"only a move", {1920, 0}, decorated, 1, X11FrameAsk{std::pair{10.0, 20.0}, std::nullopt},
       {moveOnly, 1930, 39, 0, 0}, false},
      {"only a resize", {1920, 0}, decorated, 1, X11FrameAsk{std::nullopt, std::pair{300.0, 200.0}},
       {resizeOnly, 0, 0, 298, 175}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto request = x11MoveResizeRequest(c.asked, c.extents, c.border, c.origin, pagerSource);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, c.expected);
    if (c.exact) {
      EXPECT_EQ(x11OuterFrame(placedAsRequested(*request, c.border), c.extents, c.origin),
                x11FrameAsAsked(X11Frame{}, c.asked));
    }
  }
  EXPECT_FALSE(x11MoveResizeRequest(X11FrameAsk{}, decorated, 1, {1920, 0}, pagerSource));
}

// The halves of a work area are asked as the Mac's tiles compute them (half
// the width each, in half pixels where the width is odd); what the manager
// gives are whole pixels that meet and end where the area does, never a
// pixel past it.
TEST(X11WindowPlacement, TheHalvesOfAnOddWorkAreaAreWholePixelsThatMeetAndEndWithIt) {
  struct Case {
    const char *name;
    X11RootPoint origin;
    X11FrameExtents extents;
    double border;
    // The work area, in interface coordinates.
    X11Frame area;
  };
  const Case cases[] = {
      {"undecorated", {0, 0}, undecorated, 0, {0, 0, 1279, 760}},
      {"decorated", {0, 0}, decorated, 0, {0, 0, 1279, 760}},
      {"with a border of its own", {0, 0}, decorated, 1, {0, 0, 1279, 760}},
      {"right of another screen", {1920, 0}, decorated, 0, {0, 0, 1281, 1024}},
      {"left of the primary", {1920, 0}, decorated, 0, {-1921, 0, 1921, 1080}},
      {"under a panel of odd height", {0, 0}, decorated, 0, {0, 31, 1279, 769}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Where a manager that obeys the request puts each half's frame.
    auto placed = [&](double x, double y, double width, double height) {
      auto request = x11MoveResizeRequest(frameAsk(x, y, width, height), c.extents, c.border, c.origin, pagerSource);
      return x11OuterFrame(placedAsRequested(*request, c.border), c.extents, c.origin);
    };
    const double halfWidth = c.area.width * 0.5, halfHeight = c.area.height * 0.5;
    const auto left = placed(c.area.x, c.area.y, halfWidth, c.area.height);
    const auto right = placed(c.area.x + halfWidth, c.area.y, halfWidth, c.area.height);
    EXPECT_EQ(left.x, c.area.x);
    EXPECT_EQ(left.x + left.width, right.x);
    EXPECT_EQ(right.x + right.width, c.area.x + c.area.width);
    const auto top = placed(c.area.x, c.area.y, c.area.width, halfHeight);
    const auto bottom = placed(c.area.x, c.area.y + halfHeight, c.area.width, halfHeight);
    EXPECT_EQ(top.y, c.area.y);
    EXPECT_EQ(top.y + top.height, bottom.y);
    EXPECT_EQ(bottom.y + bottom.height, c.area.y + c.area.height);
    EXPECT_EQ(left.height, c.area.height);
    EXPECT_EQ(top.width, c.area.width);
  }
}

TEST(X11WindowPlacement, TheOuterFrameIsTheClientAreaWithItsBordersFromThePrimarysCorner) {
  struct Case {
    const char *name;
    X11ClientArea client;
    X11FrameExtents extents;
    X11RootPoint origin;
    X11Frame expected;
  };
  const Case cases[] = {
      {"undecorated at the root's corner", {0, 0, 640, 760}, undecorated, {0, 0}, {0, 0, 640, 760}},
      {"decorated", {641, 20, 638, 735}, decorated, {0, 0}, {640, 0, 640, 760}},
      {"on a primary right of another screen", {1921, 20, 638, 999}, decorated, {1920, 0}, {0, 0, 640, 1024}},
      {"on the screen left of the primary", {961, 20, 958, 1055}, decorated, {1920, 0}, {-960, 0, 960, 1080}},
      {"full screen on a primary below another screen", {0, 1080, 1920, 1080}, undecorated, {0, 1080},
       {0, 0, 1920, 1080}},
      {"uneven borders", {10, 30, 100, 50}, {2, 3, 25, 4}, {0, 0}, {8, 5, 105, 79}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11OuterFrame(c.client, c.extents, c.origin), c.expected);
  }
}

TEST(X11WindowPlacement, WhatWasAskedStandsInForTheFrameUntilTheServersFrameGivesItToWithinAPixel) {
  const X11Frame actual{640, 0, 640, 760};
  EXPECT_EQ(x11FrameAsAsked(actual, {}), actual);
  EXPECT_EQ(x11FrameAsAsked(actual, X11FrameAsk{std::pair{10.0, 20.0}, std::nullopt}), (X11Frame{10, 20, 640, 760}));
  EXPECT_EQ(x11FrameAsAsked(actual, X11FrameAsk{std::nullopt, std::pair{300.0, 200.0}}), (X11Frame{640, 0, 300, 200}));
  EXPECT_EQ(x11FrameAsAsked(actual, frameAsk(1, 2, 3, 4)), (X11Frame{1, 2, 3, 4}));

  struct Case {
    const char *name;
    std::pair<double, double> asked;
    bool given;
  };
  // The server has whole pixels; an ask of half pixels is given by either
  // neighbour, and a pixel off is the manager keeping the window elsewhere.
  const Case cases[] = {
      {"exactly", {640, 0}, true},
      {"half a pixel either side", {640.5, -0.5}, true},
      {"just under a pixel off", {639.01, 0.99}, true},
      {"a pixel off in x", {641, 0}, false},
      {"a pixel off in y", {640, -1}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11FrameGivesPosition(actual, c.asked), c.given);
    // The same for a size, read from the frame's width and height.
    EXPECT_EQ(x11FrameGivesSize(X11Frame{0, 0, 640, 0}, c.asked), c.given);
  }
}

} // namespace
} // namespace vesk::platform
