// The Controller page and the Overview's Startup and Updates sections: the
// page's model drawn from the real server's snapshots and from snapshots
// made by hand, and the window offscreen with its countdown, its login item
// switch and its update check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include "VESK_Nimbo_Helper/window/ControllerPage.h"
#include "VESK_Nimbo_Helper/window/ControllerPairing.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/HostWindowState.h"
#include "VESK_Nimbo_Helper/window/OverviewPage.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "platform/simulated/SimulatedLoginItems.h"
#include "platform/loginitems/XdgAutostartLoginItems.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/LoopbackHttpsServer.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::window {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A section's rows as "title = value", with a tint other than the
// secondary one after it; "(none)" when the section is not shown.
Strings rows(const FormModel &form, std::string_view section) {
  // A section that is not shown comes back as null. The "(none)" line keeps that apart from a
  // section that is shown without rows, which gives an empty list.
  const auto *found = form.section(section);
  if (!found)
    return {"(none)"};
  Strings shown;
  for (const auto &row : found->rows) {
    std::string line = row.title;
    // A value that repeats the title is dropped, so a plain text row compares as its sentence
    // alone and not as "text = text".
    if (!row.value.empty() && row.value != row.title)
      line += " = " + row.value;
    if (row.tint != Tint::secondary)
      line += " [" + std::string(describe(row.tint)) + "]";
    shown.push_back(line);
  }
  return shown;
}

// Gives "(none)" for a missing section as well as for a section without a footer, so the rows have
// to be compared too where the difference matters.
std::string footer(const FormModel &form, std::string_view section) {
  const auto *found = form.section(section);
  return found && found->footer ? *found->footer : "(none)";
}

// Runs a row's action straight from the model, without a widget. The action only posts its
// request, so the effect shows in the next page(), which drains the loop first. A failed ASSERT
// leaves this helper only; the calling test goes on.
void runAction(const FormModel &form, std::string_view row) {
  const auto *found = form.row(row);
  ASSERT_NE(found, nullptr) << row;
  ASSERT_TRUE(found->action) << row;
  found->action();
}

// Starts the server and attaches the bridge, then drains the loop so that a first snapshot is
// there before a test draws a page. Tests then change the server directly or through a row's
// action and call page() to see the result.
struct ControllerPageOnServer : ::testing::Test, testing::ServerOnSimulatedDesktop {
  ControllerPageOnServer() {
    server->start();
    bridge->attach();
    main.runUntilIdle();
  }
  // Draining first lets posted actions and the snapshots they lead to arrive, so the page shows
  // the state after the latest step and not the one before it.
  FormModel page() {
    main.runUntilIdle();
    return controllerPage(window);
  }
  // Completes a pairing on the server's pairing object, with no connection involved. It therefore
  // also works while the page offers no code, which the step that pairs ten controllers in a row
  // relies on. The sync afterwards lets the server take up the change.
  void pair(const std::string &id) {
    ASSERT_TRUE(server->pairing().complete(host::testing::pairingRequest(id, "123456", "Phone " + id)));
    server->syncPairingState();
  }
  // Five failures are what the tests use to reach the lockout; the sync then makes the server take
  // up the new state, as in pair().
  void failPairing(int times) {
    for (int i = 0; i < times; ++i)
      server->pairing().recordFailure();
    server->syncPairingState();
  }
};

