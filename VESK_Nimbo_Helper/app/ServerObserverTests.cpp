// What the server publishes for the window besides the link: the installed
// desktop clients' versions, kept current by workspace notifications, the
// Accessibility and microphone permissions, and the Codex shortcuts'
// installation, on the simulated desktop with the real server.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/MicrophonePermission.h"
#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/testing/CountingWorkspace.h"
#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/chatgpt/ChatGPTAccelerator.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "clients/codex/CodexClient.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/testing/RecordingJoystick.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using clients::InstalledDesktopClientVersion;
using platform::MicrophoneAuthorization;

// The two tables are joined by one function: a plain number goes straight into
// microphonePermissionFromStatus, while a platform state is first turned into its number and then
// takes the same route. A change to the numbering on either side shows up as a mismatch in the
// second loop.
TEST(MicrophonePermission, FollowsThePlatformsStatusNumbers) {
  struct Case {
    std::int64_t status;
    MicrophonePermission permission;
  };
  // Numbers outside 0 to 3 must read as denied: 7 lies above the known range and -1 below it, and
  // neither may come out as granted or as still open to a request.
  const Case cases[] = {{0, MicrophonePermission::notRequested}, {1, MicrophonePermission::restricted},
                        {2, MicrophonePermission::denied},       {3, MicrophonePermission::granted},
                        {7, MicrophonePermission::denied},       {-1, MicrophonePermission::denied}};
  for (const auto &entry : cases)
    EXPECT_EQ(microphonePermissionFromStatus(entry.status), entry.permission) << entry.status;

  // The audio input's four states enter as those numbers.
  const std::pair<MicrophoneAuthorization, MicrophonePermission> states[] = {
      {MicrophoneAuthorization::notDetermined, MicrophonePermission::notRequested},
      {MicrophoneAuthorization::restricted, MicrophonePermission::restricted},
      {MicrophoneAuthorization::denied, MicrophonePermission::denied},
      {MicrophoneAuthorization::authorized, MicrophonePermission::granted}};
  for (const auto &[authorization, permission] : states)
    EXPECT_EQ(microphonePermissionFromStatus(microphoneAuthorizationStatus(authorization)), permission);
}


struct ServerObservers : ::testing::Test, testing::InProcessServer {
  // The base is constructed before `desktop` and `workspace`, so the closure keeps only `this` and
  // reaches those members when it is run. The environment then holds pointers into this fixture,
  // which must outlive the server.
  ServerObservers()
      : InProcessServer({.adjust = [this](HelperServerEnvironment &environment) {
          environment.desktopClients = desktopClientApplications();
          environment.workspace = &workspace;
          environment.accessibilityTrusted = [this] { return desktop.isProcessTrusted(); };
          environment.audioInput = &desktop;
        }}) {}

  // These values have to be in place before makeServer(), because the tests read both permissions
  // from a server that has not been started or refreshed. A test that needs other values sets them
  // before it makes its server.
  void SetUp() override {
    desktop.setAccessibilityTrusted(false);
    desktop.setMicrophoneAuthorization(MicrophoneAuthorization::restricted);
  }

  // May run more than once, and after a test has dropped the server itself: with `server` null,
  // only the executor is drained.
  void TearDown() override {
    if (server)
      server->stop();
    // Work that stop() left queued runs while the server still exists. The second drain, after the
    // release, runs what remains while the desktop and the other members are still there to be
    // used.
    main.runUntilIdle();
    server.reset();
    main.runUntilIdle();
  }

  std::shared_ptr<HelperServer> makeServer() {
    auto made = make(main);
    // Added after the server is made, so `changes` counts only notifications that come later, not
    // values assigned while making it. The observer writes into the fixture, another reason why
    // the server goes first in TearDown.
    made->addChangeObserver([this] { ++changes; });
    return made;
  }

  // Refreshes of the versions begun so far.
  int refreshes() const { return workspace.lookups / 3; }

