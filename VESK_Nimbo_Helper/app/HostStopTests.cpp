// The end of the stop in a child process: its leak check reports in a
// sanitized build, whenever the end comes, and a leak it reports fails
// the process; at its deadline the watchdog names what was under way and
// lets the journal's queue finish what it was handed first.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/app/HostStop.h"
#include "core/EventLoop.h"
#include "test_support/Files.h"
#include "test_support/Sanitizers.h"
#include "test_support/TemporaryDirectory.h"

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

// A stop whose core never gets as far as "Stopped.": at the deadline the
// watchdog says what was under way, lets the journal's queue finish a
// write it was handed (held up past the deadline, as a slow disk would),
// and ends the process cut short.
TEST(HostStopWatchdog, AtItsDeadlineItNamesWhatWasUnderWayAndLetsTheJournalFinishFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vesk::testing::TemporaryDirectory folder;
  // The child runs this test again from its start: it writes where the
  // parent's environment says, not in a folder of its own.
  constexpr const char *named = "VESK_TEST_WATCHDOG_JOURNAL";
  if (!std::getenv(named))
    ::setenv(named, (folder / "host.jsonl").c_str(), 1);
  const std::filesystem::path journalFile = std::getenv(named);
  EXPECT_EXIT(
      {
        core::SerialQueue journal("vesk.test.journal");
        setStopJournal(&journal);
        setStopStage(StopThread::core, "the test's own hold");
        if (!watchStopSignals())
          std::_Exit(2);
        beginStop(StopCause::signal);
        const auto began = *stopBegan();
        journal.post(
            [began] { std::this_thread::sleep_until(began + stopBudget.watchdog + std::chrono::milliseconds(50)); });
        journal.post([journalFile] { std::ofstream(journalFile) << "the stop's last line\n"; });
        for (;;)
          ::pause();
      },
      ::testing::ExitedWithCode(stopCutShortStatus), "still under way: the test's own hold");
  ::unsetenv(named);
  EXPECT_EQ(vesk::testing::readWholeFile(journalFile), "the stop's last line\n");
}

} // namespace
} // namespace vesk::host
