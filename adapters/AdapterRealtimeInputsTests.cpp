/*
 * Checks the waiting queue and the encoding of batches without an adapter process or a second
 * thread. The queue tests drive add, the two takes and reset in sequence, so each expectation
 * depends on the turn flag left by the calls before it. The encoding tests decode or search the
 * joined lines to show order, splitting and omission.
 */
#include "adapters/AdapterRealtimeInputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "adapters/AdapterRPCMessage.h"

namespace {

using namespace vesk;
using adapters::AdapterRealtimeInput;
using adapters::AdapterRealtimeInputs;

// The step becomes the targetID, which lets a test tell inputs apart and check their order after
// queueing or encoding.
AdapterRealtimeInput dialBy(int step) {
  domain::ClientRealtimeAction action;
  action.clientID = domain::ClientID("com.example.tool");
  action.behaviorID = "tool.dial";
  action.targetID = std::to_string(step);
  return {action, std::nullopt};
}

TEST(AdapterRealtimeInputs, OneTurnGathersTheInputsAndPastTheBoundTheOldestGiveWay) {
  AdapterRealtimeInputs inputs;
  EXPECT_TRUE(inputs.add(dialBy(0))) << "the first input posts a turn";
  // With a bound of 256 this adds steps 1 to 265, making 266 with step 0; steps 0 to 9 are
  // dropped, leaving 10 at the front and 265 at the back.
  for (std::size_t n = 1; n < adapters::maximumWaitingRealtimeInputs + 10; ++n)
    EXPECT_FALSE(inputs.add(dialBy(static_cast<int>(n)))) << "a turn is posted already";
  auto taken = inputs.takeForTurn();
  ASSERT_EQ(taken.size(), adapters::maximumWaitingRealtimeInputs);
  EXPECT_EQ(taken.front().action.targetID, "10") << "the ten oldest gave way";
  EXPECT_EQ(taken.back().action.targetID, std::to_string(adapters::maximumWaitingRealtimeInputs + 9));

  // Inputs that come during the write wait for the same turn; a turn that
  // finds none ends, and the next input posts another.
  EXPECT_FALSE(inputs.add(dialBy(1)));
  EXPECT_EQ(inputs.takeForTurn().size(), 1u);
  // Only this empty take clears the turn flag; the take before it returned an input and left the
  // turn posted.
  EXPECT_TRUE(inputs.takeForTurn().empty());
  EXPECT_TRUE(inputs.add(dialBy(2)));
  // Taken ahead of another line, the turn stays posted: it finds nothing.
  EXPECT_EQ(inputs.takeAll().size(), 1u);
  EXPECT_FALSE(inputs.add(dialBy(3)));

  // A launch's end forgets the inputs; with a write under way, its turn too.
  inputs.reset(false);
  EXPECT_FALSE(inputs.add(dialBy(4))) << "the turn posted finds the input";
  // The input just added is dropped and the flag cleared, so the next add must post again.
  inputs.reset(true);
  EXPECT_TRUE(inputs.add(dialBy(5)));
}

TEST(AdapterRealtimeInputs, NotReadingIsToldOnceUntilTheAdapterTakesAWrite) {
  AdapterRealtimeInputs inputs;
  EXPECT_TRUE(inputs.firstRefusal());
  EXPECT_FALSE(inputs.firstRefusal());
  inputs.tookWrite();
  EXPECT_TRUE(inputs.firstRefusal());
  // The refusal flag is set again by the call above, and reset clears it whatever its argument is.
  inputs.reset(false);
  EXPECT_TRUE(inputs.firstRefusal());
}

TEST(AdapterRealtimeInputs, TheLinesGoInOrderInWritesWithinTheBound) {
  std::deque<AdapterRealtimeInput> three{dialBy(1), dialBy(2), dialBy(3)};
  auto one = adapters::realtimeWrites(three, 1 << 20);
  ASSERT_EQ(one.writes.size(), 1u);
  EXPECT_FALSE(one.failure);
  const std::string &joined = one.writes[0];
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 3);
  std::vector<std::string> targets;
  std::size_t start = 0;
  // The step moves start past the newline just found before searching for the next one, so each
  // substring is one line without its terminator.
  for (std::size_t end = joined.find('\n'); end != std::string::npos; start = end + 1, end = joined.find('\n', start)) {
    auto message = adapters::decodeAdapterMessage(std::string_view(joined).substr(start, end - start));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->method, "adapter.realtime");
    ASSERT_TRUE(message->params && message->params->asObject());
    const domain::ClientValue &target = message->params->asObject()->at("targetID");
    ASSERT_TRUE(target.asString());
    targets.push_back(*target.asString());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"1", "2", "3"}));

  // A bound that holds one line a write: a write each, none split.
  const std::size_t lineBytes = adapters::realtimeWrites({dialBy(1)}, 1 << 20).writes[0].size();
  auto split = adapters::realtimeWrites(three, lineBytes + 1);
  ASSERT_EQ(split.writes.size(), 3u);
  for (const auto &write : split.writes)
    EXPECT_EQ(write.back(), '\n');
  EXPECT_TRUE(adapters::realtimeWrites({}, 1 << 20).writes.empty());
}

TEST(AdapterRealtimeInputs, AnInputTooLargeToSendIsLeftOutAndTheOthersGo) {
  AdapterRealtimeInput huge = dialBy(2);
  // 2 MiB of targetID makes encoding itself fail, before the line is ever measured against the
  // write bound.
  huge.action.targetID = std::string(2 << 20, 't');
  auto made = adapters::realtimeWrites({dialBy(1), huge, dialBy(3)}, 1 << 20);
  ASSERT_TRUE(made.failure);
  EXPECT_EQ(made.failure->kind, adapters::AdapterProcessFailure::messageTooLarge);
  // The failed input adds nothing to the current write, so the lines for 1 and 3 still share one.
  ASSERT_EQ(made.writes.size(), 1u);
  EXPECT_EQ(std::count(made.writes[0].begin(), made.writes[0].end(), '\n'), 2);
  EXPECT_NE(made.writes[0].find(R"("targetID":"3")"), std::string::npos);
}

} // namespace
