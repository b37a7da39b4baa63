/*
 * Puts a composer into the fake application's window as a tree of accessibility elements and makes
 * it react to Command-V. The constructor builds the tree and registers handleEvent(), which counts
 * each paste and then, depending on pasteDelay_, calls paste() at once, posts it on the executor
 * or drops it. The text lives only in the text area's AXValue, which text() and setText() read and
 * write. The handler and the posted pastes hold a pointer to this object, so the destructor has to
 * undo both.
 */
#include "clients/claude/testing/FakeClaudeComposer.h"

#include <utility>

#include "platform/input/InputEvents.h"
#include "platform/pasteboard/Pasteboard.h"

namespace vesk::clients::claude::testing {

using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

// A virtual key code, which names a key on the keyboard rather than a character.
constexpr std::uint16_t keyV = 9;

} // namespace

FakeClaudeComposer::FakeClaudeComposer(FakeClaudeDesktop &claude, platform::SimulatedDesktop &desktop,
                                       core::Executor &executor)
    : claude_(claude), desktop_(desktop), executor_(executor) {
  const SimulatedElementRef window = claude.window();
  // The window of FakeClaudeDesktop's default frame: (80, 60, 1280, 820).
  auto windowFrame = [&window] {
    // A position or size that is missing or cannot be read counts as zero, so the layout below
    // still gets numbers.
    auto position = window->attributeValue("AXPosition");
    auto size = window->attributeValue("AXSize");
    platform::AccessibilityPoint origin =
        position && position->packed() ? position->packed()->point().value_or(platform::AccessibilityPoint{})
                                       : platform::AccessibilityPoint{};
    platform::AccessibilitySize extent =
        size && size->packed() ? size->packed()->size().value_or(platform::AccessibilitySize{})
                               : platform::AccessibilitySize{};
    return platform::AccessibilityRect{origin, extent};
  }();
  const double x = windowFrame.origin.x;
  const double y = windowFrame.origin.y;
  const double width = windowFrame.size.width;
  const double height = windowFrame.size.height;

  mainPane_ = simulatedElement("AXGroup")->frame(x, y, width, height);
  page_ = simulatedElement("AXWebArea")->frame(x, y, width, height);
  // The composer is placed from the window's bottom edge. With the default frame the group lies at
  // (280, 710) and is 880 by 150; the text area at (300, 720) and the controls at (300, 790) both
  // fit inside it.
  group_ = simulatedElement("AXGroup")->frame(x + 200, y + height - 170, width - 400, 150);
  textArea_ = simulatedElement("AXTextArea")->frame(x + 220, y + height - 160, width - 440, 60)->value("")->settable(
      "AXValue");
  line_ = simulatedElement("AXStaticText")->frame(x + 224, y + height - 156, width - 448, 20)->value("");
  claude.makeFocusable(textArea_);
  claude.makeFocusable(line_);
  textArea_->child(line_);

  controls_ = simulatedElement("AXGroup")->frame(x + 220, y + height - 90, width - 440, 60);
  permission_ = popup("Accept edits", {"Ask permissions", "Accept edits", "Plan mode"});
  model_ = popup("Model 4.5", {"Model 4.5", "Model 4.1", "Enable fast mode"});
  effort_ = popup("Effort: High", {"Low", "Medium", "High"});
  indicator_ = simulatedElement("AXImage")->description("Fast mode off");
  controls_->children({permission_, model_, effort_, indicator_});

  group_->children({textArea_, controls_});
  page_->child(group_);
  mainPane_->child(page_);
  window->child(mainPane_);

  // Without a running application the elements still exist, but no keys arrive and no paste is
  // counted.
  if (auto *application = claude.application()) {
    process_ = application->processIdentifier();
    application->onEvent(
        [this](platform::SimulatedApplication &, const platform::InputEvent &event) { handleEvent(event); });
  }
}

FakeClaudeComposer::~FakeClaudeComposer() {
  // A delayed paste that ran after this point would use a destroyed object.
  for (auto &pending : pendingPastes_)
    pending.cancel();
  // Looked up again by process identifier instead of through a kept pointer, because the
  // application may have ended since.
  if (auto *application = desktop_.application(process_))
    application->onEvent({});
}

std::string FakeClaudeComposer::text() const {
  // A missing value, or one that is not text, reads as an empty string.
  auto value = textArea_->attributeValue("AXValue");
  const std::string *text = value ? value->text() : nullptr;
  return text ? *text : std::string();
}

