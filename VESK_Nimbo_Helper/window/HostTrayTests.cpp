// The tray offscreen: its icon and panel following the server's snapshots,
// the two roads to the host window (the panel's Open button and the
// Settings command), and the window brought back through the opener.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "VESK_Nimbo_Helper/window/HostTray.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"

namespace vesk::host::window {
namespace {

// Looks the label up by object name. A missing one reads as "(none)", so a wrong name fails the
// text comparison instead of dereferencing null.
QString panelText(HostTray &tray, const char *name) {
  auto *label = tray.panel().findChild<QLabel *>(name);
  return label ? label->text() : QStringLiteral("(none)");
}

// "title = value" for each row the panel shows, in order.
std::vector<std::string> shownRows(HostTray &tray) {
  // Only the panel's direct children are considered, and a row is recognised by an object name
  // starting with "row:". The labels' own texts are then joined, for example "Connection =
  // Starting".
  std::vector<std::string> rows;
  for (auto *row : tray.panel().findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    // `isHidden` asks about the row itself. `isVisible` would be false for each row while the
    // panel is closed, as it is whenever the tests read the rows.
    if (!row->objectName().startsWith("row:") || row->isHidden())
      continue;
    // Relies on the title label being found before the value label; a row without exactly two
    // labels is left out of the result.
    auto labels = row->findChildren<QLabel *>();
    if (labels.size() == 2)
      rows.push_back(labels[0]->text().toStdString() + " = " + labels[1]->text().toStdString());
  }
  return rows;
}

// Throws when the button is missing, so the returned reference is never null and GoogleTest
// reports the exception as a failure of the test.
QPushButton &panelButton(HostTray &tray, const char *name) {
  auto *button = tray.panel().findChild<QPushButton *>(name);
  if (!button)
    throw std::runtime_error(std::string("no button ") + name);
  return *button;
}

// Joins a server on a simulated desktop to a real window controller and, once `makeTray` has run,
// a tray. Each snapshot from the bridge goes to the tray first and then to the controller, while
// `opened` and `quits` count the tray's actions.
struct TrayOnServer : ::testing::Test, testing::ServerOnSimulatedDesktop {
  TrayOnServer() {
    testing::qtApplication();
    controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
    // The handler uses `tray` without a null check, so a tray must exist before the first snapshot
    // is handed over. The controller comes last because the pointer is moved into it.
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      tray->snapshotArrived(snapshot);
      controller->snapshotArrived(std::move(snapshot));
    });
  }
  ~TrayOnServer() override {
    // The tray goes first because its open action reads `controller`. Deletions that Qt has
    // deferred are then carried out while the rest of the fixture still exists.
    tray.reset();
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A tray whose Open and Settings run the real `openHostWindow`, counted.
  void makeTray() {
    HostTray::Actions actions;
    // The environment is fetched at each call, not when the tray is made, so the action uses what
    // the controller holds at that moment.
    actions.openHostWindow = [this] {
      ++opened;
      openHostWindow(controller->environment());
    };
    actions.quit = [this] { ++quits; };
    tray = std::make_unique<HostTray>(window.hostDisplayName(), std::move(actions));
    // Attached only now that `tray` is set. Running the queue until idle puts the first snapshot
    // into the panel before the test looks at it.
    bridge->attach();
    main.runUntilIdle();
  }
  // The host windows shown now (closed ones deleted first).
  std::vector<HostWindow *> shownWindows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<HostWindow *> windows;
    // The tray's panel is a top-level widget too; the cast keeps only host windows, and the
    // visibility test drops those that are closed but not yet deleted.
    for (auto *widget : QApplication::topLevelWidgets())
      if (auto *shown = dynamic_cast<HostWindow *>(widget); shown && shown->isVisible())
        windows.push_back(shown);
    return windows;
  }

  std::shared_ptr<HostWindowController> controller;
  std::unique_ptr<HostTray> tray;
  int opened = 0;
  int quits = 0;
};

