/*
 * Runs real child programs through "technique.cli" and compares each outcome as one text: the JSON
 * of a result, or the kind and message of a failure. shell builds the params and ranWith the JSON
 * expected, while the fixture either serves a request to its end or begins it so that the test can
 * move the clock itself. The cases cover what a child is given, how long it may run and how much
 * it may return. They need the named programs at their full paths, and /proc for the input cases.
 */
#include "adapters/TechniqueBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "test_support/TemporaryDirectory.h"

namespace command_technique_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::testing::clientValue;
using adapters::testing::describeResult;
using adapters::testing::SimulatedTechniqueBroker;
using nlohmann::json;

// The params of a "technique.cli" run of `/bin/sh -c script` with no
// environment at all, so every program is named by its full path.
json shell(const std::string &script) {
  return {{"executable", "/bin/sh"}, {"arguments", {"-c", script}}, {"environment", json::object()}};
}

std::string base64(const std::string &bytes) { return core::base64Encode(bytes); }

std::string ranWith(const std::string &out, const std::string &err = "", int status = 0) {
  // The JSON library sorts object keys, so the order written here does not affect the text
  // compared.
  return json({{"terminationStatus", status}, {"stdoutBase64", base64(out)}, {"stderrBase64", base64(err)}}).dump();
}

TEST(CommandTechnique, AProgramGetsExactlyItsArgumentsEnvironmentAndInput) {
  struct Case {
    const char *name;
    json params;
    std::string answer;
  };
  // printf repeats its format for each argument, so "[a b][][$HOME]" shows three: the space split
  // nothing, the empty one survived and $HOME was not expanded.
  json withArguments = {{"executable", "/usr/bin/printf"},
                        {"arguments", {"[%s]", "a b", "", "$HOME"}},
                        {"environment", json::object()}};
  json withEnvironment = {{"executable", "/usr/bin/env"}, {"arguments", json::array()}, {"environment", {{"A", "1"}}}};
  json withInput = shell("/bin/cat");
  withInput["inputBase64"] = base64("piped in");
  // Prints what descriptor 0 points at, which tells /dev/null from an empty pipe; cat would print
  // nothing for either.
  json withJunkInput = shell("/usr/bin/readlink /proc/self/fd/0");
  // Copied before the junk is added, so the two cases differ in that field alone.
  json withoutInput = withJunkInput;
  withJunkInput["inputBase64"] = "not Base64!";
  const Case cases[] = {
      {"an empty environment", {{"executable", "/usr/bin/env"}, {"arguments", json::array()}, {"environment", json::object()}}, ranWith("")},
      {"the environment as given", withEnvironment, ranWith("A=1\n")},
      {"the arguments as given, no shell", withArguments, ranWith("[a b][][$HOME]")},
      {"input on a pipe that is then closed", withInput, ranWith("piped in")},
      {"input that is not Base64 is no input at all", withJunkInput, ranWith("/dev/null\n")},
      {"no input", withoutInput, ranWith("/dev/null\n")},
      {"a non-zero exit is a result", shell("echo out; echo err >&2; exit 3"), ranWith("out\n", "err\n", 3)},
  };
  SimulatedTechniqueBroker fixture;
  for (const auto &c : cases)
    EXPECT_EQ(describeResult(fixture.serve("technique.cli", clientValue(c.params.dump()))), c.answer) << c.name;
}

TEST(CommandTechnique, TheTimeLimitIsThirtySecondsAtMostAndOneAtOrBelowZeroRunsNothing) {
  struct Case {
    std::optional<double> timeout;
    core::Nanoseconds limit;
  };
  // 120 and 45 seconds are lowered to 30, no value gives the same 30, and 2.5 is below the ceiling
  // and stays 2500 ms.
  for (const auto &c : {Case{std::nullopt, 30s}, Case{120, 30s}, Case{45, 30s}, Case{2.5, 2500ms}}) {
    SCOPED_TRACE(c.timeout.value_or(-1));
    SimulatedTechniqueBroker fixture;
    // exec turns the shell into sleep itself, so the child to be stopped is one process.
    json params = shell("exec /bin/sleep 1000");
    if (c.timeout)
      params["timeout"] = *c.timeout;
    auto answer = fixture.begin("technique.cli", clientValue(params.dump()));
    // The limit must be armed before the clock moves, or the advance would not count towards it.
    ASSERT_TRUE(fixture.main.pumpUntilArmed(c.limit, 1));
    // Checks both sides of the limit: for 2.5 seconds, no answer at 2499 ms and the time-out at
    // 2500 ms.
    fixture.main.advance(c.limit - 1ms);
    fixture.main.runUntilIdle();
    EXPECT_FALSE(*answer);
    fixture.main.advance(1ms);
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(describeResult(**answer), "timeout: The command timed out");
  }

  vesk::testing::TemporaryDirectory folder;
  SimulatedTechniqueBroker fixture;
  // Lowering to the ceiling leaves 0 and -1 as they are, so the runner receives them and refuses.
  for (double timeout : {0.0, -1.0}) {
    json params = shell("/usr/bin/touch '" + (folder / "ran").string() + "'");
    params["timeout"] = timeout;
    EXPECT_EQ(describeResult(fixture.serve("technique.cli", clientValue(params.dump()))),
              "invalidRequest: The command request is invalid");
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "ran")) << "nothing was started";
}

TEST(CommandTechnique, OutputIsBoundedAndACommandThatRanIsNeverReportedAsMerelyFailed) {
  vesk::testing::TemporaryDirectory folder;
  const std::string marker = (folder / "ran").string();
  // Two streams of 614400 bytes make 1228800, over the shared 1048576, though neither passes it
  // alone.
  SimulatedTechniqueBroker fixture;
  // 600 KiB on each stream passes the 1 MiB the two share.
  EXPECT_EQ(describeResult(fixture.serve(
                "technique.cli",
                clientValue(shell("/usr/bin/head -c 614400 /dev/zero; /usr/bin/head -c 614400 /dev/zero >&2").dump()))),
            "outputLimitExceeded: Command output exceeded its limit");
  // 800 KiB is within the command's limit, but not in one message once
  // written as Base64: the adapter learns that the command did run.
  EXPECT_EQ(describeResult(fixture.serve(
                "technique.cli",
                clientValue(shell("/usr/bin/touch '" + marker + "'; /usr/bin/head -c 819200 /dev/zero").dump()))),
            "outputLimitExceeded: The command ran, but its result exceeds the 1 MiB message limit");
  // The marker proves the refusal came after the run. 819200 bytes grow to 1092268 as Base64, over
  // 1048576, while the 700000 below grow to 933336 and leave room for the rest of the reply.
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Just under what fits.
  EXPECT_EQ(describeResult(fixture.serve("technique.cli",
                                         clientValue(shell("/usr/bin/head -c 700000 /dev/zero").dump()))),
            ranWith(std::string(700000, '\0')));
}

} // namespace
} // namespace command_technique_tests