// Walks one server through a chain of states. Each step starts from what the step before left
// behind, so the steps cannot be reordered or run alone, and the times given to advance() add up.
TEST_F(ControllerPageOnServer, ThePairingSectionFollowsTheServersAvailability) {
  ASSERT_FALSE(server->helperName().empty());
  const std::string instructions = "Open Hosts in VESK Nimbo, select " + server->helperName() + ", then enter this code.";
  const Strings fresh{"Pairing code = 123 456", "Expires in = 5:00", "Generate new code"};
  Strings ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back("Phone " + std::to_string(i) + " = Not connected");
  // The last step forgets controller "0", the first of the ten, so the expected list is the same
  // one without its first entry.
  Strings nine(ten.begin() + 1, ten.end());
  struct Step {
    const char *what;
    std::function<void()> act;
    Strings controllers;
    std::string controllersFooter;
    Strings pairing;
    std::string pairingFooter;
  };
  // The times follow from a code that lasts 300 s: after 61 s there are 239 s left, shown as 3:59,
  // and a further 239 s reach the expiry exactly, which already counts as expired.
  const Step steps[] = {
      {"a fresh code", [] {}, {"No controllers paired"}, "(none)", fresh, instructions},
      {"61 s later, drawn afresh", [&] { main.advance(61s); }, {"No controllers paired"}, "(none)",
       {"Pairing code = 123 456", "Expires in = 3:59", "Generate new code"}, instructions},
      {"the code's five minutes are over", [&] { main.advance(239s); }, {"No controllers paired"}, "(none)",
       {"Generate new code"}, "That code expired. Codes last five minutes."},
      {"Generate new code", [&] { runAction(page(), "generate"); }, {"No controllers paired"}, "(none)", fresh,
       instructions},
      // A code pairs one controller: the page says what closed its window.
      {"a controller paired with it", [&] { pair("P"); }, {"Phone P = Not connected"}, "(none)",
       {"Generate new code"}, "That code paired \u201cPhone P\u201d. Generate a new one to pair another controller."},
      {"Forget opens a new window", [&] { runAction(page(), "controller:P"); }, {"No controllers paired"}, "(none)",
       fresh, instructions},
      {"five failures before the expiry", [&] { failPairing(5); }, {"No controllers paired"}, "(none)",
       {"Generate new code"}, "Too many incorrect codes. Generate a new one to try again."},
      {"ten paired while locked out", [&] {
         // The window is still locked out from the step before, and five more failures follow the
         // tenth pairing. The page is nevertheless expected to show the capacity footer and no
         // pairing section, so capacity goes before the lockout.
         for (int i = 0; i < 10; ++i)
           pair(std::to_string(i));
         failPairing(5);
       },
       ten, "Maximum of 10 controllers paired.", {"(none)"}, "(none)"},
      {"ten paired once the code expired", [&] { main.advance(301s); }, ten, "Maximum of 10 controllers paired.",
       {"(none)"}, "(none)"},
      {"Forget", [&] { runAction(page(), "controller:0"); }, nine, "(none)", fresh, instructions},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Drawn once and compared whole, so that a step which changes a section it should leave alone
    // fails too. No controller here has caused a compatibility issue, hence no software section at
    // any step.
    auto form = page();
    EXPECT_EQ(form.title, "Controller");
    EXPECT_EQ(rows(form, "controllers"), step.controllers);
    EXPECT_EQ(footer(form, "controllers"), step.controllersFooter);
    EXPECT_EQ(rows(form, "pairing"), step.pairing);
    EXPECT_EQ(footer(form, "pairing"), step.pairingFooter);
    EXPECT_EQ(rows(form, "software"), Strings{"(none)"});
  }
  // The row's disappearance alone would not prove the removal: the pairing and the stored key must
  // both be gone.
  EXPECT_FALSE(server->pairing().isPaired("0")) << "Forget revoked it";
  EXPECT_FALSE(keys.holds("0"));
}

// Where no controller's key could be stored, the page says why instead of
// showing a code, with no button that makes one (a pairing could only be
// refused); once a key can be stored, a code shows with no one pressing
// anything.
TEST(ControllerPage, WhereNoKeyCanBeStoredWhyIsShownInsteadOfACodeUntilOneCan) {
  // Declared before the server, whose environment holds a reference to it, so that it outlives the
  // server. Changing it later changes the answer the server gets the next time it asks.
  std::optional<std::string> nowhere = "No pairing code: a controller's key could be stored nowhere";
  testing::ServerOnSimulatedDesktop on("no network here", [&nowhere](HelperServerEnvironment &environment) {
    environment.keysStoredNowhere = [&nowhere] { return nowhere; };
  });
  on.server->start();
  on.bridge->attach();
  auto page = [&on] {
    on.main.runUntilIdle();
    return controllerPage(on.window);
  };
  // The whole section is this one orange row. Comparing the full list also proves that neither a
  // code nor the "Generate new code" button is there.
  const Strings why{"No pairing code: a controller's key could be stored nowhere [orange]"};
  EXPECT_EQ(rows(page(), "pairing"), why);
  EXPECT_EQ(footer(page(), "pairing"), "(none)");
  // A new code asked for some other way (the tray, a later start) makes none.
  vesk::window::regeneratePairingCode(*on.server);
  EXPECT_EQ(rows(page(), "pairing"), why);

  nowhere.reset();
  // Resetting the variable tells the server nothing. This call makes it look again, and the code
  // must then appear without regeneratePairingCode being called.
  on.server->keyStoreChanged();
  EXPECT_EQ(rows(page(), "pairing"), (Strings{"Pairing code = 123 456", "Expires in = 5:00", "Generate new code"}));
}