TEST_F(TrayOnServer, TheIconAndThePanelFollowEachSnapshotInPlace) {
  makeTray();
  EXPECT_EQ(tray->icon().toolTip(), "VESK Nimbo Host");
  EXPECT_FALSE(tray->showIcon()) << "offscreen has no system tray";
  EXPECT_TRUE(tray->icon().isVisible()) << "shown all the same, for a tray that starts later";
  EXPECT_EQ(tray->iconSymbol(), "iphone.slash");
  EXPECT_EQ(panelText(*tray, "title"), "VESK Nimbo Host");
  EXPECT_EQ(panelText(*tray, "statusText"), "Starting");
  EXPECT_EQ(shownRows(*tray), (std::vector<std::string>{"Controllers = Not paired", "Connection = Starting"}));
  EXPECT_EQ(panelButton(*tray, "open").text(), "Open VESK Nimbo Host");
  EXPECT_EQ(panelButton(*tray, "quit").text(), "Quit");

  // The listener fails: the change notification alone redraws the panel,
  // without the failure's explanation.
  server->start();
  main.runUntilIdle();
  // Nothing is handed to the tray directly here: the new text has to come through the bridge's
  // handler.
  EXPECT_EQ(panelText(*tray, "statusText"), "Failed");
  EXPECT_EQ(shownRows(*tray), (std::vector<std::string>{"Controllers = Not paired", "Connection = Failed"}));

  // An issue and a connection, then neither: the Pairing row comes and
  // goes, the other labels stay the same widgets.
  QLabel *status = tray->panel().findChild<QLabel *>("statusText");
  // A copy of the current snapshot, so fields not set below keep their real values. It is given
  // straight to the tray, bypassing the bridge and the controller.
  HostWindowSnapshot connected = *window.snapshot;
  connected.status = HostLinkStatus::connected();
  connected.connectedControllerIDs = {"phone-1"};
  connected.controllersSummary = "1 connected";
  connected.compatibilityIssue = domain::ControllerCompatibilityIssue{domain::ControllerUpdateTarget::controller,
                                                                      "Mac", std::nullopt, 3};
  tray->snapshotArrived(std::make_shared<const HostWindowSnapshot>(connected));
  EXPECT_EQ(tray->iconSymbol(), "iphone.and.arrow.forward");
  EXPECT_EQ(tray->panel().content().statusSymbol, "checkmark.circle.fill");
  EXPECT_EQ(shownRows(*tray), (std::vector<std::string>{"Controllers = 1 connected", "Connection = Connected",
                                                        "Pairing = Preserved"}));
  connected.compatibilityIssue.reset();
  connected.connectedControllerIDs.clear();
  connected.controllersSummary = "1 paired";
  connected.status = HostLinkStatus::available();
  tray->snapshotArrived(std::make_shared<const HostWindowSnapshot>(connected));
  EXPECT_EQ(tray->iconSymbol(), "iphone.slash");
  EXPECT_EQ(shownRows(*tray), (std::vector<std::string>{"Controllers = 1 paired", "Connection = Available"}));
  // Compares pointers, not texts: the label found before the two snapshots must still be the same
  // object, which shows that the panel was updated and not rebuilt.
  EXPECT_EQ(tray->panel().findChild<QLabel *>("statusText"), status);
}

TEST_F(TrayOnServer, OpenAndSettingsEachRunOpenHostWindowOnce) {
  makeTray();
  EXPECT_EQ(tray->settingsAction().text(), "Settings\u2026");
  EXPECT_EQ(tray->settingsAction().shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  // One window is open from the start, so the count of one after each way shows that the opener
  // reuses it. It also keeps the reference `shown` valid through the loop.
  controller->show();
  main.runUntilIdle();
  HostWindow &shown = *controller->window();

  struct Way {
    const char *what;
    std::function<void()> run;
  };
  const Way ways[] = {
      {"the panel's Open button",
       [&] {
         tray->showPanel();
         // A failed ASSERT leaves only this lambda, not the test; the loop then also reports that
         // `opened` did not rise.
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray->panel()));
         QTest::mouseClick(&panelButton(*tray, "open"), Qt::LeftButton);
         EXPECT_FALSE(tray->panel().isVisible()) << "the panel goes first";
       }},
      {"Ctrl+, in the host window",
       [&] {
         shown.activateWindow();
         // Qt matches an application shortcut only while one of the application's windows is
         // active, so the key must wait for activation.
         ASSERT_TRUE(QTest::qWaitForWindowActive(&shown));
         QTest::keyClick(&shown, Qt::Key_Comma, Qt::ControlModifier);
       }},
      {"Ctrl+, in the panel",
       [&] {
         tray->showPanel();
         ASSERT_TRUE(QTest::qWaitForWindowActive(&tray->panel()));
         QTest::keyClick(&tray->panel(), Qt::Key_Comma, Qt::ControlModifier);
         tray->panel().hide();
       }},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.what);
    // Taken anew for each way, so the expected counts run 0 to 1, 1 to 2 and 2 to 3, and a way
    // that fired twice would be caught.
    const int before = opened;
    way.run();
    main.runUntilIdle();
    EXPECT_EQ(opened, before + 1);
    EXPECT_EQ(shownWindows().size(), 1u) << "the one window, raised";
  }
  EXPECT_EQ(quits, 0);
}

TEST_F(TrayOnServer, OpenBringsTheClosedWindowBackThroughTheOpenerAndNothingBeforeOne) {
  makeTray();
  // No window has registered the opener yet: the application is only
  // brought forward.
  QTest::mouseClick(&panelButton(*tray, "open"), Qt::LeftButton);
  main.runUntilIdle();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(shownWindows().empty());

  controller->show();
  main.runUntilIdle();
  // Moves the window away from its first section. Had the old window merely been shown again, it
  // would still be at permissions; "overview" below proves a new one.
  controller->window()->navigate(HostSection::permissions());
  controller->window()->close();
  // `shownWindows` also carries out pending deletions, so the click below starts without the
  // closed window.
  ASSERT_TRUE(shownWindows().empty());
  QTest::mouseClick(&panelButton(*tray, "open"), Qt::LeftButton);
  main.runUntilIdle();
  auto windows = shownWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(describe(windows.front()->navigation().currentSection()), "overview") << "a fresh window";
  EXPECT_EQ(quits, 0);
}

} // namespace
} // namespace vesk::host::window
