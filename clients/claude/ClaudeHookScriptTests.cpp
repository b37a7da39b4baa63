/*
 * Checks the shell script that hands Claude Code's hook events over as files, from its exact text
 * to a complete run. The first test fixes the script and its quoting, the second the rules for
 * writing it to disk. The last one registers the script in a settings file, fires events through
 * the fake client and lets the intake empty the folder. Its steps build on each other: the script
 * must exist and be registered before an event fires, and each count of files relies on the folder
 * having been emptied before.
 */
#include "clients/claude/ClaudeHookRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "clients/claude/ClaudeHookEventIntake.h"
#include "clients/claude/testing/FakeClaudeCode.h"
#include "core/JsonCoding.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
using vesk::clients::claude::testing::FakeClaudeCode;
namespace fs = std::filesystem;

// "event." + a process id + "." + six characters + ".json".
bool isNamedLikeAHookEvent(const std::string &name) {
  if (!name.starts_with("event.") || !name.ends_with(".json"))
    return false;
  // The 11 is "event." (6) plus ".json" (5), so "event.4321.aB3xYz.json" leaves "4321.aB3xYz". For
  // "event.json" the two overlap and the length wraps around, but substr stops at the end and
  // gives "json", which the missing dot rejects.
  std::string middle = name.substr(6, name.size() - 11);
  auto dot = middle.find('.');
  // The dot may not come first, as the process id needs at least one digit. With "4321.aB3xYz" the
  // dot is at 4 and 11 - 4 - 1 = 6 characters follow.
  if (dot == 0 || dot == std::string::npos || middle.size() - dot - 1 != 6)
    return false;
  return std::all_of(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(middle.begin() + static_cast<std::ptrdiff_t>(dot) + 1, middle.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The iterator leaves out only "." and "..", so a leftover ".event.XXXXXX" temporary file is
// counted too. The order is unspecified.
std::vector<fs::path> entriesOf(const fs::path &folder) {
  std::vector<fs::path> entries;
  for (const auto &entry : fs::directory_iterator(folder))
    entries.push_back(entry.path());
  return entries;
}

TEST(ClaudeHookScript, IsExactlyEightLinesNamingTheQuotedEventFolder) {
  // The event is written to a dot file in the same folder and then renamed, so the final name
  // never shows a half-written event. `${tmp##*.}` cuts through the last dot, turning
  // ".event.aB3xYz" into "aB3xYz". Each failure still ends in exit 0.
  const std::string expected = "#!/bin/sh\n"
                               "umask 077\n"
                               "event_dir='/Users/o'\\''neil/VESK Nimbo/Claude Hook Events'\n"
                               "/bin/mkdir -p \"$event_dir\" >/dev/null 2>&1 || exit 0\n"
                               "tmp=$(/usr/bin/mktemp \"$event_dir/.event.XXXXXX\") || exit 0\n"
                               "/bin/cat > \"$tmp\" || { /bin/rm -f \"$tmp\"; exit 0; }\n"
                               "/bin/mv \"$tmp\" \"$event_dir/event.$$.${tmp##*.}.json\" >/dev/null 2>&1 || true\n"
                               "exit 0";
  EXPECT_EQ(claudeHookScriptText("/Users/o'neil/VESK Nimbo/Claude Hook Events"), expected);
  EXPECT_EQ(claudeHookScriptText("/Users/o'neil/VESK Nimbo/Claude Hook Events/"), expected)
      << "no trailing slash";
  // The command is only the quoted path. Without the quotes the shell would split it at the blank
  // in "VESK Nimbo".
  EXPECT_EQ(claudeHookCommand("/Users/o'neil/VESK Nimbo/ClaudeStatusHook.sh"),
            "'/Users/o'\\''neil/VESK Nimbo/ClaudeStatusHook.sh'");
}

TEST(ClaudeHookScript, IsRewrittenOnlyWhenItsBytesDifferAndAlwaysMadePrivate) {
  vesk::testing::TemporaryDirectory support;
  auto script = support / "ClaudeStatusHook.sh";
  auto events = support / "Claude Hook Events";
  ASSERT_TRUE(writeClaudeHookScript(script, events));
  EXPECT_EQ(vesk::testing::readWholeFile(script), claudeHookScriptText(events));
  EXPECT_EQ(vesk::testing::permissionBits(script), 0700u);

  struct stat before {};
  ::stat(script.c_str(), &before);
  ::chmod(script.c_str(), 0755);
  // The bytes match here but the mode was loosened to 0755, so this call has to restore 0700
  // without writing the text.
  ASSERT_TRUE(writeClaudeHookScript(script, events));
  struct stat after {};
  ::stat(script.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "identical bytes are not rewritten";
  EXPECT_EQ(vesk::testing::permissionBits(script), 0700u);

  // Another event folder changes the script's text, so the same path must now get new contents.
  ASSERT_TRUE(writeClaudeHookScript(script, support / "Moved Events"));
  EXPECT_EQ(vesk::testing::readWholeFile(script), claudeHookScriptText(support / "Moved Events"));
}

// The whole road without the observer: the hook installed into a settings
// file under a temporary HOME, Claude Code's side run by the real /bin/sh,
// and the intake taking what the script left.
TEST(ClaudeHookScript, RunByTheShellForEveryRegisteredEventItLeavesOnePrivateEventFile) {
  vesk::testing::TemporaryDirectory home;
  // Declared after the directory it points into, so it is destroyed first.
  vesk::testing::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
  // The `$(id)`, the backquotes, the line feed and the two-byte character would each come out
  // changed if the shell expanded or re-encoded its input; the file is compared byte for byte
  // below.
  const std::string event = "{\"session_id\":\"cli-1\",\"hook_event_name\":\"Stop\",\"cwd\":\"/a b/$(id)\"}\n"
                            "\xC3\xA9 and `not run`";
  // The second name holds an apostrophe, double quotes and a variable that is set, so a gap in the
  // quoting would lead to another path.
  for (const char *supportName : {"VESK Nimbo", "it's a \"support\" folder $HOME"}) {
    fs::path support = home / supportName;
    fs::path events = support / "Claude Hook Events";
    fs::path script = support / "ClaudeStatusHook.sh";
    fs::path settings = home / ".claude" / "settings.json";
    fs::create_directories(events);
    ASSERT_TRUE(checkClaudeHookEventFolder(events));
    ASSERT_TRUE(writeClaudeHookScript(script, events));
    auto registered = registerClaudeHook(settings, claudeHookCommand(script));
    ASSERT_TRUE(registered) << registered.error().message();

    FakeClaudeCode claudeCode(settings);
    // Comparing the whole vector also catches a command registered twice for one event.
    for (std::string_view name : claudeHookEventNames)
      ASSERT_EQ(claudeCode.commandsFor(name), std::vector<std::string>{claudeHookCommand(script)}) << name;
    auto runs = claudeCode.fire("Stop", event);
    ASSERT_EQ(runs.size(), 1u) << supportName;
    EXPECT_EQ(runs[0].status, 0) << runs[0].errorOutput;
    EXPECT_EQ(runs[0].output, "") << "a hook that prints would answer Claude Code";
    EXPECT_EQ(runs[0].errorOutput, "");

    auto entries = entriesOf(events);
    // A single entry also shows that the temporary file is gone, since dot files are listed.
    ASSERT_EQ(entries.size(), 1u) << supportName;
    EXPECT_TRUE(isNamedLikeAHookEvent(entries[0].filename().string())) << entries[0];
    // mktemp creates its file with 0600 and the rename keeps that mode.
    EXPECT_EQ(vesk::testing::permissionBits(entries[0]), 0600u);
    EXPECT_EQ(vesk::testing::readWholeFile(entries[0]), event);

    // The event is not JSON (the test's bytes carry a tail), so the intake
    // deletes it without effect; a real one is taken.
    std::vector<std::string> taken;
    auto collect = [&](const vesk::json::Value &value) { taken.push_back(value.value("session_id", "")); };
    ASSERT_TRUE(takeClaudeHookEvents(events, vesk::core::dateFromSecondsSince1970(0), collect));
    EXPECT_TRUE(taken.empty());
    claudeCode.fire("UserPromptSubmit", R"({"session_id":"cli-2"})");
    claudeCode.fire("SessionEnd", R"({"session_id":"cli-3"})");
    ASSERT_TRUE(takeClaudeHookEvents(events, vesk::core::dateFromSecondsSince1970(0), collect));
    std::sort(taken.begin(), taken.end()); // two runs may share a modification time
    EXPECT_EQ(taken, (std::vector<std::string>{"cli-2", "cli-3"}));
    EXPECT_TRUE(entriesOf(events).empty());

    // A deleted event folder is made again by the script, private.
    fs::remove(events);
    // The folder could be removed just above only because the intake had emptied it. Under umask
    // 077, mkdir -p makes it with 0777 less 077, which is 0700.
    claudeCode.fire("Notification", "{}");
    EXPECT_EQ(vesk::testing::permissionBits(events), 0700u);
    EXPECT_EQ(entriesOf(events).size(), 1u);
    // The next round starts without a settings file, so its expectation of one command per event
    // does not depend on what this round registered.
    fs::remove_all(home / ".claude");
  }
}

} // namespace
