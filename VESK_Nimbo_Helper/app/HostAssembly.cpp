#include "VESK_Nimbo_Helper/app/HostAssembly.h"

#include <map>
#include <span>
#include <utility>

#include "VESK_Nimbo_Helper/HostSoftwareVersion.h"
#include "VESK_Nimbo_Helper/app/HostDesktopFailures.h"
#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "adapters/StoragePathGuard.h"
#include "automation/InputInjector.h"
#include "core/Task.h"
#include "dictation/UnavailableDictationService.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerKeychain.h"
#include "link/ControllerNetworkConstants.h"
#include "link/ControllerRealtimePolicy.h"
#include "platform/desktop/Desktop.h"
#include "platform/files/Files.h"
#include "platform/media/MediaKeys.h"
#include "platform/paths/Paths.h"

namespace vesk::host {

namespace {

clients::MacTrustCheck desktopTrust(platform::Desktop &desktop) {
  return [&accessibility = desktop.accessibility()] { return accessibility.isProcessTrusted(); };
}

std::function<bool(std::int32_t)> desktopMediaKeys(platform::Desktop &desktop) {
  return [&input = desktop.input()](std::int32_t key) { return automation::InputInjector::sendMediaKey(input, key); };
}

// The media and brightness keys a desktop carries out by its own means (a
// media player, the backlight) rather than as posted keys; a sentence says
// why one cannot be.
clients::MacSpecialKeyPerformer desktopSpecialKeys(platform::Desktop &desktop) {
  return [&keys = desktop.mediaKeys()](std::int32_t code) -> std::optional<clients::MacActionResult<>> {
    auto key = platform::mediaKeyForCode(code);
    if (!key)
      return std::nullopt;
    auto pressed = keys.press(*key);
    if (!pressed)
      return std::nullopt;
    if (*pressed)
      return clients::MacActionResult<>();
    return core::Unexpected(domain::ControllerActionError(domain::ControllerActionFailure::keyEventUnavailable,
                                                          pressed->error()));
  };
}

// The same, answered once the desktop's player answered.
std::function<void(std::int32_t, std::function<void(std::optional<clients::MacActionResult<>>)>)>
desktopSpecialKeysAwaited(platform::Desktop &desktop) {
  return [&keys = desktop.mediaKeys()](std::int32_t code,
                                       std::function<void(std::optional<clients::MacActionResult<>>)> answered) {
    auto key = platform::mediaKeyForCode(code);
    if (!key)
      return answered(std::nullopt);
    keys.pressAndAwait(*key, [answered = std::move(answered)](
                                 std::optional<core::Expected<void, std::string>> pressed) {
      if (!pressed)
        return answered(std::nullopt);
      if (*pressed)
        return answered(clients::MacActionResult<>());
      answered(core::Unexpected(domain::ControllerActionError(domain::ControllerActionFailure::keyEventUnavailable,
                                                              pressed->error())));
    });
  };
}

// The lock, answered once the desktop locked the screen (or refused);
// other commands, and desktops that give the lock as a shortcut, take the
// other ways.
clients::MacRemoteCommandController::CommandAwaiter desktopCommandsAwaited(platform::Desktop &desktop) {
  return [&desktop](domain::MacSystemCommand command, clients::MacActionCompletion &completion) {
    if (command != domain::MacSystemCommand::lockScreen)
      return false;
    struct Waiting {
      clients::MacActionCompletion completion;
      bool declined = false;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(completion)});
    desktop.performCommandAndAwait(
        platform::DesktopCommand::lockScreen, [waiting](std::optional<core::Expected<void, std::string>> performed) {
          if (!performed) {
            waiting->declined = true;
            return;
          }
          if (*performed)
            return waiting->completion({});
          waiting->completion(core::Unexpected(domain::ControllerActionError(
              domain::ControllerActionFailure::keyEventUnavailable, performed->error())));
        });
    if (!waiting->declined)
      return true;
    completion = std::move(waiting->completion);
    return false;
  };
}

// Siri where the desktop has none: the sentence that says so.
clients::MacSiriController::Availability desktopSiri(platform::Desktop &desktop) {
  return [&desktop]() -> std::optional<std::string> {
    auto performed = desktop.performCommand(platform::DesktopCommand::siri);
    if (performed && !*performed)
      return performed->error();
    return std::nullopt;
  };
}

// The system commands a desktop gives by its own means rather than by
// their shortcuts; a sentence says why one is not available.
clients::MacRemoteCommandController::CommandPerformer desktopCommands(platform::Desktop &desktop) {
  return [&desktop](domain::MacSystemCommand command) -> std::optional<clients::MacActionResult<>> {
    std::optional<platform::DesktopCommand> desktopCommand;
    switch (command) {
    case domain::MacSystemCommand::lockScreen:
      desktopCommand = platform::DesktopCommand::lockScreen;
      break;
    case domain::MacSystemCommand::screenshot:
      desktopCommand = platform::DesktopCommand::screenshot;
      break;
    case domain::MacSystemCommand::showDesktop:
      desktopCommand = platform::DesktopCommand::showDesktop;
      break;
    case domain::MacSystemCommand::spotlight:
      desktopCommand = platform::DesktopCommand::spotlight;
      break;
    case domain::MacSystemCommand::missionControl:
      desktopCommand = platform::DesktopCommand::missionControl;
      break;
    default:
      return std::nullopt;
    }
    auto performed = desktop.performCommand(*desktopCommand);
    if (!performed)
      return std::nullopt;
    if (*performed)
      return clients::MacActionResult<>();
    // Mission Control fails as an application that did not open does.
    const auto failure = command == domain::MacSystemCommand::missionControl
                             ? domain::ControllerActionFailure::internalFailure
                             : domain::ControllerActionFailure::keyEventUnavailable;
    return core::Unexpected(domain::ControllerActionError(failure, performed->error()));
  };
}

// The desktop's services that cannot act now, with their reasons, read
// afresh at every call.
std::function<std::map<std::string, std::string>()> desktopUnavailableServices(platform::Desktop &desktop) {
  return [&desktop] {
    std::map<std::string, std::string> unavailable;
    for (auto &status : desktop.serviceStatus())
      if (!status.isAvailable())
        unavailable.emplace(std::move(status.service), std::move(status.unavailableReason));
    return unavailable;
  };
}

// What a system command did where the desktop says it otherwise.
std::function<std::optional<std::string>(domain::MacSystemCommand)> desktopCommandDoneText(platform::Desktop &desktop) {
  return [&desktop](domain::MacSystemCommand command) -> std::optional<std::string> {
    if (command == domain::MacSystemCommand::screenshot)
      return desktop.commandDoneText(platform::DesktopCommand::screenshot);
    return std::nullopt;
  };
}

// The process's centre, installed as the shared one before any part
// reports through it. A write cut short leaves its temporary file beside
// the journal: cleared before the journal is written.
std::shared_ptr<observability::ObservabilityCenter> installCenter(const HostAssemblyEnvironment &environment) {
  auto center = std::make_shared<observability::ObservabilityCenter>(
      environment.main, environment.journalQueue, environment.clock, environment.systemLog, environment.bundle,
      std::nullopt, environment.journalFile);
  observability::ObservabilityCenter::setShared(center);
  if (const auto &journal = center->journal().fileURL())
    (void)platform::removeStaleTemporaryFiles(*journal);
  return center;
}

} // namespace

