/*
 * Pins the JSON forms of Mac control actions, realtime inputs, state snapshots and application
 * records, and the arithmetic of joystick vectors and keep-awake durations. The two variants get a
 * table of accepted forms, which also shows that no alternative lacks a row, and a table of
 * malformed ones. A joystick vector follows two paths that must be kept apart: building one from
 * numbers limits its length, decoding one does not. The boundary rows use the extremes of 64-bit
 * integers and doubles, where plain arithmetic would overflow.
 */
#include "domain/ControllerAction.h"
#include "domain/ControllerRealtimeInput.h"
#include "domain/MacApplicationDescriptor.h"
#include "domain/MacStateSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::invalidKeyCount;
using vesk::domain::testing::refuses;
using vesk::domain::testing::roundTrips;
namespace json = vesk::json;

// The two ends of the offset range, for which adding to a list position or negating the offset
// could overflow.
constexpr std::int64_t largestInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallestInt64 = std::numeric_limits<std::int64_t>::min();

// A value without a name of its own is coded under "_0", so a joystick action nests two such
// levels. A keep-awake duration is coded as its seconds: off is 0 and fourHours is 4 * 3600 =
// 14400.
TEST(ControllerActionCoding, EveryCaseIsOneKeyNamingTheCase) {
  struct Form {
    ControllerAction action;
    const char *json;
  };
  const Form forms[] = {
      {ControllerActionLaunchOrFocus{"com.apple.mail"},
       R"({"launchOrFocus":{"bundleIdentifier":"com.apple.mail"}})"},
      {ControllerActionToggleMute{}, R"({"toggleMute":{}})"},
      {ControllerActionMedia{MacMediaCommand::playPause}, R"({"media":{"_0":"playPause"}})"},
      {ControllerActionSystem{MacSystemCommand::missionControl},
       R"({"system":{"_0":"missionControl"}})"},
      {ControllerActionPressReturn{}, R"({"pressReturn":{}})"},
      {ControllerActionTriggerSiri{}, R"({"triggerSiri":{}})"},
      {ControllerActionJoystick{MacJoystickActionWindow{MacWindowAction::tileLeft}},
       R"({"joystick":{"_0":{"window":{"_0":"tileLeft"}}}})"},
      {ControllerActionJoystick{MacJoystickActionPointerClick{}},
       R"({"joystick":{"_0":{"pointerClick":{}}}})"},
      {ControllerActionJoystick{MacJoystickActionArrowReturn{}},
       R"({"joystick":{"_0":{"arrowReturn":{}}}})"},
      {ControllerActionSetKeepAwake{MacKeepAwakeDuration::off}, R"({"setKeepAwake":{"_0":0}})"},
      {ControllerActionSetKeepAwake{MacKeepAwakeDuration::fourHours},
       R"({"setKeepAwake":{"_0":14400}})"},
  };
  // Eleven rows, three of them joystick and two setKeepAwake, give eight distinct indices. An
  // alternative added to ControllerAction without a row makes the final comparison fail.
  std::set<std::size_t> cases;
  for (const Form &form : forms) {
    EXPECT_TRUE(codesAs(form.action, form.json));
    cases.insert(form.action.index());
  }
  EXPECT_EQ(cases.size(), std::variant_size_v<ControllerAction>);
}

// The inner variant follows the same one-key rule when coded alone. Its error paths then begin at
// its own case key, "window._0", with no "joystick" in front.
TEST(ControllerActionCoding, MacJoystickActionCodesOnItsOwn) {
  EXPECT_TRUE(codesAs(MacJoystickAction{MacJoystickActionWindow{MacWindowAction::restore}},
                      R"({"window":{"_0":"restore"}})"));
  EXPECT_TRUE(codesAs(MacJoystickAction{MacJoystickActionArrowReturn{}}, R"({"arrowReturn":{}})"));
  EXPECT_TRUE(
      refuses<MacJoystickAction>(R"({"pointerClick":{},"arrowReturn":{}})", invalidKeyCount));
  EXPECT_TRUE(refuses<MacJoystickAction>(R"({"window":{"_0":"TileLeft"}})", "window._0"));
}

// Shared by the malformed tables of the actions and of the realtime inputs; `why` is printed when
// a row fails.
struct MalformedForm {
  const char *why;
  const char *json;
  const char *errorFragment;
};

