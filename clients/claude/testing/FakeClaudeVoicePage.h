#pragma once

// The new chat that Claude Desktop opens for "claude://claude.ai/new", as
// voice chat finds it through Accessibility:
//
//   window
//     page (a web area; "AXURL" "https://claude.ai/new")
//       modes: "Chat" and "Code" radio buttons ("AXValue" true on the
//       selected one; "Code" at first)
//       prompt (a text area, which takes the focus when the page opens)
//       "Use voice mode" (a button)
//       "stop" (a button, while voice chat runs)
//
// Pressing "Chat" selects it at once; pressing "Use voice mode" starts
// voice chat at once, after a delay on the executor's clock, or never; the
// Escape key posted to the process ends it. Faults: the focus in the window
// outside the page, a second "Use voice mode" button, a "Chat" that a
// press does not select, a press that never starts voice chat.
//
// The page links itself into the fake's chain of events (it takes Escape
// while voice chat runs) and takes the fake's links while it lives; Claude
// Desktop must run when it is built, and outlive it.

#include <optional>
#include <string>
#include <vector>

#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "core/Executor.h"
#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::claude::testing {

class FakeClaudeVoicePage {
public:
  // Not shown until the link opens it.
  FakeClaudeVoicePage(FakeClaudeDesktop &claude, core::Executor &executor);
  ~FakeClaudeVoicePage();
  FakeClaudeVoicePage(const FakeClaudeVoicePage &) = delete;
  FakeClaudeVoicePage &operator=(const FakeClaudeVoicePage &) = delete;

  // Puts the page into the window and focuses its prompt, as the link does.
  void show();
  bool isShown() const { return shown_; }

  const platform::SimulatedElementRef &page() const { return page_; }
  const platform::SimulatedElementRef &chat() const { return chat_; }
  const platform::SimulatedElementRef &voiceButton() const { return voiceButton_; }
  const platform::SimulatedElementRef &prompt() const { return prompt_; }

  // "Chat"'s "AXValue" as Claude shows it (true, false, "yes", "1", ...).
  void setChatValue(platform::AccessibilityValue value);
  // False: a press of "Chat" is performed and changes nothing.
  void setChatSelectsOnPress(bool flag) { chatSelects_ = flag; }
  int chatPresses() const { return chatPresses_; }

  // How a press of "Use voice mode" starts voice chat: at once (0, the
  // default), after `delay`, or never (none).
  void setVoiceStartDelay(std::optional<core::Nanoseconds> delay) { voiceDelay_ = delay; }
  int voicePresses() const { return voicePresses_; }
  // The label of the button that ends voice chat: "stop" (the default) or
  // "turn off microphone".
  void setStopLabel(std::string label) { stopLabel_ = std::move(label); }
  // Voice chat runs, as if started before.
  void startVoice();
  void endVoice();
  bool isVoiceActive() const { return stopButton_ != nullptr; }

  // Faults.
  // The focus moves to a button of the window outside the page.
  void focusOutsidePage();
  // A second "Use voice mode" button in the page.
  void addSecondVoiceButton();

private:
  bool handleEvent(const platform::InputEvent &event);

  FakeClaudeDesktop &claude_;
  core::Executor &executor_;
  FakeClaudeEventLink events_;
  platform::SimulatedElementRef page_;
  platform::SimulatedElementRef chat_;
  platform::SimulatedElementRef code_;
  platform::SimulatedElementRef prompt_;
  platform::SimulatedElementRef voiceButton_;
  platform::SimulatedElementRef stopButton_;
  platform::SimulatedElementRef outside_;
  bool shown_ = false;
  bool chatSelects_ = true;
  int chatPresses_ = 0;
  int voicePresses_ = 0;
  std::optional<core::Nanoseconds> voiceDelay_ = core::Nanoseconds{0};
  std::string stopLabel_ = "stop";
  std::vector<core::TimerHandle> pending_;
};

} // namespace vesk::clients::claude::testing
