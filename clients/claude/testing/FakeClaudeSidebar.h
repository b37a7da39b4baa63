#pragma once

// The sidebar of the fake Claude Desktop's window, beside the composer's
// main pane:
//
//   window
//     sidebar (a group described "sidebar", present while shown)
//       task rows (buttons at the given frames, labelled as given: a label
//       may carry a prefix, "pinned " and the title)
//     main pane
//       toolbar
//         toggle ("collapse sidebar" while shown, "open sidebar" while
//         hidden; pressing it hides or shows the sidebar)
//
// Hidden, the sidebar's rows are gone: their elements stop answering, and
// showing it again makes new ones.
//
// Keys posted to the process: Command with 18, 19, 20, 21, 23 or 22 shows
// the task of rows 1 to 6; Control-Tab and Control-Shift-Tab the next and
// the previous row's task (wrapping). The composer's page shows the task at
// once or after a delay on the executor's clock, optionally with a flicker:
// another task for a moment after it first showed. Every other event goes
// on along the fake's event chain (to the composer, or a fake chained
// before the sidebar).
//
// The composer must outlive the sidebar; the sidebar is linked into the
// application's events while it lives.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::claude::testing {

struct FakeClaudeSidebarRow {
  std::string label;
  // The task the row opens.
  std::string sessionID;
  FakeClaudeRect frame;
};

class FakeClaudeSidebar {
public:
  // Shown, with no rows.
  FakeClaudeSidebar(FakeClaudeDesktop &claude, FakeClaudeComposer &composer, platform::SimulatedDesktop &desktop,
                    core::Executor &executor);
  ~FakeClaudeSidebar();
  FakeClaudeSidebar(const FakeClaudeSidebar &) = delete;
  FakeClaudeSidebar &operator=(const FakeClaudeSidebar &) = delete;

  // Replaces the rows; the buttons are the container's children in this
  // order, which is the order a search finds them in.
  void setRows(std::vector<FakeClaudeSidebarRow> rows);
  // A row `width` points wide at (x 90, y), 28 high.
  static FakeClaudeSidebarRow row(std::string label, std::string sessionID, double y, double width = 240);
  const std::vector<platform::SimulatedElementRef> &rowElements() const { return rowElements_; }
  const platform::SimulatedElementRef &container() const { return container_; }
  const platform::SimulatedElementRef &toggle() const { return toggle_; }

  bool isShown() const { return shown_; }
  void show();
  void hide();
  // The toggle can no longer be pressed (nor its toolbar).
  void makeToggleUnpressable();

  // How a key's task comes on screen: at once (the default) or after
  // `delay`; with `flicker`, `other` shows from `flickerAt` after that for
  // `flickerLength`, then the task again.
  void switchAfter(core::Nanoseconds delay) { switchDelay_ = delay; }
  void flickerOnSwitch(std::string other, core::Nanoseconds flickerAt, core::Nanoseconds flickerLength);
  // The index of the row whose task the page last showed through a key.
  std::optional<std::size_t> currentRow() const { return current_; }

private:
  // True when the event was the sidebar's to take.
  bool handleEvent(const platform::InputEvent &event);
  void buildRows();
  void showRow(std::size_t index);
  void after(core::Nanoseconds delay, std::function<void()> work);

  FakeClaudeDesktop &claude_;
  FakeClaudeComposer &composer_;
  core::Executor &executor_;
  platform::SimulatedElementRef container_;
  platform::SimulatedElementRef toolbar_;
  platform::SimulatedElementRef toggle_;
  std::vector<FakeClaudeSidebarRow> rows_;
  std::vector<platform::SimulatedElementRef> rowElements_;
  bool shown_ = false;
  core::Nanoseconds switchDelay_{0};
  std::optional<std::string> flickerTask_;
  core::Nanoseconds flickerAt_{0};
  core::Nanoseconds flickerLength_{0};
  std::optional<std::size_t> current_;
  std::vector<core::TimerHandle> pending_;
  FakeClaudeEventLink events_;
};

} // namespace vesk::clients::claude::testing
