// The live set of the Codex service's channels, built as the host builds
// it, on a temporary home folder: where each channel reads and writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "automation/PasteSequence.h"
#include "clients/chatgpt/testing/FakeChatGPTIPCServer.h"
#include "clients/codex/CodexClient.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using vesk::automation::testing::PumpedExecutor;

// "CODEX_HOME" moves the keybindings file only: the desktop application's
// socket, the session logs and the thread database stay in ".codex" below
// the home folder.
TEST(CodexLiveSet, OnlyTheKeybindingsFollowCodexHome) {
  // It listens on ".codex/ipc/ipc.sock" below its own short home folder.
  FakeChatGPTIPCServer desktopApplication;
  const std::filesystem::path home = desktopApplication.home();
  const std::filesystem::path dotCodex = home / ".codex";
  // The turn belongs to thread T1, the name at the end of the file name. Its answer "Done." lies
  // below the fake's home, so reading it back in every case shows that the log folder did not
  // move.
  writeText(dotCodex / "sessions" / "2025" / "03" / "04" / "rollout-2025-03-04T05-06-07-T1.jsonl",
            joinedLines({taskStarted("turn1"), assistantMessage("final_answer", outputText("Done."))}));
  // The row holds the model and effort that the settings reader must return in all three cases,
  // whatever the variable says.
  vesk::testing::executeSQL(dotCodex / "state_5.sqlite", R"(
      CREATE TABLE threads (id TEXT PRIMARY KEY, model TEXT, reasoning_effort TEXT);
      INSERT INTO threads VALUES ('T1', 'gpt-a', 'high');)");
  vesk::testing::TemporaryDirectory elsewhere;

  struct Case {
    const char *name;
    std::optional<std::string> codexHome;
    std::filesystem::path keymap;
  };
  const Case cases[] = {
      {"unset", std::nullopt, dotCodex / "keybindings.json"},
      {"empty", "", dotCodex / "keybindings.json"},
      {"set", (elsewhere / "codex").string(), elsewhere / "codex" / "keybindings.json"},
  };
  // HOME names the same folder that is passed as the home below, so the two sources cannot
  // disagree.
  vesk::testing::ScopedEnvironmentVariable homeVariable("HOME", home.string());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Put back as it was when the case ends.
    vesk::testing::ScopedEnvironmentVariable codexVariable("CODEX_HOME", c.codexHome.value_or(""));
    // An absent value reaches the scoped variable as an empty string. Without this removal the
    // "unset" case would merely repeat the "empty" one.
    if (!c.codexHome)
      ::unsetenv("CODEX_HOME");
    // Both possible places are cleared, since a file left by an earlier case would satisfy the
    // existence check.
    std::filesystem::remove(dotCodex / "keybindings.json");
    std::filesystem::remove_all(elsewhere / "codex");

    PumpedExecutor main;
    platform::SimulatedDesktop desktop{main};
    platform::MemoryUserDefaults defaults;
    automation::PasteSequence pastes(main, desktop, desktop);
    // The cases share one fake server and its count keeps growing, so each case compares with its
    // own starting value.
    const auto connectionsBefore = desktopApplication.connections();
    {
      // The set lives in its own block so that it is destroyed while the executor, desktop and
      // defaults it refers to still exist.
      auto live = makeLiveCodexIntegrationDependencies(
          CodexLiveEnvironment{main, desktop, desktop, [] { return true; }, desktop, pastes, defaults,
                               core::systemWallClock(), home, nullptr},
          dotCodex / ".codex-global-state.json")
                      .value();

      ASSERT_TRUE(live.keyboardShortcuts->installKeybindings());
      EXPECT_TRUE(std::filesystem::exists(c.keymap));
      // The right side is true for "unset" and "empty" and false for "set", where the default file
      // must be absent.
      EXPECT_EQ(std::filesystem::exists(dotCodex / "keybindings.json"), c.keymap == dotCodex / "keybindings.json");

      // The outer optional says that the callback ran, the inner one that settings were found. A
      // failed read therefore ends the wait and fails the comparison.
      std::optional<std::optional<CodexThreadSettings>> settings;
      core::start(main, live.threadSettingsReader->read("T1"), [&settings](auto read) {
        settings.emplace(read ? *read : std::nullopt);
      });
      ASSERT_TRUE(main.pumpUntil([&] { return settings.has_value(); }));
      EXPECT_EQ(*settings, (CodexThreadSettings{"gpt-a", "high"}));

      std::optional<std::optional<std::string>> text;
      core::start(main, live.sessionObserver->latestAssistantTurn("T1"), [&text](auto turn) {
        // Each layer is tested before the text is taken; an empty one gives no text, which differs
        // from "Done.".
        text.emplace(turn && *turn && **turn ? (**turn)->text : std::nullopt);
      });
      ASSERT_TRUE(main.pumpUntil([&] { return text.has_value(); }));
      EXPECT_EQ(*text, std::optional<std::string>("Done."));

      std::optional<bool> followed;
      core::start(main, live.desktopIPC->updateFollowedThreads({"T1"}),
                  [&followed](auto updated) { followed = updated && *updated; });
      ASSERT_TRUE(main.pumpUntil([&] { return followed.has_value(); }));
      EXPECT_TRUE(*followed);
      // One connection more shows that the update reached the socket below the home folder.
      EXPECT_EQ(desktopApplication.connections(), connectionsBefore + 1);
    }
    // Work posted while the set was torn down runs here, before the executor goes.
    main.runUntilIdle();
  }
}

} // namespace