// What the server is given as its dictation service before the real one
// exists: once connected, everything goes to that service (held weakly);
// before, and after it has gone, every action is answered as unavailable.
class HostAssembly::DictationHandOff final : public dictation::HostDictationService,
                                             public std::enable_shared_from_this<DictationHandOff> {
public:
  explicit DictationHandOff(core::Executor &main)
      : unavailable_(std::make_shared<dictation::UnavailableDictationService>(main)) {}

  // Points `service` and the stand-in at this hand-off's results.
  void connect(const std::shared_ptr<dictation::DictationService> &service) {
    service_ = service;
    auto forward = [weak = weak_from_this()](const domain::DictationActionResult &result) {
      if (auto self = weak.lock(); self && self->onResult)
        self->onResult(result);
    };
    service->onResult = forward;
    unavailable_->onResult = forward;
  }

  void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) override {
    if (auto service = service_.lock())
      service->enqueue(action, requestID);
    else
      unavailable_->enqueue(action, requestID);
  }
  domain::TranscriptionStateSnapshot transcriptionState() const override {
    auto service = service_.lock();
    return service ? service->transcriptionState() : unavailable_->transcriptionState();
  }
  std::vector<std::string> readinessReasons() const override {
    auto service = service_.lock();
    return service ? service->readinessReasons() : unavailable_->readinessReasons();
  }
  void consumeComposerSubmission(const domain::ClientID &clientID, const std::optional<std::string> &targetID) override {
    if (auto service = service_.lock())
      service->consumeComposerSubmission(clientID, targetID);
  }

