// The Codex service's desktop commands and approval keys: the real
// shortcut controller on the fake desktop application, and a scripted
// controller for the error tables.

#include <gtest/gtest.h>

#include "clients/chatgpt/testing/FakeChatGPTApplication.h"
#include "clients/codex/testing/CodexActionTestSupport.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using namespace std::chrono_literals;
using domain::CodexActionFailure;
using Error = ChatGPTKeyboardShortcutError;

// Adds to the action fixture a way to run one action to its end on virtual time.
class CodexDesktopCommandTest : public CodexActionTest {
protected:
  // Runs the posted work, moves the clock by `duration` for actions that wait on timers, then runs
  // what those timers released. A missing result fails the test and comes back as a default value,
  // so the caller can still read its fields.
  domain::CodexActionResult run(domain::CodexAction action, core::Nanoseconds duration = {}) {
    auto request = handle(std::move(action));
    main.runUntilIdle();
    if (duration.count() > 0)
      main.advance(duration);
    main.runUntilIdle();
    auto result = resultFor(request);
    EXPECT_TRUE(result);
    return result.value_or(domain::CodexActionResult{});
  }
  static domain::CodexAction command(const char *id) { return domain::CodexActionInvokeDesktopCommand{id}; }
};

// ---- The real controller on the fake application.

class CodexDesktopApplicationCommandTest : public CodexDesktopCommandTest {
protected:
  CodexDesktopApplicationCommandTest() {
    // Launch times come from the executor's virtual clock, so they move with the time the tests
    // advance and not with the machine's.
    desktop.setLaunchClock(main.clock().wallClock());
    // The controller is put in place before build(), which sets up the service that uses it. It
    // shares its keybindings folder with the fake application below.
    shortcuts = simulatedShortcutController(codexHome.path(), defaults, main, desktop);
    build();
  }

  // Installs the bindings, then launches the application so that it binds
  // them.
  void launch() {
    ASSERT_TRUE(shortcuts->installKeybindings());
    core::start(main, ChatGPTKeyboardShortcutController::launchChatGPT(desktop), [](auto) {});
    main.runUntilIdle();
    // The launch needs virtual time to pass; running the posted work alone would not move the
    // clock.
    main.advance(1s);
    ASSERT_TRUE(application.processIdentifier());
  }

  // The keyboard events posted to the application, as key code and
  // whether Command was held, key downs only.
  std::vector<std::pair<std::uint16_t, bool>> keysPosted() const {
    std::vector<std::pair<std::uint16_t, bool>> keys;
    // Key ups are dropped so that one press counts once. The mask reduces the flags to the single
    // question of whether Command was held.
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<platform::KeyboardEvent>(&posted.event.body); key && key->keyDown)
        keys.emplace_back(key->keyCode, (posted.event.flags & 0x100000) != 0);
    return keys;
  }

  // The fake application takes its paths from both folders, so they are declared before it and
  // destroyed after it.
  vesk::testing::TemporaryDirectory codexHome;
  vesk::testing::TemporaryDirectory applications;
  FakeChatGPTApplication application{desktop, codexHome.path(), applications.path()};
};

// Checks the desktop's frontmost process as well as the message, since the message alone would not
// show that a window came forward.
TEST_F(CodexDesktopApplicationCommandTest, FocusBringsTheApplicationForward) {
  launch();
  auto focused = run(command("client.focus"), 1s);
  EXPECT_TRUE(focused.success) << focused.message;
  EXPECT_EQ(focused.message, "Brought Codex to the front");
  EXPECT_EQ(desktop.frontmostProcess(), application.processIdentifier());
}

// The command list comes from the fake application, so it shows that the posted keys matched
// bindings it knows, in the order of the two actions.
TEST_F(CodexDesktopApplicationCommandTest, KeybindingCommandsPostTheInstalledShortcut) {
  launch();
  auto sidebar = run(command("toggleSidebar"));
  ASSERT_TRUE(sidebar.success) << sidebar.message;
  EXPECT_TRUE(sidebar.message.starts_with("Sidebar: ")) << sidebar.message;
  // The label alone would pass the prefix check, so this demands some shortcut text after it.
  EXPECT_GT(sidebar.message.size(), std::string("Sidebar: ").size());
  auto back = run(command("navigateBack"));
  EXPECT_TRUE(back.message.starts_with("Back: ")) << back.message;
  EXPECT_EQ(application.ranCommands(), (std::vector<std::string>{"toggleSidebar", "navigateBack"}));
}

