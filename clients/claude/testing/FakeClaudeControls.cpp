/*
 * Turns key presses into changes of the simulated composer. A key event taken from the
 * application's chain picks a control, whose shortcut builds a menu or slider in the element tree;
 * pressing a row records its title, rewrites the popup's title and takes the menu down again. For
 * menus the popup's title is the sole record of the current choice, so it is read back whenever a
 * menu is built, while the slider keeps its own step and copies it into the popup. Request answers
 * and the new-task link share the same object but work apart from the menus.
 */
#include "clients/claude/testing/FakeClaudeControls.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/Unicode.h"
#include "platform/input/InputEvents.h"

namespace vesk::clients::claude::testing {

using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

constexpr std::uint16_t keyI = 34;
constexpr std::uint16_t keyE = 14;
constexpr std::uint16_t keyM = 46;
constexpr std::uint16_t keyReturn = 36;
constexpr std::uint16_t keyEscape = 53;
// Flags outside these four are dropped before comparing, so that shortcuts can be matched by
// equality.
constexpr std::uint64_t modifierMask = platform::eventFlags::command | platform::eventFlags::control |
                                       platform::eventFlags::alternate | platform::eventFlags::shift;

std::vector<FakeClaudeMenuRow> rowsTitled(const std::vector<std::string> &titles) {
  std::vector<FakeClaudeMenuRow> rows;
  for (const auto &title : titles)
    rows.push_back(FakeClaudeMenuRow{title, std::nullopt, std::nullopt, false, {}});
  return rows;
}

std::string popupTitle(const SimulatedElementRef &popup) {
  auto value = popup->attributeValue("AXTitle");
  const std::string *text = value ? value->text() : nullptr;
  return text ? *text : std::string();
}

} // namespace

FakeClaudeControls::FakeClaudeControls(FakeClaudeDesktop &claude, FakeClaudeComposer &composer,
                                       core::Executor &executor)
    : claude_(claude), composer_(composer), executor_(executor) {
  // The vector is filled here and must not grow afterwards: the press handlers of open rows keep
  // references to its elements.
  controls_.push_back(Control{"model", composer.modelPopup(), rowsTitled({"Model 4.5", "Model 4.1"})});
  controls_.push_back(Control{"reasoning", composer.effortPopup(), rowsTitled({"Low", "Medium", "High"})});
  controls_.push_back(Control{"permissions", composer.permissionPopup(),
                              rowsTitled({"Ask permissions", "Accept edits", "Plan mode"})});
  // A closed popup shows no rows.
  for (auto &control : controls_)
    for (const auto &child : std::vector<SimulatedElementRef>(control.popup->childElements()))
      control.popup->removeChild(child);

  // The chain holds this handler weakly, so it stays in force as long as the link in `events_`
  // does. Claude must already be running, since a link made without an instance is attached to
  // nothing.
  events_ = claude.chainEvents([this](const platform::InputEvent &event) { return handleEvent(event); });
  claude.onOpenURL([this](std::string_view url) {
    if (url != "claude://code/new" || !newTaskDelay_)
      return;
    // A zero delay shows the page inside the call that opens the link, without a turn of the
    // executor. The delay is read when the link arrives, so changing it leaves timers already
    // started alone.
    if (*newTaskDelay_ == core::Nanoseconds{0})
      composer_.showNewTask();
    else
      pending_.push_back(executor_.postAfter(*newTaskDelay_, [this] { composer_.showNewTask(); }));
  });
}

// Both the waiting timers and the URL listener hold a bare `this`, so they are taken back here.
FakeClaudeControls::~FakeClaudeControls() {
  for (auto &pending : pending_)
    pending.cancel();
  claude_.onOpenURL({});
}

// The id must be one of those set up in the constructor; an unknown one trips the assertion.
FakeClaudeControls::Control &FakeClaudeControls::control(std::string_view targetID) {
  auto found = std::find_if(controls_.begin(), controls_.end(),
                            [targetID](const Control &control) { return control.targetID == targetID; });
  assert(found != controls_.end());
  return *found;
}