private:
  std::weak_ptr<dictation::DictationService> service_;
  std::shared_ptr<dictation::UnavailableDictationService> unavailable_;
};

// A built-in client as the assembly makes and registers it.
struct HostAssembly::BuiltInClient {
  // The manifest the host ships; the resource folder's tested
  // configuration is merged into it.
  domain::ClientManifest (*manifest)();
  // Where the client's requests are recorded.
  observability::ObservabilityDomain domain;
  // Makes the client on the assembly's parts for its manifest, keeps it in
  // its member, and gives the adapter the server drives.
  std::shared_ptr<clients::HostClientAdapter> (HostAssembly::*make)(domain::ClientManifest manifest);
  // Points what the client tells the server besides its states and
  // results at it, before it is registered; none: nothing.
  void (HostAssembly::*connect)() = nullptr;
};

std::span<const HostAssembly::BuiltInClient> HostAssembly::builtInClients() {
  using observability::ObservabilityDomain;
  static const BuiltInClient clients[] = {
      {domain::BuiltInClientManifests::cursor, ObservabilityDomain::cursor, &HostAssembly::makeCursor},
      {domain::BuiltInClientManifests::mac, ObservabilityDomain::mac, &HostAssembly::makeMac},
      {domain::BuiltInClientManifests::codex, ObservabilityDomain::codex, &HostAssembly::makeCodex,
       &HostAssembly::connectCodex},
      {domain::BuiltInClientManifests::claude, ObservabilityDomain::claude, &HostAssembly::makeClaude},
  };
  return clients;
}

// Cursor: its files below the home folder, read on the Cursor queue, and
// shortcuts to Cursor's process on the desktop; the service is the
// adapter.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeCursor(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  cursor_ = clients::makeCursorClient(
      clients::CursorLiveEnvironment{environment_.main, environment_.cursorQueue, desktop.workspace(), desktop.input(),
                                     pastes_, desktopTrust(desktop), environment_.defaults,
                                     environment_.cursorApplicationFolder, environment_.home,
                                     environment_.cursorDataFolder},
      std::move(manifest), mac_.joystick);
  return cursor_.service;
}

// The Mac: the Mac controls, the server's permission read first in each of
// its refreshes, and what the desktop does by its own means.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeMac(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  clients::MacClientControls controls{mac_.applications, mac_.volume,    mac_.returnKey,
                                      mac_.siri,         mac_.remoteCommands, mac_.keepAwake,
                                      mac_.joystick,     desktop.workspace(), desktopTrust(desktop),
                                      desktopMediaKeys(desktop)};
  controls.refreshPermissions = permissionRefresh(server_);
  controls.performMediaKey = desktopSpecialKeys(desktop);
  controls.awaitMediaKey = desktopSpecialKeysAwaited(desktop);
  controls.unavailableServices = desktopUnavailableServices(desktop);
  controls.commandDoneText = desktopCommandDoneText(desktop);
  macAdapter_ =
      std::make_shared<clients::MacClientAdapter>(std::move(manifest), std::move(controls), environment_.main);
  return macAdapter_;
}

// Codex on its live set: the desktop application's channels on the
// desktop, an app-server child when a runtime is installed, and the host's
// one transcription service, which it republishes.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeCodex(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  codex_ = clients::makeCodexClient(
      clients::CodexLiveEnvironment{environment_.main, desktop.workspace(), desktop.accessibility(),
                                    desktopTrust(desktop), desktop.input(), pastes_, environment_.defaults,
                                    environment_.clock, environment_.home, transcription_},
      environment_.home / ".codex" / ".codex-global-state.json", std::move(manifest), mac_.joystick);
  return codex_.adapter;
}

// The server hears of the Codex client's dictation state and of its
// shortcuts' installation.
void HostAssembly::connectCodex() { connectCodexClient(codex_, server_); }

// Claude: its session store and Claude Code's transcripts below the home
// folder, its bridge to Claude Desktop on the desktop.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeClaude(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  claude_ = clients::makeClaudeClient(
      clients::ClaudeLiveEnvironment{environment_.main, desktop.workspace(), desktop.accessibility(),
                                     desktopTrust(desktop), desktop.input(), pastes_, environment_.clock,
                                     environment_.home},
      environment_.defaults, std::move(manifest), mac_.joystick);
  return claude_.adapter;
}

