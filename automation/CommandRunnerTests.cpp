/*
 * Runs real child programs through CommandRunner and compares each result or error with what the
 * child was told to do. In the fixture, request() builds a valid request, start() turns the
 * completion into a future and runToEnd() waits on it. Time limits there follow a ManualExecutor,
 * so they pass only when a test advances it; tests that do so, or that stop a run, first wait for
 * the line the child's script writes. The last two tests make their own runner: one destroys it in
 * mid-run, the other has threads refused to a runner, a stdio channel and a file observer in turn.
 */
#include "automation/CommandRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <limits>

#include "automation/ReadOnlyStorage.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/Threads.h"
#include "test_support/TemporaryDirectory.h"
#include "test_support/ThreadRefusal.h"

namespace {

using namespace vesk::automation;
using namespace vesk::automation::testing;
using vesk::core::Data;
using namespace std::chrono_literals;

class CommandRunnerTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory directory;
  vesk::core::ManualExecutor deadlines;
  // Declared last so that it is destroyed first: the runner needs `deadlines` to outlive it, and
  // the scripts it runs lie in `directory`.
  CommandRunner runner{deadlines};

  // Fills every limit with an accepted value, so that a test changes only the field it is about.
  // Environment and input stay unset: the child gets no variables and reads /dev/null.
  static CommandRequest request(std::filesystem::path executable,
                                std::vector<std::string> arguments = {}) {
    CommandRequest made;
    made.executable = std::move(executable);
    made.arguments = std::move(arguments);
    made.timeout = 5;
    made.maximumOutputBytes = 65'536;
    return made;
  }

  std::future<AutomationResult<CommandResult>> start(CommandRequest made,
                                                     std::stop_token stop = {}) {
    // std::function needs a copyable callable and a promise can only be moved, so the lambda
    // shares it. A second completion would not pass unnoticed, since set_value throws when called
    // twice.
    auto promise = std::make_shared<std::promise<AutomationResult<CommandResult>>>();
    auto future = promise->get_future();
    runner.run(
        std::move(made), [promise](AutomationResult<CommandResult> result) {
          promise->set_value(std::move(result));
        },
        std::move(stop));
    return future;
  }

  // `deadlines` stands still here, so the time limit cannot end the child: the script has to
  // finish, overflow its output or be refused.
  AutomationResult<CommandResult> runToEnd(CommandRequest made) {
    auto future = start(std::move(made));
    return waitFor(future);
  }
};

TEST_F(CommandRunnerTest, TheChildSeesExactlyTheGivenEnvironmentAndNothingOfTheHosts) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string printed;
  };
  // The map hands out its entries by key, so A is printed before B although B is given first. In
  // the empty case a single inherited variable would already show up as output.
  for (const auto &[environment, printed] :
       {Case{{}, ""}, Case{{{"B", "two words"}, {"A", "1"}, {"EMPTY", ""}},
                           "A=1\nB=two words\nEMPTY=\n"}}) {
    auto made = request("/usr/bin/env");
    made.environment = environment;
    auto result = runToEnd(made);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->stdout.view(), printed);
    EXPECT_EQ(result->terminationStatus, 0);
  }
}

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // The word after the script becomes $0, so "$@" starts at "$HOME". printf repeats its format for
  // each of the four arguments, and the empty last one still adds its bar, hence "||" at the end.
  // Another pass through a shell would expand $HOME and *, and split "a b".
  auto made = request("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "$HOME", "a b", "*", ""});
  auto result = runToEnd(made);
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->stdout.view(), "$HOME|a b|*||");
}