TEST(ControllerActionCoding, MalformedFormsAreRefused) {
  // The keep-awake rows guard against lenient number handling: 600 is not rounded to a
  // neighbouring duration, 900.5 is not cut to a valid 900, and 18446744073709551615, which is
  // 2^64 - 1, does not wrap to a negative number. A case without values still needs an object, so
  // neither null nor true will do. Two cases inside a joystick action give the same key-count
  // error as two at the top.
  const MalformedForm cases[] = {
      {"a keep-awake of 600 s is no duration", R"({"setKeepAwake":{"_0":600}})", "setKeepAwake._0"},
      {"a negative keep-awake", R"({"setKeepAwake":{"_0":-900}})", "setKeepAwake._0"},
      {"a keep-awake beyond 64 bits", R"({"setKeepAwake":{"_0":18446744073709551615}})",
       "setKeepAwake._0"},
      {"a keep-awake with a fraction", R"({"setKeepAwake":{"_0":900.5}})", "setKeepAwake._0"},
      {"a keep-awake as text", R"({"setKeepAwake":{"_0":"900"}})", "setKeepAwake._0"},
      {"two case keys", R"({"toggleMute":{},"media":{"_0":"next"}})", invalidKeyCount.data()},
      {"no case key", R"({"mute":{}})", invalidKeyCount.data()},
      {"an empty object", "{}", invalidKeyCount.data()},
      {"launch without its bundle identifier", R"({"launchOrFocus":{}})",
       "launchOrFocus.bundleIdentifier"},
      {"a media command in another case", R"({"media":{"_0":"PlayPause"}})", "media._0"},
      {"a system command that does not exist", R"({"system":{"_0":"reboot"}})", "system._0"},
      {"a case without values given null", R"({"toggleMute":null})", "toggleMute"},
      {"a case without values given true", R"({"pressReturn":true})", "pressReturn"},
      {"a joystick action with two cases",
       R"({"joystick":{"_0":{"pointerClick":{},"arrowReturn":{}}}})", invalidKeyCount.data()},
      {"a joystick case without its action", R"({"joystick":{}})", "joystick._0"},
      {"an array", "[]", ""},
  };
  for (const MalformedForm &c : cases)
    EXPECT_TRUE(refuses<ControllerAction>(c.json, c.errorFragment)) << c.why;
}

// Unknown keys pass both inside the case's object and beside it, and "note" does not count as a
// second case.
TEST(ControllerActionCoding, KeysThatNameNoCaseAreIgnored) {
  auto action = json::decode<ControllerAction>(R"({"toggleMute":{"extra":1},"note":"x"})");
  ASSERT_TRUE(action) << action.error().message();
  EXPECT_EQ(*action, ControllerAction{ControllerActionToggleMute{}});
}

// A vector longer than 1 is scaled to length 1 with its direction kept: (3, 4) has length 5 and
// becomes (0.6, 0.8). One of length 1 or less stays as it is. If either component is NaN or
// infinite, both become 0, even when the other was usable.
TEST(MacJoystickVector, BuildingKeepsTheVectorInsideTheUnitDisc) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double largest = std::numeric_limits<double>::max();
  // The square of this smallest double underflows to 0, so a length taken from plain squares would
  // be 0; the vector must still come through unchanged.
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  // Each component of a diagonal of length 1, since 0.5 + 0.5 = 1.
  const double halfRoot2 = std::sqrt(0.5);
  struct Case {
    double x, y, expectedX, expectedY;
  };
  // The huge rows rule out the plain length formula. For (-1e300, 1e300) the squares overflow
  // although the length, about 1.41e300, would fit. For two components of the largest double the
  // length itself overflows, and dividing by infinity would give (0, 0) in place of the diagonal.
  const Case cases[] = {
      {3, 4, 0.6, 0.8},
      {0.3, -0.4, 0.3, -0.4},
      {1, 0, 1, 0},
      {0, -1, 0, -1},
      {0, 0, 0, 0},
      {tiny, -tiny, tiny, -tiny},
      {nan, 0.5, 0, 0},
      {inf, 0, 0, 0},
      {0, -inf, 0, 0},
      // A length beyond the largest double still points the right way.
      {largest, largest, halfRoot2, halfRoot2},
      {-largest, 0, -1, 0},
      {-1e300, 1e300, -halfRoot2, halfRoot2},
  };
  for (const Case &c : cases) {
    MacJoystickVector vector(c.x, c.y);
    EXPECT_DOUBLE_EQ(vector.x(), c.expectedX) << c.x << ", " << c.y;
    EXPECT_DOUBLE_EQ(vector.y(), c.expectedY) << c.x << ", " << c.y;
    // Scaling rounds each component, so the length may end a hair above 1; the slack allows for
    // that.
    EXPECT_LE(std::hypot(vector.x(), vector.y()), 1.0 + 1e-15);
  }
}

