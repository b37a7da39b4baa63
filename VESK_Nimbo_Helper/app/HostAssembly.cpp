#include "VESK_Nimbo_Helper/app/HostAssembly.h"

#include <span>
#include <utility>

#include "VESK_Nimbo_Helper/HostSoftwareVersion.h"
#include "VESK_Nimbo_Helper/app/HostDesktopFailures.h"
#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "adapters/StoragePathGuard.h"
#include "core/Task.h"
#include "dictation/UnavailableDictationService.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerKeychain.h"
#include "link/ControllerNetworkConstants.h"
#include "link/ControllerRealtimePolicy.h"
#include "platform/desktop/Desktop.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::host {

namespace {

clients::MacTrustCheck desktopTrust(platform::Desktop &desktop) {
  return [&accessibility = desktop.accessibility()] { return accessibility.isProcessTrusted(); };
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
  clients::CursorLiveEnvironment live{environment_.main,
                                      environment_.cursorQueue,
                                      desktop.workspace(),
                                      desktop.input(),
                                      pastes_,
                                      desktopTrust(desktop),
                                      environment_.defaults,
                                      environment_.cursorApplicationFolder,
                                      environment_.home,
                                      environment_.cursorDataFolder,
                                      environment_.makeQueue};
  auto made = clients::makeCursorClient(live, std::move(manifest), mac_.joystick);
  if (!made) {
    refused_ = made.error();
    return nullptr;
  }
  cursor_ = std::move(*made);
  return cursor_.service;
}

// The Mac: the Mac controls, the server's permission read first in each of
// its refreshes, and what the desktop does by its own means.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeMac(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  clients::MacClientControls controls{mac_.applications, mac_.volume,    mac_.returnKey,
                                      mac_.siri,         mac_.remoteCommands, mac_.keepAwake,
                                      mac_.joystick,     desktop.workspace(), desktopTrust(desktop),
                                      clients::desktopMediaKeyPresser(desktop.mediaKeys())};
  controls.refreshPermissions = permissionRefresh(server_);
  controls.unavailableServices = [&desktop] { return desktop.unavailableServices(); };
  controls.commandDoneText = desktopCommandDoneText(desktop);
  controls.inputPosted = [&desktop](platform::DesktopAnswered answered) {
    desktop.input().awaitPosted(std::move(answered));
  };
  macAdapter_ =
      std::make_shared<clients::MacClientAdapter>(std::move(manifest), std::move(controls), environment_.main);
  macAdapter_->onFailureCause = [weak = std::weak_ptr<HelperServer>(server_)](const core::Uuid &requestID,
                                                                             const std::string &cause) {
    if (auto server = weak.lock())
      server->recordFailureCause(requestID, cause);
  };
  return macAdapter_;
}

// Codex on its live set: the desktop application's channels on the
// desktop, an app-server child when a runtime is installed, and the host's
// one transcription service, which it republishes.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeCodex(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  clients::CodexLiveEnvironment live{environment_.main,   desktop.workspace(), desktop.accessibility(),
                                     desktopTrust(desktop), desktop.input(),     pastes_,
                                     environment_.defaults, environment_.clock,  environment_.home,
                                     transcription_,        environment_.makeQueue};
  auto made = clients::makeCodexClient(live, environment_.home / ".codex" / ".codex-global-state.json",
                                       std::move(manifest), mac_.joystick);
  if (!made) {
    refused_ = made.error();
    return nullptr;
  }
  codex_ = std::move(*made);
  return codex_.adapter;
}

// The server hears of the Codex client's dictation state and of its
// shortcuts' installation.
void HostAssembly::connectCodex() { connectCodexClient(codex_, server_); }

// Claude: its session store and Claude Code's transcripts below the home
// folder, its bridge to Claude Desktop on the desktop.
std::shared_ptr<clients::HostClientAdapter> HostAssembly::makeClaude(domain::ClientManifest manifest) {
  platform::Desktop &desktop = environment_.desktop;
  clients::ClaudeLiveEnvironment live{environment_.main,    desktop.workspace(), desktop.accessibility(),
                                      desktopTrust(desktop), desktop.input(),     pastes_,
                                      environment_.clock,    environment_.home,   environment_.makeQueue};
  auto made = clients::makeClaudeClient(live, environment_.defaults, std::move(manifest), mac_.joystick);
  if (!made) {
    refused_ = made.error();
    return nullptr;
  }
  claude_ = std::move(*made);
  return claude_.adapter;
}

