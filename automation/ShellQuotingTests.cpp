/*
 * Checks the quoting against exact strings, then by having /bin/sh read the quoted form and print
 * it back.
 */
#include "automation/ShellQuoting.h"

#include <gtest/gtest.h>

#include <future>

#include "automation/CommandRunner.h"
#include "automation/testing/AutomationTestSupport.h"

namespace {

using namespace vesk::automation;

TEST(ShellQuoting, EveryQuoteIsClosedEscapedAndReopened) {
  EXPECT_EQ(shellSingleQuoted(""), "''");
  EXPECT_EQ(shellSingleQuoted("/data/it's here"), "'/data/it'\\''s here'");
  // Each inner quote becomes four characters: 1 + 2 * 4 + 1 = 10.
  EXPECT_EQ(shellSingleQuoted("''"), "''\\'''\\'''");
}

TEST(ShellQuoting, TheRealShellReadsTheQuotedFormAsOneLiteralWord) {
  // Unquoted, these would be split, expanded or run by the shell.
  for (std::string text : {"plain", "with space", "it's", "'", "''", "$HOME `id` $(id) \\ \" * ?",
                           "line\nfeed", "tab\there", "--leading-dashes", "ünïcödé"}) {
    CommandRunner runner;
    CommandRequest request;
    request.executable = "/bin/sh";
    // printf prints its one operand; two operands would print both.
    request.arguments = {"-c", "printf '[%s]' " + shellSingleQuoted(text)};
    request.timeout = 10;
    request.maximumOutputBytes = 4096;
    std::promise<AutomationResult<CommandResult>> promise;
    auto future = promise.get_future();
    // The callback holds `promise` by reference, so the promise must outlive the run.
    runner.run(request, [&promise](auto result) { promise.set_value(std::move(result)); });
    auto ran = vesk::automation::testing::waitFor(future);
    // A failure leaves the test here, before `ran` is dereferenced, and skips the remaining texts.
    ASSERT_TRUE(ran) << ran.error().detail;
    EXPECT_EQ(ran->terminationStatus, 0) << text;
    // The brackets make bytes lost or added at either end visible.
    EXPECT_EQ(ran->stdout.view(), "[" + text + "]") << text;
  }
}

} // namespace