TEST_F(CodexDesktopApplicationCommandTest, BackPostsItsBuiltInDefaultWhenTheKeybindingsCannotBeWritten) {
  // The Codex home is a link to a folder that does not exist: the file
  // reads as missing, and no folder can be made there to write it in.
  std::filesystem::remove_all(codexHome.path());
  // The link takes the place of the removed folder at the same path, so the controller and the
  // fake application keep the path they were given.
  std::filesystem::create_directory_symlink(codexHome.path().string() + "-gone/codex", codexHome.path());
  // The launch is repeated here because launch() insists on a successful installation, which this
  // test rules out.
  core::start(main, ChatGPTKeyboardShortcutController::launchChatGPT(desktop), [](auto) {});
  main.runUntilIdle();
  main.advance(1s);
  ASSERT_TRUE(application.processIdentifier());
  // Confirms the arrangement: with no file written, the shortcut below has to come from the
  // built-in default.
  ASSERT_FALSE(shortcuts->installKeybindings());

  auto back = run(command("navigateBack"));
  EXPECT_TRUE(back.success) << back.message;
  EXPECT_EQ(back.message, "Back: CmdOrCtrl+[");
  EXPECT_EQ(application.ranCommands(), (std::vector<std::string>{"navigateBack"}));
  // exists() follows the link, so this also shows that the missing target was not created.
  EXPECT_FALSE(std::filesystem::exists(codexHome.path() / "keybindings.json"));
}

TEST_F(CodexDesktopApplicationCommandTest, AnUnknownCommandTouchesNothing) {
  launch();
  // Events left from the launch are dropped, so that any event found below would belong to the
  // refused command.
  desktop.clearPostedEvents();
  auto refused = run(command("openSettings"));
  EXPECT_EQ(refused.failure, CodexActionFailure::keyboardShortcutUnavailable);
  EXPECT_TRUE(desktop.postedEvents().empty());
  EXPECT_TRUE(application.ranCommands().empty());
}

// The answer comes back from the call itself, without run() or a request identifier. Before the
// launch it must fail and post no key; afterwards each decision posts one key press.
TEST_F(CodexDesktopApplicationCommandTest, ComposerKeysAnswerWithEscapeOrCommandReturn) {
  EXPECT_EQ(service->respondWithComposerKey(domain::CodexApprovalDecision::approve, "Fix").error(),
            CodexActionThrown(CodexActionFailure::chatGPTMissing))
      << "not running";
  EXPECT_TRUE(keysPosted().empty());

  launch();
  desktop.clearPostedEvents();
  // Without a title the message is the bare decision; with one, the title follows it, as in
  // "Approved Fix the build".
  EXPECT_EQ(service->respondWithComposerKey(domain::CodexApprovalDecision::decline, std::nullopt).value_or(""),
            "Declined");
  EXPECT_EQ(service->respondWithComposerKey(domain::CodexApprovalDecision::approve, "Fix the build").value_or(""),
            "Approved Fix the build");
  // Declining presses Escape without Command, approving presses Return with it. The list is
  // compared whole, so an extra key or another order fails.
  const std::uint16_t escape = 53, returnKey = 36;
  EXPECT_EQ(keysPosted(), (std::vector<std::pair<std::uint16_t, bool>>{{escape, false}, {returnKey, true}}));
}

// ---- Without the application, and the error tables.

TEST_F(CodexDesktopCommandTest, FocusWithoutTheApplicationInstalledIsMissing) {
  // This fixture has no fake application, so the desktop finds nothing to open.
  auto focused = run(command("client.focus"), 1s);
  EXPECT_EQ(focused.failure, CodexActionFailure::chatGPTMissing);
  EXPECT_EQ(focused.message, "ChatGPT could not be opened");
}

