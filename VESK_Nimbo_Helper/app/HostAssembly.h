#pragma once

// The host's long-lived parts, built in one place and in one order: the
// diagnostics centre, the Mac controls, the server, the tested client
// versions, the transcription service, the built-in clients (Cursor, the
// Mac, Codex, Claude: one table, each made and registered with the server
// in turn), the focused-text controller, the installed adapters' store
// and manager, and the dictation service. The program builds one and
// starts it; tests build one the same way on a manual executor and a
// simulated desktop.
//
// Every part is held here, strongly, and goes before the parts it was
// made on (the members are declared so). A part reaches another only
// through callbacks that hold it weakly and do nothing once it has gone.
// Everything runs on the main executor.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/HostDictationEngines.h"
#include "adapters/AdapterBundleStore.h"
#include "adapters/ExternalAdapterManager.h"
#include "automation/KeepAwakeService.h"
#include "automation/PasteSequence.h"
#include "automation/SystemAudioService.h"
#include "clients/HostWindowOpener.h"
#include "clients/TestedClientConfigurationCatalog.h"
#include "clients/claude/ClaudeClient.h"
#include "clients/codex/CodexClient.h"
#include "clients/cursor/CursorClient.h"
#include "clients/mac/MacApplicationController.h"
#include "clients/mac/MacClientAdapter.h"
#include "clients/mac/MacCommandControllers.h"
#include "clients/mac/MacFocusedTextController.h"
#include "clients/mac/MacJoystickController.h"
#include "clients/mac/MacKeepAwakeController.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Time.h"
#include "dictation/DictationService.h"
#include "domain/ControllerSoftwareVersion.h"
#include "link/ControllerCredential.h"
#include "observability/ObservabilityCenter.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/UserDefaults.h"
#include "platform/systemlog/SystemLog.h"

namespace vesk::platform {
class Desktop;
class Workspace;
} // namespace vesk::platform

namespace vesk::host {

// What the host is built on. Every reference must outlive the assembly.
struct HostAssemblyEnvironment {
  core::Executor &main;
  // The desktop the Mac, Codex, Claude and Cursor clients and the
  // adapters' techniques drive: the simulated one or this computer's.
  platform::Desktop &desktop;
  platform::UserDefaults &defaults;
  // The paired controllers' keys.
  link::ControllerCredentialStore &keys;
  platform::BundleInfo bundle;
  // Where "TestedClientVersions.json" lies: the program's folder.
  std::filesystem::path resourceFolder;
  // The user's home folder, below which the clients read their
  // applications' files.
  std::filesystem::path home;
  // The user's application support folder; the host's own folder in it
  // holds the installed adapters.
  std::filesystem::path dataFolder;
  // Makes and starts the controllers' listener.
  ListenerFactory makeListener;
  // The diagnostics journal's writes, Cursor's file reads, the adapter
  // store's work and a pairing's store of its key run on these.
  core::Executor &journalQueue;
  core::Executor &cursorQueue;
  core::Executor &adapterStoreQueue;
  core::Executor &keyQueue;
  std::shared_ptr<platform::SystemLog> systemLog;
  // Makes every serial queue the parts make (the clients', the server's,
  // the dictation engines', the adapters'): the system's, or a test's that
  // refuses some.
  core::QueueFactory makeQueue = core::systemQueues();
  core::WallClock clock = core::systemWallClock();
  // None: where the journal keeps its file by default.
  std::optional<std::filesystem::path> journalFile{};
  // The computer's name, or empty for none.
  std::string hostName{};
  // Where no controller's key could be stored now, why: the server then
  // opens no pairing code (HelperServerEnvironment's).
  std::function<std::optional<std::string>()> keysStoredNowhere{};
  // Where Cursor is installed.
  std::filesystem::path cursorApplicationFolder = clients::cursorApplicationLocation;
  // Cursor's own folder (its state database, its logs); empty: the Mac's
  // place below the home folder, as on the simulated desktop.
  std::filesystem::path cursorDataFolder{};
  // Folders no adapter may read besides the host's support folder and
  // process folder: the credentials' and the settings' folders.
  std::vector<std::filesystem::path> protectedRoots{};
  // Where the server looks the desktop clients' versions up and whose
  // launches, ends and activations it watches; none: the desktop.
  platform::Workspace *versionsWorkspace = nullptr;
};

class HostAssembly {
public:
  // The Mac controls, in the order the Mac client takes them; they
  // outlive the server that holds the Mac client.
  struct MacControls {
    MacControls(platform::Desktop &desktop, platform::UserDefaults &defaults, core::Executor &main,
                const core::QueueFactory &makeQueue);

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

