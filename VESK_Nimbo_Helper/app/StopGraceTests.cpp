// The core's grace at a stop, on virtual time: it ends as the last of its
// stops reports, or at its bound naming those that had not, and once.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VESK_Nimbo_Helper/app/StopGrace.h"
#include "core/Executor.h"

namespace vesk::host {
namespace {

using namespace std::chrono_literals;

TEST(StopGrace, EndsAsTheLastStopReportsOrAtItsBoundNamingTheRest) {
  struct Case {
    const char *name;
    // Which of the three stops report, and when (from the start).
    std::vector<std::optional<std::chrono::milliseconds>> reportAt;
    std::chrono::milliseconds endsAt;
    std::vector<std::string> unreported;
  };
  const std::vector<Case> cases = {
      {"all before the start", {0ms, 0ms, 0ms}, 0ms, {}},
      {"the last one well before the bound", {100ms, 300ms, 50ms}, 300ms, {}},
      {"one never", {100ms, std::nullopt, 50ms}, 2000ms, {"the Codex channels"}},
      {"none at all", {std::nullopt, std::nullopt, std::nullopt}, 2000ms,
       {"the adapters", "the Codex channels", "the tasks the stop cancelled"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualExecutor loop;
    const auto start = loop.now();
    std::vector<std::pair<std::chrono::milliseconds, std::vector<std::string>>> ends;
    StopGrace grace(loop, start + 2000ms, [&](std::vector<std::string> unreported) {
      ends.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(loop.now() - start),
                        std::move(unreported));
    });
    const std::vector<core::Work> completions = {grace.completion("the adapters"),
                                                 grace.completion("the Codex channels"),
                                                 grace.completion("the tasks the stop cancelled")};
    for (std::size_t index = 0; index < completions.size(); ++index) {
      if (!c.reportAt[index])
        continue;
      if (*c.reportAt[index] == 0ms)
        completions[index]();
      else
        loop.postAfter(*c.reportAt[index], completions[index]);
    }
    grace.start();
    loop.advance(5s);
    // A late report, or one again, ends nothing more.
    for (const auto &completion : completions)
      completion();
    loop.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, c.endsAt);
    EXPECT_EQ(ends[0].second, c.unreported);
  }
}

// A completion from another thread comes through the grace's poster; once
// the grace has gone, neither it nor its end runs.
TEST(StopGrace, AReportFromAnotherThreadIsPostedAndNothingRunsOnceTheGraceHasGone) {
  core::ManualExecutor loop;
  int ended = 0;
  {
    StopGrace grace(loop, loop.now() + 2s, [&](std::vector<std::string> unreported) {
      EXPECT_TRUE(unreported.empty());
      ++ended;
    });
    auto tasks = grace.completion("the tasks the stop cancelled");
    grace.start();
    std::thread([&] { grace.answers()->post(tasks); }).join();
    loop.runUntilIdle();
    EXPECT_EQ(ended, 1);
  }
  std::shared_ptr<core::AnswerPoster> answers;
  core::Work late;
  {
    StopGrace grace(loop, loop.now() + 2s, [&](std::vector<std::string>) { ++ended; });
    late = grace.completion("the adapters");
    answers = grace.answers();
    grace.start();
  }
  EXPECT_FALSE(answers->post([&] { ++ended; }));
  late();
  loop.advance(5s);
  EXPECT_EQ(ended, 1);
}

} // namespace
} // namespace vesk::host
