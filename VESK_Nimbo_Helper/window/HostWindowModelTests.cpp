// The window's models without widgets: the history of visited sections,
// the Overview and Permissions pages drawn from snapshots, and their
// actions on the real server and the simulated desktop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/window/HostNavigation.h"
#include "VESK_Nimbo_Helper/window/OverviewPage.h"
#include "VESK_Nimbo_Helper/window/PermissionsPage.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"

namespace vesk::host::window {
namespace {

using Phase = domain::ClientServicePhase;
using Kind = HostSection::Kind;

// Turns a history into the strings describe() gives its sections, so that the table below can
// write histories as literals and a mismatch prints readable names.
std::vector<std::string> described(const std::vector<HostSection> &history) {
  std::vector<std::string> names;
  for (const auto &section : history)
    names.push_back(describe(section));
  return names;
}

// One HostNavigation runs through the whole table, so each row starts from the state the rows
// before it left. Adding, removing or moving a row changes what the later ones must expect.
TEST(HostNavigationHistory, FollowsEachStepAsABrowserDoes) {
  // Each step, then the history and index it leaves and whether Back and
  // Forward are offered.
  enum class Step { select, clear, back, forward };
  struct Case {
    const char *what;
    Step step;
    // Handed to navigate() by select and clear. Back and forward do not read it, so their rows
    // leave it empty.
    std::optional<HostSection> section;
    std::vector<std::string> history;
    // Position of the current section in the history. Back moves the index and keeps the later
    // entries: from index 2 of three entries it leaves index 1 with all three still there, which
    // is why Forward is then offered.
    std::size_t index;
    bool canGoBack;
    bool canGoForward;
  };
  const auto mac = HostSection::forClient(HostClient::mac);
  // Selecting another section cuts the entries after the index, then appends: at index 1 of
  // overview, controller, client(mac), choosing adapters leaves overview, controller, adapters at
  // index 2. Selecting the section already shown changes nothing and even keeps the entries ahead,
  // as "Overview again" at index 0 shows. Only such a repeat is dropped; a section visited again
  // later gets a second entry, as overview does in "Overview once more".
  const Case steps[] = {
      {"Controller", Step::select, HostSection::controller(), {"overview", "controller"}, 1, true, false},
      {"Mac", Step::select, mac, {"overview", "controller", "client(mac)"}, 2, true, false},
      {"Back", Step::back, {}, {"overview", "controller", "client(mac)"}, 1, true, true},
      {"Adapters drops Mac", Step::select, HostSection::adapters(), {"overview", "controller", "adapters"}, 2, true,
       false},
      {"the current row again", Step::select, HostSection::adapters(), {"overview", "controller", "adapters"}, 2, true,
       false},
      {"a cleared selection", Step::clear, std::nullopt, {"overview", "controller", "adapters"}, 2, true, false},
      {"Forward at the end", Step::forward, {}, {"overview", "controller", "adapters"}, 2, true, false},
      {"Back", Step::back, {}, {"overview", "controller", "adapters"}, 1, true, true},
      {"Back to Overview", Step::back, {}, {"overview", "controller", "adapters"}, 0, false, true},
      {"Back at the start", Step::back, {}, {"overview", "controller", "adapters"}, 0, false, true},
      {"Overview again", Step::select, HostSection::overview(), {"overview", "controller", "adapters"}, 0, false, true},
      {"Controller drops all after 0", Step::select, HostSection::controller(), {"overview", "controller"}, 1, true,
       false},
      {"Overview once more", Step::select, HostSection::overview(), {"overview", "controller", "overview"}, 2, true,
       false},
      {"Codex", Step::select, HostSection::forClient(HostClient::codex),
       {"overview", "controller", "overview", "client(codex)"}, 3, true, false},
      {"Claude is another section", Step::select, HostSection::forClient(HostClient::claude),
       {"overview", "controller", "overview", "client(codex)", "client(claude)"}, 4, true, false},
  };
  HostNavigation navigation;
  // A new navigation already holds Overview as its single entry, so there is a current section
  // before anything is selected.
  EXPECT_EQ(described(navigation.history()), std::vector<std::string>{"overview"});
  EXPECT_FALSE(navigation.canGoBack());
  EXPECT_FALSE(navigation.canGoForward());
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.step) {
    case Step::select:
    // A cleared selection takes the same call as a chosen row, but with nullopt. The table expects
    // it to leave history and index as they were, so a sidebar that loses its selection does not
    // lose the page.
    case Step::clear:
      navigation.navigate(step.section);
      break;
    case Step::back:
      // Also called at index 0 ("Back at the start"), where it must do nothing rather than step
      // below the first entry.
      navigation.goBack();
      break;
    case Step::forward:
      // Called at the last entry ("Forward at the end"), where index and history must stay as they
      // are.
      navigation.goForward();
      break;
    }
    EXPECT_EQ(described(navigation.history()), step.history);
    EXPECT_EQ(navigation.historyIndex(), step.index);
    // The current section has to be the entry at the index, so that the page shown and the
    // position in the history cannot drift apart.
    EXPECT_EQ(describe(navigation.currentSection()), step.history[step.index]);
    EXPECT_EQ(navigation.canGoBack(), step.canGoBack);
    EXPECT_EQ(navigation.canGoForward(), step.canGoForward);
  }
}

