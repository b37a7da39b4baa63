#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include "VESK_Nimbo_Helper/app/DesktopDescription.h"
#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/HostDictationEngines.h"
#include "VESK_Nimbo_Helper/HostSoftwareVersion.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/ExternalAdapterManager.h"
#include "automation/InputInjector.h"
#include "automation/PasteSequence.h"
#include "automation/SystemAudioService.h"
#include "clients/TestedClientConfigurationCatalog.h"
#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "clients/claude/ClaudeClient.h"
#include "clients/codex/ChatGPTApplicationRestart.h"
#include "clients/codex/CodexClient.h"
#include "clients/cursor/CursorAgentsShortcutController.h"
#include "clients/cursor/CursorClient.h"
#include "clients/mac/MacClientAdapter.h"
#include "clients/mac/MacFocusedTextController.h"
#include "core/EventLoop.h"
#include "link/ControllerCredential.h"
#include "link/ControllerKeychain.h"
#include "link/ControllerNetworkConstants.h"
#include "link/ControllerRealtimePolicy.h"
#include "link/ControllerTLSParameters.h"
#include "link/ControllerWireConnection.h"
#include "observability/ObservabilityCenter.h"
#include "platform/discovery/AvahiServiceAdvertiser.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/SimulatedDesktop.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"
#include "platform/reopen/UnixSocketReopenRequests.h"
#include "platform/systemlog/SyslogSystemLog.h"
#include "platform/network/TlsListener.h"
#include "platform/settings/FileUserDefaults.h"

namespace vesk::host {

namespace {

class TlsHostListener final : public HostNetworkListener {
public:
  explicit TlsHostListener(std::unique_ptr<platform::TlsListener> listener) : listener_(std::move(listener)) {}
  void cancel() override { listener_->cancel(); }
  std::uint16_t port() const override { return listener_->port(); }

private:
  std::unique_ptr<platform::TlsListener> listener_;
};

// The platform listener's reason in words, whether it comes as text or as
// an error value of its own.
std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

// Sets the simulated desktop up as the description says.
void applyDesktopDescription(platform::SimulatedDesktop &desktop, const DesktopDescription &description) {
  desktop.setAccessibilityTrusted(description.accessibilityTrusted.value_or(true));
  if (description.audio) {
    platform::SimulatedAudioDevice device;
    if (description.audio->volume)
      device.volume = static_cast<float>(*description.audio->volume);
    if (description.audio->muted)
      device.mute = *description.audio->muted ? 1u : 0u;
    desktop.setAudioDevice(device);
  }
  for (const auto &installed :
       description.installedApplications.value_or(std::vector<DesktopDescriptionInstalledApplication>{}))
    if (!desktop.installApplication(installed.bundleFolder))
      std::cerr << "Not installed: " << installed.bundleFolder << "\n";
  for (const auto &application : description.applications.value_or(std::vector<DesktopDescriptionApplication>{})) {
    auto &launched = desktop.launch(application.bundleIdentifier, application.name);
    if (description.frontmost == application.bundleIdentifier)
      desktop.bringToFront(launched.processIdentifier());
  }
}

// The Mac controls on the desktop's services, built in the order the Mac
// client takes them; they outlive the server that holds the adapter.
struct MacControls {
  MacControls(platform::SimulatedDesktop &desktop, platform::UserDefaults &defaults, core::Executor &main)
      : audio(desktop),
        applications(desktop, defaults, main, windowOpener),
        volume(audio, trust(desktop), mediaKeyPoster(desktop)),
        returnKey(trust(desktop), clients::MacReturnKeyController::frontmostTargetProvider(desktop),
                  clients::MacReturnKeyController::returnPoster(desktop)),
        siri(main, trust(desktop), clients::MacSiriController::globalKeyPoster(desktop)),
        remoteCommands(trust(desktop), mediaKeyPoster(desktop),
                       clients::MacRemoteCommandController::globalShortcutPoster(desktop),
                       clients::MacRemoteCommandController::displaySleeper(desktop, main),
                       clients::MacRemoteCommandController::missionControlOpener(desktop)),
        keepAwake(main, clients::MacKeepAwakeController::assertionCreator(desktop),
                  clients::MacKeepAwakeController::assertionReleaser(desktop)),
        joystick(main, clients::macJoystickEffects(desktop, desktop), desktop, desktop, desktop,
                 link::ControllerRealtimePolicy::watchdogInterval) {}