TEST_F(CommandRunnerTest, ABadRequestIsRefusedBeforeAnythingIsSpawned) {
  // The script creates the file named by its first argument, so the file's existence tells whether
  // a child really ran.
  auto marker = directory / "spawned";
  auto script = writeScript(directory / "mark.sh", ": > \"$1\"");
  auto notExecutable = writeScript(directory / "plain.sh", ": > \"$1\"", 0644);
  struct Case {
    const char *name;
    std::function<void(CommandRequest &)> edit;
    bool accepted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Limits are tried on both sides: 30 passes and 30.000001 fails, 1'048'576 passes and 1'048'577
  // fails. NaN has its own case because every ordered comparison with it is false, so a test for
  // "too small or too large" alone would accept it. Strings holding a NUL are given their length,
  // since a plain literal would end there; cut at its NUL, the bad path would name the valid
  // script.
  std::vector<Case> cases = {
      {"timeout of 30", [](auto &r) { r.timeout = 30; }, true},
      {"timeout past 30", [](auto &r) { r.timeout = 30.000001; }, false},
      {"timeout of 0", [](auto &r) { r.timeout = 0; }, false},
      {"negative timeout", [](auto &r) { r.timeout = -1; }, false},
      {"timeout NaN", [nan](auto &r) { r.timeout = nan; }, false},
      {"output limit of 1 MiB", [](auto &r) { r.maximumOutputBytes = 1'048'576; }, true},
      {"output limit of 0", [](auto &r) { r.maximumOutputBytes = 0; }, false},
      {"output limit past 1 MiB", [](auto &r) { r.maximumOutputBytes = 1'048'577; }, false},
      {"file without execute permission", [&](auto &r) { r.executable = notExecutable; }, false},
      {"missing executable", [&](auto &r) { r.executable = directory / "absent"; }, false},
      {"a folder", [&](auto &r) { r.executable = directory.path(); }, false},
      {"path with NUL", [&](auto &r) { r.executable = script.string() + std::string("\0x", 2); },
       false},
      {"argument with NUL", [](auto &r) { r.arguments.push_back(std::string("a\0b", 3)); }, false},
      {"variable name with =", [](auto &r) { r.environment["A=B"] = "c"; }, false},
  };
  for (const auto &testCase : cases) {
    // The marker of an accepted case would otherwise make the next refused case look as if it had
    // spawned something.
    std::filesystem::remove(marker);
    auto made = request(script, {marker.string()});
    testCase.edit(made);
    auto result = runToEnd(made);
    EXPECT_EQ(bool(result), testCase.accepted) << testCase.name;
    EXPECT_EQ(std::filesystem::exists(marker), testCase.accepted) << testCase.name;
    if (!result) {
      EXPECT_EQ(result.error(),
                AutomationError(AutomationFailure::invalidRequest, "The command request is invalid"))
          << testCase.name;
    }
  }
}

TEST_F(CommandRunnerTest, AnUnsuccessfulChildIsAResultWithItsStatusAndBothStreams) {
  struct Case {
    const char *body;
    int status;
  };
  // $$ is the shell's own process id, so the second script ends itself by SIGTERM and its status
  // is the signal number, 15, not an exit code. What was written before the signal must still
  // arrive.
  for (auto [body, status] : {Case{"printf out; printf err >&2; exit 3", 3},
                              Case{"printf out; printf err >&2; kill -TERM $$", 15}}) {
    auto result = runToEnd(request(writeScript(directory / "status.sh", body)));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->terminationStatus, status) << body;
    EXPECT_EQ(result->stdout.view(), "out");
    EXPECT_EQ(result->stderr.view(), "err");
  }
}

TEST_F(CommandRunnerTest, TheOutputLimitCountsBothStreamsAndOneByteMoreFails) {
  struct Case {
    int outBytes;
    int errBytes;
    bool succeeds;
  };
  // The limit of 10 applies to the sum: 6+4 is exactly 10 and passes, while 6+5 fails although
  // neither stream is over 10 by itself.
  for (auto [outBytes, errBytes, succeeds] :
       {Case{10, 0, true}, Case{0, 10, true}, Case{6, 4, true}, Case{11, 0, false},
        Case{6, 5, false}, Case{6, 6, false}}) {
    std::string body = "printf '" + std::string(outBytes, 'o') + "'; printf '" +
                       std::string(errBytes, 'e') + "' >&2";
    auto made = request(writeScript(directory / "chatty.sh", body));
    made.maximumOutputBytes = 10;
    auto result = runToEnd(made);
    ASSERT_EQ(bool(result), succeeds) << outBytes << "+" << errBytes;
    if (succeeds) {
      EXPECT_EQ(result->stdout.view(), std::string(outBytes, 'o'));
      EXPECT_EQ(result->stderr.view(), std::string(errBytes, 'e'));
    } else {
      EXPECT_EQ(result.error(), AutomationError(AutomationFailure::outputLimitExceeded,
                                                "Command output exceeded its limit"));
    }
  }
}

