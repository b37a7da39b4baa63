#pragma once

// The fake composer's controls as Claude Desktop works them, and what its
// keys and its new-task link do:
// - Command-Shift-I (key 34) opens the model menu, Command-Shift-E (key 14)
//   the effort menu or the effort slider, Command-Shift-M (key 46) the
//   permission menu. A menu is an "AXMenu" under its popup, focused (unless
//   told not to), of "AXMenuItem" rows titled in "AXTitle" and in a static
//   text inside; "AXValue" is true on the row the popup shows. The model
//   menu ends with its Fast mode item, when offered. Escape closes it; a
//   pressed row changes the popup's text (unless told to keep the old
//   choice) and closes it.
// - The effort slider ("AXSlider" described "Effort") shows its step in
//   "AXValueDescription" and moves with "AXIncrement" and "AXDecrement",
//   staying put at either end; the effort popup follows it.
// - While a request is shown, Command-Return approves it and Escape
//   declines it; the answers are recorded.
// - "claude://code/new" shows the new task's composer at once, after a
//   delay, or never.
//
// The controls are linked into the application's events while they live;
// the keys above are theirs, every other event goes on along the fake's
// event chain (to the composer, or a fake chained before the controls).
// The composer and Claude Desktop must outlive them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::claude::testing {

// One row of a fake menu.
struct FakeClaudeMenuRow {
  std::string title;
  // "AXEnabled", when set.
  std::optional<bool> enabled;
  // "AXValue" in place of the fake's mark of the current choice, when set.
  std::optional<platform::AccessibilityValue> value;
  bool hidden = false;
  // Further static texts inside the row, after its title.
  std::vector<std::string> notes;
};

// How the model menu offers Fast mode.
enum class FakeClaudeFastMode {
  absent,
  offered,
  // The item is disabled, with a "Requires usage credits" notice.
  requiresCredits,
  // The item is disabled, without a notice.
  disabled,
};

class FakeClaudeControls {
public:
  // Menus of 'Model 4.5', 'Model 4.1' (and Fast mode, offered and off);
  // 'Low', 'Medium', 'High'; 'Ask permissions', 'Accept edits', 'Plan
  // mode'. Every control opens and takes a choice.
  FakeClaudeControls(FakeClaudeDesktop &claude, FakeClaudeComposer &composer, core::Executor &executor);
  ~FakeClaudeControls();
  FakeClaudeControls(const FakeClaudeControls &) = delete;
  FakeClaudeControls &operator=(const FakeClaudeControls &) = delete;

  // The rows of the control "model", "reasoning" or "permissions".
  void setRows(std::string_view targetID, std::vector<FakeClaudeMenuRow> rows);
  // The effort control is a slider over these steps, at `current`.
  void useEffortSlider(std::vector<std::string> steps, std::size_t current);
  void setFastMode(FakeClaudeFastMode offer, bool on);
  bool isFastModeOn() const { return fastModeOn_; }
  // False: the control's shortcut does nothing.
  void setOpens(std::string_view targetID, bool flag);
  // True: a pressed row closes the menu and changes nothing.
  void setKeepsChoice(std::string_view targetID, bool flag);
  // False: an opened menu does not take the focus.
  void setFocusesMenu(bool flag) { focusesMenu_ = flag; }
  // Called with each menu as it opens, to reshape it.
  void onMenuOpened(std::function<void(const platform::SimulatedElementRef &menu)> reshape) {
    reshapeMenu_ = std::move(reshape);
  }

  // The open menu or slider; null when none is open.
  const platform::SimulatedElementRef &openMenu() const { return openMenu_; }
  const platform::SimulatedElementRef &slider() const { return slider_; }
  // The titles of the rows pressed, in order.
  const std::vector<std::string> &pressedRows() const { return pressed_; }
  // How many times each shortcut was taken.
  int opened(std::string_view targetID) const;

  // A request waits for an answer: "approve" or "decline".
  void showRequest() { requestShown_ = true; }
  bool isRequestShown() const { return requestShown_; }
  const std::vector<std::string> &answers() const { return answers_; }

  // After "claude://code/new", the new task's composer shows after `delay`
  // (at once for 0, the default), or never.
  void setNewTaskDelay(std::optional<core::Nanoseconds> delay) { newTaskDelay_ = delay; }

  struct Control {
    std::string targetID;
    platform::SimulatedElementRef popup;
    std::vector<FakeClaudeMenuRow> rows;
    bool opens = true;
    bool keepsChoice = false;
    int opened = 0;
  };

private:
  // True when the event was the controls' to take.
  bool handleEvent(const platform::InputEvent &event);
  void open(Control &control);
  void close();
  Control &control(std::string_view targetID);
  std::string shownChoice(const Control &control) const;
  void choose(Control &control, const std::string &title);
  void stepSlider(int direction);

  FakeClaudeDesktop &claude_;
  FakeClaudeComposer &composer_;
  core::Executor &executor_;
  std::vector<Control> controls_;
  std::optional<std::vector<std::string>> sliderSteps_;
  std::size_t sliderStep_ = 0;
  FakeClaudeFastMode fastMode_ = FakeClaudeFastMode::offered;
  bool fastModeOn_ = false;
  bool focusesMenu_ = true;
  std::function<void(const platform::SimulatedElementRef &)> reshapeMenu_;
  platform::SimulatedElementRef openMenu_;
  platform::SimulatedElementRef openPopup_;
  platform::SimulatedElementRef slider_;
  std::vector<std::string> pressed_;
  bool requestShown_ = false;
  std::vector<std::string> answers_;
  std::optional<core::Nanoseconds> newTaskDelay_ = core::Nanoseconds{0};
  std::vector<core::TimerHandle> pending_;
  FakeClaudeEventLink events_;
};

} // namespace vesk::clients::claude::testing
