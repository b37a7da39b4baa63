/*
 * Pins down the vocabulary that controls share: exact JSON names, equality and hashing of
 * gestures, descriptors, assignment maps and default tables. Most JSON tests start from
 * sampleDescriptor or a literal text, pass it through the encoder or decoder, and compare the
 * value or the kind of failure. The expected strings are a stored format, so a renamed enumerator
 * or field shows up here as a failed comparison.
 */
#include "domain/ControlBehaviorDescriptor.h"
#include "domain/ControlDefaults.h"
#include "domain/ControlInput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/JsonCoding.h"

namespace {

using namespace vesk::domain;
namespace json = vesk::json;
using vesk::json::CodingFailure;

// Names match by exact case, so a capital first letter is enough to make decoding fail. The
// refused texts differ from accepted names in that letter alone.
TEST(ControlInteractionStyle, ReadsOnlyTheExactRawValues) {
  EXPECT_EQ(json::decode<ControlInteractionStyle>("\"continuousDirectional\"").value(),
            ControlInteractionStyle::continuousDirectional);
  EXPECT_EQ(json::decode<ControlInteractionStyle>("\"touchNavigation\"").value(),
            ControlInteractionStyle::touchNavigation);
  EXPECT_EQ(json::decode<ControlLiveStatePresentation>("\"contextualPixelPanel\"").value(),
            ControlLiveStatePresentation::contextualPixelPanel);
  EXPECT_FALSE(json::decode<ControlInteractionStyle>("\"ContinuousDirectional\""));
  EXPECT_FALSE(json::decode<ControlInteractionStyle>("\"TouchNavigation\""));
  EXPECT_FALSE(json::decode<ControlLiveStatePresentation>("\"ContextualPixelPanel\""));
  EXPECT_FALSE(json::decode<JoystickDirection>("\"Up\""));
}

// continuousDirectional is the case most easily mixed up with directional; treating it as
// directional would change what isDirectional promises its callers.
TEST(ControlInteractionStyle, OnlyDiscreteDirectionsCountAsDirectional) {
  EXPECT_TRUE(isDirectional(ControlInteractionStyle::directional));
  EXPECT_FALSE(isDirectional(ControlInteractionStyle::continuousDirectional));
  EXPECT_FALSE(isDirectional(ControlInteractionStyle::touchNavigation));
}

// The defaulted comparison uses ==, under which -0.0 equals 0.0. Unordered containers need equal
// keys to have equal hashes, so the sign of zero must not reach the hash.
TEST(ControlInput, SignedZeroesAreOneInputWithOneHash) {
  ControlInput positive{ControlInput::JoystickMove{0.0, 0.5}};
  ControlInput negative{ControlInput::JoystickMove{-0.0, 0.5}};
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(std::hash<ControlInput>()(positive), std::hash<ControlInput>()(negative));
  // The first pair varies only x; this one puts a negative zero in y as well, so both coordinates
  // are covered.
  ControlInput bothNegative{ControlInput::JoystickMove{-0.0, -0.0}};
  ControlInput bothPositive{ControlInput::JoystickMove{0.0, 0.0}};
  EXPECT_EQ(std::hash<ControlInput>()(bothNegative), std::hash<ControlInput>()(bothPositive));
}

// A variant compares the held alternative before its payload, so Turn 1 and Swipe 1 differ
// although both hold the number 1. Cases without a payload are told apart by the alternative
// alone.
TEST(ControlInput, GesturesWithEqualValuesDifferByCase) {
  EXPECT_NE(ControlInput{ControlInput::Turn{1}}, ControlInput{ControlInput::Swipe{1}});
  EXPECT_NE(ControlInput{ControlInput::Press{}}, ControlInput{ControlInput::Release{}});
  EXPECT_NE(ControlInput{ControlInput::Joystick{JoystickDirection::up}},
            ControlInput{ControlInput::Joystick{JoystickDirection::press}});
  EXPECT_EQ(ControlInput{ControlInput::Turn{-3}}, ControlInput{ControlInput::Turn{-3}});
}

// Checks the order as well as the contents, since the encoded list follows the array from front to
// back.
TEST(JoystickDirection, ListsThePressAfterTheFourCompassDirections) {
  EXPECT_EQ(allJoystickDirections.back(), JoystickDirection::press);
  std::vector<JoystickDirection> listed(allJoystickDirections.begin(), allJoystickDirections.end());
  EXPECT_EQ(*json::encode(listed, json::Style::plain),
            R"(["up","right","down","left","press"])");
}

// The common starting point of the descriptor tests. liveStatePresentation and keycap stay unset
// so the tests can check absent optionals, and requiresHost is chosen because its JSON name
// differs from its enumerator.
ControlBehaviorDescriptor sampleDescriptor() {
  ControlBehaviorDescriptor d;
  d.id = "composer.submit";
  d.title = "Send composer";
  d.description = "Send the text currently visible in the composer.";
  d.category = CommandCategory::chat;
  d.availability = CommandAvailability::requiresHost;
  d.symbol = "arrow.up";
  d.compatibleControlTypes = {ControlType::commandKey, ControlType::wideBar};
  d.interactionStyle = ControlInteractionStyle::trigger;
  d.isAvailable = true;
  return d;
}

// Covers the three forms of an empty optional: left out when writing, and missing or null when
// reading. Both readings must give back the same descriptor.
TEST(ControlBehaviorDescriptor, LeavesOutAbsentOptionalsAndReadsThemBackFromMissingOrNull) {
  auto value = json::toValue(sampleDescriptor());
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->contains("liveStatePresentation"));
  EXPECT_FALSE(value->contains("keycap"));
  EXPECT_EQ(json::fromValue<ControlBehaviorDescriptor>(*value).value(), sampleDescriptor());