TEST_F(CommandRunnerTest, OutputPastTheLimitEndsAChildThatWouldRunOn) {
  // The time limit never passes here: only the overflow's SIGTERM ends it.
  auto made = request(writeScript(directory / "flood.sh", "printf 'xxxxxxxxxxx'\n/bin/sleep 30"));
  // The script prints eleven bytes, one more than allowed, before it sleeps.
  made.maximumOutputBytes = 10;
  auto result = runToEnd(made);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AutomationFailure::outputLimitExceeded);
}

TEST_F(CommandRunnerTest, InputIsWrittenInFullAndThenClosed) {
  struct Case {
    std::optional<std::string> input;
    std::string echoed;
  };
  // Far more than a pipe holds by default on Linux (64 KiB). cat stops reading once its own output
  // pipe is full, so a runner that wrote all the input before reading any output would hang here.
  std::string large(300'000, 'q');
  for (const auto &[input, echoed] :
       {Case{std::string("hello\0world\n", 12), std::string("hello\0world\n", 12)},
        Case{std::string(), ""}, Case{std::nullopt, ""}, Case{large, large}}) {
    auto made = request("/bin/cat");
    // The 65'536 bytes set by request() would fail the 300'000-byte echo.
    made.maximumOutputBytes = 1'048'576;
    if (input)
      made.input = Data::fromString(*input);
    auto result = runToEnd(made);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->stdout.view(), echoed);
  }
}

TEST_F(CommandRunnerTest, InputToAChildThatNeverReadsItIsNoSignalToTheHost) {
  auto made = request(writeScript(directory / "deaf.sh", "exit 0"));
  // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the writing
  // process, here the test itself. The input is larger than the pipe, so part of it is still
  // unwritten when the child exits; that must not turn its status 0 into an error.
  made.input = Data::fromString(std::string(1'048'576, 'z'));
  auto result = runToEnd(made);
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->terminationStatus, 0);
}

TEST_F(CommandRunnerTest, AChildPastItsLimitIsEndedAndReportedAsTimeout) {
  ReadySignal ready(directory / "ready");
  auto made = request(writeScript(directory / "slow.sh", "echo ready > \"$1\"\nexec /bin/sleep 30"),
                      {ready.path().string()});
  made.timeout = 2;
  auto future = start(made);
  ASSERT_TRUE(ready.wait());
  // 1999 ms leaves the run going and one more makes the full 2000, so the limit must not act
  // early. wait_for(0s) only polls and does not block.
  deadlines.advance(1999ms);
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  deadlines.advance(1ms);
  auto result = waitFor(future);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AutomationError(AutomationFailure::timeout, "The command timed out"));
}

// The shell exits at once with 0, but its background sleep inherits the output pipe and keeps it
// open, so the run goes on until the limit and counts as a timeout. A signal ignored by the shell
// stays ignored in the sleep it starts, which is why the second case needs SIGKILL.
TEST_F(CommandRunnerTest, AGrandchildHoldingTheOutputPipeEndsByTheLimit) {
  struct Case {
    const char *name;
    const char *body;
    bool waitsForTheKill; // SIGTERM alone does not end it
  };
  for (auto [name, body, waitsForTheKill] :
       {Case{"grandchild", "/bin/sleep 30 &\necho ready > \"$1\"\nexit 0", false},
        Case{"grandchild ignoring SIGTERM",
             "trap '' TERM\n/bin/sleep 30 &\necho ready > \"$1\"\nexit 0", true}}) {
    // Both rounds use the same path, so the first round's file must not count as the second's
    // signal.
    std::filesystem::remove(directory / "ready");
    ReadySignal ready(directory / "ready");
    auto made = request(writeScript(directory / "leaky.sh", body), {ready.path().string()});
    made.timeout = 3;
    auto future = start(made);
    ASSERT_TRUE(ready.wait()) << name;
    deadlines.advance(3s);
    // SIGKILL follows SIGTERM by killGrace, so this case ends at 3 s + 1 s of manual time.
    if (waitsForTheKill)
      deadlines.advance(CommandRunner::killGrace);
    auto result = waitFor(future);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, AutomationFailure::timeout) << name;
  }
}

TEST_F(CommandRunnerTest, StoppingARunEndsItsChildAndReportsCancelled) {
  ReadySignal ready(directory / "ready");
  auto made = request(writeScript(directory / "slow.sh", "echo ready > \"$1\"\nexec /bin/sleep 30"),
                      {ready.path().string()});
  std::stop_source stop;
  auto future = start(made, stop.get_token());
  ASSERT_TRUE(ready.wait());
  // The manual clock is never advanced, so only the stop request can end the sleep.
  stop.request_stop();
  auto result = waitFor(future);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AutomationFailure::cancelled);
}

