// The opener and the shortcut controller against the fake desktop
// application, on the simulated desktop.

#include <gtest/gtest.h>

#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/testing/FakeChatGPTApplication.h"
#include "core/JsonCoding.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
using namespace std::chrono_literals;
using vesk::clients::chatgpt::testing::FakeChatGPTApplication;
using Controller = ChatGPTKeyboardShortcutController;

// Holds one simulated desktop with the fake application on it, all driven by a manual executor, so
// time moves when a test advances it and no test waits for real.
class ChatGPTDesktopApplicationTest : public ::testing::Test {
protected:
  // Gives launches the same wall clock as the controller. Launch times and binding times can then
  // be compared, which the restart tests depend on.
  ChatGPTDesktopApplicationTest() { desktop.setLaunchClock(main.clock().wallClock()); }

  // The controller works on the fixture's own home folder and defaults, so a second one built in
  // the same test would find what the first one stored.
  Controller controller() {
    return Controller(codexHome.path(), defaults, [] { return true; }, Controller::runningChatGPT(desktop),
                      Controller::workspaceLaunch(desktop), {}, Controller::inputEventPoster(desktop),
                      Controller::executorSleep(), main.clock().wallClock(), Controller::workspaceActivate(desktop));
  }

  // Runs the task until it has nothing due, without moving the time. The returned pointer has
  // three layers: `*result` is empty until the task finishes, `**result` is the task's outcome,
  // and `***result` is the value it returned. The result is shared because the task may finish
  // during a later `advance`.
  template <class T>
  std::shared_ptr<std::optional<vesk::core::TaskResult<T>>> start(vesk::core::Task<T> task) {
    auto result = std::make_shared<std::optional<vesk::core::TaskResult<T>>>();
    vesk::core::start(main, std::move(task), [result](vesk::core::TaskResult<T> value) { *result = std::move(value); });
    main.runUntilIdle();
    return result;
  }

  vesk::testing::TemporaryDirectory codexHome;
  vesk::testing::TemporaryDirectory applications;
  // Declared before the desktop and the application because both are built on it; members are
  // destroyed in reverse, so it also outlives them.
  vesk::core::ManualExecutor main;
  vesk::platform::SimulatedDesktop desktop{main};
  vesk::platform::MemoryUserDefaults defaults;
  FakeChatGPTApplication application{desktop, codexHome.path(), applications.path()};
};

TEST_F(ChatGPTDesktopApplicationTest, VoiceOnAFreshHomeInstallsLaunchesAndRunsTheCommand) {
  // With a launch of 700 ms the command is still pending after `start`, and the one second
  // advanced below carries it past the launch.
  desktop.setLaunchDuration("com.openai.codex", 700ms);
  auto shortcuts = controller();
  ASSERT_FALSE(application.processIdentifier());

  auto performed = start(shortcuts.performCommand("realtimeVoice"));
  ASSERT_TRUE(application.processIdentifier());
  EXPECT_EQ(application.boundAccelerators()["realtimeVoice"],
            std::vector<std::string>{"Ctrl+Command+Alt+Shift+V"});
  main.advance(1s);
  ASSERT_TRUE(*performed && **performed);
  ASSERT_TRUE(***performed) << (**performed)->error().message();
  EXPECT_EQ(application.ranCommands(), std::vector<std::string>{"realtimeVoice"});
  EXPECT_FALSE(shortcuts.keybindingStatus().restartRequired);
}

TEST_F(ChatGPTDesktopApplicationTest, ABindingAddedWhileRunningWorksOnlyAfterARelaunch) {
  auto shortcuts = controller();
  auto launched = start(shortcuts.launchChatGPT());
  ASSERT_TRUE(*launched && **launched && ***launched);
  const pid_t first = *application.processIdentifier();
  // Puts a clear gap between the launch and the binding that is installed next, so the binding is
  // plainly the later of the two.
  main.advance(30s);

  auto performed = start(shortcuts.performCommand("realtimeVoice"));
  ASSERT_TRUE(*performed && **performed);
  ASSERT_FALSE(***performed);
  EXPECT_EQ((**performed)->error().kind(), ChatGPTKeyboardShortcutError::restartRequired);
  EXPECT_TRUE(shortcuts.keybindingStatus().restartRequired);
  // The running instance bound its keys before the file had the entry.
  ASSERT_TRUE(shortcuts.postInstalledShortcut("realtimeVoice"));
  EXPECT_TRUE(application.ranCommands().empty());

  // Ends the instance that holds the old bindings; the next command has to launch a new one, which
  // reads the keybindings afresh.
  desktop.terminate(first);
  main.advance(1s);
  auto relaunched = start(shortcuts.performCommand("realtimeVoice"));
  main.advance(1s);
  ASSERT_TRUE(*relaunched && **relaunched);
  ASSERT_TRUE(***relaunched) << (**relaunched)->error().message();
  EXPECT_NE(*application.processIdentifier(), first);
  EXPECT_EQ(application.ranCommands(), std::vector<std::string>{"realtimeVoice"});
  EXPECT_FALSE(shortcuts.keybindingStatus().restartRequired);
  // Once the relaunch has picked up the binding, the stored time of its installation must be gone,
  // or a restart would still seem due.
  EXPECT_FALSE(defaults.value(Controller::voiceBindingInstalledAtKey));
}

TEST_F(ChatGPTDesktopApplicationTest, SidebarDigitsOpenTheItemAtThatPosition) {
  application.setSidebarItems({"Fix the build", "Write the docs", "Ship it", "Plan next"});
  auto shortcuts = controller();
  ASSERT_TRUE(*start(shortcuts.launchChatGPT()));
  // Another application in front: the digit must still reach ChatGPT.
  auto &other = desktop.launch("com.example.editor", "Editor");
  desktop.bringToFront(other.processIdentifier());

  // Positions count from zero: 2 selects the third title, "Ship it".
  auto selected = start(shortcuts.selectSidebarItem(2));
  main.advance(50ms);
  ASSERT_TRUE(*selected && **selected && ***selected);
  EXPECT_EQ(application.openedSidebarItems(), std::vector<std::string>{"Ship it"});
  EXPECT_EQ(desktop.frontmostProcess(), application.processIdentifier());
  EXPECT_TRUE(other.receivedEvents().empty());
}

// An id goes into a single path segment, so "/", the space and "?" become %2F, %20 and %3F instead
// of splitting the link or starting a query.
TEST_F(ChatGPTDesktopApplicationTest, DeepLinksReachTheApplicationEncoded) {
  ChatGPTThreadOpener opener(ChatGPTThreadOpener::workspaceOpenURL(desktop));
  ASSERT_TRUE(opener.openThread("thread/7 ?"));
  ASSERT_TRUE(opener.openNewThread());
  EXPECT_EQ(application.openedDeepLinks(),
            (std::vector<std::string>{"codex://threads/thread%2F7%20%3F", "codex://threads/new"}));
}

} // namespace