  // Runs the main executor until the versions published hold `expected`
  // for `client`.
  bool versionsShow(const domain::ClientID &client, const InstalledDesktopClientVersion &expected) {
    // Asking for all three entries keeps an empty or half-filled map from passing. It matters most
    // when `expected` is the default value: "not installed" has to be a published entry, not a
    // missing one.
    return main.pumpUntil([&] {
      const auto &versions = server->installedClientVersions();
      auto found = versions.find(client);
      return versions.size() == 3 && found != versions.end() && found->second == expected;
    });
  }

  // The declaration order counts: `desktop` is built on `main` and `workspace` on `desktop`, and
  // they are destroyed in the reverse order.
  automation::testing::PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  testing::CountingWorkspace workspace{desktop};
  vesk::testing::TemporaryDirectory folder;
  int changes = 0;
};

TEST_F(ServerObservers, EveryWorkspaceNotificationRefreshesTheVersionsOnceWhileTheServerRuns) {
  server = makeServer();
  EXPECT_FALSE(server->accessibilityGranted());
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::restricted);
  EXPECT_TRUE(server->installedClientVersions().empty());
  // Making the server reads the permissions but neither registers with the workspace nor looks up
  // a version; both wait for start().
  EXPECT_EQ(workspace.observers, 0);
  EXPECT_EQ(workspace.lookups, 0);

  server->start();
  main.runUntilIdle();
  EXPECT_EQ(workspace.observers, 3);
  EXPECT_EQ(refreshes(), 1);
  // refreshes() divides by three and drops the remainder, so 4 lookups would still count as 1
  // refresh. This check rules out such a partial pass.
  EXPECT_EQ(workspace.lookups % 3, 0);
  // The count above covers refreshes begun; this waits until their results are published, so that
  // the loop below does not run over an empty map.
  ASSERT_TRUE(versionsShow(domain::ClientID::codex(), InstalledDesktopClientVersion{}));
  for (const auto &[client, version] : server->installedClientVersions())
    EXPECT_FALSE(version.isInstalled) << client.rawValue;

  // Any application, not only a desktop client's, and the host coming to
  // the front.
  auto &chat = desktop.launch("com.example.chat", "Chat");
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 2) << "a launch";
  desktop.terminate(chat.processIdentifier());
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 3) << "a quit";
  desktop.announceHostDidBecomeActive();
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 4) << "the host becoming active";

  // A second start, or a second installation, adds no second set of
  // observers.
  server->start();
  // The count stands at 4 here and only the launch may add to it. A refresh by the repeated start
  // would make it 6, and so would a second set of observers answering the launch.
  server->installObservers();
  desktop.launch("com.example.notes", "Notes");
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 5);
  EXPECT_EQ(workspace.observers, 3);

  server->stop();
  // Checked without running the executor: the observers are gone by the time stop() returns.
  EXPECT_EQ(workspace.observers, 0);
  desktop.launch("com.example.mail", "Mail");
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 5) << "stopped: nothing observed";

  // Starting again after a stop registers anew and refreshes once by itself, 5 to 6; the launch
  // then adds one, 6 to 7. A set left over from the first run would show as more than 3 observers.
  server->start();
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 6) << "the start's own";
  desktop.launch("com.example.maps", "Maps");
  main.runUntilIdle();
  EXPECT_EQ(refreshes(), 7);
  EXPECT_EQ(workspace.observers, 3);
}

