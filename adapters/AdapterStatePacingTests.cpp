#include "adapters/AdapterStatePacing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vesk;
using adapters::AdapterStatePacing;

domain::ClientStateSnapshot stateNumber(std::uint64_t sequence) {
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = domain::ClientID("com.example.tool");
  snapshot.sequence = sequence;
  return snapshot;
}

automation::StdioOutputChunk chunkOf(const std::string &bytes) {
  return automation::StdioOutputChunk{core::Data::fromString(bytes), nullptr};
}

TEST(AdapterStatePacing, OneStateIsInFlightTheNewestWaitsAndOutputIsHeldUntilItIsTaken) {
  AdapterStatePacing pacing;
  auto first = chunkOf("a");
  EXPECT_FALSE(pacing.holds(first)) << "nothing in flight: read at once";

  auto now = pacing.admit(stateNumber(1));
  ASSERT_TRUE(now);
  pacing.handedOver();
  // While it is in flight, later states replace one another.
  EXPECT_FALSE(pacing.admit(stateNumber(2)));
  EXPECT_FALSE(pacing.admit(stateNumber(3)));
  auto held = chunkOf("b");
  auto later = chunkOf("c");
  EXPECT_TRUE(pacing.holds(held));
  EXPECT_TRUE(pacing.holds(later));
  EXPECT_FALSE(pacing.nextHeld()) << "nothing is read while a state is in flight";

  // Taken: the newest state goes next, and the output stays held behind it.
  ASSERT_TRUE(pacing.taken());
  auto waiting = pacing.takeWaiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->sequence, 3u);
  pacing.handedOver();
  EXPECT_FALSE(pacing.takeWaiting());
  auto meanwhile = chunkOf("d");
  EXPECT_TRUE(pacing.holds(meanwhile));

  // Taken again with none waiting: the held output is read in its order.
  ASSERT_TRUE(pacing.taken());
  EXPECT_FALSE(pacing.takeWaiting());
  auto next = pacing.nextHeld();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes.view(), "b");
  // Output that comes while some is still held goes behind it, even with
  // no state in flight.
  auto behind = chunkOf("e");
  EXPECT_TRUE(pacing.holds(behind));
  // A state read from the held output stops the reading again.
  ASSERT_TRUE(pacing.admit(stateNumber(4)));
  pacing.handedOver();
  EXPECT_FALSE(pacing.nextHeld());
  ASSERT_TRUE(pacing.taken());
  std::string rest;
  while (auto chunk = pacing.nextHeld())
    rest += chunk->bytes.view();
  EXPECT_EQ(rest, "cde");
  EXPECT_EQ(pacing.heldChunks(), 0u);
}

TEST(AdapterStatePacing, ATakingThatMatchesNoStateAndAResetLeaveNothingBehind) {
  AdapterStatePacing pacing;
  EXPECT_FALSE(pacing.taken()) << "no state was handed over";
  pacing.handedOver();
  pacing.handedOver();
  EXPECT_FALSE(pacing.taken()) << "one is still in flight";
  EXPECT_TRUE(pacing.taken());

  pacing.handedOver();
  EXPECT_FALSE(pacing.admit(stateNumber(2)));
  auto held = chunkOf("x");
  EXPECT_TRUE(pacing.holds(held));
  pacing.reset();
  EXPECT_EQ(pacing.inFlight(), 0u);
  EXPECT_EQ(pacing.heldChunks(), 0u);
  EXPECT_FALSE(pacing.takeWaiting());
  EXPECT_FALSE(pacing.taken()) << "a taking of the launch forgotten";
  auto fresh = chunkOf("y");
  EXPECT_FALSE(pacing.holds(fresh));
}

} // namespace
