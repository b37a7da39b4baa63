// The Codex page's setup in the window, offscreen: the Codex client as the
// program wires it (its service with a real shortcut controller on a
// keybindings file in a temporary Codex home, registered with the real
// server, and handed to the window through the program's functions), the
// fake ChatGPT application on the simulated desktop, and the restart's
// confirmation.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "clients/chatgpt/testing/FakeChatGPTApplication.h"
#include "clients/codex/ChatGPTApplicationRestart.h"
#include "clients/codex/CodexClient.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/testing/RecordingJoystick.h"
#include "domain/BuiltInClientManifests.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using namespace std::chrono_literals;
using window::HostSection;
using window::HostWindow;
using window::HostWindowController;
using Controller = clients::ChatGPTKeyboardShortcutController;

// Drives the Codex page's Setup section through real widgets and checks both what is drawn and
// what happens to the simulated ChatGPT. The constructor builds the client around a real shortcut
// controller, registers it with the server and gives the window a bridge that carries the shortcut
// services. A change then travels from the server's notification through the bridge as a snapshot
// to the window controller, which redraws the page. All of this is posted to `main` and timed by
// its virtual clock, so a test must pump or advance `main` before it looks at the result.
struct CodexSetupInWindow : ::testing::Test, window::testing::ServerOnSimulatedDesktop {
  CodexSetupInWindow() {
    window::testing::qtApplication();
    // Simulated launches are stamped by the same virtual clock that the shortcut controller gets
    // below, so the time ChatGPT launched and the time of an install can be compared.
    desktop.setLaunchClock(main.clock().wallClock());
    clients::codex::testing::CodexServiceHarness harness(main, desktop, defaults, log);
    shortcuts = std::make_shared<Controller>(
        codexHome.path(), defaults, [] { return true; }, Controller::runningChatGPT(desktop),
        Controller::workspaceLaunch(desktop), Controller::AcceleratorIsUsable{}, Controller::inputEventPoster(desktop),
        Controller::executorSleep(), main.clock().wallClock(), Controller::workspaceActivate(desktop));
    // Set before makeClient so that the service uses this controller. The fixture keeps its own
    // pointer to it to count the keymap reads.
    harness.dependencies.keyboardShortcuts = shortcuts;
    client = harness.makeClient(domain::BuiltInClientManifests::codex(), joystick);
    registerCodexClient(client, server);
    // The window's bridge again, now with what the program hands over.
    bridge = window::HostWindowBridge::make(
        main, main,
        window::HostServices{*server, desktop, desktop, opener, codexShortcutServices(client, main, desktop)});
    // The window's requests have to go to the bridge just made, as the poster taken from an
    // earlier one would not lead to these shortcut services.
    window.post = bridge->poster();
    controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
    // The handler uses `controller` without a check, so the controller is made before it and the
    // destructor detaches the bridge before resetting the controller.
    bridge->setSnapshotHandler([this](std::shared_ptr<const window::HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
  }
  ~CodexSetupInWindow() override {
    bridge->detach();
    controller.reset();
    // Widgets given to deleteLater go when their deferred-delete events are delivered. No Qt event
    // loop runs here, so the events are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The server is stopped and `main` drained while the client still exists. The second drain
    // runs what releasing the client has posted.
    server->stop();
    main.runUntilIdle();
    client = {};
    main.runUntilIdle();
  }

  // The window pointer is used unchecked, so call show() on the controller first.
  HostWindow &shown() { return *controller->window(); }
  // The bridge is attached and the first snapshot delivered before the page is chosen, so a test
  // can read setup() right afterwards without pumping again.
  void showCodex() {
    bridge->attach();
    controller->show();
    main.runUntilIdle();
    shown().navigate(HostSection::forClient(window::HostClient::codex));
  }
  // The Setup section as its rows' "title = value <button>", then its
  // footer; empty when the page has none.
  std::vector<std::string> setup() {
    // Titles come from the page's model, but values, button texts and the footer come from the
    // widgets. A row that is in the model and drawn wrongly is therefore noticed. One row reads
    // "Keyboard shortcuts = 2 of 4 <Install>".
    std::vector<std::string> lines;
    const auto *section = shown().page().model().section("setup");
    if (!section)
      return lines;
    for (const auto &row : section->rows) {
      auto *widget = shown().page().findChild<QWidget *>(QString::fromStdString("row:" + row.id));
      lines.push_back(row.title + " = " + widget->findChild<QLabel *>("value")->text().toStdString() + " <" +
                      widget->findChild<QPushButton *>("action")->text().toStdString() + ">");
    }
    lines.push_back(shown().page().findChild<QLabel *>("footer:setup")->text().toStdString());
    return lines;
  }
  void press(const char *row) {
    auto *widget = shown().page().findChild<QWidget *>(QString("row:") + row);
    // A failed assertion here leaves just this helper; the calling test goes on.
    ASSERT_NE(widget, nullptr) << row;
    QTest::mouseClick(widget->findChild<QPushButton *>("action"), Qt::LeftButton);
    main.runUntilIdle();
    // A redraw may leave the replaced widgets waiting for deletion. Removing them now keeps the
    // next findChild from returning an old row of the same name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QMessageBox *dialog() { return shown().page().dialog(); }
  // A dialog must be open, since dialog() is used unchecked. An unknown title gives null.
  QAbstractButton *dialogButton(const char *title) {
    for (auto *button : dialog()->buttons())
      if (button->text() == title)
        return button;
    return nullptr;
  }

  vesk::testing::TemporaryDirectory codexHome;
  vesk::testing::TemporaryDirectory applications;
  // Built from the two folders, so it stands after them; the desktop it refers to belongs to the
  // base class and is there before any of these fields.
  clients::chatgpt::testing::FakeChatGPTApplication application{desktop, codexHome.path(), applications.path()};
  clients::codex::testing::CallLog log = std::make_shared<std::vector<std::string>>();
  clients::testing::RecordingJoystick joystick;
  std::shared_ptr<Controller> shortcuts;
  clients::CodexClient client;
  std::shared_ptr<HostWindowController> controller;
};

TEST_F(CodexSetupInWindow, InstallWhileChatGPTRunsLeavesTheRestartWhichReopensItInTheBackground) {
  const std::string shortcutsFooter = "Codex needs these shortcuts to be driven from your controller.";
  const std::string restartFooter = "Codex reads its shortcuts when it launches. Restart once to finish.";
  // An empty keybindings file: the two navigation commands have built-in
  // defaults and count as bound.
  std::ofstream(clients::codexKeymapPath(codexHome.path())) << "";
  showCodex();
  EXPECT_EQ(setup(), (std::vector<std::string>{"Keyboard shortcuts = 2 of 4 <Install>", shortcutsFooter}))
      << "ChatGPT is not running: no restart row";

  // ChatGPT opened a while before the install.
  core::start(main, Controller::launchChatGPT(desktop), [](auto) {});
  // The half minute lets the launch finish and makes the running ChatGPT clearly older than the
  // keybindings written next.
  main.advance(30s);
  ASSERT_TRUE(application.processIdentifier());
  const pid_t first = *application.processIdentifier();
  // Installing binds the two missing commands, so the "2 of 4" row goes. ChatGPT was launched
  // before that, so the restart row takes its place.
  press("keyboardShortcuts");
  EXPECT_EQ(setup(), (std::vector<std::string>{"Restart Codex = Required <Restart\u2026>", restartFooter}))
      << "drawn again through the change notification";

  // "Cancel" and Escape only close the confirmation.
  for (const char *closing : {"Cancel", "Escape"}) {
    SCOPED_TRACE(closing);
    press("restartCodex");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->text(), "Restart Codex?");
    EXPECT_EQ(dialog()->informativeText(), "ChatGPT will quit and reopen so the new shortcuts take effect.");
    // The restart is the default button, so Return would confirm it. Escape therefore gets its own
    // pass to show that it counts as a refusal.
    EXPECT_EQ(dialog()->defaultButton(), dialogButton("Restart Codex"));
    if (std::string_view(closing) == "Cancel")
      QTest::mouseClick(dialogButton("Cancel"), Qt::LeftButton);
    else
      QTest::keyClick(dialog(), Qt::Key_Escape);
    main.runUntilIdle();
    // The closed dialog is deleted through a deferred event; until that is delivered, dialog()
    // could still find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_FALSE(shown().page().model().dialog) << "the confirmation's flag is cleared";
    EXPECT_TRUE(desktop.terminationRequests().empty());
    EXPECT_EQ(setup(), (std::vector<std::string>{"Restart Codex = Required <Restart\u2026>", restartFooter}));
  }

  // A new snapshot while the confirmation shows leaves it open.
  press("restartCodex");
  // The notification brings a fresh snapshot and with it a redraw of the page under the open
  // dialog, whose button must still work afterwards.
  server->sendChangeNotification();
  main.runUntilIdle();
  ASSERT_NE(dialog(), nullptr);
  QTest::mouseClick(dialogButton("Restart Codex"), Qt::LeftButton);
  // The dialog is gone as soon as the click returns, before `main` is pumped. The request to quit
  // is looked for after pumping.
  EXPECT_EQ(dialog(), nullptr);
  main.runUntilIdle();
  EXPECT_EQ(desktop.terminationRequests(), std::vector<pid_t>{first});
  // Within the forty checks the old process is gone and ChatGPT reopens.
  const auto opened = desktop.openRequests().size();
  // Covers the longest wait for the old process to quit, with two seconds more for the new launch.
  // The earlier launch is already counted in `opened`, so exactly one further request is expected.
  main.advance(clients::chatGPTQuitChecks * clients::chatGPTQuitCheckInterval + 2s);
  ASSERT_EQ(desktop.openRequests().size(), opened + 1);
  EXPECT_FALSE(desktop.openRequests().back().configuration.activates) << "reopened in the background";
  ASSERT_TRUE(application.processIdentifier());
  EXPECT_NE(*application.processIdentifier(), first);
  EXPECT_TRUE(setup().empty()) << "all bound and no restart: no Setup section";
  // With Setup gone, the count also shows that no empty section is left in its place.
  EXPECT_EQ(shown().page().model().sections.size(), 3u) << "status, versions, capabilities";
}

TEST_F(CodexSetupInWindow, TheKeybindingsFileIsReadForTheCodexPageAndOtherwiseOnlyWhenItChanged) {
  const auto keymap = clients::codexKeymapPath(codexHome.path());
  // The virtual clock well past the file's last change, so that a read of
  // it is trusted until the file changes again.
  auto written = [&](const std::string &bytes) {
    std::ofstream(keymap) << bytes;
    struct stat info {};
    ASSERT_EQ(::stat(keymap.c_str(), &info), 0);
    // The change time is cut to whole seconds before the ten are added. A change at 100.7 puts the
    // clock at 110, still more than nine seconds after it.
    main.clock().setWall(core::dateFromSecondsSince1970(static_cast<double>(info.st_ctim.tv_sec)) + 10s);
  };
  auto serverChanges = [&](int times) {
    for (int i = 0; i < times; ++i) {
      // Each notification is pumped through before the next is sent, so several cannot merge into
      // one redraw and the read counts below stay exact.
      server->sendChangeNotification();
      main.runUntilIdle();
    }
  };
  written("");
  bridge->attach();
  controller->show();
  main.runUntilIdle();
  // Start-up may read the file itself, so the later counts are taken relative to this one.
  const auto first = shortcuts->keymapReads();
  serverChanges(5);
  EXPECT_EQ(shortcuts->keymapReads(), first) << "Overview shown, the file unchanged";

  shown().navigate(HostSection::forClient(window::HostClient::codex));
  main.runUntilIdle();
  EXPECT_EQ(shortcuts->keymapReads(), first + 1) << "the Codex page is drawn from a read";
  EXPECT_EQ(setup().front(), "Keyboard shortcuts = 2 of 4 <Install>");
  serverChanges(2);
  // One read for opening the page and one for each of the two notifications make three.
  EXPECT_EQ(shortcuts->keymapReads(), first + 3) << "and each time it is drawn again";

  shown().navigate(HostSection::overview());
  main.runUntilIdle();
  serverChanges(3);
  EXPECT_EQ(shortcuts->keymapReads(), first + 3);
  written(R"([{"command":"realtimeVoice","key":"Ctrl+Alt+V"}])");
  // Off the Codex page the file is looked at again once a recheck's time has passed.
  main.advance(window::HostWindowBridge::keybindingsRecheck);
  // Three notifications lead to a single read: the first finds the file changed, and the other two
  // find it as it was last read.
  serverChanges(3);
  EXPECT_EQ(shortcuts->keymapReads(), first + 4) << "read once the file changed";
  shown().navigate(HostSection::forClient(window::HostClient::codex));
  main.runUntilIdle();
  // The two commands with built-in defaults still count, and the new realtimeVoice binding makes
  // three of four.
  EXPECT_EQ(setup().front(), "Keyboard shortcuts = 3 of 4 <Install>");
}

} // namespace
} // namespace vesk::host