// The whole list is compared at once, so order, group, title, symbol and target are all fixed. The
// first two rows belong to no group, which is why their strings begin with a slash.
TEST(HostWindowSidebar, ListsTheSectionsInTheirGroups) {
  std::vector<std::string> rows;
  for (const auto &row : sidebarRows())
    rows.push_back(row.group + "/" + row.title + "/" + row.symbol + "/" + describe(row.section));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "/Overview/square.grid.2x2/overview",
                      "/Controller/iphone/controller",
                      "Host/Permissions/lock.shield/permissions",
                      "Host/Dictation/waveform/dictation",
                      "Clients/Mac/macbook.and.iphone/client(mac)",
                      "Clients/Codex/apple.terminal/client(codex)",
                      "Clients/Claude/asterisk/client(claude)",
                      "Clients/Cursor/cursorarrow/client(cursor)",
                      "Clients/Adapters/puzzlepiece.extension/adapters",
                      "Advanced/Diagnostics/waveform.path.ecg.rectangle/diagnostics",
                  }));
}

// A page drawn from one snapshot, with the sections its rows select.
struct DrawnPage {
  // Takes the snapshot by value and moves it behind a shared pointer to const. A caller that
  // passes a variable keeps its own copy and can use it for a second page.
  explicit DrawnPage(HostWindowSnapshot snapshot) {
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(std::move(snapshot));
  }
  FormModel overview() {
    // The callback captures this, and the rows' actions reach it, so the DrawnPage must stay in
    // place and outlive any form whose actions are run.
    return overviewPage(environment, [this](const HostSection &section) { selected.push_back(section); });
  }
  // Read anew by each overview() call, so a test may put in another snapshot before it draws.
  HostWindowEnvironment environment;
  // The sections that pressed rows asked to open, oldest first.
  std::vector<HostSection> selected;
};

// Puts a row into one string, such as "Waiting [secondary] / No network": the value, the tint in
// brackets, and the detail only if there is one. A missing row gives "(absent)", so a table can
// expect a row not to be there.
std::string shown(const FormRow *row) {
  if (!row)
    return "(absent)";
  return row->value + " [" + std::string(describe(row->tint)) + "]" + (row->detail ? " / " + *row->detail : "");
}

// Waiting and failed carry a reason, which becomes the row's detail. The other states have none,
// and their expected strings end after the tint, so a stray detail would fail the comparison.
TEST(OverviewPage, TheStatusRowShowsEachLinkStateInItsTint) {
  struct Case {
    HostLinkStatus status;
    std::string shown;
  };
  const Case cases[] = {
      {HostLinkStatus::waiting("No network"), "Waiting [secondary] / No network"},
      {HostLinkStatus::failed("Address in use"), "Failed [red] / Address in use"},
      {HostLinkStatus::starting(), "Starting [secondary]"},
      {HostLinkStatus::available(), "Available [green]"},
      {HostLinkStatus::authenticating(), "Authenticating [secondary]"},
      {HostLinkStatus::connected(), "Connected [green]"},
      {HostLinkStatus::updateRequired(), "Update Required [orange]"},
  };
  for (const auto &entry : cases) {
    // A new snapshot for each case, so that only the link status differs from the defaults.
    HostWindowSnapshot snapshot;
    snapshot.status = entry.status;
    DrawnPage page(snapshot);
    auto form = page.overview();
    const auto *status = form.row("status");
    // Leaves the test on a missing row, because the next line reads through the pointer.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->kind, FormRow::Kind::value) << "not clickable";
    EXPECT_EQ(shown(status), entry.shown);
  }
}

