/*
 * Takes one table of waiters through single answers, a failure of all and a request started from
 * inside a callback. Each waiter appends to one shared log, so both the order and any repeated
 * call show.
 */
#include "adapters/AdapterWaitingRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk;
using adapters::AdapterProcessError;
using adapters::AdapterProcessFailure;
using adapters::AdapterWaitingRequests;
using domain::ClientValue;

TEST(AdapterWaitingRequests, EachWaiterIsAnsweredOnceAndMayStartAnotherRequestFromItsAnswer) {
  AdapterWaitingRequests waiting;
  std::vector<std::string> told;
  // The name is copied into the waiter because the parameter ends with this call; the log is
  // shared by reference.
  auto record = [&told](std::string name) {
    return [&told, name](AdapterWaitingRequests::Answer answer) {
      told.push_back(name + (answer ? " answered" : " failed: " + answer.error().description()));
    };
  };
  waiting.add("A", record("A"));
  // B's caller, resumed, starts C at once: C waits on its own, and the
  // failure of everything that waited does not reach it.
  waiting.add("B", [&](AdapterWaitingRequests::Answer answer) {
    record("B")(std::move(answer));
    waiting.add("C", record("C"));
  });
  EXPECT_TRUE(waiting.complete("A", ClientValue::boolean(true)));
  EXPECT_FALSE(waiting.complete("A", ClientValue::boolean(true))) << "answered once";
  EXPECT_FALSE(waiting.complete("never sent", ClientValue::null()));
  // A has already left, so B alone is failed, and its callback adds C to the emptied map.
  waiting.failAll(AdapterProcessError(AdapterProcessFailure::terminated));
  EXPECT_TRUE(waiting.contains("C"));
  EXPECT_FALSE(waiting.contains("B"));
  EXPECT_EQ(told, (std::vector<std::string>{"A answered", "B failed: The adapter process terminated"}));
  EXPECT_TRUE(waiting.complete("C", ClientValue::null()));
  EXPECT_EQ(told.back(), "C answered");
}

} // namespace