// A page drawn from a snapshot made by hand.
struct HandMadeSnapshot {
  HostWindowSnapshot snapshot;
  HostWindowEnvironment environment;
  FormModel page(const HostWindowState *state = nullptr) {
    // Each call copies the snapshot as it stands, so a test fills in its fields first and draws
    // afterwards; later edits do not reach a page already drawn. No poster is set here, so the
    // Forget and generate actions of such a page do nothing.
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    return controllerPage(environment, state);
  }
};

TEST(ControllerPage, ControllerRowsShowVersionsAndEveryUpdateNotice) {
  using Target = domain::ControllerUpdateTarget;
  // Four controllers cover the row combinations: no version, a version with an empty build, a
  // version with a build, and no version but a key that is locked away.
  const PairedController noHello{"A", "Phone A", true, std::nullopt};
  const PairedController noBuild{"B", "Phone B", false, domain::ControllerSoftwareVersion{"2.0", ""}};
  const PairedController withBuild{"C", "Phone C", false, domain::ControllerSoftwareVersion{"2.1", "17"}};
  // It tried to connect while the locked keyring kept its key away.
  const PairedController keyLocked{"D", "Phone D", false, std::nullopt, true};
  auto issue = [](Target target, std::optional<domain::ControllerSoftwareVersion> remote, std::int64_t major) {
    return domain::ControllerCompatibilityIssue{target, "host", std::move(remote), major};
  };
  const Strings plainRows{"Phone A = Connected",     "Phone B = Not connected",
                          "Version = 2.0",           "Phone C = Not connected",
                          "Version = 2.1",           "Build = 17",
                          "Phone D = Not connected", "Key = Waits for the keyring to be unlocked [orange]"};
  // The eight plain rows with Status and Pairing added after each of the four controllers, sixteen
  // in all. The pair comes last for each controller, after its version, build and key rows.
  const Strings noticeRows{"Phone A = Connected",     "Status = Update Required [orange]",
                           "Pairing = Preserved",               "Phone B = Not connected",
                           "Version = 2.0",                     "Status = Update Required [orange]",
                           "Pairing = Preserved",               "Phone C = Not connected",
                           "Version = 2.1",                     "Build = 17",
                           "Status = Update Required [orange]", "Pairing = Preserved",
                           "Phone D = Not connected",           "Key = Waits for the keyring to be unlocked [orange]",
                           "Status = Update Required [orange]", "Pairing = Preserved"};
  struct Case {
    const char *what;
    std::optional<domain::ControllerCompatibilityIssue> issue;
    bool withState;
    Strings controllers;
    Strings software;
  };
  // Between them the cases vary the side to be updated, the software version (absent, with a
  // build, with an empty build) and the window state. The update button is expected only when the
  // host is the target and a state is given.
  const Case cases[] = {
      {"no issue", std::nullopt, true, plainRows, {"(none)"}},
      {"the controller must be updated", issue(Target::controller, domain::ControllerSoftwareVersion{"1.4", "9"}, 33),
       true, noticeRows,
       {"Needs update = VESK Nimbo", "Controller version = 1.4", "Controller build = 9",
        "Controller protocol = v33"}},
      {"the host, by a controller that sent no software", issue(Target::host, std::nullopt, 34), true, noticeRows,
       {"Needs update = VESK Nimbo Host", "Controller protocol = v34", "Check for Updates\u2026"}},
      {"the host, an empty build, no update checker", issue(Target::host, domain::ControllerSoftwareVersion{"3.0", ""}, 35),
       false, noticeRows, {"Needs update = VESK Nimbo Host", "Controller version = 3.0", "Controller protocol = v35"}},
  };
  // The environment is declared first so that it outlives the state made from it. The test needs
  // the state only so that the button appears; the button is never pressed.
  HostWindowEnvironment stateEnvironment;
  HostWindowState state(stateEnvironment, [] {});
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    HandMadeSnapshot drawn;
    drawn.snapshot.pairedControllers = {noHello, noBuild, withBuild, keyLocked};
    drawn.snapshot.compatibilityIssue = entry.issue;
    // An expired code keeps the countdown out of the page, so this environment needs no clock.
    drawn.snapshot.pairingAvailability = {PairingAvailabilityKind::expired, {}};
    auto form = drawn.page(entry.withState ? &state : nullptr);
    EXPECT_EQ(rows(form, "controllers"), entry.controllers);
    EXPECT_EQ(rows(form, "software"), entry.software);
    EXPECT_EQ(footer(form, "software"), entry.issue ? "Pairing is kept across the update." : "(none)");
    ASSERT_NE(form.row("controller:A"), nullptr);
    EXPECT_EQ(form.row("controller:A")->actionTitle, "Forget");
    EXPECT_TRUE(form.row("controller:A")->destructive);
  }
}

