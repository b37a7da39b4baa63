/*
 * Checks what the function from workspaceURLOpener returns for an accepted URL, a refusal without
 * a reason and a refusal with one. The cases share one simulated desktop, whose record of URLs is
 * compared after the loop.
 */
#include "platform/workspace/URLOpener.h"

#include <gtest/gtest.h>

#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/workspace/UnavailableWorkspace.h"

namespace vesk::platform {
namespace {

TEST(URLOpener, ARefusalCarriesTheDesktopsSentenceWhereItGivesOne) {
  core::ManualExecutor main;
  SimulatedDesktop mac(main);
  mac.setURLHandler([](std::string_view url) { return url.starts_with("claude:"); });
  UnavailableWorkspace noDisplay(main, "no display");

  struct Case {
    const char *name;
    Workspace &workspace;
    const char *url;
    std::optional<URLRefusal> refusal;
  } cases[] = {
      {"accepted", mac, "claude://claude.ai/new", std::nullopt},
      // The Mac's system says nothing of why.
      {"refused without a reason", mac, "codex://threads/new", URLRefusal{}},
      {"a desktop with no workspace", noDisplay, "codex://threads/new",
       URLRefusal{"Links are not available: no display"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = workspaceURLOpener(c.workspace)(c.url);
    if (c.refusal) {
      ASSERT_FALSE(opened);
      // The whole refusal is compared, so a sentence turning up where none is expected fails as
      // well.
      EXPECT_EQ(opened.error(), *c.refusal);
    } else {
      EXPECT_TRUE(opened);
    }
  }
  // The refused codex URL is recorded too, and just once: the other codex case goes to noDisplay.
  EXPECT_EQ(mac.openedURLs(), (std::vector<std::string>{"claude://claude.ai/new", "codex://threads/new"}));
}

} // namespace
} // namespace vesk::platform