// Decoding bypasses the limit that building applies, so code that receives a vector cannot assume
// a length of at most 1.
TEST(MacJoystickVector, ADecodedVectorIsTakenAsWritten) {
  auto vector = json::decode<MacJoystickVector>(R"({"x":3,"y":4})");
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->x(), 3);
  EXPECT_EQ(vector->y(), 4);
  // Building a new vector from the decoded components is what brings it into the unit disc.
  EXPECT_EQ(MacJoystickVector(vector->x(), vector->y()), MacJoystickVector(0.6, 0.8));
  EXPECT_TRUE(codesAs(MacJoystickVector(0.25, -0.5), R"({"x":0.25,"y":-0.5})"));
  EXPECT_TRUE(refuses<MacJoystickVector>(R"({"x":0.5})", "y"));
  EXPECT_TRUE(refuses<MacJoystickVector>(R"({"x":"0.5","y":0})", "x"));
}

// An offset counts positions in the order off, 15 minutes, 30 minutes, one, two and four hours,
// and the result stops at either end. From fifteenMinutes, 2 leads to oneHour; from fourHours, -4
// leads back to fifteenMinutes.
TEST(MacKeepAwakeDuration, SteppingStopsAtBothEndsForAnyOffset) {
  struct Case {
    MacKeepAwakeDuration from;
    std::int64_t offset;
    MacKeepAwakeDuration expected;
  };
  using D = MacKeepAwakeDuration;
  // The extreme offsets demand that the limit be applied without first forming the plain sum:
  // twoHours is at position 4, and 4 plus the largest 64-bit integer overflows, which is undefined
  // for signed numbers.
  const Case cases[] = {
      {D::fourHours, 1, D::fourHours},
      {D::off, -1, D::off},
      {D::fifteenMinutes, 2, D::oneHour},
      {D::thirtyMinutes, -10, D::off},
      {D::oneHour, 0, D::oneHour},
      {D::off, 5, D::fourHours},
      {D::fourHours, -5, D::off},
      {D::fourHours, -4, D::fifteenMinutes},
      {D::off, largestInt64, D::fourHours},
      {D::twoHours, largestInt64, D::fourHours},
      {D::fourHours, smallestInt64, D::off},
      {D::fifteenMinutes, smallestInt64, D::off},
      {D::fourHours, largestInt64, D::fourHours},
      {D::off, smallestInt64, D::off},
  };
  for (const Case &c : cases)
    EXPECT_EQ(advanced(c.from, c.offset), c.expected)
        << seconds(c.from) << " advanced by " << c.offset;
}

// Each listed duration must survive the way to seconds and back. Other numbers give no duration,
// with no rounding: 899 is one second short of fifteenMinutes and is still rejected.
TEST(MacKeepAwakeDuration, OnlyTheSixDurationsHaveARawValue) {
  for (MacKeepAwakeDuration duration : allMacKeepAwakeDurations)
    EXPECT_EQ(macKeepAwakeDurationFromSeconds(seconds(duration)), duration);
  EXPECT_EQ(macKeepAwakeDurationFromSeconds(900), MacKeepAwakeDuration::fifteenMinutes);
  // The small numbers are spelled as std::int64_t because the loop's list needs one common element
  // type.
  for (std::int64_t raw : {std::int64_t{600}, std::int64_t{899}, std::int64_t{-900},
                           std::int64_t{1}, largestInt64, smallestInt64})
    EXPECT_FALSE(macKeepAwakeDurationFromSeconds(raw)) << raw;
}

