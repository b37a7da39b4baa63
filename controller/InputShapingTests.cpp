// The pure shaping of taps, joystick motion and dial drags, and the command
// catalogue's search. Values stay clear of floating-point edges (0.14 x 100
// is 14.000000000000002).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "controller/AcrylicSlotTapArbiter.h"
#include "controller/CommandCatalogSearch.h"
#include "controller/JoystickShaping.h"
#include "test_support/ChildTestRun.h"

namespace vesk::controller {
namespace {

using domain::JoystickDirection;

// The window includes its end: a gap of 0.35 s still focuses, 0.351 s does not. Each case starts
// with a tap on "A" at time 0.
TEST(AcrylicSlotTapArbiter, ASecondTapWithinTheWindowFocusesTheFirstTapsSlot) {
  const auto first = core::Uuid::random();
  const auto second = core::Uuid::random();
  struct Case {
    const char *name;
    const char *secondSlot;
    double secondTime;
    AcrylicSlotTapDecision expected;
  };
  // Past the window, the first tap is committed as a single and the new one is scheduled under its
  // own token. Within it, a second tap on "B" still focuses "A", because the slot of the first tap
  // decides.
  const std::vector<Case> cases = {
      {"0.35 s apart", "A", 0.35, AcrylicSlotTapDecisionFocus{"A"}},
      {"0.351 s apart", "A", 0.351, AcrylicSlotTapDecisionCommitSingleAndSchedule{"A", "A", second}},
      {"on another slot", "B", 0.2, AcrylicSlotTapDecisionFocus{"A"}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    AcrylicSlotTapArbiter arbiter;
    // A lone tap decides nothing yet; it only schedules a single under its token.
    EXPECT_EQ(arbiter.registerTap("A", false, first, 0), (AcrylicSlotTapDecision{
                                                              AcrylicSlotTapDecisionScheduleSingle{"A", first}}));
    EXPECT_EQ(arbiter.registerTap(test.secondSlot, false, second, test.secondTime), test.expected);
    // The first tap's timer finds nothing left to do.
    EXPECT_FALSE(arbiter.fire(first));
  }
}

// Covers the two ways a pending tap ends without a second ordinary tap: its own token fires, or a
// flagged tap discards it.
TEST(AcrylicSlotTapArbiter, FiresOnlyThePendingTokenAndTheFlagDropsAPendingTap) {
  AcrylicSlotTapArbiter arbiter;
  const auto token = core::Uuid::random();
  arbiter.registerTap("A", false, token, 0);
  // An unknown token is refused and leaves the pending tap in place, which the next line proves by
  // firing it.
  EXPECT_FALSE(arbiter.fire(core::Uuid::random()));
  EXPECT_EQ(arbiter.fire(token), "A");
  // Firing leaves no trace, so the arbiter equals a new one and the same token cannot fire twice.
  EXPECT_EQ(arbiter, AcrylicSlotTapArbiter{});
  EXPECT_FALSE(arbiter.fire(token));

  arbiter.registerTap("A", false, token, 0);
  // At 5 s the window is long past, so an unflagged tap would commit "A" and schedule "B". With
  // the flag set, "B" is focused at once.
  EXPECT_EQ(arbiter.registerTap("B", true, core::Uuid::random(), 5),
            (AcrylicSlotTapDecision{AcrylicSlotTapDecisionFocus{"B"}}));
  EXPECT_FALSE(arbiter.fire(token)) << "the pending tap was dropped, not committed";
}

TEST(JoystickGate, ActivatesOncePerPushAndRearmsWithin78Percent) {
  struct Step {
    double x, y;
    std::optional<JoystickGateEvent> expected;
  };
  // With radius 10 the gate activates at a distance of 10 and rearms at 7.8 or less. The step to
  // (-10, 0) gives nothing because the gate is still active, and 7.81 is just too far out to
  // rearm. (7.1, 7.1) lies about 10.04 out, and its equal sides count as vertical. The steps with
  // not-a-number leave the state as it was.
  const std::vector<Step> steps = {
      {10, 0, JoystickGateEventActivated{JoystickDirection::right}},
      {-10, 0, std::nullopt},
      {7.81, 0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt},
      {7.8, 0, JoystickGateEventRearmed{}},
      {7.1, 7.1, JoystickGateEventActivated{JoystickDirection::down}},
      {0, 0, JoystickGateEventRearmed{}},
      {7.1, -7.1, JoystickGateEventActivated{JoystickDirection::up}},
      {0, 0, JoystickGateEventRearmed{}},
      {-12, 3, JoystickGateEventActivated{JoystickDirection::left}},
      {std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt},
  };
  // One gate takes all the steps in turn, so each expectation depends on those before it.
  JoystickGate gate;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(gate.process(steps[index].x, steps[index].y, 10), steps[index].expected);
  }
  JoystickGate zero;
  // At radius 0 a distance of 0 already reaches the threshold, and with no larger side and y not
  // above 0 the direction falls to up.
  EXPECT_EQ(zero.process(0, 0, 0), (std::optional<JoystickGateEvent>{JoystickGateEventActivated{JoystickDirection::up}}));
  JoystickGate infinite;
  // hypot of these two values is infinity, which would activate the gate if not-a-number were not
  // refused first.
  EXPECT_FALSE(infinite.process(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 10));
}

TEST(JoystickPressArbiter, ATouchThatNeverReachedTheThresholdIsAPress) {
  JoystickPressArbiter arbiter;
  // The largest displacement counts, not the last: after 3.0 the maximum is still 4.9, just under
  // the threshold of 5.
  for (double displacement : {2.0, 4.9, 3.0})
    EXPECT_TRUE(arbiter.track(displacement, 0, 5));
  // Not-a-number does not touch the maximum, so the answer still rests on 4.9.
  EXPECT_TRUE(arbiter.track(std::numeric_limits<double>::quiet_NaN(), 0, 5));
  EXPECT_EQ(arbiter.maximumDisplacement, 4.9);
  EXPECT_TRUE(arbiter.finish(5));
  EXPECT_FALSE(arbiter.finish(5)) << "finishing reset it";

  EXPECT_TRUE(arbiter.track(0, 2, 5));
  // (3, 4) is exactly 5 away, and reaching the threshold is enough to stop being a press.
  EXPECT_FALSE(arbiter.track(3, 4, 5));
  // Coming back to 1 does not help, since the maximum stays at 5 until the touch is finished.
  EXPECT_FALSE(arbiter.track(0, 1, 5));
  EXPECT_FALSE(arbiter.finish(5));
}

// The friction's updates along the rim of a knob of `radius`: each step is
// an angle (radians) at a time (seconds).
std::vector<std::optional<float>> frictionPulses(JoystickGateFriction &friction, double radius,
                                                  const std::vector<std::pair<double, double>> &steps) {
  std::vector<std::optional<float>> pulses;
  // The friction belongs to the caller and keeps its state after the loop, so a test can inspect
  // it or must reset it before an unrelated run.
  for (auto [angle, time] : steps)
    pulses.push_back(friction.update(radius * std::cos(angle), radius * std::sin(angle), radius, time));
  return pulses;
}

TEST(JoystickGateFriction, PulsesPerSpacingOfArcAtMostOnceIn32Milliseconds) {
  using Pulses = std::vector<std::optional<float>>;
  JoystickGateFriction friction;
  // Radius 100: a pulse per 14 points, that is 0.14 rad; 0.15 rad in
  // 15/140 s is 140 points a second, full strength.
  EXPECT_EQ(frictionPulses(friction, 100, {{0, 0}, {0.15, 15.0 / 140}}), (Pulses{std::nullopt, 1.0f}));
  // Without the reset, the last angle, the time of the last pulse and 1 point of leftover travel
  // would carry into the next run.
  friction.reset();
  // The same 15 points now take 15/14 s, which is 14 points a second, so the strength is (14 - 8)
  // / 90.
  auto slow = frictionPulses(friction, 100, {{0, 0}, {0.15, 15.0 / 14}});
  ASSERT_TRUE(slow[1]);
  EXPECT_NEAR(*slow[1], 6.0 / 90, 1e-6);
  friction.reset();
  // Less than the spacing gives nothing, and travel adds up; slower than
  // 8 points a second is the weakest pulse.
  EXPECT_EQ(frictionPulses(friction, 100, {{0, 0}, {0.1, 1}, {0.2, 10}}), (Pulses{std::nullopt, std::nullopt, 0.0f}));
  // Radius 5: 1.4 points, not 0.7; the second pulse waits 32 ms.
  friction.reset();
  // The steps add 1, 1.5, 1.5 and 0.5 points. The sum of 2.5 at 2 s gives a pulse and leaves 1.1.
  // At 2.01 s it is 2.6, enough travel but only 10 ms later, so it waits; at 2.033 s, 33 ms after
  // the pulse, it is allowed.
  auto small = frictionPulses(friction, 5, {{0, 0}, {0.2, 1}, {0.5, 2}, {0.8, 2.01}, {0.9, 2.033}});
  std::vector<bool> pulsed;
  for (const auto &pulse : small)
    pulsed.push_back(pulse.has_value());
  EXPECT_EQ(pulsed, (std::vector<bool>{false, false, true, false, true}));
}

TEST(JoystickGateFriction, CountsTheShorterArcAndResetsOffTheRimOrOnNotANumber) {
  JoystickGateFriction friction;
  const double pi = 3.141592653589793;
  // Across ±π: 0.2 rad, not 2π − 0.2.
  auto pulses = frictionPulses(friction, 100, {{pi - 0.1, 0}, {-pi + 0.1, 1}});
  ASSERT_TRUE(pulses[1]);
  // An arc of 0.2 rad at radius 100 is 20 points; the pulse uses up one spacing of 14 and leaves
  // 6.
  EXPECT_NEAR(friction.accumulatedTravel, 20 - 14.000000000000002, 1e-6);

  EXPECT_FALSE(friction.update(50, 0, 100, 2)) << "off the rim";
  EXPECT_EQ(friction, JoystickGateFriction{});
  // Puts a point on the rim first, so that the friction has state to lose and the comparison after
  // the bad input means something.
  friction.update(100, 0, 100, 3);
  EXPECT_FALSE(friction.update(std::numeric_limits<double>::quiet_NaN(), 0, 100, 4));
  EXPECT_EQ(friction, JoystickGateFriction{});
  friction.update(100, 0, 100, 3);
  EXPECT_FALSE(friction.update(100, 0, std::numeric_limits<double>::quiet_NaN(), 4));
  EXPECT_EQ(friction, JoystickGateFriction{});
  // A distance of 0 would reach a rim of radius 0, so the radius itself has to be refused.
  EXPECT_FALSE(friction.update(0, 0, 0, 4));
}

TEST(ContinuousJoystickMapping, ThreeRadiiIsFullScale) {
  struct Case {
    double dx, dy, radius, x, y;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // (30, 40) at radius 10 becomes (1, 1.33), whose length of 5/3 is scaled down to 1, giving (0.6,
  // 0.8). Zero, negative and infinite radii give no motion. In the last row, 1e308 over 3e-300
  // overflows to infinity and yields zero, while 1e300 over 3e-5 stays finite and keeps its
  // diagonal direction.
  const std::vector<Case> cases = {
      {30, 0, 10, 1, 0},          {15, 0, 10, 0.5, 0},       {30, 40, 10, 0.6, 0.8},    {30, 0, 0, 0, 0},
      {30, 0, -10, 0, 0},         {infinity, 0, 10, 0, 0},   {3, 4, infinity, 0, 0},
      {1e308, 1e308, 1e-300, 0, 0}, {1e300, 1e300, 1e-5, 0.7071, 0.7071},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(::testing::Message() << test.dx << ", " << test.dy << " at " << test.radius);
    auto vector = ContinuousJoystickMapping::map(test.dx, test.dy, test.radius);
    // The tolerance covers 0.7071, which is a rounded value.
    EXPECT_NEAR(vector.x(), test.x, 1e-4);
    EXPECT_NEAR(vector.y(), test.y, 1e-4);
  }
}

TEST(DialDragDetents, CountsWholeDetentsUpwardAndSaturates) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double translation;
    std::int64_t expected;
  };
  // A detent is 36 points and upward motion is negative, so -36 counts 1 and 72 counts -2. Part
  // detents are cut toward zero in both directions: 71.9 gives -1. Values too large for the
  // integer stop at its limits, and not-a-number gives 0.
  const std::vector<Case> cases = {
      {-35.9, 0},
      {-36, 1},
      {72, -2},
      {71.9, -1},
      {1e300, std::numeric_limits<std::int64_t>::min()},
      {-1e300, std::numeric_limits<std::int64_t>::max()},
      {infinity, std::numeric_limits<std::int64_t>::min()},
      {-infinity, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.translation);
    EXPECT_EQ(DialDragDetents::detents(test.translation), test.expected);
  }
}

domain::ControlBehaviorDescriptor describedCommand(std::string id, std::string title, domain::CommandCategory category,
                                                   std::string description = {}) {
  domain::ControlBehaviorDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.title = std::move(title);
  descriptor.description = std::move(description);
  descriptor.category = category;
  return descriptor;
}

// Reduces results to their ids in order, so the comparisons check both what was found and its
// sequence.
std::vector<std::string> idsOf(const std::vector<domain::ControlBehaviorDescriptor> &descriptors) {
  std::vector<std::string> ids;
  for (const auto &descriptor : descriptors)
    ids.push_back(descriptor.id);
  return ids;
}

TEST(CommandCatalogSearch, SearchesTitlesDescriptionsAndCategoryTitlesIgnoringCase) {
  using domain::CommandCategory;
  // "skill" appears in no title here: two commands can match it through their category and
  // "app.quit" through "skillful" in its description.
  const std::vector<domain::ControlBehaviorDescriptor> catalogue = {
      describedCommand("skills.review", "Review", CommandCategory::skills),
      describedCommand("composer.submit", "Send", CommandCategory::chat, "Sends the composer"),
      describedCommand("skills.plan", "Plan", CommandCategory::skills),
      describedCommand("app.quit", "Quit", CommandCategory::app, "Quits the skillful app"),
  };
  // A query of blanks counts as no query and returns the whole catalogue in its order.
  EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, " \n\t")), idsOf(catalogue));
  EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, "SKILL")),
            (std::vector<std::string>{"skills.review", "skills.plan", "app.quit"}));
  // The blanks around the word are ignored, and the match comes from the description, since the
  // title is "Send".
  EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, "  composer ")), (std::vector<std::string>{"composer.submit"}));
  EXPECT_TRUE(CommandCatalogSearch::search(catalogue, "skills.").empty()) << "ids are not searched";

  EXPECT_EQ(idsOf(CommandCatalogSearch::filter(catalogue, {}, std::nullopt)), idsOf(catalogue));
  // The set names the ids to leave out, but the id passed last is kept even though the set holds
  // it.
  EXPECT_EQ(idsOf(CommandCatalogSearch::filter(catalogue, {"skills.plan", "app.quit"}, std::string("app.quit"))),
            (std::vector<std::string>{"skills.review", "composer.submit", "app.quit"}));
}

