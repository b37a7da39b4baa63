#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "automation/PasteSequence.h"
#include "clients/mac/MacFocusedTextController.h"
#include "core/Executor.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/workspace/X11Workspace.h"
#include "test_support/Files.h"

namespace vesk::clients {
namespace {

using platform::testing::eventually;

std::optional<std::string> textOf(platform::Pasteboard &pasteboard) {
  if (pasteboard.itemCount() == 0)
    return std::nullopt;
  auto bytes = pasteboard.data(0, platform::plainTextPasteboardType);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->view());
}

// Dictated text delivered on a private X display with openbox, as the host
// wires it: the focused window's application frozen as the target, the
// text pasted with the key its window takes, the user's clipboard and
// primary selection (another program's) put back after. The answer comes
// at the window's read, which the pasteboard's own thread tells the main
// executor once the text is on its way: it may reach main after the text
// has arrived.
class MacFocusedTextOnX11 : public platform::testing::X11DesktopTest<MacFocusedTextOnX11> {
public:
  static platform::testing::X11DesktopTestOptions desktopOptions() {
    return {.input = true, .clientWindows = true, .pasteboards = true};
  }

protected:
  void setUpDesktop() override {
    auto hostPrimary = platform::X11Pasteboard::start(connection_, platform::X11Selection::primary);
    ASSERT_TRUE(hostPrimary) << hostPrimary.error();
    hostPrimary_ = std::move(*hostPrimary);
    auto otherPrimary = platform::X11Pasteboard::start(otherConnection_, platform::X11Selection::primary);
    ASSERT_TRUE(otherPrimary) << otherPrimary.error();
    otherPrimary_ = std::move(*otherPrimary);
    workspace = std::make_unique<platform::X11Workspace>(clientWindows_, main);
    pastes = std::make_unique<automation::PasteSequence>(main, *hostPasteboard_, *input_,
                                                         automation::PasteKeys{workspace.get(), hostPrimary_.get()});
    controller = std::make_unique<MacFocusedTextController>(workspaceFrontReader(*workspace), *pastes);

    // What the user had copied, and what they had selected, in another program.
    otherPasteboard_->clearContents();
    ASSERT_TRUE(otherPasteboard_->setString("the user's copy", platform::plainTextPasteboardType));
    otherPrimary_->clearContents();
    ASSERT_TRUE(otherPrimary_->setString("the user's selection", platform::plainTextPasteboardType));
    ASSERT_TRUE(eventually([&] { return textOf(*hostPasteboard_) == "the user's copy"; }));
  }

  void TearDown() override {
    controller.reset();
    pastes.reset();
    workspace.reset();
    xterm_.end();
  }

  // Dictates `text` into whatever is in front now: the target is frozen,
  // the text pasted, and `arrived` awaited, then the answer, each within
  // the fixtures' bound. The controller's answer.
  std::string dictate(const std::string &text, const std::function<bool()> &arrived) {
    std::optional<core::TaskResult<core::Expected<dictation::MacDictationTarget, domain::DictationActionError>>>
        captured;
    core::start(main, controller->captureTarget(core::Uuid::random()),
                [&captured](auto result) { captured.emplace(std::move(result)); });
    if (!eventually([&] {
          main.runUntilIdle();
          return captured.has_value();
        }) ||
        !*captured)
      return "no target: no answer";
    auto target = std::move(**captured);
    if (!target)
      return "no target: " + target.error().message();
    std::optional<core::TaskResult<core::Expected<std::string, domain::DictationActionError>>> outcome;
    core::start(main, controller->insertText(text, core::Uuid::random(), *target),
                [&outcome](auto result) { outcome.emplace(std::move(result)); });
    EXPECT_TRUE(eventually([&] {
      main.runUntilIdle();
      return arrived();
    })) << "the text did not arrive";
    if (!eventually([&] {
          main.runUntilIdle();
          return outcome.has_value();
        }) ||
        !*outcome)
      return "no answer";
    if (!**outcome)
      return "failed: " + (**outcome).error().message();
    return ***outcome;
  }

  // The user's clipboard and selection are theirs again, as another
  // program reads them through the server.
  void expectTheUsersSelectionsBack() {
    EXPECT_TRUE(eventually([&] { return textOf(*otherPasteboard_) == "the user's copy"; }))
        << textOf(*otherPasteboard_).value_or("(none)");
    EXPECT_TRUE(eventually([&] { return textOf(*otherPrimary_) == "the user's selection"; }))
        << textOf(*otherPrimary_).value_or("(none)");
  }

  core::ManualExecutor main;
  std::unique_ptr<platform::X11Pasteboard> hostPrimary_;
  std::unique_ptr<platform::X11Pasteboard> otherPrimary_;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<automation::PasteSequence> pastes;
  std::unique_ptr<MacFocusedTextController> controller;
  platform::testing::FixtureProcess xterm_;
};

// xterm pastes the primary selection on Shift-Insert, and takes Control-V
// as the terminal's "literal next": the text reaches the program it runs.
TEST_F(MacFocusedTextOnX11, DictationIntoXtermReachesTheProgramItRuns) {
  if (!platform::testing::programOnPath("xterm"))
    GTEST_SKIP() << "xterm is not installed";
  const auto typed = display_->folder() / "typed.txt";
  // The terminal hands each character on at once, without echo.
  auto xterm = display_->spawn(
      {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typed.string() + "'"});
  ASSERT_TRUE(xterm) << xterm.error();
  xterm_ = std::move(*xterm);
  ASSERT_TRUE(eventually([&] {
    auto front = workspace->frontmostApplication();
    return front && front->localizedName == "XTerm" && std::filesystem::exists(typed);
  }));
  EXPECT_EQ(workspace->pasteKey(workspace->frontmostApplication()->processIdentifier),
            platform::PasteKey::shiftInsert);

  EXPECT_EQ(dictate("Summarise the log", [&] { return vesk::testing::readWholeFile(typed) == "Summarise the log"; }),
            "Text inserted in XTerm");
  EXPECT_EQ(vesk::testing::readWholeFile(typed), "Summarise the log");
  expectTheUsersSelectionsBack();
}

// A window that pastes on Control-V gets the text from the clipboard as
// before, and the user's primary selection is not touched.
TEST_F(MacFocusedTextOnX11, DictationIntoAControlVWindowArrivesFromTheClipboard) {
  testWindow_ = openWindow("Notes");
  ASSERT_TRUE(testWindow_);
  ASSERT_TRUE(eventually([&] {
    auto front = workspace->frontmostApplication();
    return front && front->processIdentifier == testWindow_->pid();
  }));
  const std::int64_t selectionBefore = otherPrimary_->changeCount();
  auto pastes = [&] {
    const auto lines = testWindow_->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string &line) { return line.starts_with("pasted "); });
  };
  auto pasted = [&] {
    for (const auto &line : testWindow_->lines())
      if (line == "pasted Close the door")
        return true;
    return false;
  };
  EXPECT_EQ(dictate("Close the door", pasted), "Text inserted in VeskTestWindow");
  EXPECT_EQ(pastes(), 1) << "pasted more than once";
  expectTheUsersSelectionsBack();
  EXPECT_EQ(otherPrimary_->changeCount(), selectionBefore) << "the primary selection was taken";
}

} // namespace
} // namespace vesk::clients
