/*
 * Drives the opener against a simulated desktop and against small lambdas that stand in for the
 * system's URL handling. The desktop records the links it is asked to open, which lets the tests
 * compare the exact encoding and the order of calls. The lambdas cover what the desktop does not:
 * a refusal with a reason, and a count of how often the opener was reached.
 */
#include "clients/chatgpt/ChatGPTThreadOpener.h"

#include <gtest/gtest.h>

#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using vesk::clients::ChatGPTThreadOpener;
using vesk::domain::CodexActionFailure;

TEST(ChatGPTThreadOpener, SendsTheIdAsOnePercentEncodedPathSegment) {
  struct Case {
    std::string id;
    std::string link;
  };
  // "../settings" keeps its dots but not its slash, so it stays one segment. The two UTF-8 bytes
  // of "é" are encoded separately, and an empty id still yields a link, the bare prefix.
  const Case cases[] = {
      {"019a-thread", "codex://threads/019a-thread"},
      {"a b", "codex://threads/a%20b"},
      {"what?now", "codex://threads/what%3Fnow"},
      {"../settings", "codex://threads/..%2Fsettings"},
      {"100%", "codex://threads/100%25"},
      {"x#y", "codex://threads/x%23y"},
      {"keep-._~!$&'()*+,;=:@", "codex://threads/keep-._~!$&'()*+,;=:@"},
      {"caf\xC3\xA9", "codex://threads/caf%C3%A9"},
      {"", "codex://threads/"},
  };
  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop(main);
  // Without a handler that accepts the scheme the desktop refuses the links, as the next test
  // relies on.
  desktop.setURLHandler([](std::string_view url) { return url.starts_with("codex://"); });
  ChatGPTThreadOpener opener(ChatGPTThreadOpener::workspaceOpenURL(desktop));
  std::vector<std::string> expected;
  for (const auto &entry : cases) {
    EXPECT_TRUE(opener.openThread(entry.id).has_value()) << entry.id;
    expected.push_back(entry.link);
  }
  ASSERT_TRUE(opener.openNewThread().has_value());
  expected.emplace_back("codex://threads/new");
  EXPECT_EQ(desktop.openedURLs(), expected);
}

TEST(ChatGPTThreadOpener, ARefusedLinkFailsEachOperationWithItsOwnKind) {
  vesk::core::ManualExecutor main;
  // Nothing installed claims "codex://", as when ChatGPT is missing.
  vesk::platform::SimulatedDesktop desktop(main);
  ChatGPTThreadOpener opener(ChatGPTThreadOpener::workspaceOpenURL(desktop));

  auto thread = opener.openThread("019a");
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().kind, CodexActionFailure::threadUnavailable);
  auto fresh = opener.openNewThread();
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind, CodexActionFailure::chatGPTMissing);
  // The simulated Mac says nothing of why: the kinds' own texts stand.
  EXPECT_EQ(thread.error().detail, "");
  // The desktop records refused links too, so both attempts are counted.
  EXPECT_EQ(desktop.openedURLs().size(), 2u);

  // A desktop that says why is quoted as the detail, each kind kept.
  ChatGPTThreadOpener explained([](std::string_view) -> vesk::platform::URLOpening {
    return vesk::core::Unexpected(vesk::platform::URLRefusal{"No application on this desktop opens codex URLs"});
  });
  for (const auto &refused : {explained.openThread("019a"), explained.openNewThread()}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "No application on this desktop opens codex URLs");
  }
  EXPECT_EQ(explained.openThread("019a").error().kind, CodexActionFailure::threadUnavailable);
  EXPECT_EQ(explained.openNewThread().error().kind, CodexActionFailure::chatGPTMissing);
}

TEST(ChatGPTThreadOpener, AnIdThatIsNotUtf8IsRefusedBeforeAnythingOpens) {
  int opened = 0;
  ChatGPTThreadOpener opener([&opened](std::string_view) -> vesk::platform::URLOpening {
    ++opened;
    return {};
  });
  // The length is passed explicitly. The byte 0xFF cannot occur in UTF-8, so threadURL returns
  // nothing for this id.
  auto result = opener.openThread(std::string("ab\xFF", 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CodexActionFailure::threadUnavailable);
  // The lambda would have accepted the link, so the failure above can only come from the check of
  // the id.
  EXPECT_EQ(opened, 0);
}

} // namespace
