// The Client pages: the view-model drawn from snapshots, and the
// Accessibility step of Claude and Cursor on the real server and the
// simulated desktop. The Codex setup in the window, over the Codex client,
// is in app/CodexSetupWindowTests.cpp.

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/window/ClientPage.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"

namespace vesk::host::window {
namespace {

using Phase = domain::ClientServicePhase;

// A form as lines: each section as "[id|header|footer]" and each row as
// "id: title = value (tint) <action>".
std::vector<std::string> lines(const FormModel &form) {
  std::vector<std::string> made;
  for (const auto &section : form.sections) {
    // A dash stands for no footer at all, which keeps it apart from an empty one: "[status||]" has
    // an empty footer, "[capabilities|Capabilities|-]" has none.
    made.push_back("[" + section.id + "|" + section.header + "|" + (section.footer ? *section.footer : "-") + "]");
    for (const auto &row : section.rows)
      made.push_back(row.id + ": " + row.title + " = " + row.value + " (" + std::string(describe(row.tint)) + ")" +
                     (row.actionTitle ? " <" + *row.actionTitle + ">" : ""));
  }
  // Only the title of an action gets into a line, not whether a handler is set. A test that cares
  // about the handler has to look at the row itself.
  return made;
}

// Draws once with fresh state, no redraw and no poster, so the result depends on the snapshot
// alone. The snapshot is copied into the environment, and the caller's own stays untouched.
FormModel drawn(HostClient client, const HostWindowSnapshot &snapshot) {
  HostWindowEnvironment environment;
  environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
  return clientPage(client, environment, std::make_shared<ClientPageState>(), {});
}

// Each case compares the complete list of lines, so a row that is absent, added, moved or tinted
// differently fails it. A change to any shared row, such as the version rows, therefore has to be
// made in every case that lists it.
TEST(ClientPageModel, EachClientShowsItsStatusVersionsSetupAndCapabilities) {
  const std::string mac = "Available whenever a controller is paired. Nothing to set up.";
  // One row per control, as the snapshot orders them: its name, then its
  // service's sentence; the sentence alone where it names the control
  // ("Siri is not available: …").
  auto row = [](const std::string &title, const std::string &text) {
    // The text stands twice because a text row carries it as both its title and its value, and
    // lines prints both.
    return "unavailable:" + title + ": " + text + " = " + text + " (orange)";
  };
  // Builds the prefixed form, such as "Return", a dash, then "Input is not available: no display".
  // Use it when the sentence's subject has a word that the control's name lacks.
  auto unavailableRow = [&](const std::string &title, const std::string &sentence) {
    return row(title, title + " \u2014 " + sentence);
  };
  // Expected to read "1.2 (345)", then "2.0" once because its two values are equal, then "April 5,
  // 2025". The case that uses it captures it by reference, which holds because the cases run
  // inside this function.
  domain::ClientTestedConfiguration tested{"1.2", "345", "2.0", "2.0", "2025-04-05"};
  struct Case {
    const char *what;
    HostClient client;
    // Changes a default snapshot, so a case states only what differs from the defaults.
    std::function<void(HostWindowSnapshot &)> given;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the Mac with a settable volume", HostClient::mac,
       [](HostWindowSnapshot &s) { s.macVolumeAvailable = true; },
       {"[status||" + mac + "]", "status: Status = Ready (secondary)", "[capabilities|Capabilities|-]",
        "applicationControl: Application control = Available (secondary)",
        "audioControl: Audio control = Available (secondary)"}},
      {"the Mac with controls that cannot act here: its sentence stays, a row under it for each says why",
       HostClient::mac,
       [](HostWindowSnapshot &s) {
         s.macVolumeAvailable = true;
         // Four of these keep the name in front (Return, Previous, Lock Mac, Escape) and four show
         // the sentence alone. Return and Escape share one sentence yet get a row each, so equal
         // sentences are not merged. "Display sleep" matches "Sleep Display" in another order, and
         // "Brightness" is only part of its control's name.
         s.macUnavailableControls = {
             {"Return", "Input is not available: no display"},
             {"Siri", "Siri is not available: this desktop has no equivalent"},
             {"Previous", "Media keys are not available: no session bus"},
             {"Lock Mac", "Lock screen is not available: nothing answers on the bus"},
             {"Sleep Display", "Display sleep is not available on this display"},
             {"Display brightness", "Brightness is not available: no backlight that logind sets for this session"},
             {"Escape", "Input is not available: no display"},
             {"Keep Awake", "Keep Awake is not available: nothing answers on the bus"}};
       },
       // A sentence whose subject is the control's name, in any order or
       // case, or a part of it, is the row alone; one that names what the
       // control needs keeps the name before it.
       {"[status||" + mac + "]", "status: Status = Ready (secondary)", "[unavailable|Not available here|-]",
        unavailableRow("Return", "Input is not available: no display"),
        row("Siri", "Siri is not available: this desktop has no equivalent"),
        unavailableRow("Previous", "Media keys are not available: no session bus"),
        unavailableRow("Lock Mac", "Lock screen is not available: nothing answers on the bus"),
        row("Sleep Display", "Display sleep is not available on this display"),
        row("Display brightness", "Brightness is not available: no backlight that logind sets for this session"),
        unavailableRow("Escape", "Input is not available: no display"),
        row("Keep Awake", "Keep Awake is not available: nothing answers on the bus"),
        "[capabilities|Capabilities|-]", "applicationControl: Application control = Available (secondary)",
        "audioControl: Audio control = Available (secondary)"}},
      {"the Mac on a GNOME Wayland session: which windows its input and window actions reach", HostClient::mac,
       [](HostWindowSnapshot &s) {
         s.macVolumeAvailable = true;
         // Only the last two texts are expected on the Mac's page, as the Input and Window actions
         // rows. The first two must not turn up in any line.
         s.inputRoute = platform::InputRouteWords{"Not needed with GNOME's remote-desktop service",
                                                  "No input through GNOME's remote-desktop service",
                                                  "Every window, through GNOME's remote-desktop service",
                                                  "X windows alone (EWMH through XWayland), not Wayland windows"};
       },
       {"[status||" + mac + "]", "status: Status = Ready (secondary)", "[capabilities|Capabilities|-]",
        "applicationControl: Application control = Available (secondary)",
        "audioControl: Audio control = Available (secondary)",
        "inputReach: Input = Every window, through GNOME's remote-desktop service (secondary)",
        "windowActionsReach: Window actions = X windows alone (EWMH through XWayland), not Wayland windows "
        "(secondary)"}},
      {"the Mac on an output without volume", HostClient::mac,
       [](HostWindowSnapshot &s) { s.macVolumeAvailable = false; },
       {"[status||" + mac + "]", "status: Status = Ready (secondary)", "[capabilities|Capabilities|-]",
        "applicationControl: Application control = Available (secondary)",
        "audioControl: Audio control = Unsupported output (secondary)"}},
      {"Claude lacking Accessibility", HostClient::claude,
       [&](HostWindowSnapshot &s) {
         // The key has to equal the client's raw value, since the page looks it up by that string.
         // A misspelt key would look like a client that has no entry.
         s.clientPhases["claude"] = Phase::permissionRequired;
         s.clientDetails["claude"] = "Grant Accessibility to drive Claude Desktop.";
         // Equal second and third values are shown once, as "0.9". The Codex case below has "1.2"
         // and "345", which differ and read "1.2 (345)".
         s.installedClientVersions["claude"] = {true, "0.9", "0.9"};
         s.testedConfigurations["claude"] = tested;
       },
       {"[status||Grant Accessibility to drive Claude Desktop.]",
        "status: Status = X11 input required (orange)", "[versions|Versions|-]",
        "installedVersion: Installed version = 0.9 (secondary)", "testedWith: Tested with = 1.2 (345) (secondary)",
        "testedHost: Tested using Host = 2.0 (secondary)", "testedOn: Tested on = April 5, 2025 (secondary)",
        "[setup|Setup|Claude Desktop is running but cannot be controlled yet.]",
        "accessibility: Accessibility = No X11 input (orange)",
        "[capabilities|Capabilities|-]", "openTasks: Open tasks = Unavailable (secondary)",
        "dictation: Dictation = Unavailable (secondary)", "approvals: Approvals = Unavailable (secondary)"}},
      {"Claude ready", HostClient::claude,
       [](HostWindowSnapshot &s) {
         // With no version entries given, the four version rows are still expected, worded "Not
         // installed" and "Not recorded". Being ready turns the three capabilities to "Available"
         // and leaves out the setup section.
         s.clientPhases["claude"] = Phase::ready;
         s.clientDetails["claude"] = "Ready";
       },
       {"[status||Ready]", "status: Status = Ready (secondary)", "[versions|Versions|-]",
        "installedVersion: Installed version = Not installed (secondary)",
        "testedWith: Tested with = Not recorded (secondary)",
        "testedHost: Tested using Host = Not recorded (secondary)",
        "testedOn: Tested on = Not recorded (secondary)", "[capabilities|Capabilities|-]",
        "openTasks: Open tasks = Available (secondary)", "dictation: Dictation = Available (secondary)",
        "approvals: Approvals = Available (secondary)"}},
      {"Cursor needing Accessibility", HostClient::cursor,
       [](HostWindowSnapshot &s) { s.clientPhases["cursor"] = Phase::permissionRequired; },
       {"[status||]", "status: Status = X11 input required (orange)", "[versions|Versions|-]",
        "installedVersion: Installed version = Not installed (secondary)",
        "testedWith: Tested with = Not recorded (secondary)",
        "testedHost: Tested using Host = Not recorded (secondary)",
        "testedOn: Tested on = Not recorded (secondary)",
        "[setup|Setup|Cursor is installed but its Agents window cannot be controlled yet.]",
        "accessibility: Accessibility = No X11 input (orange)",
        "[capabilities|Capabilities|-]", "listTasks: List tasks = Unavailable (secondary)",
        "openExactTask: Open exact task = Unavailable (secondary)",
        "sendAndDictation: Send and dictation = Unavailable (secondary)",
        "approvals: Approvals = Not supported (secondary)"}},
      {"Cursor signed out has no setup", HostClient::cursor,
       [](HostWindowSnapshot &s) {
         // Of the phases that are not ready, this one must not bring the input step: the orange
         // status and its footer tell the user what to do, and the capabilities stay unavailable.
         s.clientPhases["cursor"] = Phase::authenticationRequired;
         s.clientDetails["cursor"] = "Sign in to Cursor.";
         // The client is installed but the second value is absent. The row then reads "Unknown",
         // and the "100" is not shown in its place.
         s.installedClientVersions["cursor"] = {true, std::nullopt, "100"};
       },
       {"[status||Sign in to Cursor.]", "status: Status = Sign-in required (orange)", "[versions|Versions|-]",
        "installedVersion: Installed version = Unknown (secondary)",
        "testedWith: Tested with = Not recorded (secondary)",
        "testedHost: Tested using Host = Not recorded (secondary)",
        "testedOn: Tested on = Not recorded (secondary)", "[capabilities|Capabilities|-]",
        "listTasks: List tasks = Unavailable (secondary)", "openExactTask: Open exact task = Unavailable (secondary)",
        "sendAndDictation: Send and dictation = Unavailable (secondary)",
        "approvals: Approvals = Not supported (secondary)"}},
      {"Cursor ready", HostClient::cursor, [](HostWindowSnapshot &s) { s.clientPhases["cursor"] = Phase::ready; },
       {"[status||]", "status: Status = Ready (secondary)", "[versions|Versions|-]",
        "installedVersion: Installed version = Not installed (secondary)",
        "testedWith: Tested with = Not recorded (secondary)",
        "testedHost: Tested using Host = Not recorded (secondary)",
        "testedOn: Tested on = Not recorded (secondary)", "[capabilities|Capabilities|-]",
        "listTasks: List tasks = Available (secondary)", "openExactTask: Open exact task = Available (secondary)",
        "sendAndDictation: Send and dictation = Available (secondary)",
        "approvals: Approvals = Not supported (secondary)"}},
      {"Codex failing with an empty sentence and all bound", HostClient::codex,
       [&](HostWindowSnapshot &s) {
         s.clientPhases["codex"] = Phase::failed;
         // An entry that is present but empty gives the same "[status||]" as no entry at all,
         // which the two Cursor cases without a detail cover.
         s.clientDetails["codex"] = "";
         s.installedClientVersions["codex"] = {true, "1.2", "345"};
         // Three edge cases in one value: two equal versions are shown once as "1.2", an absent
         // third value gives "Not recorded" although "7" follows it, and a date written with
         // slashes instead of dashes is "Not recorded" too.
         s.testedConfigurations["codex"] = domain::ClientTestedConfiguration{"1.2", "1.2", std::nullopt, "7",
                                                                             "2025/04/05"};
         // Four ready, none missing and no restart due, so no setup section is expected even
         // though the phase is failed.
         s.codexKeybindings = CodexKeybindingStatus{4, 0, false};
       },
       {"[status||]", "status: Status = Needs attention (orange)", "[versions|Versions|-]",
        "installedVersion: Installed version = 1.2 (345) (secondary)", "testedWith: Tested with = 1.2 (secondary)",
        "testedHost: Tested using Host = Not recorded (secondary)", "testedOn: Tested on = Not recorded (secondary)",
        "[capabilities|Capabilities|-]", "openTasks: Open tasks = Unavailable (secondary)",
        "dictation: Dictation = Unavailable (secondary)", "approvals: Approvals = Unavailable (secondary)"}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    // Made anew for each case, so nothing one case sets can leak into the next.
    HostWindowSnapshot snapshot;
    entry.given(snapshot);
    auto form = drawn(entry.client, snapshot);
    EXPECT_EQ(form.title, std::string(title(entry.client)));
    EXPECT_EQ(lines(form), entry.expected);
    // The state given to the page starts with confirmRestart false, so no client may open with a
    // dialog.
    EXPECT_FALSE(form.dialog);
  }
}

// No phase is set in any case, so the client counts as not ready throughout and only the
// keybinding status can make the section come or go.
TEST(ClientPageModel, CodexSetupFollowsTheKeybindingStatusAlone) {
  const std::string shortcuts = "Codex needs these shortcuts to be driven from your controller.";
  const std::string restart = "Codex reads its shortcuts when it launches. Restart once to finish.";
  struct Case {
    std::optional<CodexKeybindingStatus> status;
    std::vector<std::string> setup;
  };
  // The values are ready, missing and restart required. The first three cases cover install alone,
  // both steps and restart alone; with both, the restart footer is expected over both rows. The
  // last three expect no section: all four bound, nothing to bind (0 of 0), and no status at all.
  const Case cases[] = {
      {CodexKeybindingStatus{2, 2, false},
       {"[setup|Setup|" + shortcuts + "]",
        "keyboardShortcuts: Keyboard shortcuts = 2 of 4 (orange) <Install>"}},
      {CodexKeybindingStatus{0, 4, true},
       {"[setup|Setup|" + restart + "]", "keyboardShortcuts: Keyboard shortcuts = 0 of 4 (orange) <Install>",
        "restartCodex: Restart Codex = Required (orange) <Restart\u2026>"}},
      {CodexKeybindingStatus{4, 0, true},
       {"[setup|Setup|" + restart + "]", "restartCodex: Restart Codex = Required (orange) <Restart\u2026>"}},
      {CodexKeybindingStatus{4, 0, false}, {}},
      {CodexKeybindingStatus{0, 0, false}, {}},
      {std::nullopt, {}},
  };
  for (const auto &entry : cases) {
    // Labels a failure with the two counts, such as "2/2". The restart flag is not in the label,
    // so both "4/0" cases read alike.
    SCOPED_TRACE(entry.status ? std::to_string(entry.status->ready) + "/" + std::to_string(entry.status->missing)
                              : std::string("no Codex client"));
    HostWindowSnapshot snapshot;
    snapshot.codexKeybindings = entry.status;
    auto all = lines(drawn(HostClient::codex, snapshot));
    std::vector<std::string> setup;
    // Every header line sets the flag anew: the setup header turns it on and the next header, of
    // the capabilities, turns it off. The flag is set before the line is kept, so the setup header
    // itself, with its footer, is part of what is compared.
    bool inSetup = false;
    for (const auto &line : all) {
      if (line.starts_with("["))
        inSetup = line.starts_with("[setup|");
      if (inSetup)
        setup.push_back(line);
    }
    // An empty expectation means that even the header is absent, not merely that the section has
    // no rows.
    EXPECT_EQ(setup, entry.setup);
  }
}

// Claude's and Cursor's one setup step on the page, with the real server
// and the simulated desktop behind the window's poster: X11 input needs no
// permission, so the step says what is missing and offers nothing to open.
struct AccessibilitySetup : ::testing::Test, testing::ServerOnSimulatedDesktop {};

TEST_F(AccessibilitySetup, TheSetupStepSaysThereIsNoX11InputAndOffersNothingToOpen) {
  // Set before the server starts, so that nothing started below sees the desktop as trusted first.
  desktop.setAccessibilityTrusted(false);
  server->start();
  bridge->attach();
  // Runs the work queued by starting and attaching, so that the window's snapshot is settled
  // before the loop copies it.
  main.runUntilIdle();
  for (auto client : {HostClient::claude, HostClient::cursor}) {
    SCOPED_TRACE(std::string(title(client)));
    // A copy, because the window's own snapshot is shared and must stay the same for the second
    // client.
    HostWindowSnapshot given = *window.snapshot;
    // The phase is forced by hand, so the step is drawn without either client having to reach that
    // phase by itself.
    given.clientPhases[std::string(rawValue(client))] = Phase::permissionRequired;
    // Keeps the window's real poster and swaps only the snapshot. If drawing the page posted any
    // work, it would reach the real server and show in the checks at the end.
    HostWindowEnvironment environment = window;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(given);
    auto form = clientPage(client, environment, std::make_shared<ClientPageState>(), {});
    // The lookup gives null when the row is absent. The ASSERT then leaves the test before the
    // pointer is used, where an EXPECT would go on and dereference it.
    const auto *row = form.row("accessibility");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->value, "No X11 input");
    // The title and the handler are checked apart, since a row could have one without the other
    // and lines prints only the title.
    EXPECT_EQ(row->actionTitle, std::nullopt);
    EXPECT_FALSE(row->action);
  }
  // Lets anything that drawing may have queued run first. Without this the two checks below could
  // pass simply because the work had not happened yet.
  main.runUntilIdle();
  EXPECT_EQ(desktop.trustPrompts(), 0);
  EXPECT_TRUE(desktop.openedURLs().empty());
}

} // namespace
} // namespace vesk::host::window
