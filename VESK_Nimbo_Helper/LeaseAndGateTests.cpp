/*
 * Tests the interaction leases and the realtime input gate under time that the tests set
 * themselves. The lease tests drive a manager through acquiring, renewing and releasing with a
 * manual executor, so that a lapse falls at a known moment. The gate tests hand accept() both the
 * sending and the receiving time, and each runs its steps against one gate, since a result depends
 * on the sequence numbers already seen.
 */
#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/ControllerInteractionLeaseManager.h"
#include "VESK_Nimbo_Helper/HostRealtimeInputGate.h"

namespace vesk::host {
namespace {

using Resource = domain::ControllerInteractionResource;
using namespace std::chrono_literals;

TEST(InteractionLeases, ASecondDeviceLearnsWhoHoldsTheLeaseAndTheHolderRenewsUnderItsNewName) {
  core::ManualExecutor executor;
  auto leases = std::make_shared<ControllerInteractionLeaseManager>(executor);
  // An empty result means that the lease was granted; a refused caller, as B is next, gets the
  // present holder instead.
  EXPECT_EQ(leases->acquire(Resource::dictation, "A", "Kitchen"), std::nullopt);
  auto holder = leases->acquire(Resource::dictation, "B", "Desk");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->name, "Kitchen");
  // The holder's own acquire counts as a renewal, and the name it gives replaces the old one.
  EXPECT_EQ(leases->acquire(Resource::dictation, "A", "Living room"), std::nullopt);
  EXPECT_EQ(leases->owner(Resource::dictation)->name, "Living room");

  leases->release(Resource::dictation, "B"); // not the holder: nothing happens
  EXPECT_TRUE(leases->isHeld(Resource::dictation, "A"));
  EXPECT_TRUE(leases->releaseAll("B").empty());
  EXPECT_EQ(leases->releaseAll("A"), std::set<Resource>{Resource::dictation});
  EXPECT_FALSE(leases->owner(Resource::dictation));
}

TEST(InteractionLeases, TheJoystickLeaseLapsesTwoSecondsAfterTheLatestRenewalAndReportsOnce) {
  core::ManualExecutor executor;
  auto leases = std::make_shared<ControllerInteractionLeaseManager>(executor);
  int expiries = 0;
  leases->onJoystickExpiry = [&](const std::string &) { ++expiries; };
  leases->acquire(Resource::joystick, "A", "Kitchen");
  // The renewal at 1.5 s moves the lapse from 2 s to 3.5 s, so the checks at those two moments
  // tell a replaced schedule from one merely added to the first.
  executor.advance(1500ms);
  leases->acquire(Resource::joystick, "A", "Kitchen");
  executor.advance(500ms); // t = 2 s: the first schedule was replaced
  EXPECT_TRUE(leases->isHeld(Resource::joystick, "A"));
  EXPECT_EQ(expiries, 0);
  executor.advance(1500ms); // t = 3.5 s
  EXPECT_FALSE(leases->isHeld(Resource::joystick, "A"));
  EXPECT_EQ(expiries, 1);
  executor.advance(10s);
  EXPECT_EQ(expiries, 1);
}

TEST(InteractionLeases, AReleasedOrDestroyedJoystickLeaseNeverReportsExpiry) {
  core::ManualExecutor executor;
  int expiries = 0;
  {
    auto leases = std::make_shared<ControllerInteractionLeaseManager>(executor);
    leases->onJoystickExpiry = [&](const std::string &) { ++expiries; };
    leases->acquire(Resource::joystick, "A", "Kitchen");
    EXPECT_EQ(leases->releaseAll("A"), std::set<Resource>{Resource::joystick});
    // B's lease is still held when the manager goes out of scope, while the executor lives on:
    // advancing past the two seconds shows that a pending expiry reports nothing for a destroyed
    // manager.
    leases->acquire(Resource::joystick, "B", "Desk");
  }
  executor.advance(5s);
  EXPECT_EQ(expiries, 0);
}

domain::ClientRealtimeAction realtime(std::string behavior,
                                      domain::ClientInteractionType type = domain::ClientInteractionType::dial) {
  domain::ClientRealtimeAction action;
  action.clientID = "mac";
  action.behaviorID = std::move(behavior);
  action.interaction.type = type;
  return action;
}

TEST(RealtimeInputGate, OnlyNewerAndYoungEnoughInputPasses) {
  const core::Date now = core::dateFromSecondsSince1970(1'000'000.0);
  auto ago = [&](double seconds) { return now - core::Seconds(seconds); };
  struct Step {
    const char *behavior;
    std::uint64_t sequence;
    double ageSeconds;
    domain::ClientInteractionType type;
    bool accepted;
  };
  using T = domain::ClientInteractionType;
  // The order of the rows matters, since they share one gate. Sequence 9 is refused for its age of
  // 0.3 s yet still raises the remembered number, so a fresh 8 fails after it and 10 passes.
  const Step steps[] = {
      {"volume", 0, 0, T::dial, false},  // 0 is never accepted
      {"volume", 5, 0, T::dial, true},
      {"volume", 4, 0, T::dial, false},  // older than the last accepted
      {"volume", 5, 0, T::dial, false},  // a repeat
      {"volume", 6, 0, T::dial, true},
      {"scroll", 5, 0, T::dial, true},   // another behaviour keeps its own count
      {"volume", 9, 0.3, T::dial, false},  // too old, but 9 is remembered
      {"volume", 8, 0, T::dial, false},
      {"volume", 10, 0.25, T::dial, true}, // exactly the limit
      {"volume", 11, -3, T::dial, true},   // the sender's clock runs ahead
      {"stick", 1, 5, T::joystickRelease, true}, // a release is never too old
      {"stick", 2, 5, T::joystickMove, false},
  };
  HostRealtimeInputGate gate;
  for (const auto &step : steps) {
    SCOPED_TRACE(std::string(step.behavior) + " #" + std::to_string(step.sequence));
    EXPECT_EQ(gate.accept(realtime(step.behavior, step.type), step.sequence, ago(step.ageSeconds), now),
              step.accepted);
  }
}

TEST(RealtimeInputGate, ASessionRemembersAtMostItsBoundOfStreams) {
  const core::Date now = core::dateFromSecondsSince1970(1'000'000.0);
  HostRealtimeInputGate gate;
  for (std::size_t index = 0; index < HostRealtimeInputGate::maximumStreams; ++index)
    EXPECT_TRUE(gate.accept(realtime("behavior" + std::to_string(index)), 1, now, now));
  // Each behaviour opened a stream of its own, so the loop filled the bound exactly; the refused
  // newcomer must neither be remembered nor push out a known stream.
  EXPECT_FALSE(gate.accept(realtime("one more"), 1, now, now)) << "a new stream past the bound";
  EXPECT_EQ(gate.lastSequenceByClientStream.size(), HostRealtimeInputGate::maximumStreams);
  EXPECT_TRUE(gate.accept(realtime("behavior0"), 2, now, now)) << "a known one goes on";
}

} // namespace
} // namespace vesk::host