// ICU reads the user's locale once per process, so each locale runs in a
// child started with it. A Turkish user's dotless "ı" is the lower case of
// "I", and "i" is not; elsewhere "I" folds to "i".
TEST(CommandCatalogSearch, IgnoresCaseAsTheUsersLocaleDoes) {
  using domain::CommandCategory;
  const std::vector<domain::ControlBehaviorDescriptor> catalogue = {
      describedCommand("app.light", "IŞIK", CommandCategory::app),
      describedCommand("app.print", "PRINT", CommandCategory::app),
  };
  // The variable is set only for the children, so it tells a child, which checks the search, from
  // the parent, which starts the children.
  if (const char *language = std::getenv("VESK_SEARCH_CHILD_LANGUAGE")) {
    const bool turkish = std::string_view(language) == "tr";
    // Under Turkish rules "IŞIK" lowers to "ışık" and matches; elsewhere its "I" folds to a dotted
    // "i" and does not.
    EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, "ışık")),
              turkish ? std::vector<std::string>{"app.light"} : std::vector<std::string>{});
    EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, "print")),
              turkish ? std::vector<std::string>{} : std::vector<std::string>{"app.print"});
    EXPECT_EQ(idsOf(CommandCatalogSearch::search(catalogue, "prınt")),
              turkish ? std::vector<std::string>{"app.print"} : std::vector<std::string>{});
    // Without this return each child would go on to start children of its own.
    return;
  }
  // Must stay the same as the suite and test name above, or the children would not run this test.
  const std::string self = "CommandCatalogSearch.IgnoresCaseAsTheUsersLocaleDoes";
  // These variables can take precedence over LANG, so a value inherited from the user's shell
  // could hide the locale under test.
  const std::string clear = "-u LC_ALL -u LC_MESSAGES -u LC_CTYPE -u LANGUAGE ";
  vesk::testing::expectTestPassesInChild(clear + "LANG=tr_TR.UTF-8 VESK_SEARCH_CHILD_LANGUAGE=tr", self);
  // Azerbaijani shares the dotted and dotless "i" with Turkish, so this child is told to expect
  // the Turkish results.
  vesk::testing::expectTestPassesInChild(clear + "LANG=az_AZ.UTF-8 VESK_SEARCH_CHILD_LANGUAGE=tr", self);
  vesk::testing::expectTestPassesInChild(clear + "LANG=en_US.UTF-8 VESK_SEARCH_CHILD_LANGUAGE=en", self);
  // With no locale variable left, the search is expected to fold "I" to "i" as it does in English.
  vesk::testing::expectTestPassesInChild(clear + "-u LANG VESK_SEARCH_CHILD_LANGUAGE=en", self);
}

} // namespace
} // namespace vesk::controller
