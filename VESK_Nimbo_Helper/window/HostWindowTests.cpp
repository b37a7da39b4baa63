// The window itself, offscreen: its first page, the sidebar, the Overview's
// rows and the toolbar moving through the history, the form updating in
// place, and the controller with the host's window opener.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"

namespace vesk::host::window {
namespace {

// The open host windows (closed ones deleted first).
std::vector<HostWindow *> openWindows() {
  // Qt holds deferred deletes until control returns to an event loop. A test body runs outside
  // one, so they are sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<HostWindow *> windows;
  // Qt counts a covered or minimized window as visible but not a closed or hidden one. The cast
  // leaves out plain widgets a test puts up itself.
  for (auto *widget : QApplication::topLevelWidgets())
    if (auto *window = dynamic_cast<HostWindow *>(widget); window && window->isVisible())
      windows.push_back(window);
  return windows;
}

// The label is found by its object name, so the page must already be drawn and hold one named
// "title".
QString pageTitle(const HostWindow &window) { return window.page().findChild<QLabel *>("title")->text(); }

// This is the current item, which can differ from the highlighted one: a row may lose its
// highlight and stay current. Checks on the highlight therefore read selectedItems() instead.
QString selectedRow(const HostWindow &window) {
  auto *item = window.sidebar().currentItem();
  return item ? item->text() : QString();
}

// Lists the places ahead of the present one too, so going Back leaves the result unchanged; only
// historyIndex() tells where the window stands.
std::vector<std::string> history(const HostWindow &window) {
  std::vector<std::string> names;
  for (const auto &section : window.navigation().history())
    names.push_back(describe(section));
  return names;
}

// Looks the row up anew with each call, since moving to another page replaces the widgets. The
// exception fails the test with the row's id instead of crashing on a null pointer.
QWidget &row(const HostWindow &window, const char *id) {
  auto *found = window.page().findChild<QWidget *>(QString("row:") + id);
  if (!found)
    throw std::runtime_error(std::string("no row ") + id);
  return *found;
}

// The click may replace the page the row belongs to, so a reference to the row taken before this
// call must not be used after it.
void clickRow(const HostWindow &window, const char *id) {
  auto &target = row(window, id);
  // Away from the centre, where the row's title is: the whole row reacts.
  QTest::mouseClick(&target, Qt::LeftButton, {}, QPoint(8, target.height() / 2));
  // The old page's widgets go once control is back in the loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Joins a window controller to a server on the simulated desktop. The controller posts its work to
// `main`, so a test must run that loop before it checks what a change led to.
struct WindowOnServer : ::testing::Test, testing::ServerOnSimulatedDesktop {
  WindowOnServer() {
    // Qt needs its application object before the first widget is made.
    testing::qtApplication();
    controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
    // Set before the bridge attaches, so that a snapshot sent on attaching already finds the
    // controller.
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
    server->start();
    bridge->attach();
    main.runUntilIdle();
  }
  ~WindowOnServer() override {
    // Released while the base's environment, which the controller was made from, still stands; a
    // window left for deferred deletion then goes here and not during a later test.
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The reference holds until the window is closed. After that the controller's window() is null
  // and the next show makes another.
  HostWindow &shown() {
    controller->show();
    main.runUntilIdle();
    return *controller->window();
  }

  std::shared_ptr<HostWindowController> controller;
};

TEST_F(WindowOnServer, OpensOnOverviewWithBackAndForwardDisabled) {
  auto &window = shown();
  EXPECT_EQ(window.windowTitle(), "VESK Nimbo Host");
  EXPECT_EQ(window.size(), QSize(780, 620));
  EXPECT_EQ(pageTitle(window), "Overview");
  EXPECT_EQ(selectedRow(window), "Overview");
  EXPECT_FALSE(window.backAction().isEnabled());
  EXPECT_FALSE(window.forwardAction().isEnabled());
  EXPECT_EQ(window.backAction().toolTip(), "Back");
  EXPECT_EQ(window.forwardAction().toolTip(), "Forward");
  EXPECT_EQ(window.backAction().shortcut(), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
  EXPECT_EQ(window.forwardAction().shortcut(), QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
  // Together the two bounds keep the sidebar between 190 and 260 wide, whatever width it is given.
  EXPECT_GE(window.sidebar().minimumWidth(), 190);
  EXPECT_LE(window.sidebar().maximumWidth(), 260);
  // The listener failed at start; the page shows what the server published.
  EXPECT_EQ(row(window, "status").findChild<QLabel *>("value")->text(), "Failed");
  EXPECT_EQ(row(window, "status").findChild<QLabel *>("detail")->text(),
            "The listener could not be started: no network here");
  // The snapshot has no phase for a client that is not registered, and the row words that absence
  // as unavailable.
  EXPECT_EQ(row(window, "codex").findChild<QLabel *>("value")->text(), "Unavailable") << "not registered";
  // The listener's one failure is told on two pages: as the status on Overview and as the local
  // network's state here.
  window.navigate(HostSection::permissions());
  EXPECT_EQ(row(window, "localNetwork").findChild<QLabel *>("value")->text(), "Unavailable");
  EXPECT_EQ(row(window, "localNetwork").findChild<QLabel *>("detail")->text(),
            "The listener could not be started: no network here");
}

TEST_F(WindowOnServer, SidebarRowsOverviewRowsAndAddClientNavigateAndMoveTheSelection) {
  auto &window = shown();
  // Each case goes on from where the one before it left the window, so their order matters and
  // `history` is the whole list so far.
  struct Case {
    const char *what;
    std::function<void()> act;
    QString page;
    QString selected;
    std::vector<std::string> history;
  };
  // A failed assertion leaves only this lambda, not the test; the selection then stays put and the
  // checks after the step fail as well.
  auto selectInSidebar = [&window](const char *title) {
    auto items = window.sidebar().findItems(title, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    window.sidebar().setCurrentItem(items.front());
  };
  // Back from Cursor keeps all four entries and moves the index from 3 to 2. Going to Permissions
  // then drops client(cursor) and takes its place at index 3, so the list stays at four. The last
  // case clears the selection, and the sidebar must put it back on the page shown without adding
  // an entry.
  const Case cases[] = {
      {"the Controller row", [&] { selectInSidebar("Controller"); }, "Controller", "Controller",
       {"overview", "controller"}},
      {"the Overview row", [&] { selectInSidebar("Overview"); }, "Overview", "Overview",
       {"overview", "controller", "overview"}},
      {"Overview's Cursor row", [&] { clickRow(window, "cursor"); }, "Cursor", "Cursor",
       {"overview", "controller", "overview", "client(cursor)"}},
      {"Back", [&] { window.backAction().trigger(); }, "Overview", "Overview",
       {"overview", "controller", "overview", "client(cursor)"}},
      {"Overview's Accessibility row", [&] { clickRow(window, "accessibility"); }, "Permissions", "Permissions",
       {"overview", "controller", "overview", "permissions"}},
      {"the Overview row", [&] { selectInSidebar("Overview"); }, "Overview", "Overview",
       {"overview", "controller", "overview", "permissions", "overview"}},
      {"Add Client\u2026", [&] { clickRow(window, "addClient"); }, "Adapters", "Adapters",
       {"overview", "controller", "overview", "permissions", "overview", "adapters"}},
      {"a cleared selection", [&] { window.sidebar().setCurrentItem(nullptr); }, "Adapters", "Adapters",
       {"overview", "controller", "overview", "permissions", "overview", "adapters"}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    entry.act();
    EXPECT_EQ(pageTitle(window), entry.page);
    EXPECT_EQ(selectedRow(window), entry.selected);
    EXPECT_EQ(history(window), entry.history);
  }
  // The steps end at index 5 of six entries: there are places behind and none ahead.
  EXPECT_TRUE(window.backAction().isEnabled());
  EXPECT_FALSE(window.forwardAction().isEnabled());
}

TEST_F(WindowOnServer, TheShortcutsWalkTheHistoryAndDoNothingAtItsEnds) {
  auto &window = shown();
  // Shortcuts reach only the active window, so the key presses below would be lost without this
  // wait.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto press = [&window](Qt::Key key) {
    QTest::keyClick(&window, key, Qt::ControlModifier);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  // At index 0 there is nothing to go back to, and the press must leave the index as it is.
  press(Qt::Key_BracketLeft);
  EXPECT_EQ(window.navigation().historyIndex(), 0u) << "Back at the start";
  // Makes index 1 the end of the list, so the Forward press that follows has nowhere to go.
  window.navigate(HostSection::controller());
  press(Qt::Key_BracketRight);
  EXPECT_EQ(window.navigation().historyIndex(), 1u) << "Forward at the end";
  press(Qt::Key_BracketLeft);
  EXPECT_EQ(window.navigation().historyIndex(), 0u);
  EXPECT_EQ(pageTitle(window), "Overview");
  EXPECT_EQ(selectedRow(window), "Overview");
  EXPECT_TRUE(window.forwardAction().isEnabled());
  press(Qt::Key_BracketRight);
  EXPECT_EQ(window.navigation().historyIndex(), 1u);
  EXPECT_EQ(pageTitle(window), "Controller");
  // Four presses later there are still two entries: the shortcuts move the index and never add a
  // place.
  EXPECT_EQ(history(window), (std::vector<std::string>{"overview", "controller"}));
}

TEST_F(WindowOnServer, ANewSnapshotUpdatesThePageInPlace) {
  auto &window = shown();
  // The count backs up the pointer check below: after a rebuild a new row could happen to get the
  // old one's address, but the count would have risen.
  const int rebuilds = window.page().rebuilds();
  QWidget *status = &row(window, "status");
  // This alone changes only the simulated desktop. The server takes it up on refreshPermissions(),
  // and the window once the loop has carried the new snapshot.
  desktop.setAccessibilityTrusted(false);
  server->refreshPermissions();
  main.runUntilIdle();
  EXPECT_EQ(row(window, "accessibility").findChild<QLabel *>("value")->text(), "No X11 input");
  EXPECT_EQ(row(window, "accessibility").findChild<QLabel *>("value")->property("tint").toString(), "orange");
  // Assistive tools get the row's title as its name and the value as its description, so the
  // description must follow the value when it changes.
  EXPECT_EQ(row(window, "accessibility").accessibleName(), "Accessibility");
  EXPECT_EQ(row(window, "accessibility").accessibleDescription(), "No X11 input");
  EXPECT_EQ(window.page().rebuilds(), rebuilds) << "the same rows, updated";
  EXPECT_EQ(&row(window, "status"), status);
}

TEST_F(WindowOnServer, ACtrlClickOnTheSelectedRowKeepsItsHighlight) {
  auto &window = shown();
  window.navigate(HostSection::controller());
  auto *item = window.sidebar().findItems("Controller", Qt::MatchExactly).front();
  // Ctrl+click toggles a list row's selection off; the page stays.
  QTest::mouseClick(window.sidebar().viewport(), Qt::LeftButton, Qt::ControlModifier,
                    window.sidebar().visualItemRect(item).center());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(pageTitle(window), "Controller");
  // Checked through selectedItems(), since the current item stays the same when a highlight is
  // toggled off and would hide the loss.
  EXPECT_EQ(window.sidebar().selectedItems(), QList<QListWidgetItem *>{item});
  EXPECT_EQ(history(window), (std::vector<std::string>{"overview", "controller"}));
  // A Ctrl+click on another row still goes there.
  auto *mac = window.sidebar().findItems("Mac", Qt::MatchExactly).front();
  QTest::mouseClick(window.sidebar().viewport(), Qt::LeftButton, Qt::ControlModifier,
                    window.sidebar().visualItemRect(mac).center());
  EXPECT_EQ(pageTitle(window), "Mac");
  // Exactly one row is highlighted: the Controller row gave up its highlight although Ctrl was
  // held.
  EXPECT_EQ(window.sidebar().selectedItems(), QList<QListWidgetItem *>{mac});
}

TEST_F(WindowOnServer, TheKeybindingsAreReadAnewOnlyWhileTheCodexPageIsShown) {
  // Records how each read was asked for, in order, so both the number of reads and their kind can
  // be checked.
  std::vector<CodexKeybindingRead> reads;
  CodexShortcutServices codex;
  codex.keybindingStatus = [&reads](CodexKeybindingRead read) {
    reads.push_back(read);
    return CodexKeybindingStatus{4, 0, false};
  };
  // The bridge and the window again, now with the Codex client's reads.
  bridge->detach();
  // The services are handed over when a bridge is made, so giving it the Codex reads takes a new
  // bridge.
  bridge = HostWindowBridge::make(main, main, HostServices{*server, desktop, desktop, opener, codex});
  // Must come before the new controller is made from this environment, which until here posts
  // through the detached bridge.
  window.post = bridge->poster();
  controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
  bridge->setSnapshotHandler(
      [this](std::shared_ptr<const HostWindowSnapshot> snapshot) { controller->snapshotArrived(std::move(snapshot)); });
  bridge->attach();
  auto &hostWindow = shown();
  auto changeTheServer = [&] {
    server->sendChangeNotification();
    main.runUntilIdle();
  };
  // Off the Codex page the file is looked at once in a while, not with
  // every change.
  auto changeTheServerLater = [&] {
    // Moves the loop's clock past the recheck interval, so the next change is allowed to look at
    // the file again.
    main.advance(HostWindowBridge::keybindingsRecheck);
    changeTheServer();
  };
  using R = CodexKeybindingRead;
  // Clears the record first and runs the loop before returning it, so the result holds only what
  // `act` led to, with its posted work included.
  auto readsDuring = [&](const std::function<void()> &act) {
    reads.clear();
    act();
    main.runUntilIdle();
    return reads;
  };
  // Showing the window asks things of the host, any of which may change
  // the file: a snapshot after the last of them reads it; those after
  // that do not.
  changeTheServer();
  EXPECT_EQ(readsDuring(changeTheServer), std::vector<R>{}) << "on Overview: not with every change";
  EXPECT_EQ(readsDuring(changeTheServerLater), std::vector<R>{R::whenChanged}) << "on Overview: only when changed";
  // Moving to the page is enough to cause the read; nothing changed on the server.
  EXPECT_EQ(readsDuring([&] { hostWindow.navigate(HostSection::forClient(HostClient::codex)); }),
            std::vector<R>{R::always})
      << "the Codex page is drawn from a fresh read";
  EXPECT_EQ(readsDuring(changeTheServer), std::vector<R>{R::always}) << "and each redraw while it shows";
  // Leaving the Codex page for another client's asks for no read at all, and the next one falls
  // back to `whenChanged`.
  EXPECT_EQ(readsDuring([&] { hostWindow.navigate(HostSection::forClient(HostClient::claude)); }), std::vector<R>{});
  EXPECT_EQ(readsDuring(changeTheServerLater), std::vector<R>{R::whenChanged});
  // Closed while on the Codex page on purpose: if the page still counted as shown, the read below
  // would be `always`.
  hostWindow.navigate(HostSection::forClient(HostClient::codex));
  main.runUntilIdle();
  hostWindow.close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  main.runUntilIdle();
  EXPECT_EQ(readsDuring(changeTheServerLater), std::vector<R>{R::whenChanged}) << "a closed window shows nothing";
}

TEST_F(WindowOnServer, TheOpenerIsEmptyBeforeTheFirstShowThenReopensFreshOrRaises) {
  EXPECT_FALSE(opener.hasOpener());
  // False means no window was asked for, as no function has been registered yet.
  EXPECT_FALSE(opener.open()) << "only activates the application";
  EXPECT_TRUE(openWindows().empty());

  auto &first = shown();
  EXPECT_TRUE(opener.hasOpener());
  first.navigate(HostSection::controller());
  first.close();
  // Listing the windows also deletes the closed one, so `first` must not be used from here on.
  EXPECT_TRUE(openWindows().empty());
  EXPECT_EQ(controller->window(), nullptr);
  EXPECT_TRUE(opener.hasOpener()) << "the last function stays";

  // The Mac client asks on the core loop; the window comes up on Qt's.
  EXPECT_TRUE(opener.open());
  main.runUntilIdle();
  auto windows = openWindows();
  ASSERT_EQ(windows.size(), 1u);
  // The closed window had gone on to Controller, so a history of Overview alone shows that nothing
  // was carried over.
  EXPECT_EQ(history(*windows.front()), std::vector<std::string>{"overview"}) << "a fresh window";
  // Leaves a mark on this window, so that raising it can be told from making a new one, which
  // would start on Overview.
  windows.front()->navigate(HostSection::permissions());

  EXPECT_TRUE(opener.open());
  main.runUntilIdle();
  auto raised = openWindows();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised.front(), windows.front());
  EXPECT_EQ(pageTitle(*raised.front()), "Permissions") << "the open window, as it was";
}

TEST_F(WindowOnServer, ReopeningShowsAWindowOnOverviewWhenNoneIsOpenElseBringsTheOpenOneForward) {
  // Called without any show() before it, so this call itself must make the window and register the
  // opener.
  controller->reopen();
  main.runUntilIdle();
  auto opened = openWindows();
  ASSERT_EQ(opened.size(), 1u);
  HostWindow *window = opened.front();
  EXPECT_EQ(pageTitle(*window), "Overview");
  EXPECT_TRUE(opener.hasOpener()) << "registered as a shown window is";

  // Visible behind another window (still exposed, as Qt sees it), it comes
  // forward as it was: its page and history kept, the active window.
  window->navigate(HostSection::permissions());
  // Takes activation away first; otherwise the window would already be active and the checks would
  // pass without reopen() doing anything.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  controller->reopen();
  main.runUntilIdle();
  // The window system grants activation later, through events, so it is waited for and not just
  // read.
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(QApplication::activeWindow(), window);
  EXPECT_EQ(openWindows(), std::vector<HostWindow *>{window});
  EXPECT_EQ(pageTitle(*window), "Permissions");
  EXPECT_EQ(history(*window), (std::vector<std::string>{"overview", "permissions"}));
  other.hide();

  // A minimized window is none visible: it comes back as it was.
  window->showMinimized();
  controller->reopen();
  main.runUntilIdle();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_EQ(openWindows(), std::vector<HostWindow *>{window});
  EXPECT_EQ(pageTitle(*window), "Permissions");

  // Once closed, the next reopen makes a fresh window.
  window->close();
  EXPECT_TRUE(openWindows().empty());
  controller->reopen();
  main.runUntilIdle();
  opened = openWindows();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(history(*opened.front()), std::vector<std::string>{"overview"});
}

} // namespace
} // namespace vesk::host::window