HostAssembly::MacControls::MacControls(platform::Desktop &desktop, platform::UserDefaults &defaults,
                                       core::Executor &main)
    : audio(desktop.audioOutput()),
      applications(desktop.workspace(), defaults, main, windowOpener),
      volume(audio, desktopTrust(desktop), desktopMediaKeys(desktop)),
      returnKey(desktopTrust(desktop), clients::MacReturnKeyController::frontmostTargetProvider(desktop.workspace()),
                clients::MacReturnKeyController::returnPoster(desktop.input())),
      siri(main, desktopTrust(desktop), clients::MacSiriController::globalKeyPoster(desktop.input()),
           clients::MacSiriController::defaultHoldDuration, desktopSiri(desktop)),
      remoteCommands(desktopTrust(desktop), desktopMediaKeys(desktop),
                     clients::MacRemoteCommandController::globalShortcutPoster(desktop.input()),
                     clients::MacRemoteCommandController::displaySleeper(desktop.displayPower(), main),
                     clients::MacRemoteCommandController::missionControlOpener(desktop.workspace()),
                     desktopCommands(desktop), desktopSpecialKeys(desktop), desktopCommandsAwaited(desktop)),
      keepAwake(main, clients::MacKeepAwakeController::assertionCreator(desktop.power()),
                clients::MacKeepAwakeController::assertionReleaser(desktop.power()),
                clients::MacKeepAwakeController::executorSleep(),
                clients::MacKeepAwakeController::assertionAwaiter(desktop.power())),
      joystick(main, clients::macJoystickEffects(desktop.accessibility(), desktop.input()), desktop.accessibility(),
               desktop.workspace(), desktop.displays(),
               link::ControllerRealtimePolicy::watchdogInterval) {}