// The Software row reads the same whichever side is out of date; only the footer tells the two
// apart. Without an issue both the row and the footer are gone.
TEST(OverviewPage, AnIssueAddsTheSoftwareRowAndAFooterNamingTheSideToUpdate) {
  struct Case {
    // An empty target means that the snapshot gets no compatibility issue at all.
    std::optional<domain::ControllerUpdateTarget> target;
    std::string software;
    std::optional<std::string> footer;
  };
  const Case cases[] = {
      {std::nullopt, "(absent)", std::nullopt},
      {domain::ControllerUpdateTarget::host, "Update required [orange]",
       "Update VESK Nimbo Host. Pairing is kept."},
      {domain::ControllerUpdateTarget::controller, "Update required [orange]", "Update VESK Nimbo. Pairing is kept."},
  };
  for (const auto &entry : cases) {
    HostWindowSnapshot snapshot;
    snapshot.controllersSummary = "2 paired";
    if (entry.target)
      snapshot.compatibilityIssue = domain::ControllerCompatibilityIssue{*entry.target, "Mac", std::nullopt, 3};
    DrawnPage page(snapshot);
    auto form = page.overview();
    // The summary is shown word for word, with or without an issue.
    EXPECT_EQ(shown(form.row("controllers")), "2 paired [secondary]");
    EXPECT_EQ(shown(form.row("software")), entry.software);
    // Compared as optionals, so the case without an issue needs a footer that is absent, not one
    // that is an empty string.
    EXPECT_EQ(form.section("link")->footer, entry.footer);
  }
}

// A denied or restricted microphone wins over the phase: denied with ready still reads "No
// microphone". A microphone not yet requested does not win, so notRequested with processing reads
// "Ready". The idle, recording, processing and ready phases all read "Ready", since the row tells
// whether dictation can be used and not what it is doing.
TEST(OverviewPage, DictationReadsASoundServerWithoutMicrophoneFirstThenThePhase) {
  using P = domain::TranscriptionPhase;
  using M = MicrophonePermission;
  struct Case {
    M microphone;
    P phase;
    std::string shown;
  };
  const Case cases[] = {
      {M::denied, P::ready, "No microphone [orange]"},
      {M::restricted, P::idle, "No microphone [orange]"},
      {M::notRequested, P::unavailable, "Unavailable [orange]"},
      {M::granted, P::modelMissing, "Model not downloaded [orange]"},
      {M::granted, P::idle, "Ready [secondary]"},
      {M::granted, P::recording, "Ready [secondary]"},
      {M::notRequested, P::processing, "Ready [secondary]"},
      {M::granted, P::ready, "Ready [secondary]"},
      {M::granted, P::failed, "Failed [orange]"},
  };
  for (const auto &entry : cases) {
    HostWindowSnapshot snapshot;
    snapshot.microphonePermission = entry.microphone;
    snapshot.dictationPhase = entry.phase;
    DrawnPage page(snapshot);
    // The form is a temporary. shown() copies the row's text into a string before the form goes
    // away at the end of the expression, so the row pointer must not be kept for later lines.
    EXPECT_EQ(shown(page.overview().row("dictation")), entry.shown)
        << static_cast<int>(entry.microphone) << "/" << static_cast<int>(entry.phase);
  }
  // In the words of the desktop's input route where it gives them (a
  // Wayland session's), else X11's; the Permissions page's row is the same.
  const platform::InputRouteWords gnome{"Not needed with GNOME's remote-desktop service",
                                        "No input through GNOME's remote-desktop service", "", ""};
  struct InputCase {
    bool granted;
    // With a route, its first text is expected when input is granted and its second when it is
    // not. Without one, the X11 words are expected. The tint depends on granted alone.
    std::optional<platform::InputRouteWords> route;
    const char *shown;
  };
  for (const auto &entry : {InputCase{true, std::nullopt, "Not needed on X11 [secondary]"},
                            InputCase{false, std::nullopt, "No X11 input [orange]"},
                            InputCase{true, gnome, "Not needed with GNOME's remote-desktop service [secondary]"},
                            InputCase{false, gnome, "No input through GNOME's remote-desktop service [orange]"}}) {
    HostWindowSnapshot snapshot;
    snapshot.accessibilityGranted = entry.granted;
    snapshot.inputRoute = entry.route;
    DrawnPage page(snapshot);
    EXPECT_EQ(shown(page.overview().row("accessibility")), entry.shown);
    // The same snapshot goes to the Permissions page, which takes the environment directly, so the
    // two pages cannot come to word this row differently.
    HostWindowEnvironment environment;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    EXPECT_EQ(shown(permissionsPage(environment).row("accessibility")), entry.shown);
  }
}