  (*value)["liveStatePresentation"] = nullptr;
  (*value)["keycap"] = nullptr;
  EXPECT_EQ(json::fromValue<ControlBehaviorDescriptor>(*value).value(), sampleDescriptor());
}

// requiresHost is written as "requiresHelper", and that is the only spelling of it the decoder
// takes. Changing the text to match the enumerator would break data already written with it.
TEST(ControlBehaviorDescriptor, AvailabilityTravelsUnderItsOlderName) {
  auto value = json::toValue(sampleDescriptor()).value();
  EXPECT_EQ(value["availability"], "requiresHelper");

  value["availability"] = "requiresHost";
  auto refused = json::fromValue<ControlBehaviorDescriptor>(value);
  // The assertion ends the test here if decoding succeeded, because the lines below read an error
  // that exists only after a failure.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodingFailure::dataCorrupted);
  EXPECT_NE(refused.error().detail.find("availability"), std::string::npos);

  EXPECT_EQ(json::decode<CommandAvailability>("\"simulated\"").value(),
            CommandAvailability::simulated);
}

TEST(ControlBehaviorDescriptor, DecodingSuppliesNoDefaultsAndCollapsesRepeatedTypes) {
  auto value = json::toValue(sampleDescriptor()).value();
  // The field is a set, so the second "dial" disappears without an error and two kinds remain.
  value["compatibleControlTypes"] = {"dial", "dial", "joystick"};
  auto decoded = json::fromValue<ControlBehaviorDescriptor>(value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->compatibleControlTypes,
            (std::set<ControlType>{ControlType::dial, ControlType::joystick}));

  // Each pass removes one key from a fresh copy, so a failure can be put down to that key. A
  // default supplied for a missing key would turn keyNotFound into a silent success.
  for (const char *key : {"isAvailable", "id", "compatibleControlTypes", "interactionStyle"}) {
    auto missing = json::toValue(sampleDescriptor()).value();
    missing.erase(key);
    auto refused = json::fromValue<ControlBehaviorDescriptor>(missing);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().kind, CodingFailure::keyNotFound) << key;
  }
  auto unknownType = json::toValue(sampleDescriptor()).value();
  // One unknown kind fails the whole descriptor; it is not dropped from the set.
  unknownType["compatibleControlTypes"] = {"keyboard"};
  EXPECT_FALSE(json::fromValue<ControlBehaviorDescriptor>(unknownType));
}

