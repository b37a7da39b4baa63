/*
 * Checks which failure, if any, a caller sees for a write's error, with hand-made results and no
 * child process. One test runs a table of finished writes through writtenInputFailure, the other
 * gives refusedWrite one error for each of its three branches.
 */
#include "adapters/AdapterInputWrites.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace vesk;
using automation::AutomationError;
using automation::AutomationFailure;

// What a write's outcome means for the request, notification or realtime
// input it carried.
TEST(AdapterInputWrites, AWritesOutcomeFailsWhatItCarriedOnlyWhenTheAdapterClosedItsInput) {
  struct Case {
    const char *name;
    automation::AutomationResult<void> written;
    bool closedBeforeItsEnd;
    std::optional<std::string> failure; // the description
  };
  // Rows two and three both set closedBeforeItsEnd: it fails the successful write but leaves the
  // cancelled one without a failure.
  const Case cases[] = {
      {"taken", {}, false, std::nullopt},
      {"taken by bwrap, the adapter's input closed", {}, true, "The adapter closed its input"},
      {"a stop", core::Unexpected(AutomationError(AutomationFailure::cancelled, "stopped")), true, std::nullopt},
      {"the child's end", core::Unexpected(AutomationError(AutomationFailure::targetUnavailable, "gone")), false,
       std::nullopt},
      {"a broken pipe", core::Unexpected(AutomationError(AutomationFailure::ioFailure, "Broken pipe")), false,
       "The adapter closed its input: Broken pipe"},
  };
  for (const auto &c : cases) {
    auto failure = adapters::writtenInputFailure(c.written, c.closedBeforeItsEnd);
    // An ASSERT, not an EXPECT: a mismatch ends the test here, so *c.failure below is read only
    // when it holds a value.
    ASSERT_EQ(failure.has_value(), c.failure.has_value()) << c.name;
    if (failure) {
      EXPECT_EQ(failure->kind, adapters::AdapterProcessFailure::failed) << c.name;
      EXPECT_EQ(failure->description(), *c.failure) << c.name;
    }
  }
}

TEST(AdapterInputWrites, AWriteTheChannelWouldNotQueueSaysWhy) {
  EXPECT_EQ(adapters::refusedWrite(AutomationError(AutomationFailure::invalidRequest, "no child")).description(),
            adapters::adapterClosedInputMessage);
  EXPECT_EQ(adapters::refusedWrite(AutomationError(AutomationFailure::outputLimitExceeded, "backlog")).description(),
            adapters::adapterNotReadingMessage);
  // The text comes through bare, while writtenInputFailure puts the closed-input message before an
  // ioFailure's.
  EXPECT_EQ(adapters::refusedWrite(AutomationError(AutomationFailure::ioFailure, "Bad file descriptor")).description(),
            "Bad file descriptor");
}

} // namespace