// The words depend on the client as well as the phase. An incompatible Codex reads "Update
// required", while an incompatible Cursor reads "Needs attention". The Mac row reads "Ready" even
// for a failed phase. For the other three, not being registered reads the same as being
// unavailable.
TEST(OverviewPage, EachClientPhaseReadsAsItsClientsTableSays) {
  struct Case {
    HostClient client;
    std::optional<Phase> phase; // none: not registered
    std::string shown;
  };
  const Case cases[] = {
      {HostClient::mac, std::nullopt, "Ready [secondary]"},
      {HostClient::mac, Phase::failed, "Ready [secondary]"},
      {HostClient::codex, std::nullopt, "Unavailable [orange]"},
      {HostClient::codex, Phase::unavailable, "Unavailable [orange]"},
      {HostClient::codex, Phase::starting, "Starting [orange]"},
      {HostClient::codex, Phase::ready, "Ready [secondary]"},
      {HostClient::codex, Phase::authenticationRequired, "Sign-in required [orange]"},
      {HostClient::codex, Phase::incompatible, "Update required [orange]"},
      {HostClient::codex, Phase::failed, "Needs attention [orange]"},
      {HostClient::claude, std::nullopt, "Unavailable [orange]"},
      {HostClient::claude, Phase::unavailable, "Unavailable [orange]"},
      {HostClient::claude, Phase::ready, "Ready [secondary]"},
      {HostClient::claude, Phase::permissionRequired, "X11 input required [orange]"},
      {HostClient::claude, Phase::failed, "Needs attention [orange]"},
      {HostClient::cursor, std::nullopt, "Unavailable [orange]"},
      {HostClient::cursor, Phase::unavailable, "Unavailable [orange]"},
      {HostClient::cursor, Phase::starting, "Starting [orange]"},
      {HostClient::cursor, Phase::ready, "Ready [secondary]"},
      {HostClient::cursor, Phase::permissionRequired, "X11 input required [orange]"},
      {HostClient::cursor, Phase::authenticationRequired, "Sign-in required [orange]"},
      {HostClient::cursor, Phase::incompatible, "Needs attention [orange]"},
      {HostClient::cursor, Phase::failed, "Needs attention [orange]"},
  };
  for (const auto &entry : cases) {
    HostWindowSnapshot snapshot;
    // An unregistered client has no entry in the map, which is a different input from an entry
    // that says unavailable, though both may read alike.
    if (entry.phase)
      snapshot.clientPhases[std::string(rawValue(entry.client))] = *entry.phase;
    DrawnPage page(snapshot);
    auto form = page.overview();
    // The client's raw value is both the row's id and the key of its phase in the snapshot.
    const auto *row = form.row(rawValue(entry.client));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title, title(entry.client));
    EXPECT_EQ(shown(row), entry.shown) << rawValue(entry.client) << " "
                                       << (entry.phase ? static_cast<int>(*entry.phase) : -1);
  }
}

