/*
 * Simulates a sidebar whose task rows can be switched by keys. A key event arrives through the
 * event chain, handleEvent turns it into a row index, and showRow notes that index and has the
 * composer show the row's session, at once or through timers. Keys work from the row list, not
 * from the buttons, so they switch tasks even while the sidebar is hidden. The timers hold a
 * pointer to the sidebar, so the destructor has to cancel them.
 */
#include "clients/claude/testing/FakeClaudeSidebar.h"

#include <array>
#include <utility>

#include "platform/input/InputEvents.h"

namespace vesk::clients::claude::testing {

using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

// The position in this array is the row index, so the order matters: code 23 picks index 4 and
// code 22 index 5. Sorting the codes would swap those two rows.
constexpr std::array<std::uint16_t, 6> digitKeyCodes{18, 19, 20, 21, 23, 22};
constexpr std::uint16_t tabKeyCode = 48;

} // namespace

FakeClaudeSidebar::FakeClaudeSidebar(FakeClaudeDesktop &claude, FakeClaudeComposer &composer,
                                     platform::SimulatedDesktop &, core::Executor &executor)
    : claude_(claude), composer_(composer), executor_(executor) {
  container_ = simulatedElement("AXGroup")->description("sidebar")->frame(80, 60, 260, 820);
  toggle_ = FakeClaudeDesktop::button("collapse sidebar", FakeClaudeLabel::description);
  toggle_->frame(350, 70, 28, 28)->onAction("AXPress", [this](platform::SimulatedElement &) {
    if (shown_)
      hide();
    else
      show();
    return true;
  });
  toolbar_ = simulatedElement("AXGroup")->frame(340, 60, 1020, 40)->child(toggle_);
  composer_.mainPane()->child(toolbar_);
  // Runs only after the container and the toggle exist, because it attaches the first and relabels
  // the second.
  show();
  events_ = claude_.chainEvents([this](const platform::InputEvent &event) { return handleEvent(event); });
}

FakeClaudeSidebar::~FakeClaudeSidebar() {
  for (auto &pending : pending_)
    pending.cancel();
}

FakeClaudeSidebarRow FakeClaudeSidebar::row(std::string label, std::string sessionID, double y, double width) {
  return FakeClaudeSidebarRow{std::move(label), std::move(sessionID), FakeClaudeRect{90, y, width, 28}};
}

void FakeClaudeSidebar::setRows(std::vector<FakeClaudeSidebarRow> rows) {
  rows_ = std::move(rows);
  buildRows();
}

void FakeClaudeSidebar::buildRows() {
  for (const auto &element : rowElements_)
    container_->removeChild(element);
  rowElements_.clear();
  for (const auto &row : rows_) {
    auto element = FakeClaudeDesktop::button(row.label);
    element->frame(row.frame.x, row.frame.y, row.frame.width, row.frame.height);
    container_->child(element);
    rowElements_.push_back(element);
  }
}

void FakeClaudeSidebar::show() {
  if (!shown_) {
    buildRows();
    claude_.window()->child(container_);
  }
  shown_ = true;
  FakeClaudeDesktop::setLabel(toggle_, "collapse sidebar", FakeClaudeLabel::description);
}

void FakeClaudeSidebar::hide() {
  if (shown_) {
    claude_.window()->removeChild(container_);
    // The stopped elements stay in the container until the next show, where buildRows replaces
    // them with new ones that answer.
    for (const auto &element : rowElements_)
      element->stopAnswering();
  }
  shown_ = false;
  FakeClaudeDesktop::setLabel(toggle_, "open sidebar", FakeClaudeLabel::description);
}

void FakeClaudeSidebar::makeToggleUnpressable() { toggle_->failAction("AXPress"); }

void FakeClaudeSidebar::flickerOnSwitch(std::string other, core::Nanoseconds flickerAt,
                                        core::Nanoseconds flickerLength) {
  flickerTask_ = std::move(other);
  flickerAt_ = flickerAt;
  flickerLength_ = flickerLength;
}

bool FakeClaudeSidebar::handleEvent(const platform::InputEvent &event) {
  const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
  // Only the press counts. The release of the same key passes on along the chain, even when its
  // press was taken here.
  if (!key || !key->keyDown)
    return false;
  const bool command = (event.flags & platform::eventFlags::command) != 0;
  const bool control = (event.flags & platform::eventFlags::control) != 0;
  const bool shift = (event.flags & platform::eventFlags::shift) != 0;
  if (command && !control) {
    for (std::size_t index = 0; index < digitKeyCodes.size(); ++index)
      if (key->keyCode == digitKeyCodes[index]) {
        // A digit beyond the last row is still taken: with three rows, code 21 (index 3) shows
        // nothing and does not reach the composer.
        if (index < rows_.size())
          showRow(index);
        return true;
      }
  }
  if (control && !command && key->keyCode == tabKeyCode) {
    if (!rows_.empty()) {
      const std::size_t count = rows_.size();
      std::size_t next = 0;
      // The count is added before subtracting because the index is unsigned: with three rows,
      // going back from row 0 gives (0 + 3 - 1) % 3 = 2. With no current row, both directions
      // start at row 0.
      if (current_)
        next = shift ? (*current_ + count - 1) % count : (*current_ + 1) % count;
      showRow(next);
    }
    return true;
  }
  return false;
}

void FakeClaudeSidebar::showRow(std::size_t index) {
  // Set before the delay, so a second Control-Tab during the wait steps on from the row last asked
  // for, not from the one on screen.
  current_ = index;
  // Copied because setRows may replace the rows before the timer fires.
  const std::string sessionID = rows_[index].sessionID;
  // With a switch delay of 100, a flicker at 50 and a length of 20, the task shows at 100, the
  // other task at 150 and the first again at 170.
  after(switchDelay_, [this, sessionID] {
    composer_.showTask(sessionID);
    if (!flickerTask_)
      return;
    const std::string other = *flickerTask_;
    after(flickerAt_, [this, other, sessionID] {
      composer_.showTask(other);
      after(flickerLength_, [this, sessionID] { composer_.showTask(sessionID); });
    });
  });
}

void FakeClaudeSidebar::after(core::Nanoseconds delay, std::function<void()> work) {
  // Without a delay the work runs inside the call, so by default the composer has switched before
  // handleEvent returns and the clock need not move.
  if (delay == core::Nanoseconds{0}) {
    work();
    return;
  }
  pending_.push_back(executor_.postAfter(delay, std::move(work)));
}

} // namespace vesk::clients::claude::testing