TEST_F(ServerObservers, AnInstalledCodexShowsItsVersionUntilItIsRemoved) {
  auto bundle = folder / "ChatGPT.app";
  vesk::testing::writeApplicationBundle(bundle, {{"CFBundleIdentifier", std::string("com.openai.codex")},
                                                 {"CFBundleShortVersionString", std::string("26.415")},
                                                 {"CFBundleVersion", std::string("1234")}});
  // Installed before the server starts, so the refresh that start() makes already finds it; no
  // notification is needed for the first result.
  ASSERT_TRUE(desktop.installApplication(bundle));
  server = makeServer();
  server->start();
  ASSERT_TRUE(versionsShow(domain::ClientID::codex(), InstalledDesktopClientVersion{true, "26.415", "1234"}));
  // at() throws for a missing key, but the assertion above has waited for three entries. A client
  // that is not installed is therefore listed with the default value.
  EXPECT_EQ(server->installedClientVersions().at(domain::ClientID::claude()), InstalledDesktopClientVersion{});
  EXPECT_EQ(server->installedClientVersions().at(domain::ClientID::cursor()), InstalledDesktopClientVersion{});

  // Removed while the host runs: the next notification shows it gone.
  desktop.uninstall("com.openai.codex");
  // An unrelated application will do: its launch only supplies the notification that makes the
  // server look again.
  desktop.launch("com.example.chat", "Chat");
  EXPECT_TRUE(versionsShow(domain::ClientID::codex(), InstalledDesktopClientVersion{}));
}

TEST_F(ServerObservers, EachPermissionReadTellsTheObserversOncePerField) {
  server = makeServer();
  server->refreshPermissions();
  EXPECT_EQ(changes, 2) << "both fields assigned, though neither changed";
  EXPECT_FALSE(server->accessibilityGranted());
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::restricted);

  desktop.setAccessibilityTrusted(true);
  desktop.setMicrophoneAuthorization(MicrophoneAuthorization::authorized);
  server->refreshPermissions();
  // Two more from the second call alone. Changing the desktop's answers tells nobody, since the
  // server learns of them only when it reads them.
  EXPECT_EQ(changes, 4);
  EXPECT_TRUE(server->accessibilityGranted());
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::granted);
}

TEST_F(ServerObservers, AMicrophoneRequestRereadsBothPermissionsOnceAnswered) {
  desktop.setAccessibilityTrusted(true);
  desktop.setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
  // Sets what the simulated user will answer. Nothing changes until a request is made and the
  // executor runs, after which the authorization reads as denied.
  desktop.setAccessAnswer(false);
  server = makeServer();
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::notRequested);

  // Trust is withdrawn while the user decides; the answer itself is not
  // used, both fields are read again.
  server->requestMicrophoneAccess();
  desktop.setAccessibilityTrusted(false);
  EXPECT_EQ(changes, 0) << "the answer comes later";
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::notRequested);
  main.runUntilIdle();
  EXPECT_EQ(desktop.accessRequests(), 1);
  EXPECT_EQ(server->microphonePermission(), MicrophonePermission::denied);
  EXPECT_FALSE(server->accessibilityGranted());
  EXPECT_EQ(changes, 2);

  // An answer that comes after the server has gone does nothing.
  server->requestMicrophoneAccess();
  // The request is still pending when the test lets go of the server. It is counted as made, but
  // `changes` stays at 2: a pending answer that kept the server alive and refreshed it would bring
  // it to 4.
  server.reset();
  main.runUntilIdle();
  EXPECT_EQ(desktop.accessRequests(), 2);
  EXPECT_EQ(changes, 2);
}

