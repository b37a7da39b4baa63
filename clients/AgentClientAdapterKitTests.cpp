/*
 * Tests the helpers the agent clients share: reading the focus flag from an optional value,
 * recognising slot behaviour ids, and parking completions by request id until their results
 * arrive. The first two are plain functions checked against tables. The kit needs a manifest and a
 * joystick, which the fixture supplies along with a log of the callbacks that ran.
 */
#include "clients/AgentClientAdapterKit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/testing/RecordingJoystick.h"

namespace vesk::clients {
namespace {

// Wraps the value as the sole member of an object, so that each case varies only what focusWindow
// holds.
domain::ClientValue kitFocusValue(domain::ClientValue member) {
  return domain::ClientValue::object({{"focusWindow", std::move(member)}});
}

TEST(AgentClientFocusFlag, OnlyABooleanMemberOfAnObjectTurnsFocusOff) {
  using domain::ClientValue;
  // Only a real boolean false turns focus off. The string "no" and the number 0 leave it on, so
  // nothing is converted to a boolean, and a bare false outside an object does not count either.
  const std::pair<std::optional<ClientValue>, bool> cases[] = {
      {std::nullopt, true},
      {kitFocusValue(ClientValue::boolean(false)), false},
      {kitFocusValue(ClientValue::boolean(true)), true},
      {kitFocusValue(ClientValue::string("no")), true},
      {kitFocusValue(ClientValue::number(0)), true},
      {ClientValue::object({{"other", ClientValue::boolean(false)}}), true},
      {ClientValue::boolean(false), true},
      {ClientValue::null(), true},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index)
    EXPECT_EQ(focusWindowFlag(cases[index].first), cases[index].second) << index;
}

// A client that opens whatever its slot buttons name (the Mac's
// applications) takes every slot behaviour; one that opens a visible slot
// by number takes only 0 to 5.
TEST(AgentClientSlotIDs, EverySlotBehaviourIsASlotButOnlyZeroToFiveIsAVisibleSlot) {
  struct Case {
    const char *behaviorID;
    bool isSlot;
    std::optional<std::int64_t> visible;
  };
  // An empty visible means no index. "+1" and "1 " would pass a lenient number parser, so they pin
  // that the suffix must be exactly a digit; "client.slots.1" pins the dot after "slot".
  const Case cases[] = {
      {"client.slot.0", true, 0},    {"client.slot.5", true, 5},      {"client.slot.9", true, {}},
      {"client.slot.", true, {}},    {"client.slot.+1", true, {}},    {"client.slot.1 ", true, {}},
      {"client.slots.1", false, {}}, {"resource.open", false, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isClientSlotBehavior(c.behaviorID), c.isSlot) << c.behaviorID;
    EXPECT_EQ(visibleSlotIndex(c.behaviorID), c.visible) << c.behaviorID;
  }
}

struct AgentClientKit : ::testing::Test {
  domain::ClientManifest manifest() const {
    domain::ClientManifest made;
    made.id = "agent";
    for (const char *id : {"client.joystick.pointer", "newTask"}) {
      domain::ControlBehaviorDescriptor behavior;
      behavior.id = id;
      made.behaviors.push_back(behavior);
    }
    return made;
  }
  // The callback writes through this, so the fixture has to outlive it. Each test's kit is a local
  // of the test body and is destroyed before the fixture.
  ActionResultCallback noting(std::string name) {
    return [this, name](const domain::ClientActionResult &) { answered.push_back(name); };
  }

  testing::RecordingJoystick joystick;
  std::vector<std::string> answered;
};

TEST_F(AgentClientKit, ACompletionIsClaimedOnceAndAParkingForTheSameRequestReplacesTheFirst) {
  AgentClientAdapterKit kit(manifest(), joystick);
  EXPECT_TRUE(kit.supports("newTask"));
  EXPECT_FALSE(kit.supports("client.joystick.scroll"));

  const auto first = core::Uuid::random();
  const auto second = core::Uuid::random();
  kit.park(first, noting("stale"));
  kit.park(first, noting("first"));
  kit.park(second, noting("second"));
  // Two, not three: the second parking under the first id took the place of "stale", which never
  // runs.
  EXPECT_EQ(kit.waitingCount(), 2u);

  // Claiming hands the callback over without running it; the test calls it itself, after checking
  // that there is one.
  auto claimed = kit.claim(first);
  ASSERT_TRUE(claimed);
  (*claimed)({});
  EXPECT_FALSE(kit.claim(first));
  // A dropped request has nobody waiting when a result comes after all.
  kit.drop(second);
  EXPECT_FALSE(kit.claim(second));
  EXPECT_EQ(kit.waitingCount(), 0u);
  EXPECT_EQ(answered, (std::vector<std::string>{"first"}));
}

} // namespace
} // namespace vesk::clients