HostAssembly::MacControls::MacControls(platform::Desktop &desktop, platform::UserDefaults &defaults,
                                       core::Executor &main, const core::QueueFactory &makeQueue)
    : audio(desktop.audioOutput()),
      applications(desktop.workspace(), defaults, main, windowOpener, clients::MacHostApplication::current(),
                   std::nullopt, std::nullopt, makeQueue),
      volume(audio, desktopTrust(desktop)),
      returnKey(desktopTrust(desktop), clients::MacReturnKeyController::frontmostTargetProvider(desktop.workspace()),
                clients::MacReturnKeyController::returnPoster(desktop.input())),
      siri(main, desktopTrust(desktop), clients::MacSiriController::globalKeyPoster(desktop.input()),
           clients::MacSiriController::defaultHoldDuration, [&desktop] { return desktop.siriUnavailableSentence(); }),
      remoteCommands(desktopTrust(desktop), clients::MacRemoteCommandController::desktopCommands(desktop),
                     clients::desktopMediaKeyPresser(desktop.mediaKeys()),
                     clients::MacRemoteCommandController::globalShortcutPoster(desktop.input()),
                     clients::MacRemoteCommandController::displaySleeper(desktop.displayPower(), main)),
      keepAwake(main, clients::MacKeepAwakeController::assertionCreator(desktop.power()),
                clients::MacKeepAwakeController::assertionReleaser(desktop.power()),
                clients::MacKeepAwakeController::executorSleep(),
                clients::MacKeepAwakeController::assertionAwaiter(desktop.power())),
      joystick(main, clients::macJoystickEffects(desktop.accessibility(), desktop.input()), desktop.accessibility(),
               desktop.workspace(), desktop.displays(),
               link::ControllerRealtimePolicy::watchdogInterval) {
  joystick.setWindowShortcuts(desktop.windowShortcuts());
}

HostAssembly::HostAssembly(HostAssemblyEnvironment environment)
    : environment_(std::move(environment)),
      center_(installCenter(environment_)),
      softwareVersion_(hostSoftwareVersion(environment_.bundle)),
      mac_(environment_.desktop, environment_.defaults, environment_.main, environment_.makeQueue),
      pastes_(environment_.main, environment_.desktop.pasteboard(), environment_.desktop.input(),
              automation::PasteKeys{&environment_.desktop.workspace(), environment_.desktop.primarySelection(),
                                     environment_.desktop.frontWindowReader()}),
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
  serverEnvironment.keysStoredNowhere = environment_.keysStoredNowhere;
  serverEnvironment.softwareVersion = softwareVersion_;
  serverEnvironment.dictation = dictationHandOff_;
  serverEnvironment.recordEvent = [weakCenter = std::weak_ptr(center_)](const HostEvent &event) {
    if (auto center = weakCenter.lock())
      center->record(event.name, event.domain, event.severity, event.trace, event.stage, event.outcome,
                     event.technique, event.failureCode, event.durationMilliseconds, std::nullopt,
                     event.failureCause);
  };
  // What the window shows of this computer: the desktop clients installed
  // in the workspace and the desktop's permissions.
  serverEnvironment.desktopClients = desktopClientApplications();
  serverEnvironment.workspace =
      environment_.versionsWorkspace ? environment_.versionsWorkspace : &desktop.workspace();
  serverEnvironment.accessibilityTrusted = desktopTrust(desktop);
  serverEnvironment.audioInput = &desktop.audioInput();
  serverEnvironment.makeQueue = environment_.makeQueue;
  server_ = HelperServer::make(std::move(serverEnvironment));
  std::weak_ptr<HelperServer> weakServer = server_;

  testedConfigurations_ = clients::TestedClientConfigurationCatalog::loadResource(environment_.resourceFolder);

  // The host's one transcription service on its engines, which the Codex
  // client republishes and the dictation service uses.
  dictationEngines_ = makeHostDictationEngines(main, defaults, desktop.audioInput(), nullptr, environment_.makeQueue);
  transcription_ = makeHostTranscription(main, defaults, dictationEngines_, home);
  transcription_->followInputDevices(desktop.audioInput());

  // The built-in clients, each made for its manifest with the tested
  // configuration merged in, wired to the server as it needs and
  // registered, in the table's order.
  for (const BuiltInClient &client : builtInClients()) {
    auto adapter = (this->*client.make)(testedConfigurations_.applyTestedConfiguration(client.manifest()));
    // A thread refused: the owner ends the start, and nothing more is made.
    if (!adapter)
      return;
    if (client.connect)
      (this->*client.connect)();
    server_->registerAdapter(clients::ClientRegistration{std::move(adapter), client.domain});
  }

  focusedText_ = std::make_shared<clients::MacFocusedTextController>(
      clients::workspaceFrontReader(desktop.workspace()), pastes_);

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