// Takes effect at the next opening, as an open menu has its items already. The popup's title
// stays, so the new rows may include none that is marked as current.
void FakeClaudeControls::setRows(std::string_view targetID, std::vector<FakeClaudeMenuRow> rows) {
  control(targetID).rows = std::move(rows);
}

// `current` must be an index into `steps`: {"Low", "High"} with 1 makes the popup read "Effort:
// High". A slider already open is not redrawn.
void FakeClaudeControls::useEffortSlider(std::vector<std::string> steps, std::size_t current) {
  sliderSteps_ = std::move(steps);
  sliderStep_ = current;
  control("reasoning").popup->title("Effort: " + (*sliderSteps_)[current]);
}

void FakeClaudeControls::setFastMode(FakeClaudeFastMode offer, bool on) {
  fastMode_ = offer;
  fastModeOn_ = on;
  composer_.fastModeIndicator()->description(on ? "Fast mode on" : "Fast mode off");
}

void FakeClaudeControls::setOpens(std::string_view targetID, bool flag) { control(targetID).opens = flag; }

void FakeClaudeControls::setKeepsChoice(std::string_view targetID, bool flag) {
  control(targetID).keepsChoice = flag;
}

// Counts openings, so a shortcut pressed while its control is told not to open adds nothing. An
// unknown id gives 0.
int FakeClaudeControls::opened(std::string_view targetID) const {
  for (const auto &control : controls_)
    if (control.targetID == targetID)
      return control.opened;
  return 0;
}

// The effort popup's title carries the "Effort: " prefix that its rows lack, so it must come off
// before "Effort: High" can match the row "High".
std::string FakeClaudeControls::shownChoice(const Control &control) const {
  std::string shown = popupTitle(control.popup);
  if (control.targetID == "reasoning")
    shown = withoutEffortPrefix(shown);
  return normalizedText(shown);
}

// The press is recorded even when the old choice is kept. `title` belongs to the pressed row's own
// handler, so it is used before `close()` lets go of the menu.
void FakeClaudeControls::choose(Control &control, const std::string &title) {
  pressed_.push_back(title);
  if (!control.keepsChoice)
    control.popup->title(control.targetID == "reasoning" ? "Effort: " + title : title);
  close();
}

// Closing first keeps at most one menu or slider open; repeating a shortcut therefore builds a
// fresh menu and does not toggle it.
void FakeClaudeControls::open(Control &control) {
  close();
  ++control.opened;
  if (control.targetID == "reasoning" && sliderSteps_) {
    slider_ = simulatedElement("AXSlider")
                  ->description("Effort")
                  ->attribute("AXValueDescription", platform::AccessibilityValue((*sliderSteps_)[sliderStep_]))
                  ->onAction("AXIncrement", [this](platform::SimulatedElement &) {
                    stepSlider(1);
                    return true;
                  })
                  ->onAction("AXDecrement", [this](platform::SimulatedElement &) {
                    stepSlider(-1);
                    return true;
                  });
    // The slider sits among the controls, not under its popup, and it neither takes the focus nor
    // goes through the reshape callback.
    composer_.controls()->child(slider_);
    return;
  }

  openMenu_ = simulatedElement("AXMenu");
  openPopup_ = control.popup;
  const std::string shown = shownChoice(control);
  for (const auto &row : control.rows) {
    auto item = simulatedElement("AXMenuItem")->title(row.title);
    item->child(simulatedElement("AXStaticText")->value(row.title));
    for (const auto &note : row.notes)
      item->child(simulatedElement("AXStaticText")->value(note));
    if (row.enabled)
      item->enabled(*row.enabled);
    if (row.hidden)
      item->hidden(true);
    // A row's own value wins over the computed mark. Otherwise, with the popup at "Accept edits",
    // that row gets true and the others get no "AXValue" at all.
    if (row.value)
      item->value(*row.value);
    else if (normalizedText(row.title) == shown)
      item->value(true);
    item->onAction("AXPress", [this, &control, title = row.title](platform::SimulatedElement &) {
      choose(control, title);
      return true;
    });
    openMenu_->child(item);
  }
  // The item's title names what a press would do, so it reads "Disable fast mode" while the mode
  // is on.
  if (control.targetID == "model" && fastMode_ != FakeClaudeFastMode::absent) {
    auto item = simulatedElement("AXMenuItem")->title(fastModeOn_ ? "Disable fast mode" : "Enable fast mode");
    if (fastMode_ != FakeClaudeFastMode::offered)
      item->enabled(false);
    item->onAction("AXPress", [this](platform::SimulatedElement &) {
      // Recorded before the switch, so that the entry matches the title that was pressed.
      pressed_.push_back(fastModeOn_ ? "Disable fast mode" : "Enable fast mode");
      setFastMode(fastMode_, !fastModeOn_);
      close();
      return true;
    });
    openMenu_->child(item);
    if (fastMode_ == FakeClaudeFastMode::requiresCredits)
      openMenu_->child(simulatedElement("AXStaticText")->value("Requires usage credits"));
  }
  control.popup->child(openMenu_);
  if (focusesMenu_)
    claude_.focus(openMenu_);
  // Runs last, so the callback sees the menu complete, attached and, unless told otherwise,
  // focused.
  if (reshapeMenu_)
    reshapeMenu_(openMenu_);
}

