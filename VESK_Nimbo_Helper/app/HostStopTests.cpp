// The end of the stop in a child process: its leak check reports in a
// sanitized build, whenever the end comes, and a leak it reports fails
// the process.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "VESK_Nimbo_Helper/app/HostStop.h"
#include "test_support/Sanitizers.h"

namespace vesk::host {
namespace {

// Made and dropped on a thread that then ends, so that no stack or
// register still holds the allocation.
void leakOneAllocation() {
  std::thread([] {
    auto *leaked = new std::array<char, 64>();
    (*leaked)[0] = 1;
  }).join();
}

TEST(HostStopEnd, ALeakFoundAtTheEndFailsTheProcessInASanitizedBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endProcess(0), ::testing::ExitedWithCode(0), "") << "nothing leaked";
  EXPECT_EXIT(
      {
        leakOneAllocation();
        endProcess(0);
      },
      ::testing::ExitedWithCode(vesk::testing::underAddressSanitizer ? leaksFoundStatus : 0), "")
      << "one allocation leaked";
}

} // namespace
} // namespace vesk::host