  static clients::MacTrustCheck trust(platform::SimulatedDesktop &desktop) {
    return [&desktop] { return desktop.isProcessTrusted(); };
  }
  static std::function<bool(std::int32_t)> mediaKeyPoster(platform::SimulatedDesktop &desktop) {
    return [&desktop](std::int32_t key) { return automation::InputInjector::sendMediaKey(desktop, key); };
  }

  clients::MacClientControls forAdapter(platform::SimulatedDesktop &desktop) {
    return clients::MacClientControls{applications, volume,    returnKey, siri,          remoteCommands,
                                      keepAwake,    joystick,  desktop,   trust(desktop), mediaKeyPoster(desktop)};
  }

  automation::SystemAudioService audio;
  std::shared_ptr<clients::HostWindowOpener> windowOpener = std::make_shared<clients::HostWindowOpener>();
  clients::MacApplicationController applications;
  clients::SystemVolumeController volume;
  clients::MacReturnKeyController returnKey;
  clients::MacSiriController siri;
  clients::MacRemoteCommandController remoteCommands;
  clients::MacKeepAwakeController keepAwake;
  clients::MacJoystickController joystick;
};

struct Options {
  std::string bindAddress = "::";
  bool advertise = true;
};

std::optional<Options> parseOptions(int argc, char **argv) {
  Options options;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--bind" && i + 1 < arguments.size())
      options.bindAddress = arguments[++i];
    else if (arguments[i] == "--no-advertise")
      options.advertise = false;
    else
      return std::nullopt;
  }
  return options;
}

} // namespace

void registerCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server) {
  client.adapter->onTranscriptionChanged = [weakServer = std::weak_ptr<HelperServer>(server)](
                                               const domain::TranscriptionStateSnapshot &state) {
    if (auto self = weakServer.lock())
      self->broadcastDictationState(state);
  };
  client.service->onKeyboardShortcutsChanged = [weakServer = std::weak_ptr<HelperServer>(server)] {
    if (auto self = weakServer.lock())
      self->sendChangeNotification();
  };
  server->registerAdapter(clients::ClientRegistration{client.adapter, observability::ObservabilityDomain::codex});
}

std::vector<DesktopClientApplication> desktopClientApplications() {
  return {{domain::ClientID::codex(), std::string(clients::ChatGPTKeyboardShortcutController::bundleIdentifier)},
          {domain::ClientID::claude(), "com.anthropic.claudefordesktop"},
          {domain::ClientID::cursor(), clients::cursorBundleIdentifier}};
}

window::CodexShortcutServices codexShortcutServices(const clients::CodexClient &client, core::Executor &main,
                                                    platform::Workspace &workspace) {
  window::CodexShortcutServices services;
  services.keybindingStatus = [service = client.service] {
    auto status = service->keyboardShortcuts().keybindingStatus();
    return window::CodexKeybindingStatus{static_cast<std::int64_t>(status.ready.size()),
                                         static_cast<std::int64_t>(status.missing.size()), status.restartRequired};
  };
  // The service records how it went and sends the change notification.
  services.install = [service = client.service] { service->installKeyboardShortcuts(); };
  services.restart = [&main, &workspace](core::Work done) {
    core::start(main, clients::restartChatGPTApplication(workspace), [done = std::move(done)](core::TaskResult<void>) {
      if (done)
        done();
    });
  };
  return services;
}

std::function<void()> permissionRefresh(const std::shared_ptr<HelperServer> &server) {
  return [weakServer = std::weak_ptr<HelperServer>(server)] {
    if (auto self = weakServer.lock())
      self->refreshPermissions();
  };
}