// Walks every row of the page and presses each one that has an action, so a new row has to be
// added to both expected lists.
TEST(OverviewPage, EveryRowButStatusOpensItsPage) {
  DrawnPage page{HostWindowSnapshot{}};
  // Replaces the empty snapshot by one with an issue, since the Software row is drawn only then.
  // The lambda fills the snapshot before it becomes const.
  page.environment.snapshot = std::make_shared<const HostWindowSnapshot>([] {
    HostWindowSnapshot snapshot;
    snapshot.compatibilityIssue = domain::ControllerCompatibilityIssue{};
    return snapshot;
  }());
  auto form = page.overview();
  std::vector<std::string> titles;
  std::vector<std::string> opened;
  for (const auto &section : form.sections)
    for (const auto &row : section.rows) {
      // Both lists get one entry for each row, in the order drawn, so the same position in the two
      // expected lists means the same row.
      titles.push_back(section.header + "/" + row.title);
      if (row.action) {
        // The action calls the page's callback at once, so the last selected section is the one
        // this row opened.
        row.action();
        opened.push_back(describe(page.selected.back()));
      } else {
        opened.push_back("-");
      }
    }
  EXPECT_EQ(form.title, "Overview");
  EXPECT_EQ(titles, (std::vector<std::string>{"Link/Status", "Link/Controllers", "Link/Software",
                                               "Host/Accessibility", "Host/Dictation", "Clients/Mac", "Clients/Codex",
                                               "Clients/Claude", "Clients/Cursor", "Clients/Add Client\u2026"}));
  // Software opens the Controller page, as Controllers does, and Accessibility opens Permissions.
  // The dash stands for the Status row, which has no action.
  EXPECT_EQ(opened, (std::vector<std::string>{"-", "controller", "controller", "permissions", "dictation",
                                               "client(mac)", "client(codex)", "client(claude)", "client(cursor)",
                                               "adapters"}));
  const auto *add = form.row("addClient");
  EXPECT_EQ(add->kind, FormRow::Kind::button);
  EXPECT_EQ(add->symbol, "plus");
  // The accessible name leaves out the ellipsis that the visible title ends with.
  EXPECT_EQ(add->accessibleName, "Add Client");
}

// Draws the whole Permissions page for each case and compares all its rows together, so an extra,
// missing or moved row fails as well as a wrong word.
TEST(PermissionsPage, ShowsTheListenerTheX11InputAndTheSoundServersSource) {
  struct Case {
    HostLinkStatus status;
    bool accessibility;
    MicrophonePermission microphone;
    // The name of the source in use. If the microphone is granted but no name is known, the row
    // falls back to "Available".
    std::optional<std::string> source;
    std::vector<std::string> rows;
  };
  using M = MicrophonePermission;
  // Adds the button's title in angle brackets when the row offers one, so an unexpected button
  // breaks the comparison. The row must exist, since the pointer is read without a check.
  auto row = [](const FormRow *entry) {
    return entry->title + ": " + shown(entry) + (entry->actionTitle ? " <" + *entry->actionTitle + ">" : "");
  };
  // The Local Network row keeps fewer states than the Overview's Status row. Starting stays
  // "Starting" and failed becomes "Unavailable" with its reason, while connected, waiting and
  // updateRequired all read "Listening". The reason of a waiting link, "No network" here, is not
  // repeated on this page.
  const Case cases[] = {
      {HostLinkStatus::starting(), false, M::notRequested, std::nullopt,
       {"Local Network: Starting [secondary]", "Accessibility: No X11 input [orange]",
        "Microphone: Not requested [orange] <Allow\u2026>"}},
      {HostLinkStatus::failed("Address in use"), true, M::granted, "Built-in Audio Analog Stereo",
       {"Local Network: Unavailable [orange] / Address in use", "Accessibility: Not needed on X11 [secondary]",
        "Microphone: Built-in Audio Analog Stereo [secondary]"}},
      // Nothing refused the microphone: the sound server has no source,
      // and no button would open anything.
      {HostLinkStatus::connected(), true, M::denied, std::nullopt,
       {"Local Network: Listening [secondary]", "Accessibility: Not needed on X11 [secondary]",
        "Microphone: No microphone on the sound server [orange]"}},
      {HostLinkStatus::waiting("No network"), true, M::restricted, std::nullopt,
       {"Local Network: Listening [secondary]", "Accessibility: Not needed on X11 [secondary]",
        "Microphone: No microphone on the sound server [orange]"}},
      {HostLinkStatus::updateRequired(), true, M::granted, std::nullopt,
       {"Local Network: Listening [secondary]", "Accessibility: Not needed on X11 [secondary]",
        "Microphone: Available [secondary]"}},
  };
  // The microphone chosen for dictation is the source in use while the
  // sound server has it; a chosen one that is gone, the default entry or
  // the controller's microphone leave the server's default.
  struct Chosen {
    // The id of the chosen input, looked up among the snapshot's input devices.
    std::string selected;
    std::string shown;
  };
  for (const auto &chosen : {Chosen{"alsa_input.usb", "Microphone: Studio Mic [secondary]"},
                             Chosen{"alsa_input.gone", "Microphone: Built-in Audio [secondary]"},
                             Chosen{"system-default", "Microphone: Built-in Audio [secondary]"},
                             Chosen{"this-iphone", "Microphone: Built-in Audio [secondary]"}}) {
    HostWindowSnapshot snapshot;
    snapshot.microphonePermission = M::granted;
    snapshot.microphoneSource = "Built-in Audio";
    // Four entries for the four cases. The usb entry is present, so its own title is shown. The
    // gone entry is listed with its first flag false, so the row falls back to microphoneSource,
    // "Built-in Audio". The system-default and this-iphone entries are present too, but their
    // titles must not appear, because neither names a source on this sound server.
    snapshot.dictation.inputDevices = {{"system-default", "System Default \u2014 Built-in Audio", true, true},
                                       {"this-iphone", "Alice's iPhone", true, false},
                                       {"alsa_input.usb", "Studio Mic", true, false},
                                       {"alsa_input.gone", "Old Mic", false, false}};
    snapshot.dictation.selectedInputDeviceID = chosen.selected;
    HostWindowEnvironment environment;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    EXPECT_EQ(row(permissionsPage(environment).row("microphone")), chosen.shown) << chosen.selected;
  }
  for (const auto &entry : cases) {
    HostWindowSnapshot snapshot;
    snapshot.status = entry.status;
    snapshot.accessibilityGranted = entry.accessibility;
    snapshot.microphonePermission = entry.microphone;
    snapshot.microphoneSource = entry.source;
    HostWindowEnvironment environment;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    auto form = permissionsPage(environment);
    EXPECT_EQ(form.title, "Permissions");
    // Leaves the test if the count is wrong, because the lines below index the first section.
    ASSERT_EQ(form.sections.size(), 1u);
    EXPECT_EQ(form.sections[0].header, "");
    EXPECT_EQ(form.sections[0].footer, "Used to control apps, record dictation, and reach your controller.");
    std::vector<std::string> rows;
    for (const auto &entry2 : form.sections[0].rows)
      rows.push_back(row(&entry2));
    EXPECT_EQ(rows, entry.rows);
  }
}

