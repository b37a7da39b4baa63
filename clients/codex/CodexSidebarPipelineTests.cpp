// The slot refresh's road through this library: the state file read from
// disk, the rows read from the window, and the resolver ordering the slots.

#include <gtest/gtest.h>

#include <fstream>

#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/codex/CodexAcrylicSlotResolver.h"
#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"
#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace sidebar_pipeline {

using namespace vesk::clients;
using vesk::domain::CodexThreadDescriptor;

// The seconds serve here only to rank threads against each other. t7 gets 1, the oldest of all, so
// its first place below can come only from its pin.
CodexThreadDescriptor thread(std::string id, std::string title, double updated, std::string cwd) {
  CodexThreadDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.title = std::move(title);
  descriptor.updatedAt = vesk::core::Date(vesk::core::Seconds(updated));
  descriptor.cwd = std::move(cwd);
  return descriptor;
}

// Keeps the order and any duplicates, so one comparison checks which threads got a slot, in what
// order and how many.
std::vector<std::string> ids(const std::vector<CodexThreadDescriptor> &threads) {
  std::vector<std::string> result;
  for (const auto &entry : threads)
    result.push_back(entry.id);
  return result;
}

TEST(ChatGPTSidebarPipeline, TheVisibleRowsOrderTheSlotsUntilOneIsUnknown) {
  vesk::testing::TemporaryDirectory home;
  std::filesystem::create_directories(home / ".codex");
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // file before the reader below opens it.
  std::ofstream(home / ".codex" / ".codex-global-state.json") << R"({
    "pinned-thread-ids": ["t7"],
    "project-order": ["web"],
    "local-projects": {"web": {"name": "Web", "rootPaths": ["/src/web/"]}},
    "projectless-thread-ids": ["t1", "t2", "t3"],
    "electron-persisted-atom-state": {"flat-project-sidebar-preferences-v1": {"projectSortMode": "recent"}}
  })";
  auto state = ChatGPTSidebarStateReader(home / ".codex" / ".codex-global-state.json").read();
  // An ASSERT rather than an EXPECT, because `*state` is dereferenced from here on.
  ASSERT_TRUE(state) << state.error().description();

  // Two entries are deliberately untidy: t4's folder reduces to the project root only once its dot
  // parts are resolved, and t6's title has two spaces where the window's row has one.
  const std::vector<CodexThreadDescriptor> threads = {
      thread("t1", "Write the notes", 10, "/tmp"),      thread("t2", "Answer the mail", 20, "/tmp"),
      thread("t3", "Plan the week", 30, "/tmp"),        thread("t4", "Fix the header", 40, "/src/web/./app/.."),
      thread("t5", "Speed up the build", 50, "/src/web"), thread("t6", "Review  the PR", 60, "/src/web"),
      thread("t7", "Pinned chores", 1, "/tmp"),
  };
  // The state order: the pin, the project newest first, the rest newest first.
  const std::vector<std::string> stateSlots = {"t7", "t6", "t5", "t4", "t3", "t2"};
  // Without window titles the state alone decides. Seven threads compete for six slots, and t1,
  // the oldest of the unpinned, is the one left out.
  EXPECT_EQ(ids(CodexAcrylicSlotResolver::resolve(*state, threads, std::nullopt).slots), stateSlots);

  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop(main);
  vesk::clients::chatgpt::testing::FakeChatGPTWindow app(desktop, {0, 25, 1440, 875});
  auto list = app.addList(app.addGroup(0, 280));
  // This order differs from the state's, brings in t1 and leaves out t5, so the slots expected
  // below cannot come from the state order by accident.
  const std::vector<std::string> shown = {"Pinned chores", "Answer the mail", "Review the PR",
                                          "Write the notes", "Fix the header", "Plan the week"};
  std::vector<vesk::platform::SimulatedElementRef> rows;
  for (std::size_t index = 0; index < shown.size(); ++index)
    rows.push_back(app.addRow(list, shown[index], 60 + 32.0 * static_cast<double>(index)));
  ChatGPTSidebarAccessibilityReader reader(
      desktop, main, [] { return true; }, ChatGPTSidebarAccessibilityReader::runningApplicationLookup(desktop),
      [](const ChatGPTSidebarSearchEvent &) {});

  auto resolution = CodexAcrylicSlotResolver::resolve(*state, threads, reader.visibleTaskTitles());
  EXPECT_TRUE(resolution.usesAccessibilityAcrylicOrder);
  EXPECT_EQ(ids(resolution.slots), (std::vector<std::string>{"t7", "t2", "t6", "t1", "t4", "t3"}));
  EXPECT_TRUE(resolution.ambiguousAccessibilitySlots.empty());
  EXPECT_TRUE(resolution.slots.front().isPinned);

  // Row 2 was "Review the PR". The other five titles still match, yet one unknown title gives up
  // the window's order as a whole instead of leaving a gap.
  vesk::clients::chatgpt::testing::FakeChatGPTWindow::setText(rows[2], "A task the host never heard of");
  auto fallback = CodexAcrylicSlotResolver::resolve(*state, threads, reader.visibleTaskTitles());
  EXPECT_FALSE(fallback.usesAccessibilityAcrylicOrder);
  EXPECT_EQ(ids(fallback.slots), stateSlots);
  // Runs whatever is still queued while the reader, the window and the desktop it may refer to are
  // alive.
  main.runUntilIdle();
}

} // namespace sidebar_pipeline