TEST_F(ServerObservers, EveryPublishedAssignmentNotifiesEachObserverUntilItIsRemoved) {
  server = makeServer();
  // Each assignment, and what an observer reads of it when notified.
  struct Case {
    const char *what;
    std::function<void()> assign;
    std::function<bool()> seen;
  };
  domain::ClientStateSnapshot mac;
  mac.clientID = domain::ClientID::mac();
  mac.servicePhase = domain::ClientServicePhase::ready;
  domain::TranscriptionStateSnapshot dictation;
  dictation.phase = domain::TranscriptionPhase::recording;
  const Case cases[] = {
      {"the start (status, pairing)", [&] { server->start(); },
       [&] { return server->status().kind == HostLinkStatus::Kind::failed; }},
      {"the pairing state", [&] { server->syncPairingState(); }, [&] { return server->pairingCode() == "123456"; }},
      {"the connected controllers", [&] { server->updateConnectedControllers(); },
       [&] { return server->connectedControllerIDs().empty(); }},
      {"a client's state", [&] { server->adapterStateChanged(mac); },
       [&] { return server->latestClientState(domain::ClientID::mac()).has_value(); }},
      {"the dictation state", [&] { server->broadcastDictationState(dictation); },
       [&] { return server->dictationState().phase == domain::TranscriptionPhase::recording; }},
      {"the window's trust answer", [&] { server->setAccessibilityGranted(true); },
       [&] { return server->accessibilityGranted(); }},
  };
  int first = 0;
  int second = 0;
  bool sawIt = false;
  // The first observer dereferences this, so it is set before an entry's assignment runs, and
  // nothing may be published between adding that observer and the loop.
  const Case *current = nullptr;
  auto firstToken = server->addChangeObserver([&] {
    ++first;
    // Latched, because one assignment may notify several times, as the start does for status and
    // pairing; the value need only be visible at one of those calls.
    sawIt = sawIt || current->seen();
  });
  const auto secondToken = server->addChangeObserver([&] { ++second; });
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    current = &entry;
    sawIt = false;
    const int before = second;
    entry.assign();
    // Not an exact count, for the same reason. The comparison of `first` and `second` after the
    // loop shows that neither observer missed a call the other got.
    EXPECT_GT(second, before);
    EXPECT_TRUE(sawIt) << "the value is assigned before the observers hear of it";
  }
  EXPECT_EQ(first, second);

  // Removed, it hears nothing more; one removed by another while they are
  // told is not called after.
  server->removeChangeObserver(firstToken);
  const int firstBefore = first;
  ChangeObserverToken last = 0;
  // `last` is captured by reference because its token exists only once the next observer is added.
  // The check relies on observers being told in the order they were added: the remover runs first
  // and takes away one that is still waiting its turn. Later notifications remove the same token
  // again, which must do no harm.
  const auto remover = server->addChangeObserver([&] { server->removeChangeObserver(last); });
  last = server->addChangeObserver([&] { ADD_FAILURE() << "called after its removal"; });
  server->setAccessibilityGranted(false);
  EXPECT_EQ(first, firstBefore);
  server->stop();

  // The versions read at the start may still arrive after this body; the
  // observers that reach its locals leave with it.
  server->removeChangeObserver(secondToken);
  server->removeChangeObserver(remover);
}

// The Codex client's shortcut installation, with the program's wiring
// to the server, on a real keybindings file.
struct CodexShortcutInstallation : ServerObservers {
  using Controller = clients::ChatGPTKeyboardShortcutController;

  // The Codex client with a real shortcut controller on `codexHome`, whose
  // keyboard layout offers the accelerators `usable` accepts.
  void makeClient(Controller::AcceleratorIsUsable usable) {
    clients::codex::testing::CodexServiceHarness harness(main, desktop, defaults, log);
    // The controller and the event recorder are put into the harness before its makeClient(),
    // which builds the client from them. The harness itself is gone when this method returns.
    harness.dependencies.keyboardShortcuts = std::make_shared<Controller>(
        codexHome.path(), defaults, [] { return true; }, Controller::runningChatGPT(desktop),
        Controller::workspaceLaunch(desktop), std::move(usable), Controller::inputEventPoster(desktop),
        Controller::executorSleep(), core::systemWallClock(), Controller::workspaceActivate(desktop));
    harness.environment.recordEvent = [this](const clients::CodexIntegrationEvent &event) {
      events.push_back(event);
    };
    client = harness.makeClient(domain::BuiltInClientManifests::codex(), joystick);
    server = makeServer();
    // The change observer is already counting here, and the test expects exactly 1 after an
    // install, so registering the client must not notify by itself.
    registerCodexClient(client, server);
  }