// A controller whose answers the tests set. Each call looks at its error field at that moment, so
// a test can change the outcome between two actions without building the service again. With no
// error set, the calls succeed with fixed values.
class ScriptedShortcuts final : public ChatGPTKeyboardShortcutControlling {
public:
  ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() override {
    if (installError)
      return core::Unexpected(ChatGPTKeyboardShortcutFailure(*installError));
    return ChatGPTKeybindingInstallation{};
  }
  core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int) override { co_return ChatGPTKeyboardShortcutResult<>(); }
  core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommand(std::string) override {
    if (commandError)
      co_return core::Unexpected(ChatGPTKeyboardShortcutFailure(*commandError));
    // This text differs from the one postInstalledShortcut() returns, so a message tells which of
    // the two calls the service made.
    co_return std::string("Ctrl+Shift+V");
  }
  ChatGPTKeyboardShortcutResult<std::string> postInstalledShortcut(std::string_view command) override {
    // The error is checked before the command is recorded, so `posted` lists successful posts
    // alone.
    if (postError)
      return core::Unexpected(ChatGPTKeyboardShortcutFailure(*postError));
    posted.emplace_back(command);
    return std::string("Command+[");
  }
  std::optional<Error> installError;
  std::optional<Error> postError;
  std::optional<Error> commandError;
  std::vector<std::string> posted;
};

class CodexScriptedCommandTest : public CodexDesktopCommandTest {
protected:
  CodexScriptedCommandTest() {
    // The member's initialiser has already run when this body starts. The fixture keeps its own
    // typed pointer, through which the tests set errors on the object the service uses.
    shortcuts = scripted;
    build();
  }
  std::shared_ptr<ScriptedShortcuts> scripted = std::make_shared<ScriptedShortcuts>();
};

TEST_F(CodexScriptedCommandTest, VoiceChatMapsEachControllerError) {
  struct Case {
    std::optional<Error> error;
    bool success;
    // Compared for failures only; the success row leaves it at its default.
    CodexActionFailure failure;
    // Null on a failing row means that the failure's default message is expected.
    const char *message;
  };
  // Three errors share the failure `keyboardShortcutUnavailable`. Two of them have a message of
  // their own, which is what tells the user to enable the shortcut or to restart; the invalid
  // keymap falls back to the default text.
  const Case cases[] = {
      {std::nullopt, true, {}, "Voice chat toggled: Ctrl+Shift+V"},
      {Error::accessibilityDenied, false, CodexActionFailure::accessibilityDenied, nullptr},
      {Error::appUnavailable, false, CodexActionFailure::chatGPTMissing, nullptr},
      {Error::appLaunchTimedOut, false, CodexActionFailure::timeout, nullptr},
      {Error::commandUnavailable, false, CodexActionFailure::keyboardShortcutUnavailable,
       "Voice chat shortcut is disabled in ChatGPT"},
      {Error::restartRequired, false, CodexActionFailure::keyboardShortcutUnavailable,
       "Restart ChatGPT once to enable Voice"},
      {Error::invalidKeymap, false, CodexActionFailure::keyboardShortcutUnavailable, nullptr},
  };
  for (const auto &c : cases) {
    // The script is changed in place, and the service built once in the fixture serves every row.
    scripted->commandError = c.error;
    auto result = run(command("realtimeVoice"));
    std::string name = c.error ? std::string(describe(*c.error)) : "success";
    EXPECT_EQ(result.success, c.success) << name;
    if (!c.success) {
      EXPECT_EQ(result.failure, c.failure) << name;
    }
    if (c.message) {
      EXPECT_EQ(result.message, c.message) << name;
    } else if (!c.success) {
      EXPECT_EQ(result.message, domain::defaultMessage(c.failure)) << name;
    }
  }
}

TEST_F(CodexScriptedCommandTest, AFailedInstallIsIgnoredAndThePostsErrorIsMapped) {
  // This error stays set to the end of the test, so each message and failure below arises although
  // the installation cannot succeed.
  scripted->installError = Error::invalidKeymap;
  EXPECT_EQ(run(command("navigateBack")).message, "Back: Command+[");
  EXPECT_EQ(run(command("navigateForward")).message, "Forward: Command+[");
  // Both posts were recorded under the command's own name, in order, which the equal shortcut
  // texts in the messages would not show.
  EXPECT_EQ(scripted->posted, (std::vector<std::string>{"navigateBack", "navigateForward"}));
  struct Case {
    Error error;
    CodexActionFailure failure;
  };
  const Case cases[] = {
      {Error::accessibilityDenied, CodexActionFailure::accessibilityDenied},
      {Error::appUnavailable, CodexActionFailure::chatGPTMissing},
      {Error::invalidKeymap, CodexActionFailure::keyboardShortcutUnavailable},
  };
  for (const auto &c : cases) {
    // Each row replaces the error of the one before. With the installation failing in the same way
    // throughout, the different failures can come only from the post.
    scripted->postError = c.error;
    EXPECT_EQ(run(command("toggleSidebar")).failure, c.failure) << describe(c.error);
  }
}

} // namespace