HostAssembly::HostAssembly(HostAssemblyEnvironment environment)
    : environment_(std::move(environment)),
      center_(installCenter(environment_)),
      softwareVersion_(hostSoftwareVersion(environment_.bundle)),
      mac_(environment_.desktop, environment_.defaults, environment_.main),
      pastes_(environment_.main, environment_.desktop.pasteboard(), environment_.desktop.input(),
              automation::PasteKeys{&environment_.desktop.workspace(), environment_.desktop.primarySelection()}),
      dictationHandOff_(std::make_shared<DictationHandOff>(environment_.main)),
      adapterStore_(environment_.dataFolder / platform::hostSupportFolderName(environment_.bundle) / "Adapters",
                    environment_.adapterStoreQueue) {
  core::Executor &main = environment_.main;
  platform::Desktop &desktop = environment_.desktop;
  platform::UserDefaults &defaults = environment_.defaults;
  const std::filesystem::path &home = environment_.home;

  // The server: its published state (the link starting, no code yet, both
  // permissions read now), pairing, sessions and leases; no client yet.
  HelperServerEnvironment serverEnvironment{
      .mainExecutor = main, .defaults = defaults, .keys = environment_.keys, .keyQueue = environment_.keyQueue};
  serverEnvironment.keyService = link::ControllerKeychain::service();
  serverEnvironment.makeListener = environment_.makeListener;
  serverEnvironment.clock = environment_.clock;
  serverEnvironment.serviceType = link::ControllerNetworkConstants::serviceType();
  serverEnvironment.hostName = environment_.hostName;
  serverEnvironment.softwareVersion = softwareVersion_;
  serverEnvironment.dictation = dictationHandOff_;
  serverEnvironment.recordEvent = [weakCenter = std::weak_ptr(center_)](const HostEvent &event) {
    if (auto center = weakCenter.lock())
      center->record(event.name, event.domain, event.severity, event.trace, event.stage, event.outcome,
                     event.technique, event.failureCode, event.durationMilliseconds);
  };
  // What the window shows of this computer: the desktop clients installed
  // in the workspace and the desktop's permissions.
  serverEnvironment.desktopClients = desktopClientApplications();
  serverEnvironment.workspace =
      environment_.versionsWorkspace ? environment_.versionsWorkspace : &desktop.workspace();
  serverEnvironment.accessibilityTrusted = desktopTrust(desktop);
  serverEnvironment.audioInput = &desktop.audioInput();
  server_ = HelperServer::make(std::move(serverEnvironment));
  std::weak_ptr<HelperServer> weakServer = server_;

  testedConfigurations_ = clients::TestedClientConfigurationCatalog::loadResource(environment_.resourceFolder);

  // The host's one transcription service on its engines, which the Codex
  // client republishes and the dictation service uses.
  dictationEngines_ = makeHostDictationEngines(main, defaults, desktop.audioInput());
  transcription_ = makeHostTranscription(main, defaults, dictationEngines_, home);
  transcription_->followInputDevices(desktop.audioInput());

  // The built-in clients, each made for its manifest with the tested
  // configuration merged in, wired to the server as it needs and
  // registered, in the table's order.
  for (const BuiltInClient &client : builtInClients()) {
    auto adapter = (this->*client.make)(testedConfigurations_.applyTestedConfiguration(client.manifest()));
    if (client.connect)
      (this->*client.connect)();
    server_->registerAdapter(clients::ClientRegistration{std::move(adapter), client.domain});
  }

  focusedText_ = std::make_shared<clients::MacFocusedTextController>(
      clients::MacFocusedTextController::workspaceFrontmost(desktop.workspace()), pastes_);

  // Installed adapters as clients. No adapter reads the host's own files:
  // the credentials, the support folder, the settings and the process
  // folder.
  adapters::ExternalAdapterManagerDependencies adapterDependencies(
      main, adapters::TechniquePlatformServices{desktop.input(), desktop.accessibility(), desktop.workspace(),
                                                 desktop.pasteboard(), desktop.audioOutput(),
                                                 desktop.power(), &desktop.mediaKeys()});
  adapterDependencies.services.keepAwakeRefusals = &adapterKeepAwakeRefusals_;
  adapterDependencies.makeQueue = environment_.makeQueue;
  adapterDependencies.protectedRoots.roots = environment_.protectedRoots;
  adapterDependencies.protectedRoots.roots.push_back(adapterStore_.rootURL().parent_path());
  adapterDependencies.protectedRoots.roots.push_back(adapters::ProtectedRoots::hostProcessFolder());
  adapterDependencies.registerAdapter = [weakServer](clients::ClientRegistration registration) {
    auto server = weakServer.lock();
    return server && server->registerAdapter(std::move(registration));
  };
  adapterDependencies.unregisterAdapter = [weakServer](const domain::ClientID &clientID) {
    if (auto server = weakServer.lock())
      if (auto removed = server->clientAdapters().unregisterAdapter(clientID))
        removed->stop();
  };
  adapterManager_ = adapters::ExternalAdapterManager::make(std::move(adapterDependencies), defaults, adapterStore_);

  // Dictation into Codex, Claude, the focused field, Cursor or a client the
  // server's registry holds.
  auto dictationServer = std::make_shared<std::weak_ptr<HelperServer>>(server_);
  dictation_ = dictation::DictationService::make({main, transcription_, codex_.service, claude_.service, focusedText_,
                                                  cursor_.service, serverDictationLookup(dictationServer)});
  dictationHandOff_->connect(dictation_);

  // Each adapter the manager activates is registered (and reports) like
  // the built-in ones; the controllers then hear the new catalogue.
  adapterManager_->onCatalogChange = [weakServer] {
    if (auto server = weakServer.lock())
      server->broadcastClientCatalog();
  };
  // The installed adapters, listed for the window; none is activated.
  core::start(main, adapterManager_->reload(false), [](core::TaskResult<void>) {});

  mac_.applications.onActiveApplicationChange = [weakMac = std::weak_ptr(macAdapter_)](
                                                    const std::optional<std::string> &) {
    if (auto adapter = weakMac.lock())
      adapter->refreshMacState(false);
  };

  // What the desktop's services refuse after they answered.
  desktop.observeLaterFailures(
      desktopFailureRecorder(center_, mac_.keepAwake, adapterKeepAwakeRefusals_, macAdapter_));
  desktop.observeServicesBack(desktopServiceBackPrinter());
}

HostAssembly::~HostAssembly() {
  environment_.desktop.observeLaterFailures({});
  environment_.desktop.observeServicesBack({});
  if (observability::ObservabilityCenter::shared() == center_)
    observability::ObservabilityCenter::setShared(nullptr);
}

void HostAssembly::start() {
  if (server_->isStarted())
    return;
  server_->start();
  core::start(environment_.main, adapterManager_->reload(true), [](core::TaskResult<void>) {});
}

void HostAssembly::stop() {
  if (!server_->isStarted())
    return;
  server_->stop();
  adapterManager_->deactivateAll();
}

} // namespace vesk::host