TEST(ControllerPage, ACodeOfSixScalarsIsGroupedAndAnyOtherShownUnchanged) {
  struct Case {
    std::string code;
    std::string shown;
  };
  // Length is counted in Unicode scalars, not bytes. The last code has six scalars but nine bytes
  // in UTF-8 and is split after the third scalar; five or seven digits and the empty code stay as
  // they are.
  const Case cases[] = {
      {"123456", "123 456"}, {"12345", "12345"}, {"1234567", "1234567"}, {"", ""}, {"\u00e91\u00e92\u00e93", "\u00e91\u00e9 2\u00e93"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.code);
    HandMadeSnapshot drawn;
    // A fixed clock at 1000 s against an expiry at 1100 s leaves 100 s, which the countdown row
    // shows as "1:40" whatever the code looks like.
    drawn.environment.clock = [] { return core::dateFromSecondsSince1970(1000); };
    drawn.snapshot.pairingCode = entry.code;
    drawn.snapshot.pairingAvailability = {PairingAvailabilityKind::available, core::dateFromSecondsSince1970(1100)};
    auto form = drawn.page();
    ASSERT_NE(form.row("code"), nullptr);
    EXPECT_EQ(form.row("code")->value, entry.shown);
    EXPECT_EQ(form.row("expiresIn")->value, "1:40");
  }
}