// Besides the form, each row fixes the stream an input belongs to; the release shares the joystick
// stream with the vectors and the arrow directions. A delta of 0 is still written, and the
// smallest 64-bit delta keeps its exact digits.
TEST(ControllerRealtimeInputCoding, EveryCaseIsOneKeyNamingTheCase) {
  struct Form {
    ControllerRealtimeInput input;
    const char *json;
    ControllerRealtimeStream stream;
  };
  using S = ControllerRealtimeStream;
  const Form forms[] = {
      {ControllerRealtimeInputPointerVector{MacJoystickVector(0.5, -0.25)},
       R"({"pointerVector":{"_0":{"x":0.5,"y":-0.25}}})", S::joystick},
      {ControllerRealtimeInputScrollVector{MacJoystickVector(0, 1)},
       R"({"scrollVector":{"_0":{"x":0,"y":1}}})", S::joystick},
      {ControllerRealtimeInputArrowDirection{MacJoystickDirection::left},
       R"({"arrowDirection":{"_0":"left"}})", S::joystick},
      {ControllerRealtimeInputJoystickRelease{}, R"({"joystickRelease":{}})", S::joystick},
      {ControllerRealtimeInputBrightnessDelta{0}, R"({"brightnessDelta":{"_0":0}})", S::brightness},
      {ControllerRealtimeInputBrightnessDelta{smallestInt64},
       R"({"brightnessDelta":{"_0":-9223372036854775808}})", S::brightness},
      {ControllerRealtimeInputVolumeDelta{-3}, R"({"volumeDelta":{"_0":-3}})", S::volume},
  };
  std::set<std::size_t> cases;
  for (const Form &form : forms) {
    EXPECT_TRUE(codesAs(form.input, form.json));
    EXPECT_EQ(stream(form.input), form.stream) << form.json;
    // The variant itself gives the expected answer, so the predicate must be true for the release
    // row and false for the others.
    EXPECT_EQ(isJoystickRelease(form.input),
              std::holds_alternative<ControllerRealtimeInputJoystickRelease>(form.input))
        << form.json;
    cases.insert(form.input.index());
  }
  EXPECT_EQ(cases.size(), std::variant_size_v<ControllerRealtimeInput>);
}

// The rule for a lone vector holds inside an input too: (3, 4) arrives with length 5, and whoever
// uses it must limit it.
TEST(ControllerRealtimeInputCoding, ADecodedVectorIsNotNormalised) {
  auto input = json::decode<ControllerRealtimeInput>(R"({"pointerVector":{"_0":{"x":3,"y":4}}})");
  ASSERT_TRUE(input) << input.error().message();
  // Refers into the decoded input, which therefore has to outlive the reference.
  const auto &vector = std::get<ControllerRealtimeInputPointerVector>(*input)._0;
  EXPECT_EQ(vector.x(), 3);
  EXPECT_EQ(vector.y(), 4);
}

TEST(ControllerRealtimeInputCoding, MalformedFormsAreRefused) {
  // 9223372036854775808 is one more than the largest signed 64-bit integer; wrapped, it would turn
  // into the most negative delta. A missing y shows how paths grow with nesting: case, "_0", then
  // the component.
  const MalformedForm cases[] = {
      {"two case keys",
       R"({"pointerVector":{"_0":{"x":0,"y":0}},"scrollVector":{"_0":{"x":0,"y":0}}})",
       invalidKeyCount.data()},
      {"no case key", R"({"release":{}})", invalidKeyCount.data()},
      {"a delta without its value", R"({"volumeDelta":{}})", "volumeDelta._0"},
      {"a delta with a fraction", R"({"brightnessDelta":{"_0":1.5}})", "brightnessDelta._0"},
      {"a delta beyond 64 bits", R"({"volumeDelta":{"_0":9223372036854775808}})", "volumeDelta._0"},
      {"a direction in another case", R"({"arrowDirection":{"_0":"Up"}})", "arrowDirection._0"},
      {"a release given null", R"({"joystickRelease":null})", "joystickRelease"},
      {"a vector without y", R"({"scrollVector":{"_0":{"x":1}}})", "scrollVector._0.y"},
  };
  for (const MalformedForm &c : cases)
    EXPECT_TRUE(refuses<ControllerRealtimeInput>(c.json, c.errorFragment)) << c.why;
  // Unlike the inputs, a stream is coded as a bare JSON string, again matched with its case.
  EXPECT_TRUE(codesAs(ControllerRealtimeStream::volume, R"("volume")"));
  EXPECT_TRUE(refuses<ControllerRealtimeStream>(R"("Volume")"));
}

