/*
 * Builds the element tree of a new-chat page and plays voice chat on it. The link listener calls
 * show, which attaches the page and focuses the prompt; a press of the voice button leads to
 * startVoice, directly or through a timer, and Escape from the event chain leads to endVoice. The
 * stop button is itself the state: voice chat is active exactly while stopButton_ is set.
 */
#include "clients/claude/testing/FakeClaudeVoicePage.h"

#include <utility>

#include "platform/input/InputEvents.h"

namespace vesk::clients::claude::testing {

using platform::SimulatedElement;
using platform::SimulatedElementRef;
using platform::simulatedElement;

namespace {

constexpr std::uint16_t voiceEscapeKeyCode = 53;

} // namespace

FakeClaudeVoicePage::FakeClaudeVoicePage(FakeClaudeDesktop &claude, core::Executor &executor)
    : claude_(claude), executor_(executor) {
  chat_ = simulatedElement("AXRadioButton")->title("Chat")->value(false);
  chat_->onAction("AXPress", [this](SimulatedElement &) {
    // The press is counted and reported as performed even when it selects nothing, so a caller
    // learns the outcome only by reading the value.
    ++chatPresses_;
    if (chatSelects_) {
      chat_->value(true);
      code_->value(false);
    }
    return true;
  });
  code_ = simulatedElement("AXRadioButton")->title("Code")->value(true)->actions({"AXPress"});
  prompt_ = simulatedElement("AXTextArea")->description("Write your prompt to Claude");
  claude_.makeFocusable(prompt_);
  voiceButton_ = FakeClaudeDesktop::button("Use voice mode", FakeClaudeLabel::description);
  voiceButton_->onAction("AXPress", [this](SimulatedElement &) {
    ++voicePresses_;
    if (!voiceDelay_)
      return true;
    if (*voiceDelay_ == core::Nanoseconds{0})
      startVoice();
    else
      pending_.push_back(executor_.postAfter(*voiceDelay_, [this] { startVoice(); }));
    return true;
  });
  claude_.makeFocusable(voiceButton_);
  page_ = simulatedElement("AXWebArea")
              ->attribute("AXURL", platform::AccessibilityValue(platform::AccessibilityURL{"https://claude.ai/new"}))
              ->children({simulatedElement("AXRadioGroup")->children({chat_, code_}), prompt_, voiceButton_});

  events_ = claude_.chainEvents([this](const platform::InputEvent &event) { return handleEvent(event); });
  claude_.onOpenURL([this](std::string_view url) {
    // The match is exact: a link with anything added, such as a query, is recorded by the fake but
    // does not open the page.
    if (url == "claude://claude.ai/new")
      show();
  });
}

FakeClaudeVoicePage::~FakeClaudeVoicePage() {
  for (auto &pending : pending_)
    pending.cancel();
  // The listener captures this page, so it must be replaced before the page goes. The event link
  // needs no such step, as it ends with its handle.
  claude_.onOpenURL({});
}

void FakeClaudeVoicePage::show() {
  // The page is attached once, but the focus moves on every call, so opening the link again
  // returns the focus to the prompt.
  if (!shown_ && claude_.window())
    claude_.window()->child(page_);
  shown_ = true;
  claude_.focus(prompt_);
}

void FakeClaudeVoicePage::setChatValue(platform::AccessibilityValue value) { chat_->value(std::move(value)); }

void FakeClaudeVoicePage::startVoice() {
  // Several delayed presses can each end up here. A second button would be left behind, because
  // endVoice removes only the one that stopButton_ holds.
  if (stopButton_)
    return;
  stopButton_ = FakeClaudeDesktop::button(stopLabel_, FakeClaudeLabel::description);
  page_->child(stopButton_);
}

void FakeClaudeVoicePage::endVoice() {
  if (!stopButton_)
    return;
  page_->removeChild(stopButton_);
  stopButton_.reset();
}

void FakeClaudeVoicePage::focusOutsidePage() {
  if (!outside_) {
    outside_ = FakeClaudeDesktop::button("New chat");
    if (claude_.window())
      claude_.window()->child(outside_);
  }
  claude_.focus(outside_);
}

void FakeClaudeVoicePage::addSecondVoiceButton() {
  // The label sits in the title and differs in case and spacing, so it equals the first button's
  // only for a search that evens out both.
  page_->child(FakeClaudeDesktop::button("  Use   VOICE mode ", FakeClaudeLabel::title));
}

// Escape ends voice chat while it runs; otherwise it goes on to the rest of
// the window.
bool FakeClaudeVoicePage::handleEvent(const platform::InputEvent &event) {
  const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
  if (!key || key->keyCode != voiceEscapeKeyCode || !stopButton_)
    return false;
  // The press clears stopButton_, so the release that follows fails the check above and goes on to
  // the rest of the window.
  if (key->keyDown)
    endVoice();
  return true;
}

} // namespace vesk::clients::claude::testing
