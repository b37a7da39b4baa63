#include "automation/PasteSequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/X11InputEvents.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk::automation;
namespace core = vesk::core;
namespace platform = vesk::platform;
using platform::testing::eventually;

std::optional<std::string> clipboardText(platform::Pasteboard &pasteboard) {
  if (pasteboard.itemCount() == 0)
    return std::nullopt;
  auto bytes = pasteboard.data(0, platform::plainTextPasteboardType);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->view());
}

// The paste sequence on a private X display: the host's clipboard and XTest
// input on one connection, the user's clipboard (another program) on a
// connection of its own, and the test window in front, which pastes
// CLIPBOARD on Control-V and records what it got. The settle runs on the
// virtual clock, advanced once the window has pasted.
class X11PasteSequence : public platform::testing::X11DesktopTest<X11PasteSequence> {
public:
  static platform::testing::X11DesktopTestOptions desktopOptions() { return {.input = true, .pasteboards = true}; }

protected:
  void setUpDesktop() override {
    ASSERT_TRUE(input_ && input_->canPost());
    testWindow_ = openWindow("Composer");
    ASSERT_TRUE(testWindow_);
    pastes = std::make_unique<PasteSequence>(main, *hostPasteboard_, *input_);

    // What the user had copied, in another program.
    otherPasteboard_->clearContents();
    ASSERT_TRUE(otherPasteboard_->setString("the user's text", platform::plainTextPasteboardType));
    ASSERT_TRUE(eventually([&] { return clipboardText(*hostPasteboard_) == "the user's text"; }));
  }

  using Outcome = std::shared_ptr<std::optional<core::TaskResult<PasteResult>>>;
  Outcome paste(const std::string &text) {
    auto outcome = std::make_shared<std::optional<core::TaskResult<PasteResult>>>();
    core::start(main, pastes->paste(text, testWindow_->pid()),
                [outcome](core::TaskResult<PasteResult> result) { outcome->emplace(std::move(result)); });
    main.runUntilIdle();
    return outcome;
  }

  bool windowPasted(const std::string &text) {
    return eventually([&] {
      for (const auto &line : testWindow_->lines())
        if (line == "pasted " + text)
          return true;
      return false;
    });
  }

  core::ManualExecutor main;
  std::unique_ptr<PasteSequence> pastes;
};

TEST_F(X11PasteSequence, TheWindowGetsTheTextAndTheUsersClipboardComesBack) {
  auto outcome = paste("Summarise the log");
  ASSERT_TRUE(windowPasted("Summarise the log"));
  EXPECT_FALSE(*outcome);

  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ((***outcome).outcome, PasteOutcome::pasted);
  // Another program reads the user's text again, through the server.
  EXPECT_TRUE(eventually([&] { return clipboardText(*otherPasteboard_) == "the user's text"; }));
  EXPECT_EQ(clipboardText(*hostPasteboard_), "the user's text");
}

TEST_F(X11PasteSequence, WhatTheUserCopiedDuringThePasteIsKept) {
  auto outcome = paste("Dictated words");
  ASSERT_TRUE(windowPasted("Dictated words"));
  const std::int64_t afterPaste = hostPasteboard_->changeCount();
  otherPasteboard_->clearContents();
  ASSERT_TRUE(otherPasteboard_->setString("copied meanwhile", platform::plainTextPasteboardType));
  ASSERT_TRUE(eventually([&] { return hostPasteboard_->changeCount() != afterPaste; }));

  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome);
  // The user's program still owns its text: nothing was put back over it.
  EXPECT_TRUE(eventually([&] { return clipboardText(*hostPasteboard_) == "copied meanwhile"; }));
  EXPECT_EQ(clipboardText(*otherPasteboard_), "copied meanwhile");
}

} // namespace