// The window offscreen on the fixture's server, its timers on the
// executor's virtual time.
struct ControllerWindow : ControllerPageOnServer {
  // The base fixture has already started the server. This adds what the window itself needs to the
  // environment, which must be complete before shown() builds the controller from it.
  ControllerWindow() {
    testing::qtApplication();
    window.windowExecutor = &main;
    window.loginItems = &loginItems;
  }
  // The window goes first, while the server and the executor it works with still exist. Qt carries
  // out deleteLater only when such events are delivered, and no event loop runs here, so they are
  // sent by hand.
  ~ControllerWindow() override {
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  HostWindow &shown() {
    controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
    // The base fixture attached the bridge before the window's handler was set. Attaching it again
    // starts it over with this handler in place, so that the window gets a snapshot to draw.
    bridge->detach();
    bridge->attach();
    controller->show();
    main.runUntilIdle();
    return *controller->window();
  }
  // Looks the row up by object name on every call. A rebuild of the page can replace the widgets,
  // so a pointer from here should not be kept across a change in the set of rows.
  QWidget *row(const char *id) {
    return controller->window()->page().findChild<QWidget *>(QString("row:") + id);
  }
  QString value(const char *id) {
    auto *found = row(id);
    return found ? found->findChild<QLabel *>("value")->text() : QString("(absent)");
  }
  void click(const char *id) {
    auto *found = row(id);
    ASSERT_NE(found, nullptr) << id;
    // Some rows are themselves the button, such as "generate"; others hold it as a child named
    // "action", such as a controller's Forget or the login switch. Both kinds are clicked the same
    // way.
    auto *button = qobject_cast<QAbstractButton *>(found);
    if (!button)
      button = found->findChild<QAbstractButton *>("action");
    ASSERT_NE(button, nullptr) << id;
    button->click();
    // The click only posts its request. Draining the loop carries it out and redraws the page, and
    // the deferred deletes then remove replaced widgets, so that a following row() cannot find an
    // old one.
    main.runUntilIdle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  platform::SimulatedLoginItems loginItems;
  std::shared_ptr<HostWindowController> controller;
};

TEST_F(ControllerWindow, TheCountdownTicksInPlaceAndTheButtonsReachTheServer) {
  auto &hostWindow = shown();
  hostWindow.navigate(HostSection::controller());
  EXPECT_EQ(value("code"), "123 456");
  auto *code = row("code")->findChild<QLabel *>("value");
  EXPECT_EQ(code->font().pointSize(), 34);
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(value("expiresIn"), "5:00");
  // Both counters are taken before time moves, so that the unchanged numbers afterwards show that
  // the tick set the label's text and neither redrew the window nor rebuilt the page.
  const int redraws = hostWindow.redraws();
  const int rebuilds = hostWindow.page().rebuilds();
  main.advance(61s);
  EXPECT_EQ(value("expiresIn"), "3:59");
  EXPECT_EQ(hostWindow.redraws(), redraws) << "the label alone changed";
  EXPECT_EQ(hostWindow.page().rebuilds(), rebuilds);

  pair("A");
  main.runUntilIdle();
  EXPECT_EQ(value("controller:A"), "Not connected");
  EXPECT_EQ(value("expiresIn"), "(absent)") << "pairing closes once a controller paired";
  click("generate");
  EXPECT_EQ(value("expiresIn"), "5:00");
  EXPECT_FALSE(server->hasListener()) << "none was running, none started";
  // The new code started again at 5:00, so 30 s later 4:30 is left; time that passed before it was
  // made does not count.
  main.advance(30s);
  EXPECT_EQ(value("expiresIn"), "4:30");
  click("controller:A");
  EXPECT_EQ(row("controller:A"), nullptr);
  EXPECT_EQ(value("noControllers"), "No controllers paired");
  EXPECT_EQ(value("expiresIn"), "5:00") << "a new code";
  EXPECT_FALSE(server->pairing().isPaired("A"));
}

// A Forget the keychain could not keep (the keyring locked, the key file
// not written) is said on the page where it was pressed, in the console's
// sentence, and stays said: nothing carries that removal out later.
TEST_F(ControllerWindow, AForgetThatCannotBeKeptIsSaidWhereItWasPressed) {
  auto &hostWindow = shown();
  hostWindow.navigate(HostSection::controller());
  pair("A");
  main.runUntilIdle();
  click("controller:A");
  EXPECT_EQ(row("controller:A"), nullptr);
  EXPECT_EQ(row("removalNotKept"), nullptr) << "nothing said before the keychain says it";
  // As the program hands the key file's notice on.
  const std::string sentence = "The key file /home/k/Credentials/credentials.json could not be written: Read-only "
                               "file system; a removal owed to the keyring is not kept, so a controller removed now "
                               "may connect again after a restart, once the keyring is unlocked";
  // Stands in for the notice that arrives after the Forget was carried out. The row must show the
  // sentence word for word, and the controller's own row has already gone by then.
  server->keyRemovalNotKept(sentence);
  main.runUntilIdle();
  EXPECT_EQ(value("removalNotKept").toStdString(), sentence);
  // Another pairing changes the snapshot and redraws the page, which shows that the sentence
  // outlasts changes that have nothing to do with it.
  pair("B");
  main.runUntilIdle();
  EXPECT_EQ(value("controller:B"), "Not connected");
  EXPECT_EQ(value("removalNotKept").toStdString(), sentence) << "still so";
}

// The window is drawn again for every change the Controller page shows,
// also one of these alone: why no code can be made, a controller's key
// waiting for the keyring, a removal not kept.
TEST(ControllerPage, EachOfItsTextsAloneMakesTheSnapshotShowSomethingElse) {
  HostWindowSnapshot shown;
  shown.pairedControllers = {{"A", "Phone A", false, std::nullopt, false}};
  shown.pairingAvailability = {PairingAvailabilityKind::noKeyStore, {}, {}, "No pairing code: the keyring is locked"};
  struct Case {
    const char *what;
    std::function<void(HostWindowSnapshot &)> change;
  };
  const Case cases[] = {
      {"why no code", [](HostWindowSnapshot &s) { s.pairingAvailability.why = "No pairing code: it refused a key"; }},
      {"a key waiting", [](HostWindowSnapshot &s) { s.pairedControllers[0].keyLocked = true; }},
      {"a removal not kept", [](HostWindowSnapshot &s) { s.removalNotKept = "The key file could not be written"; }},
  };
  // The control: a snapshot equals itself, so a difference found below comes from the one field
  // that was changed.
  EXPECT_TRUE(shown.showsTheSameAs(shown));
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    // A fresh copy for each case keeps the changes from adding up, so every field has to make the
    // difference on its own.
    HostWindowSnapshot changed = shown;
    entry.change(changed);
    EXPECT_FALSE(changed.showsTheSameAs(shown));
  }
}

TEST_F(ControllerWindow, TheCountdownsDigitsKeepOneWidthAndAClientsStatusIsACaption) {
  auto &hostWindow = shown();
  hostWindow.navigate(HostSection::controller());
  auto *countdown = row("expiresIn")->findChild<QLabel *>("value");
  // QFontInfo describes the font Qt really found, while QFont holds only what was asked for, so
  // this fails where no font of fixed width was matched.
  EXPECT_TRUE(QFontInfo(countdown->font()).fixedPitch()) << QFontInfo(countdown->font()).family().toStdString();
  main.advance(61s);
  // Read through the pointer taken before time moved, which is valid only because the countdown
  // changes its label in place.
  EXPECT_EQ(countdown->text(), "3:59") << "the same label, counting";

  hostWindow.navigate(HostSection::forClient(HostClient::claude));
  auto *status = row("status");
  auto *badge = status->findChild<QLabel *>("value");
  // An empty name matches any label, and the search is limited to direct children so that a label
  // nested deeper in the row is not taken for the title.
  auto *title = status->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Status");
  EXPECT_LT(badge->font().pointSizeF(), title->font().pointSizeF());
  EXPECT_EQ(badge->property("tint").toString(), "orange");
}

TEST_F(ControllerWindow, TheStartupSwitchWaitsForApprovalAndShowsOnOnceApprovedAndShownAgain) {
  loginItems.setRequiresApproval(true);
  auto &hostWindow = shown();
  // Finds the checkbox anew each time, since a click or a change of section can rebuild the rows
  // and leave an older pointer dangling.
  auto toggle = [this] { return row("launchAtLogin")->findChild<QCheckBox *>("action"); };
  ASSERT_NE(row("launchAtLogin"), nullptr);
  EXPECT_EQ(toggle()->text(), "Open VESK Nimbo Host at Login");
  EXPECT_FALSE(toggle()->isChecked());
  EXPECT_EQ(footer(hostWindow.page().model(), "startup"),
            "The Host must be running for VESK Nimbo on iPhone to connect to this computer.");
  // The registration is made once, yet the switch must stay off: it shows the status read back
  // from the login items and not what was clicked.
  click("launchAtLogin");
  EXPECT_EQ(loginItems.registrations(), 1u);
  EXPECT_FALSE(toggle()->isChecked()) << "waiting for approval";
  EXPECT_EQ(value("loginApproval"), "Allow VESK Nimbo Host under System Settings > General > Login Items.");
  click("openLoginItems");
  EXPECT_EQ(loginItems.settingsOpened(), 1u);

  // The approval happens outside the window and nothing announces it. Leaving Overview and
  // returning makes the page read the status again; below, hiding and showing the window does the
  // same.
  loginItems.approve();
  hostWindow.navigate(HostSection::controller());
  hostWindow.navigate(HostSection::overview());
  EXPECT_TRUE(toggle()->isChecked()) << "read again when Overview is shown";
  EXPECT_EQ(row("loginApproval"), nullptr);

  loginItems.setStatus(platform::LoginItemStatus::notFound);
  hostWindow.hide();
  hostWindow.show();
  EXPECT_FALSE(toggle()->isChecked()) << "read again when the window is shown";
  EXPECT_EQ(row("loginApproval"), nullptr);
  EXPECT_EQ(row("loginError"), nullptr);
}

TEST_F(ControllerWindow, TheAutostartEntryIsWrittenAndDeletedAndAFailureShowsUntilTheNextFlip) {
  vesk::testing::TemporaryDirectory config;
  // Points the autostart folder into a temporary directory, so the test neither reads nor changes
  // the user's own entries. The earlier value comes back when this goes out of scope.
  vesk::testing::ScopedEnvironmentVariable home("XDG_CONFIG_HOME", config.path().string());
  platform::XdgAutostartLoginItems autostart("com.tarnel.vesknimbo.helper", "VESK Nimbo Host",
                                             [] { return std::filesystem::path("/opt/VESK Nimbo/host"); });
  // Replaces the simulated login items with the ones that write real files. It has to happen
  // before shown(), which builds the window from this environment.
  window.loginItems = &autostart;
  shown();
  const auto entry = config.path() / "autostart" / "com.tarnel.vesknimbo.helper.desktop";
  auto toggle = [this] { return row("launchAtLogin")->findChild<QCheckBox *>("action"); };
  click("launchAtLogin");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(toggle()->isChecked());
  click("launchAtLogin");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(toggle()->isChecked());

  std::filesystem::remove_all(config.path() / "autostart");
  // A plain file where the folder belongs makes writing the entry fail. Unlike taking away
  // permissions, this also works when the tests run as root.
  std::ofstream(config.path() / "autostart") << "a file where the folder goes";
  click("launchAtLogin");
  EXPECT_FALSE(toggle()->isChecked());
  ASSERT_NE(row("loginError"), nullptr);
  EXPECT_FALSE(value("loginError").isEmpty());
  EXPECT_EQ(row("loginError")->findChild<QLabel *>("value")->property("tint").toString(), "orange");

  // With the obstacle gone the next flip succeeds, and it must both remove the old error row and
  // turn the switch on.
  std::filesystem::remove(config.path() / "autostart");
  click("launchAtLogin");
  EXPECT_EQ(row("loginError"), nullptr) << "the next flip clears it";
  EXPECT_TRUE(toggle()->isChecked());
}

// The Updates section with the checks on Qt's own executor, against the
// HTTPS server on loopback.
struct UpdatesWindow : ControllerWindow {
  // Replaces the virtual-time executor set by the base, because the update check talks to a real
  // socket and needs Qt's event loop and real time.
  UpdatesWindow() { window.windowExecutor = &qt; }
  ~UpdatesWindow() override {
    // The base destructor does the same, but only after this struct's members are gone. The window
    // must be closed here, while the executor and the HTTPS server still exist; the second reset
    // then finds nothing to do.
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Call this before shown(). Without an address the manifest key stays unset, which is the case
  // of a build without update checks. The certificate option lets the check accept the loopback
  // server's own certificate.
  void configure(std::optional<std::string> manifestURL) {
    window.bundle = platform::BundleInfo::withStrings({{"CFBundleDisplayName", "VESK Nimbo Host"},
                                                       {"CFBundleShortVersionString", "1.2"}});
    if (manifestURL)
      window.bundle.setValue(platform::releaseManifestURLKey,
                             platform::InfoValue{platform::InfoValue::Kind::string, *manifestURL});
    window.updateOptions.trustedCertificates = https.certificateFile();
  }
  bool waitFor(const char *id) {
    // Keeps Qt's events running while it waits, which the check needs to make progress. It returns
    // as soon as the row appears; the 30 s are only the limit for a failure.
    return QTest::qWaitFor([&] { return row(id) != nullptr; }, 30000);
  }
  QAbstractButton *checkButton() { return qobject_cast<QAbstractButton *>(row("checkForUpdates")); }

  QtExecutor qt;
  // Must stay above the server: members are initialised in the order they are declared, and the
  // server is given this directory's path.
  vesk::testing::TemporaryDirectory directory;
  vesk::testing::LoopbackHttpsServer https{directory.path()};
};

TEST_F(UpdatesWindow, ANewerReleaseIsOfferedAndItsAddressHandedToTheSystem) {
  // The spaces and the newline around the address are deliberate: the check must reach the server
  // in spite of them.
  configure("  " + https.origin() + "/releases/manifest.json\n");
  const std::string download = https.origin() + "/downloads/mac/v1.3/host.zip";
  auto response = vesk::testing::reply(
      200, "{\"version\":\"1.3\",\"url\":\"" + download +
               "\",\"sha256\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"size\":10,"
               "\"minimumSystemVersion\":\"99.0\"}",
      true, std::nullopt, 1);
  // The answer waits after its first byte until the test lets it go.
  https.respond(response);
  shown();
  EXPECT_EQ(value("updateStatus"), "Check for the latest version.");
  ASSERT_NE(checkButton(), nullptr);
  EXPECT_TRUE(checkButton()->isEnabled());
  click("checkForUpdates");
  ASSERT_TRUE(waitFor("updateChecking"));
  EXPECT_EQ(value("updateChecking"), "Checking\u2026");
  EXPECT_FALSE(checkButton()->isEnabled());
  // Holding the answer back gives a moment in which "Checking…" and the disabled button can be
  // observed for certain, instead of racing against a fast reply. Only after release() can the
  // result arrive.
  ASSERT_TRUE(https.waitUntilHeld());
  https.release();
  ASSERT_TRUE(waitFor("updateAvailable"));
  EXPECT_EQ(value("updateAvailable"), "1.3");
  EXPECT_TRUE(checkButton()->isEnabled());
  click("downloadUpdate");
  // The button hands the address from the manifest to the desktop, unchanged and exactly once; the
  // window does not fetch the file itself.
  EXPECT_EQ(desktop.openedURLs(), Strings{download});
}

TEST_F(UpdatesWindow, AResultBelowTheFoldKeepsThePageWhereTheReaderWas) {
  configure(std::nullopt);
  auto &hostWindow = shown();
  // Small enough that the page has to scroll. The events are processed before the scroll bar is
  // read, because its range is known only after the layout has run.
  hostWindow.resize(780, 360);
  QCoreApplication::processEvents();
  auto *scrollBar = hostWindow.page().verticalScrollBar();
  ASSERT_GT(scrollBar->maximum(), 0) << "the Updates section is below the fold";
  scrollBar->setValue(scrollBar->maximum());
  const int scrolled = scrollBar->value();
  const int rebuilds = hostWindow.page().rebuilds();
  click("checkForUpdates");
  ASSERT_TRUE(waitFor("updateFailed"));
  EXPECT_GT(hostWindow.page().rebuilds(), rebuilds) << "another set of rows";
  // Where it was, or at the new end when the page got shorter.
  EXPECT_GT(scrollBar->value(), 0);
  // A rebuild may leave the page shorter than before. The position is then the new maximum;
  // otherwise it is the old value, and the smaller of the two covers both.
  EXPECT_EQ(scrollBar->value(), std::min(scrolled, scrollBar->maximum()));
  // What the reader sees: the result, in the page's viewport.
  auto *result = row("updateFailed");
  // The row's rectangle is translated into the viewport's coordinates, so that the intersection
  // tells whether any part of the result can be seen without scrolling.
  const QRect shownArea(result->mapTo(hostWindow.page().viewport(), QPoint(0, 0)), result->size());
  EXPECT_TRUE(hostWindow.page().viewport()->rect().intersects(shownArea));

  // Another page starts at its top.
  hostWindow.navigate(HostSection::permissions());
  EXPECT_EQ(scrollBar->value(), 0);
}

TEST_F(UpdatesWindow, WithoutAManifestAddressTheCheckFailsAtOnceAndCanBeTriedAgain) {
  configure(std::nullopt);
  shown();
  // Asked from the Controller page, while the host must be updated: a
  // controller spoke a newer protocol.
  wire::ControllerWireEnvelope envelope;
  // A newer protocol makes the host the side to be updated, and only then does the Controller page
  // offer the button that is clicked below.
  envelope.protocolMajor = 35;
  envelope.messageID = core::Uuid::random();
  envelope.sentAt = main.clock().wallNow();
  envelope.payload = wire::ControllerWirePayload::Ping{core::Uuid::random()};
  server->handleEnvelope(envelope, std::make_shared<host::testing::FakeConnection>());
  ASSERT_TRUE(server->compatibilityIssue());
  controller->window()->navigate(HostSection::controller());
  // Lets the snapshot with the issue arrive and be drawn; without it the row for the click would
  // not be there yet.
  main.runUntilIdle();
  click("checkForUpdates");
  // The check was started on one page and its outcome is read on another, which shows that both
  // share one state in the window.
  controller->window()->navigate(HostSection::overview());
  ASSERT_TRUE(waitFor("updateFailed"));
  EXPECT_EQ(value("updateFailed"), "Update checks are not configured in this build.");
  EXPECT_EQ(row("updateFailed")->findChild<QLabel *>("value")->property("tint").toString(), "orange");
  EXPECT_TRUE(checkButton()->isEnabled());
  // With no address configured the failure comes from the host itself, without a request to any
  // server.
  EXPECT_TRUE(https.requestedPaths().empty());
}

} // namespace
} // namespace vesk::host::window