// The script writes its own process id, and exec keeps that id for the sleep, so the number read
// is that of the process still running when the inner block destroys the runner.
TEST(CommandRunnerLifetime, ARunnerGoneWhileItsChildRunsLeavesNoChildBehind) {
  vesk::testing::TemporaryDirectory directory;
  ReadySignal ready(directory / "ready");
  auto script = writeScript(directory / "slow.sh", "echo $$ > \"$1\"\nexec /bin/sleep 30");
  bool called = false;
  pid_t child = 0;
  {
    CommandRunner runner;
    CommandRequest made;
    made.executable = script;
    made.arguments = {ready.path().string()};
    made.timeout = 30;
    made.maximumOutputBytes = 10;
    runner.run(made, [&called](auto) { called = true; });
    auto line = ready.wait();
    ASSERT_TRUE(line);
    child = std::stoi(*line);
  }
  EXPECT_FALSE(called);
  // Killed and reaped: the process id names nothing any more.
  EXPECT_EQ(::kill(child, 0), -1);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still be found, so ESRCH shows that it was reaped too.
  EXPECT_EQ(errno, ESRCH);
}


// The user's process count used up as a primitive makes its thread: the
// one run, start or watch that needed it fails with creationFailed and the
// system's words, nothing falls over, and the next asks for a thread again.
TEST(AutomationThreadRefusal, ARefusedThreadFailsTheOneRunStartOrWatchInWordsAndTheNextAsksAgain) {
  if (!vesk::testing::inChildRefusingThreads(
          "AutomationThreadRefusal.ARefusedThreadFailsTheOneRunStartOrWatchInWordsAndTheNextAsksAgain"))
    return;
  vesk::testing::TemporaryDirectory directory;
  const std::string why = vesk::core::ThreadRefused{EAGAIN}.message();
  CommandRequest say;
  say.executable = writeScript(directory / "say.sh", "echo said");
  say.timeout = 5;
  say.maximumOutputBytes = 1024;
  auto run = [&](CommandRunner &runner) {
    auto promise = std::make_shared<std::promise<AutomationResult<CommandResult>>>();
    auto future = promise->get_future();
    runner.run(say, [promise](AutomationResult<CommandResult> result) { promise->set_value(std::move(result)); });
    return waitFor(future);
  };

  // Made before the refusal, because the thread is asked for by the first run and not by the
  // constructor. The same runner is used again below, to show that it does not stay failed.
  CommandRunner runner;
  {
    vesk::testing::RefusedThreads refused;
    auto failed = run(runner);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AutomationFailure::creationFailed);
    EXPECT_EQ(failed.error().description(), "The command could not start: " + why);
  }
  auto ran = run(runner);
  ASSERT_TRUE(ran) << ran.error().description();
  EXPECT_EQ(std::string(ran->stdout.bytes.begin(), ran->stdout.bytes.end()), "said\n");

  // Unlike the runner, the channel is constructed while threads are refused and started only after
  // that has ended. start() must still report the refusal met earlier, so the pointer carries the
  // channel out of the block.
  std::unique_ptr<StdioProcessChannel> channel;
  {
    vesk::testing::RefusedThreads refused;
    channel = std::make_unique<StdioProcessChannel>("/bin/cat", std::vector<std::string>{},
                                                    std::map<std::string, std::string>{}, std::nullopt, 1024);
  }
  auto started = channel->start([](StdioOutputChunk) {}, [](std::int32_t, std::string) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, AutomationFailure::creationFailed);
  EXPECT_EQ(started.error().description(), "The stdio process could not start: " + why);
  EXPECT_FALSE(channel->isRunning());
  channel.reset();

  const auto watched = directory / "watched";
  std::ofstream(watched) << "text";
  // Constructed while threads are available: here start() meets the refusal, and a second start()
  // on the same observer must succeed.
  ReadOnlyFileObserver observer(watched, [] {});
  {
    vesk::testing::RefusedThreads refused;
    auto watching = observer.start();
    ASSERT_FALSE(watching);
    EXPECT_EQ(watching.error().kind, AutomationFailure::creationFailed);
    EXPECT_EQ(watching.error().description(), "The file observer could not start: " + why);
  }
  EXPECT_TRUE(observer.start());
}

} // namespace