// The page's buttons on the real server and the simulated desktop: the
// window posts, the server answers by its change notification.
struct PermissionButtons : ::testing::Test, testing::ServerOnSimulatedDesktop {
  // Starts with neither permission given. A test that needs another state sets it on the desktop
  // before it calls attach().
  PermissionButtons() {
    desktop.setAccessibilityTrusted(false);
    desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::notDetermined);
  }
  // The server reads the desktop's permissions before the bridge attaches, and running the main
  // queue until idle delivers what was posted, so that row() then sees the result. A test that
  // changes the desktop can call it again, as the loops below do for each case.
  void attach() {
    server->refreshPermissions();
    bridge->attach();
    main.runUntilIdle();
  }
  // Presses the button of the page's row `id`, as the window would.
  void press(std::string_view id) {
    // The form is drawn from the window's present snapshot and kept in a local, so the row stays
    // valid while its action runs.
    auto form = permissionsPage(window);
    const auto *row = form.row(id);
    // A failed ASSERT returns from press() only. The test itself goes on, and its later checks
    // will fail too.
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->actionTitle);
    row->action();
    // The action only posts its request. Without this run the server's answer would not yet be in
    // the snapshot that the next row() call reads.
    main.runUntilIdle();
  }
  // Draws the page again on each call, so it shows the latest snapshot and not the one from before
  // a press. The row must exist.
  std::string row(std::string_view id) {
    auto form = permissionsPage(window);
    const auto *entry = form.row(id);
    return shown(entry) + (entry->actionTitle ? " <" + *entry->actionTitle + ">" : "");
  }
};

// Here the bridge is already attached when the input changes, so the row has to follow the
// server's change notification and not a second attach().
TEST_F(PermissionButtons, TheInputRowFollowsTheX11InputAndOffersNothingToOpen) {
  attach();
  EXPECT_EQ(row("accessibility"), "No X11 input [orange]");
  desktop.setAccessibilityTrusted(true);
  // The server is told to read the permissions again, and the run below carries the change to the
  // window.
  server->refreshPermissions();
  main.runUntilIdle();
  EXPECT_EQ(row("accessibility"), "Not needed on X11 [secondary]");
  // Neither drawing the row nor refreshing the permissions may raise the desktop's trust prompt or
  // open a settings page.
  EXPECT_EQ(desktop.trustPrompts(), 0);
  EXPECT_TRUE(desktop.openedURLs().empty());
}