// dial0 comes first in the text although wide0 is the earlier enumerator, so the order of the
// members is not that of the map's keys. An assignment without an override writes only its
// behaviorID.
TEST(ControlAssignmentMap, WritesOneMemberPerControlAndLeavesOutAbsentOverrides) {
  ControlAssignmentMap map = {{ControlID::wide0, ControlBehaviorAssignment("dictation")},
                              {ControlID::dial0, ControlBehaviorAssignment("settings.model", "cpu")}};
  EXPECT_EQ(*json::encode(map, json::Style::plain),
            R"({"dial0":{"behaviorID":"settings.model","symbolOverride":"cpu"},)"
            R"("wide0":{"behaviorID":"dictation"}})");
  EXPECT_EQ(json::decode<ControlAssignmentMap>(*json::encode(map, json::Style::plain)).value(),
            map);
  EXPECT_TRUE(json::decode<ControlAssignmentMap>("{}").value().empty());
}

// The acrylic keys end at acrylic5, so acrylic6 is refused, and the valid acrylic0 beside it is
// not kept. A pair list in place of an object is a type mismatch, and a missing behaviorID is
// reported with its path, dial0.behaviorID.
TEST(ControlAssignmentMap, AKeyThatNamesNoControlFailsTheWholeMap) {
  struct Case {
    const char *text;
    CodingFailure kind;
    const char *detail;
  };
  const Case cases[] = {
      {R"({"acrylic0":{"behaviorID":"a"},"acrylic6":{"behaviorID":"b"}})",
       CodingFailure::dataCorrupted, "Unknown control ID acrylic6"},
      {R"({"Dial0":{"behaviorID":"a"}})", CodingFailure::dataCorrupted,
       "Unknown control ID Dial0"},
      {R"({"":{"behaviorID":"a"}})", CodingFailure::dataCorrupted, "Unknown control ID "},
      {R"([["dial0",{"behaviorID":"a"}]])", CodingFailure::typeMismatch,
       "Expected an object but found an array instead"},
      {R"({"dial0":{}})", CodingFailure::keyNotFound,
       "dial0.behaviorID: No value associated with key \"behaviorID\""},
  };
  for (const auto &c : cases) {
    auto result = json::decode<ControlAssignmentMap>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().detail, c.detail) << c.text;
  }
}

// Compares the whole table, so an extra entry fails as surely as a changed one.
TEST(ControlDefaults, JoystickDirectionsMapToBehavioursAndThePressToNone) {
  auto assignments = defaultJoystickAssignments();
  EXPECT_EQ(assignments, (std::map<JoystickDirection, std::string>{
                             {JoystickDirection::up, "composer.togglePlanMode"},
                             {JoystickDirection::right, "navigateForward"},
                             {JoystickDirection::down, "toggleSidebar"},
                             {JoystickDirection::left, "navigateBack"}}));
  EXPECT_FALSE(assignments.contains(JoystickDirection::press));
}

TEST(ControlDefaults, EachAcrylicKeyShowsTheSlotAfterItsIndex) {
  EXPECT_EQ(defaultAcrylicSlotAssignments(),
            (std::map<std::int64_t, std::int64_t>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}));
}

// Changes the returned maps by adding, erasing and overwriting, then asks again. A table shared
// between calls would show the changes in the second answer.
TEST(ControlDefaults, EveryRequestGetsAnIndependentMap) {
  auto joystick = defaultJoystickAssignments();
  joystick[JoystickDirection::press] = "dictation";
  joystick.erase(JoystickDirection::up);
  auto slots = defaultAcrylicSlotAssignments();
  slots[0] = 9;
  EXPECT_EQ(defaultJoystickAssignments().size(), 4u);
  EXPECT_EQ(defaultJoystickAssignments().at(JoystickDirection::up), "composer.togglePlanMode");
  EXPECT_EQ(defaultAcrylicSlotAssignments().at(0), 1);
}

} // namespace