void FakeClaudeControls::close() {
  if (openMenu_) {
    // Asked before the menu goes: the text area gets the focus back only if the menu itself still
    // held it.
    const bool focused = claude_.focusedElement() == openMenu_;
    if (auto parent = openMenu_->parent())
      parent->removeChild(openMenu_);
    openMenu_ = nullptr;
    openPopup_ = nullptr;
    if (focused)
      claude_.focus(composer_.textArea());
  }
  if (slider_) {
    if (auto parent = slider_->parent())
      parent->removeChild(slider_);
    slider_ = nullptr;
  }
}

void FakeClaudeControls::stepSlider(int direction) {
  if (!sliderSteps_ || !slider_)
    return;
  // With three steps, index 2 stays at 2 because 2 + 1 is not below 3; the check for 0 keeps the
  // unsigned index from wrapping.
  if (direction > 0 && sliderStep_ + 1 < sliderSteps_->size())
    ++sliderStep_;
  else if (direction < 0 && sliderStep_ > 0)
    --sliderStep_;
  const std::string &step = (*sliderSteps_)[sliderStep_];
  slider_->attribute("AXValueDescription", platform::AccessibilityValue(step));
  control("reasoning").popup->title("Effort: " + step);
}

// Returning false passes the event along the chain. Key releases go that way, as does Command-V,
// which the composer needs.
bool FakeClaudeControls::handleEvent(const platform::InputEvent &event) {
  const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
  if (!key || !key->keyDown)
    return false;
  const std::uint64_t modifiers = event.flags & modifierMask;
  // One Escape both declines a shown request and closes an open menu, and it is taken even when
  // there is neither.
  if (key->keyCode == keyEscape && modifiers == 0) {
    if (requestShown_) {
      requestShown_ = false;
      answers_.push_back("decline");
    }
    close();
    return true;
  }
  if (key->keyCode == keyReturn && modifiers == platform::eventFlags::command) {
    if (requestShown_) {
      requestShown_ = false;
      answers_.push_back("approve");
    }
    return true;
  }
  if (modifiers != (platform::eventFlags::command | platform::eventFlags::shift))
    return false;
  std::string_view targetID;
  if (key->keyCode == keyI)
    targetID = "model";
  else if (key->keyCode == keyE)
    targetID = "reasoning";
  else if (key->keyCode == keyM)
    targetID = "permissions";
  else
    return false;
  // The shortcut is taken even if the control does not open; a menu already open then stays as it
  // was.
  Control &opened = control(targetID);
  if (opened.opens)
    open(opened);
  return true;
}

} // namespace vesk::clients::claude::testing