namespace {

// Builds the host on the calling thread, which becomes the core loop's,
// and runs it until the loop is stopped (Qt, on the main thread, stops it
// once SIGINT or SIGTERM has ended Qt's loop).
int runHostCore(const Options &options, HostCoreHooks &hooks) {
  // Every controller connection, child pipe and watched file takes a
  // descriptor; the usual soft limit is far below the hard one.
  if (auto limit = platform::raiseOpenFileLimit(); !limit)
    std::cerr << "Open file limit not raised: " << limit.error().message() << "\n";
  platform::BundleInfo bundle = platform::mainBundle();
  std::string identifier = bundle.identifier().value_or("com.tarnel.vesknimbo.helper");
  // A write cut short by kill -9 leaves its temporary file, keys and all,
  // beside the document: cleared before anything reads or writes them.
  auto settingsPath = platform::FileUserDefaults::defaultPath(identifier);
  for (const auto &document : {settingsPath, platform::FileKeychain().documentPath()})
    (void)platform::removeStaleTemporaryFiles(document);
  // The Codex keybindings are written the same way, through their link.
  (void)clients::removeStaleKeymapTemporaries(clients::codexKeymapPath(clients::codexHomeDirectory()));
  platform::FileUserDefaults defaults(settingsPath);

  // The core loop: the server, the listener, its handshakes and every
  // controller connection run here, so that no request or reply crosses a
  // thread.
  core::EventLoop loop;
  core::SerialQueue journalQueue("com.tarnel.vesknimbo.observability.journal");
  // Frames of 64 KiB or more are decoded here, off the core loop.
  core::SerialQueue largeFrameQueue("com.tarnel.vesknimbo.helper.frames");
  // Declared after the executors it posts to, so that it goes first.
  auto center = std::make_shared<observability::ObservabilityCenter>(
      loop, journalQueue, core::systemWallClock(), std::make_shared<platform::SyslogSystemLog>(),
      bundle);
  observability::ObservabilityCenter::setShared(center);
  if (const auto &journal = center->journal().fileURL())
    (void)platform::removeStaleTemporaryFiles(*journal);

  // No desktop of this computer is driven yet: the Mac client works on the
  // simulated one, which a test may describe.
  platform::SimulatedDesktop desktop(loop);
  // It knows the bundles in the folders the catalogue scans, as the system
  // does, and the system's own applications that the Mac client opens.
  desktop.setApplicationFolders(clients::MacApplicationController::defaultCatalogRoots());
  desktop.installSystemApplications();
  // Where Cursor is installed: the described bundle folder at Cursor's
  // location, else that location itself.
  std::filesystem::path cursorApplicationFolder = clients::cursorApplicationLocation;
  if (const char *described = std::getenv(std::string(desktopDescriptionVariable).c_str()); described && *described) {
    auto description = loadDesktopDescription(described);
    if (!description) {
      std::cerr << description.error().message() << "\n";
      return 2;
    }
    applyDesktopDescription(desktop, *description);
    for (const auto &installed :
         description->installedApplications.value_or(std::vector<DesktopDescriptionInstalledApplication>{}))
      if (installed.location == clients::cursorApplicationLocation)
        cursorApplicationFolder = installed.bundleFolder;
  }
  MacControls mac(desktop, defaults, loop);
  // The process's one paste queue; the Codex client pastes through it.
  automation::PasteSequence pastes(loop, desktop, desktop);

  platform::FileKeychain keychain;
  link::ControllerKeychain controllerKeychain(keychain);
  std::unique_ptr<platform::ServiceAdvertiser> advertiser;
  if (options.advertise)
    advertiser = std::make_unique<platform::AvahiServiceAdvertiser>();

  HelperServerEnvironment environment{.mainExecutor = loop, .defaults = defaults, .keys = controllerKeychain};
  environment.keyService = link::ControllerKeychain::service();
  environment.serviceType = link::ControllerNetworkConstants::serviceType();
  environment.hostName = localHostName();
  environment.softwareVersion = hostSoftwareVersion(bundle);
  environment.recordEvent = [center](const HostEvent &event) {
    center->record(event.name, event.domain, event.severity, event.trace, event.stage, event.outcome, event.technique,
                   event.failureCode, event.durationMilliseconds);
  };
  // What the window shows of this computer: the desktop clients installed
  // in the simulated workspace and the simulated desktop's permissions.
  environment.desktopClients = desktopClientApplications();
  environment.workspace = &desktop;
  environment.accessibilityTrusted = [&desktop] { return desktop.isProcessTrusted(); };
  environment.audioInput = &desktop;
  environment.makeListener = [&loop, &largeFrameQueue, &advertiser, bindAddress = options.bindAddress](
                                 const ListenerRequest &request, ListenerCallbacks callbacks)
      -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
    auto listener = platform::TlsListener::make(
        loop.context(), link::ControllerTLSParameters::parameters(request.credentials), bindAddress, loop);
    if (!listener)
      return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, listener.error().message()));
    if (advertiser)
      (*listener)->setService(request.service, *advertiser);
    (*listener)->setStateHandler(std::move(callbacks.onState));
    (*listener)->setNewConnectionHandler([onConnection = std::move(callbacks.onConnection), &loop, &largeFrameQueue](
                                             std::shared_ptr<platform::NetworkConnection> connection) {
      onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), loop, largeFrameQueue));
    });
    (*listener)->setRegistrationHandler(std::move(callbacks.onRegistration));
    (*listener)->start();
    std::cout << "Advertisement: pairing=" << (request.pairingAvailable ? 1 : 0) << std::endl;
    return std::unique_ptr<HostNetworkListener>(std::make_unique<TlsHostListener>(std::move(*listener)));
  };

  // The clients are made before the server, which is made with the
  // dictation service over them; they are registered once it exists.
  auto testedConfigurations = clients::TestedClientConfigurationCatalog::loadBundledResource();
  // The host's one transcription service: the Codex client republishes its
  // state, and the dictation service records and transcribes through it.
  auto dictationEngines = makeHostDictationEngines(loop, defaults, desktop);
  auto transcription = makeHostTranscription(loop, defaults, dictationEngines, platform::homeDirectory());
  // The Codex client on its live set: the desktop application's channels
  // on the simulated desktop, and a real app-server child when a runtime is
  // installed. The service is owned here; its adapter starts and stops it
  // with the other clients, the server naming none of them.
  auto codex = clients::makeCodexClient(
      clients::CodexLiveEnvironment{loop, desktop, desktop, [&desktop] { return desktop.isProcessTrusted(); }, desktop,
                                    pastes, defaults, core::systemWallClock(), platform::homeDirectory(),
                                    transcription},
      clients::ChatGPTSidebarStateReader::defaultStateURL(),
      testedConfigurations.applyTestedConfiguration(domain::BuiltInClientManifests::codex()), mac.joystick);
  // The Claude client on its live set: Claude Desktop on the simulated
  // desktop; its session records, Claude Code's transcripts, hooks and
  // main.log read for real below the home folder. The service is kept here
  // for dictation.
  auto claude = clients::makeClaudeClient(
      clients::ClaudeLiveEnvironment{loop, desktop, desktop, [&desktop] { return desktop.isProcessTrusted(); },
                                     desktop, pastes, core::systemWallClock(), platform::homeDirectory()},
      defaults, testedConfigurations.applyTestedConfiguration(domain::BuiltInClientManifests::claude()), mac.joystick);
  // The Cursor client: Cursor's files below the home folder, read on a
  // queue of its own, and shortcuts to Cursor's process on the desktop.
  core::SerialQueue cursorQueue("com.tarnel.vesknimbo.cursor");
  auto cursor = clients::makeCursorClient(
      clients::CursorLiveEnvironment{loop, cursorQueue, desktop, desktop, pastes,
                                     [&desktop] { return desktop.isProcessTrusted(); }, defaults,
                                     cursorApplicationFolder, platform::homeDirectory()},
      testedConfigurations.applyTestedConfiguration(domain::BuiltInClientManifests::cursor()), mac.joystick);
  // Dictation into Codex, Claude, Cursor, the desktop's focused field or a
  // registered client, which it finds in the server's registry.
  auto dictationServer = std::make_shared<std::weak_ptr<HelperServer>>();
  environment.dictation = dictation::DictationService::make(
      {loop, transcription, codex.service, claude.service,
       std::make_shared<clients::MacFocusedTextController>(clients::MacFocusedTextController::workspaceFrontmost(desktop),
                                                           pastes),
       cursor.service, serverDictationLookup(dictationServer)});

  auto server = HelperServer::make(std::move(environment));
  *dictationServer = server;
  // Registered before the start, which starts the clients once the
  // listener is up: the Mac client's first refresh and its poll then run.
  // The Mac client reads the permissions again first in each refresh.
  auto macControls = mac.forAdapter(desktop);
  macControls.refreshPermissions = permissionRefresh(server);
  auto macAdapter = std::make_shared<clients::MacClientAdapter>(
      testedConfigurations.applyTestedConfiguration(domain::BuiltInClientManifests::mac()), std::move(macControls),
      loop);
  mac.applications.onActiveApplicationChange = [weak = std::weak_ptr(macAdapter)](const std::optional<std::string> &) {
    if (auto adapter = weak.lock())
      adapter->refreshMacState(false);
  };
  server->registerAdapter(clients::ClientRegistration{macAdapter, observability::ObservabilityDomain::mac});
  registerCodexClient(codex, server);
  // Registered after Codex, Claude's adapter starts after Codex's and
  // stops before it.
  server->registerAdapter(claude.registration());
  server->registerAdapter(clients::ClientRegistration{cursor.service, observability::ObservabilityDomain::cursor});
  // Installed adapters as clients: the store on its own queue, the manager
  // registering each started adapter with the server and telling the
  // controllers of the new catalogue. No adapter reads the host's own
  // files: the credentials, the support folder, the settings and the
  // host's process folder.
  core::SerialQueue adapterStoreQueue("com.tarnel.vesknimbo.adapters");
  adapters::AdapterBundleStore adapterStore(adapters::AdapterBundleStore::defaultRootURL(bundle), adapterStoreQueue);
  adapters::ExternalAdapterManagerDependencies adapterDependencies(
      loop, adapters::TechniquePlatformServices{desktop, desktop, desktop, desktop, desktop, desktop});
  adapterDependencies.protectedRoots.roots = {keychain.documentPath().parent_path(),
                                              adapterStore.rootURL().parent_path(), settingsPath.parent_path(),
                                              adapters::ProtectedRoots::hostProcessFolder()};
  adapterDependencies.registerAdapter = [weakServer = std::weak_ptr<HelperServer>(server)](
                                            clients::ClientRegistration registration) {
    auto self = weakServer.lock();
    return self && self->registerAdapter(std::move(registration));
  };
  adapterDependencies.unregisterAdapter = [weakServer = std::weak_ptr<HelperServer>(server)](
                                              const domain::ClientID &clientID) {
    if (auto self = weakServer.lock())
      if (auto removed = self->clientAdapters().unregisterAdapter(clientID))
        removed->stop();
  };
  auto adapterManager = adapters::ExternalAdapterManager::make(std::move(adapterDependencies), defaults, adapterStore);
  adapterManager->onCatalogChange = [weakServer = std::weak_ptr<HelperServer>(server)] {
    if (auto self = weakServer.lock())
      self->broadcastClientCatalog();
  };
  core::start(loop, adapterManager->reload(false), [](core::TaskResult<void>) {});
  server->observers.listenerReady = [](std::uint16_t port) { std::cout << "Listening on port " << port << std::endl; };
  server->observers.pairingCodeChanged = [](const std::string &code, core::Date) {
    std::cout << "Pairing code: " << code << std::endl;
  };
  server->observers.advertisementChanged = [](const platform::ServiceRegistration &registration) {
    if (registration.kind == platform::ServiceRegistration::Kind::published)
      std::cout << "Advertised as \"" << registration.name << "\"" << std::endl;
    else
      std::cout << "Not advertised: " << registration.error << std::endl;
  };
  server->observers.statusChanged = [](const HostLinkStatus &status) {
    std::cout << "Status: " << status.displayText() << std::endl;
  };

  const auto &journal = center->journal().fileURL();
  std::cout << bundle.string(platform::bundleDisplayNameKey).value_or("VESK Nimbo Host") << " "
            << bundle.string(platform::bundleShortVersionKey).value_or("?") << " ("
            << bundle.string(platform::bundleVersionKey).value_or("?") << ")\n"
            << "Diagnostics journal: "
            << (journal ? journal->string() : "none (no private folder for it)") << "\n"
            << "Settings: " << defaults.path().string() << "\n"
            << "Running; press Ctrl-C to quit." << std::endl;
  if (!advertiser)
    std::cout << "Not advertised: turned off" << std::endl;

  server->start();
  core::start(loop, adapterManager->reload(true), [](core::TaskResult<void>) {});
  HostCoreParts parts{loop, *server, desktop, *mac.windowOpener, bundle, codexShortcutServices(codex, loop, desktop)};
  parts.adapters = adapterManager.get();
  if (hooks.running)
    hooks.running(parts);
  loop.run();
  if (hooks.stopping)
    hooks.stopping();
  adapterManager->deactivateAll();
  server->stop();
  // The stopped services close their channels (the app-server child among
  // them) in tasks on the main thread: give those a moment to run, and
  // every adapter's stop its end (its "adapter.stop" and the kill grace).
  const auto graceEnd = loop.now() + std::chrono::milliseconds(500);
  const auto adaptersEnd = loop.now() + std::chrono::seconds(4);
  core::TimerHandle grace;
  std::function<void()> endWhenStopped = [&] {
    if ((loop.now() >= graceEnd && adapterManager->allStopped()) || loop.now() >= adaptersEnd)
      loop.stop();
    else
      grace = loop.postAfter(std::chrono::milliseconds(20), endWhenStopped);
  };
  grace = loop.postAfter(std::chrono::milliseconds(500), endWhenStopped);
  loop.run();
  largeFrameQueue.sync();
  server.reset();
  // The last events wait a tenth of a second for their journal write, which
  // the stopped loop would never run: hand it over now and wait for it.
  center->flush();
  journalQueue.sync();
  observability::ObservabilityCenter::setShared(nullptr);
  std::cout << "Stopped." << std::endl;
  return 0;
}

} // namespace