  void TearDown() override {
    ServerObservers::TearDown();
    // The client is released only after the server it is registered with has gone; the last drain
    // runs what it left queued while `joystick`, `events` and `log` still exist.
    client = {};
    main.runUntilIdle();
  }

  vesk::testing::TemporaryDirectory codexHome;
  clients::codex::testing::CallLog log = std::make_shared<std::vector<std::string>>();
  clients::testing::RecordingJoystick joystick;
  std::vector<clients::CodexIntegrationEvent> events;
  // Declared last and so destroyed first, before the joystick and the event list it was made with.
  clients::CodexClient client;
};

TEST_F(CodexShortcutInstallation, EachOutcomeIsRecordedThenAnnounced) {
  using observability::ObservabilityOutcome;
  using observability::ObservabilitySeverity;
  struct Case {
    const char *name;
    // No value means that no keymap file is written, so the controller starts from an empty
    // folder.
    std::optional<std::string> keymap;
    bool voiceAcceleratorsFree;
    ObservabilitySeverity severity;
    ObservabilityOutcome outcome;
    std::string code;
  };
  const Case cases[] = {
      {"a keymap that is no list of bindings", R"({"command":"realtimeVoice","key":"Cmd+V"})", true,
       ObservabilitySeverity::error, ObservabilityOutcome::failed, "shortcut.installFailed"},
      {"no free accelerator for the voice command", std::nullopt, false, ObservabilitySeverity::warning,
       ObservabilityOutcome::failed, "shortcut.commandUnavailable"},
      {"a clean install", std::nullopt, true, ObservabilitySeverity::info, ObservabilityOutcome::succeeded, ""},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    events.clear();
    changes = 0;
    // Emptied for each case: the first one's malformed keymap would otherwise still be there for
    // the next two, which expect to start without a file.
    std::filesystem::remove_all(codexHome.path());
    std::filesystem::create_directories(codexHome.path());
    if (entry.keymap)
      std::ofstream(clients::codexKeymapPath(codexHome.path()), std::ios::binary) << *entry.keymap;
    // With `free` false, "Ctrl+Command+V" is turned down by its prefix, while accelerators without
    // that prefix still pass if they parse. Only the voice command is left without a key, which
    // gives a warning rather than an error.
    makeClient([free = entry.voiceAcceleratorsFree](std::string_view accelerator) {
      // The voice command's candidates all hold Control and Command.
      if (!free && accelerator.starts_with("Ctrl+Command+"))
        return false;
      return clients::parseAccelerator(accelerator).has_value();
    });
    // Taken before the install to show that the one notification it causes comes without any
    // change to the published versions or status.
    const auto versions = server->installedClientVersions();
    const auto status = server->status();

    client.service->installKeyboardShortcuts();
    // The executor is not run after the install, so the event must be recorded before the call
    // returns. The assertion also guards front(), which needs an element.
    ASSERT_EQ(events.size(), 1u);
    const auto &event = events.front();
    EXPECT_EQ(event.name, observability::ObservabilityEventName::techniqueCompleted);
    EXPECT_EQ(event.technique, observability::ObservabilityTechnique::keyboard);
    EXPECT_EQ(event.severity, entry.severity);
    EXPECT_EQ(event.outcome, entry.outcome);
    EXPECT_EQ(event.code, entry.code);
    EXPECT_FALSE(event.hasDuration);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(server->installedClientVersions(), versions);
    EXPECT_EQ(server->status(), status);
    EXPECT_FALSE(server->accessibilityGranted());
    EXPECT_EQ(server->microphonePermission(), MicrophonePermission::restricted);
    // Takes down this case's server and client before the next makeClient() replaces them. The
    // framework calls TearDown once more at the end, when both are already empty.
    TearDown();
  }
}

} // namespace
} // namespace vesk::host