// Plays both answers to the request. Granted, the row names the source; refused, it says that the
// sound server has no microphone. In both cases the button is gone afterwards.
TEST_F(PermissionButtons, AllowAsksTheInputAndTheRowNamesTheSourceOrThatThereIsNone) {
  desktop.setInputDevices({{7, "alsa_input.usb-studio", "Studio Mic"}, {9, "alsa_input.pci", "Built-in Audio"}});
  // The default is the second device in the list, so "Built-in Audio" shows that the default was
  // followed and not just the first entry.
  desktop.setDefaultInputDeviceID(9);
  struct Case {
    bool answer;
    std::string shown;
  };
  for (const auto &entry : {Case{true, "Built-in Audio [secondary]"},
                            Case{false, "No microphone on the sound server [orange]"}}) {
    // Puts the permission back for each case, since the case before it has already been answered
    // and Allow is offered only while nothing has been requested.
    desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::notDetermined);
    desktop.setAccessAnswer(entry.answer);
    attach();
    // The desktop is shared by both cases and its counter keeps growing, so the check below
    // compares with the count before the press.
    const int requests = desktop.accessRequests();
    EXPECT_EQ(row("microphone"), "Not requested [orange] <Allow\u2026>");
    press("microphone");
    // One press makes exactly one request.
    EXPECT_EQ(desktop.accessRequests(), requests + 1);
    EXPECT_EQ(row("microphone"), entry.shown);
    EXPECT_TRUE(desktop.openedURLs().empty());
  }
}

TEST_F(PermissionButtons, TheSourceShownFollowsTheSoundServersInputs) {
  // The default input, else the first present one (a server that has not
  // named its default yet), else none; a source's name is the server's
  // text, bounded and on one line.
  desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::authorized);
  // Twenty characters over the limit. The expected name is 59 letters and an ellipsis, so the
  // bound is 60 characters with the ellipsis counted in.
  const std::string longName(80, 'x');
  struct Case {
    const char *what;
    std::vector<platform::AudioInputDevice> devices;
    // Empty when the server has named no default. It may also hold an id that is not in the list,
    // as 5 does below; both fall back to the first device.
    std::optional<platform::AudioDeviceID> defaultID;
    std::string shown;
  };
  // A line break or a run of blanks becomes a single space, so "Line\nIn   2" reads "Line In 2". A
  // name that is empty or not valid UTF-8 is replaced whole by "Unnamed source"; the readable part
  // of "Mic \xff" is not kept.
  const Case cases[] = {
      {"the default", {{1, "a", "USB Mic"}, {2, "b", "Webcam"}}, 2, "Webcam [secondary]"},
      {"no default yet", {{1, "a", "USB Mic"}, {2, "b", "Webcam"}}, std::nullopt, "USB Mic [secondary]"},
      {"a default that is gone", {{1, "a", "USB Mic"}}, 5, "USB Mic [secondary]"},
      {"lines and runs of blanks", {{1, "a", "Line\nIn   2"}}, 1, "Line In 2 [secondary]"},
      {"too long", {{1, "a", longName}}, 1, std::string(59, 'x') + "\u2026 [secondary]"},
      {"no name", {{1, "a", ""}}, 1, "Unnamed source [secondary]"},
      {"not UTF-8", {{1, "a", "Mic \xff"}}, 1, "Unnamed source [secondary]"},
  };
  for (const auto &entry : cases) {
    desktop.setInputDevices(entry.devices);
    desktop.setDefaultInputDeviceID(entry.defaultID);
    // Attached again for each case, after both the devices and the default are set, so the window
    // never reads one without the other.
    attach();
    EXPECT_EQ(row("microphone"), entry.shown) << entry.what;
  }
  // The sound server loses its last source: the platform reports that as
  // denied, and nothing was refused.
  desktop.setInputDevices({});
  desktop.setMicrophoneAuthorization(platform::MicrophoneAuthorization::denied);
  attach();
  EXPECT_EQ(row("microphone"), "No microphone on the sound server [orange]");
}

} // namespace
} // namespace vesk::host::window