// The optional readings are left out when empty, whereas the two support flags and the sequence
// are required and written even when false.
TEST(MacStateSnapshot, LeavesOutWhatCouldNotBeRead) {
  EXPECT_TRUE(codesAs(MacStateSnapshot{std::nullopt, std::nullopt, std::nullopt, false, false, 1},
                      R"({"muteSupported":false,"sequence":1,"volumeSupported":false})"));
  // The volume is set here while volumeSupported is false: the record codes its fields as they are
  // and does not reconcile them.
  EXPECT_TRUE(
      codesAs(MacStateSnapshot{"com.apple.finder", 0.5, true, false, true, 2},
              R"({"activeBundleIdentifier":"com.apple.finder","isMuted":true,)"
              R"("muteSupported":true,"sequence":2,"volume":0.5,"volumeSupported":false})"));
  auto nulls = json::decode<MacStateSnapshot>(
      R"({"volume":null,"isMuted":null,"volumeSupported":true,"muteSupported":true,"sequence":3})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->volume);
  EXPECT_FALSE(nulls->isMuted);
  EXPECT_TRUE(
      refuses<MacStateSnapshot>(R"({"volumeSupported":true,"muteSupported":true})", "sequence"));
}

// The sequence is part of equality, so two snapshots of an otherwise identical state differ once
// it changes. A comparison meant to ask whether the Mac's state changed has to set it aside. On
// reading, -1 is refused and does not wrap to the largest value.
TEST(MacStateSnapshot, TheSequenceKeepsItsFullRangeAndCountsForEquality) {
  MacStateSnapshot snapshot{
      "com.apple.finder", 0.25, false, true, true, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_TRUE(roundTrips(snapshot));
  MacStateSnapshot next = snapshot;
  next.sequence = 0;
  EXPECT_NE(snapshot, next);
  EXPECT_TRUE(refuses<MacStateSnapshot>(
      R"({"volumeSupported":true,"muteSupported":true,"sequence":-1})", "sequence"));
}

TEST(MacApplicationRecords, CodeAsTheirFields) {
  // Empty lists are written as [], not left out.
  EXPECT_TRUE(codesAs(MacApplicationSourcesSnapshot::empty(),
                      R"({"dockBundleIdentifiers":[],"recentBundleIdentifiers":[]})"));
  // Two bytes make three Base64 characters and one of padding, "aGk="; the same text without its
  // padding is refused below.
  EXPECT_TRUE(
      codesAs(MacApplicationIcon{"com.apple.mail:1700000000", vesk::core::Data::fromString("hi")},
              R"({"pngData":"aGk=","token":"com.apple.mail:1700000000"})"));
  EXPECT_TRUE(
      roundTrips(MacApplicationDescriptor{"com.apple.mail", "Mail", "com.apple.mail:0", true}));
  // The struct's default of false for isAvailable does not stand in for a missing key: the field
  // is required in JSON.
  EXPECT_TRUE(refuses<MacApplicationDescriptor>(
      R"({"bundleIdentifier":"a","displayName":"A","iconToken":"a:0"})", "isAvailable"));
  EXPECT_TRUE(refuses<MacApplicationIcon>(R"({"token":"a:0","pngData":"aGk"})", "pngData"));
}

// Two descriptors of one bundle share an id yet differ once the name or icon token does, so a
// lookup goes by id() and a check for changes by ==. In the sources snapshot the order of the
// identifiers counts as well.
TEST(MacApplicationRecords, IdentityIsTheBundleButEqualityIsEveryField) {
  MacApplicationDescriptor mail{"com.apple.mail", "Mail", "com.apple.mail:1", true};
  MacApplicationDescriptor renamed{"com.apple.mail", "Post", "com.apple.mail:2", true};
  EXPECT_EQ(mail.id(), renamed.id());
  EXPECT_NE(mail, renamed);
  EXPECT_NE((MacApplicationSourcesSnapshot{{"a", "b"}, {}}),
            (MacApplicationSourcesSnapshot{{"b", "a"}, {}}));
}

} // namespace
