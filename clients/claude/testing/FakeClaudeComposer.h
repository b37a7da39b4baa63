#pragma once

// The composer of the fake Claude Desktop's window, as the bridge sees it
// through Accessibility:
//
//   window
//     main pane (a group over the whole window)
//       page (a web area; its "AXURL" names the task on screen)
//         composer group (in the window's lower half)
//           text area (settable "AXValue", focusable)
//             line (a static text that can hold the focus)
//           controls: permission, model and effort popups, each with a
//           menu of rows, and the fast-mode indicator
//
// Command-V (key 9 with Command) posted to the process puts the
// pasteboard's plain string at the end of the text area's value at once,
// after a delay on the executor's clock, or never. Faults: a second text
// area beside the first, and a window whose frame cannot be read.
//
// The fake Claude Desktop must run when the composer is built, and outlive
// it; the composer takes the application's events while it lives.

#include <optional>
#include <string>
#include <vector>

#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::claude::testing {

class FakeClaudeComposer {
public:
  // Builds the composer with the popups 'Accept edits', 'Model 4.5' and
  // 'Effort: High', an indicator reading "Fast mode off", and the text
  // area holding nothing (and not focused).
  FakeClaudeComposer(FakeClaudeDesktop &claude, platform::SimulatedDesktop &desktop, core::Executor &executor);
  ~FakeClaudeComposer();
  FakeClaudeComposer(const FakeClaudeComposer &) = delete;
  FakeClaudeComposer &operator=(const FakeClaudeComposer &) = delete;

  const platform::SimulatedElementRef &mainPane() const { return mainPane_; }
  const platform::SimulatedElementRef &page() const { return page_; }
  const platform::SimulatedElementRef &group() const { return group_; }
  const platform::SimulatedElementRef &textArea() const { return textArea_; }
  const platform::SimulatedElementRef &line() const { return line_; }
  const platform::SimulatedElementRef &controls() const { return controls_; }
  const platform::SimulatedElementRef &permissionPopup() const { return permission_; }
  const platform::SimulatedElementRef &modelPopup() const { return model_; }
  const platform::SimulatedElementRef &effortPopup() const { return effort_; }
  const platform::SimulatedElementRef &fastModeIndicator() const { return indicator_; }

  std::string text() const;
  void setText(std::string text);

  // The page shows the task with this session id ("AXURL" a URL value, or
  // a string with `asString`), or the new-task page (no "AXURL").
  void showTask(const std::string &sessionID, bool asString = false);
  void showNewTask();

  // A popup ("AXPopUpButton") labelled `text` in its title, holding a menu
  // ("AXMenu") of rows ("AXMenuItem") titled `rows`.
  static platform::SimulatedElementRef popup(std::string text, const std::vector<std::string> &rows);
  // Claude opens a menu of rows titled `rows` (outside the popups) and
  // focuses its first row, or the menu itself when it has none.
  platform::SimulatedElementRef openMenu(const std::vector<std::string> &rows);

  // How Command-V is taken: at once (the default), after `delay`, or never.
  void takePastesAtOnce();
  void takePastesAfter(core::Nanoseconds delay);
  void ignorePastes();
  int pastesReceived() const { return pastesReceived_; }

  // Faults.
  // A second text area in the lower half, beside the first; returned.
  platform::SimulatedElementRef addSecondTextArea();
  // The window's "AXPosition" cannot be read, so neither can its frame.
  void makeWindowFrameUnreadable();

  // What the composer does with an event its application received (a
  // paste); another fake that takes the application's events over passes
  // them on through this.
  void handleEvent(const platform::InputEvent &event);

private:
  void paste();

  FakeClaudeDesktop &claude_;
  platform::SimulatedDesktop &desktop_;
  core::Executor &executor_;
  platform::SimulatedElementRef mainPane_;
  platform::SimulatedElementRef page_;
  platform::SimulatedElementRef group_;
  platform::SimulatedElementRef textArea_;
  platform::SimulatedElementRef line_;
  platform::SimulatedElementRef controls_;
  platform::SimulatedElementRef permission_;
  platform::SimulatedElementRef model_;
  platform::SimulatedElementRef effort_;
  platform::SimulatedElementRef indicator_;
  std::optional<core::Nanoseconds> pasteDelay_ = core::Nanoseconds{0};
  int pastesReceived_ = 0;
  pid_t process_ = 0;
  std::vector<core::TimerHandle> pendingPastes_;
};

} // namespace vesk::clients::claude::testing