  // Builds every part and starts nothing. The installed adapters are read
  // (not activated) in a task on the main executor that is not awaited.
  // Where the system refuses a thread a part is made with (a client's
  // queue), the building stops there and `refused` says why: the owner
  // ends the start with it, and only destroys the assembly.
  explicit HostAssembly(HostAssemblyEnvironment environment);
  // Stops nothing: the owner stops a started assembly first and gives its
  // parts' stops their time.
  ~HostAssembly();
  HostAssembly(const HostAssembly &) = delete;
  HostAssembly &operator=(const HostAssembly &) = delete;

  // Starts the server (the link status, the workspace observers, the
  // installed versions, pairing, the listener, then each client in the
  // order it was registered), then reads the installed adapters again
  // and activates the enabled ones in a task that is not awaited. Nothing
  // when started.
  void start();
  // Stops the server (the observers, the clients, its timers, the
  // listener, the leases, the sessions), then every active installed
  // adapter. The published state stays as it was. Nothing when stopped.
  void stop();
  bool isStarted() const { return server_->isStarted(); }
  const std::optional<core::ThreadRefused> &refused() const { return refused_; }

  const std::shared_ptr<observability::ObservabilityCenter> &center() const { return center_; }
  const domain::ControllerSoftwareVersion &softwareVersion() const { return softwareVersion_; }
  MacControls &mac() { return mac_; }
  const std::shared_ptr<HelperServer> &server() const { return server_; }
  const clients::TestedClientConfigurationCatalog &testedConfigurations() const { return testedConfigurations_; }
  const clients::CodexClient &codex() const { return codex_; }
  const clients::ClaudeClient &claude() const { return claude_; }
  const std::shared_ptr<clients::MacFocusedTextController> &focusedText() const { return focusedText_; }
  const clients::CursorClient &cursor() const { return cursor_; }
  adapters::AdapterBundleStore &adapterStore() { return adapterStore_; }
  const std::shared_ptr<adapters::ExternalAdapterManager> &adapterManager() const { return adapterManager_; }
  const std::shared_ptr<dictation::DictationService> &dictation() const { return dictation_; }
  const std::shared_ptr<clients::MacClientAdapter> &macAdapter() const { return macAdapter_; }
  automation::PasteSequence &pastes() { return pastes_; }

private:
  class DictationHandOff;
  // The built-in clients, one entry each, in the order they are
  // registered, which is the order they start in once the listener is up.
  struct BuiltInClient;
  static std::span<const BuiltInClient> builtInClients();
  // How each is made (kept in its member; the adapter the server drives is
  // answered) and connected.
  std::shared_ptr<clients::HostClientAdapter> makeCursor(domain::ClientManifest manifest);
  std::shared_ptr<clients::HostClientAdapter> makeMac(domain::ClientManifest manifest);
  std::shared_ptr<clients::HostClientAdapter> makeCodex(domain::ClientManifest manifest);
  void connectCodex();
  std::shared_ptr<clients::HostClientAdapter> makeClaude(domain::ClientManifest manifest);

  HostAssemblyEnvironment environment_;
  std::shared_ptr<observability::ObservabilityCenter> center_;
  domain::ControllerSoftwareVersion softwareVersion_;
  MacControls mac_;
  // The process's one paste queue; every paster shares it.
  automation::PasteSequence pastes_;
  // The server is made before the dictation service, which it is given
  // through this.
  std::shared_ptr<DictationHandOff> dictationHandOff_;
  std::shared_ptr<HelperServer> server_;
  clients::TestedClientConfigurationCatalog testedConfigurations_;
  // The one transcription service, which the Codex service and the
  // dictation service share, on its engines.
  HostDictationEngines dictationEngines_;
  std::shared_ptr<dictation::EngineTranscriptionService> transcription_;
  clients::CodexClient codex_;
  clients::ClaudeClient claude_;
  std::shared_ptr<clients::MacFocusedTextController> focusedText_;
  clients::CursorClient cursor_;
  adapters::AdapterBundleStore adapterStore_;
  // Where the adapters' keep-awake services hear of refused assertions.
  automation::KeepAwakeRefusals adapterKeepAwakeRefusals_;
  std::shared_ptr<adapters::ExternalAdapterManager> adapterManager_;
  std::shared_ptr<dictation::DictationService> dictation_;
  std::shared_ptr<clients::MacClientAdapter> macAdapter_;
  std::optional<core::ThreadRefused> refused_;
};

} // namespace vesk::host