void FakeClaudeComposer::setText(std::string text) { textArea_->value(std::move(text)); }

void FakeClaudeComposer::showTask(const std::string &sessionID, bool asString) {
  const std::string url = "https://claude.ai/epitaxy/" + sessionID;
  // The same address is stored either as plain text or as a URL value, so a test can present both
  // kinds to the code that reads AXURL.
  if (asString)
    page_->attribute("AXURL", platform::AccessibilityValue(url));
  else
    page_->attribute("AXURL", platform::AccessibilityValue(platform::AccessibilityURL{url}));
}

// Takes the attribute away altogether rather than emptying it, so a reader finds no address at
// all.
void FakeClaudeComposer::showNewTask() { page_->removeAttribute("AXURL"); }

// The menu hangs below its button from the start, so its rows can be found without a press;
// openMenu() instead adds a menu to the application element and moves the focus there.
SimulatedElementRef FakeClaudeComposer::popup(std::string text, const std::vector<std::string> &rows) {
  auto menu = simulatedElement("AXMenu");
  for (const auto &row : rows)
    menu->child(simulatedElement("AXMenuItem")->title(row)->actions({"AXPress"}));
  return simulatedElement("AXPopUpButton")->title(std::move(text))->actions({"AXPress"})->child(menu);
}

SimulatedElementRef FakeClaudeComposer::openMenu(const std::vector<std::string> &rows) {
  auto menu = simulatedElement("AXMenu");
  for (const auto &row : rows)
    menu->child(simulatedElement("AXMenuItem")->title(row)->actions({"AXPress"}));
  claude_.applicationElement()->child(menu);
  // The first row takes the focus, or the menu itself when `rows` is empty.
  claude_.focus(menu->childElements().empty() ? menu : menu->childElements().front());
  return menu;
}

// pasteDelay_ has three states: zero pastes within the key event, a positive delay pastes later,
// and no value ignores the key.
void FakeClaudeComposer::takePastesAtOnce() { pasteDelay_ = core::Nanoseconds{0}; }

void FakeClaudeComposer::takePastesAfter(core::Nanoseconds delay) { pasteDelay_ = delay; }

void FakeClaudeComposer::ignorePastes() { pasteDelay_.reset(); }

SimulatedElementRef FakeClaudeComposer::addSecondTextArea() {
  auto position = textArea_->attributeValue("AXPosition");
  auto point = position && position->packed() ? position->packed()->point() : std::nullopt;
  auto second = simulatedElement("AXTextArea")->value("")->settable("AXValue");
  // Sits 30 points below the top of the first area, so at (300, 750) with the default frame. If
  // the first area's position is unreadable, the new one gets no frame.
  if (point)
    second->frame(point->x, point->y + 30, 200, 30);
  claude_.makeFocusable(second);
  group_->child(second);
  return second;
}

// The composer's own elements keep their places, as the constructor has already read the frame.
void FakeClaudeComposer::makeWindowFrameUnreadable() { claude_.window()->failRead("AXPosition"); }

void FakeClaudeComposer::handleEvent(const platform::InputEvent &event) {
  const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
  // The Command flag is tested as a bit, so Command-V with a further modifier also counts; key
  // releases do not.
  if (!key || !key->keyDown || key->keyCode != keyV || (event.flags & platform::eventFlags::command) == 0)
    return;
  // Counted before the delay is looked at, so ignored pastes are included.
  ++pastesReceived_;
  if (!pasteDelay_)
    return;
  if (*pasteDelay_ == core::Nanoseconds{0}) {
    paste();
    return;
  }
  pendingPastes_.push_back(executor_.postAfter(*pasteDelay_, [this] { paste(); }));
}

void FakeClaudeComposer::paste() {
  // The pasteboard is read when the paste happens, not when the key arrives. With a delay, the
  // text inserted is whatever the pasteboard holds by then.
  const auto &items = desktop_.pasteboardItems();
  if (items.empty())
    return;
  for (const auto &[type, data] : items.front().values)
    if (type == platform::plainTextPasteboardType) {
      // Appends at the end, with no caret or selection: "ab" and a pasted "cd" give "abcd". Only
      // the first item's plain text is used; without any, the text stays as it was.
      setText(text() + std::string(data.view()));
      return;
    }
}

} // namespace vesk::clients::claude::testing