namespace {

// How a start goes on once it has looked for a host of its data folder.
struct ReopenStart {
  // A running host holds the data folder: this start ends with this status.
  std::optional<int> exitStatus;
  // Else the socket this host serves, when it could be had.
  std::optional<platform::ReopenSocket> socket;
};

// Asks a host already running for this data folder to show its window, or
// takes the data folder's reopen socket for this host. A host that cannot
// have the socket still runs, without reopen requests; one whose running
// host does not answer does not run beside it.
ReopenStart handOverOrServeReopen() {
  auto dataFolder = platform::hostSupportDirectory(platform::mainBundle());
  if (!dataFolder) {
    std::cerr << "Reopen requests not served: no data folder" << std::endl;
    return {};
  }
  auto path = platform::reopenSocketPath(*dataFolder);
  auto claim = path ? platform::claimReopenSocket(*path)
                    : core::Expected<std::variant<platform::ReopenHandedOver, platform::ReopenSocket>,
                                     platform::ReopenError>(core::Unexpected(path.error()));
  if (!claim && claim.error().kind == platform::ReopenFailure::notAnswering) {
    std::cerr << claim.error().message() << std::endl;
    return {1, std::nullopt};
  }
  if (!claim) {
    std::cerr << "Reopen requests not served: " << claim.error().message() << std::endl;
    return {};
  }
  if (std::holds_alternative<platform::ReopenHandedOver>(*claim)) {
    std::cout << "Already running: asked the running host to show its window." << std::endl;
    return {0, std::nullopt};
  }
  return {std::nullopt, std::move(std::get<platform::ReopenSocket>(*claim))};
}

} // namespace

int runHostApplication(int argc, char **argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: vesk-nimbo-host [--bind ADDRESS] [--no-advertise]\n";
    return 2;
  }
  // Before anything is built: a second host of the same data folder only
  // hands its request over.
  auto reopen = handOverOrServeReopen();
  if (reopen.exitStatus)
    return *reopen.exitStatus;
  return runHostLoops(
      argv[0], [&](HostCoreHooks &hooks) { return runHostCore(*options, hooks); }, std::move(reopen.socket));
}

} // namespace vesk::host
