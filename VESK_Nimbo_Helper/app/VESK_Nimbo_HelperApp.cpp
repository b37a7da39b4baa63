#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "VESK_Nimbo_Helper/app/AnotherUsersSession.h"
#include "VESK_Nimbo_Helper/app/DesktopDescription.h"
#include "VESK_Nimbo_Helper/app/DesktopEntryWatch.h"
#include "VESK_Nimbo_Helper/app/HostConsole.h"
#include "VESK_Nimbo_Helper/app/HostAssembly.h"
#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/app/HostStop.h"
#include "VESK_Nimbo_Helper/app/StopGrace.h"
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
#include "core/QueueFactory.h"
#include "link/ControllerCredential.h"
#include "link/ControllerKeychain.h"
#include "link/ControllerNetworkConstants.h"
#include "link/ControllerRealtimePolicy.h"
#include "link/ControllerTLSParameters.h"
#include "link/ControllerWireConnection.h"
#include "observability/ObservabilityCenter.h"
#include "platform/discovery/AvahiServiceAdvertiser.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/applications/DesktopEntries.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/secrets/SecretServiceKeychain.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"
#include "platform/reopen/UnixSocketReopenRequests.h"
#include "platform/systemlog/SyslogSystemLog.h"
#include "platform/network/ListeningSocket.h"
#include "platform/network/TlsListener.h"
#include "platform/x11/X11DisplayProbe.h"
#include "platform/settings/FileUserDefaults.h"
#include "wire/ControllerPairingPolicy.h"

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
      sayError("Not installed: " + installed.bundleFolder);
  for (const auto &application : description.applications.value_or(std::vector<DesktopDescriptionApplication>{})) {
    auto &launched = desktop.launch(application.bundleIdentifier, application.name);
    if (description.frontmost == application.bundleIdentifier)
      desktop.bringToFront(launched.processIdentifier());
  }
}

struct Options {
  // Where the controllers connect: every interface, on a port the system
  // chooses at start, unless --bind names them.
  platform::ListenEndpoint listen;
  bool advertise = true;
  bool simulatedDesktop = false;
  bool help = false;
};

constexpr const char *usageLine =
    "usage: vesk-nimbo-host [--bind ADDRESS[:PORT]] [--no-advertise] [--simulated-desktop] [--help]";

// What --help prints: each option and what it does.
constexpr const char *helpLines[] = {
    usageLine,
    "Serves the VESK Nimbo controller on this computer's desktop; Ctrl-C or SIGTERM ends it.",
    "  --bind ADDRESS[:PORT]  where controllers connect: an IPv4 or IPv6 address (an IPv6 one with a port in",
    "                         brackets: [::]:45123), and the port, kept for the whole run; default every",
    "                         interface (::) on a port the system chooses at start",
    "  --no-advertise         no DNS-SD advertisement, which is how the phone app finds this host: only a",
    "                         controller given the address and port connects (the controller tool, tests)",
    "  --simulated-desktop    drive a simulated desktop instead of this computer's (tests, demonstrations)",
    "  --help                 print this and exit",
};

// Where a --bind value reads as an IPv6 address followed by a port
// ("::1:45000"), how it is written: "; an IPv6 address with a port goes in
// brackets: [::1]:45000". Nothing for any other value.
std::string bracketsHint(std::string_view value) {
  const auto colon = value.rfind(':');
  if (value.starts_with('[') || colon == std::string_view::npos || value.find(':') == colon || colon + 1 == value.size())
    return {};
  const auto port = value.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  const auto address = value.substr(0, std::min<std::size_t>(colon, 64));
  return " (an IPv6 address with a port goes in brackets: [" + std::string(address) + "]:" + std::string(port) + ")";
}

// The options, or why they do not read.
core::Expected<Options, std::string> parseOptions(int argc, char **argv) {
  Options options;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--bind") {
      if (i + 1 == arguments.size())
        return core::Unexpected(std::string("--bind needs ADDRESS[:PORT], where controllers connect"));
      auto endpoint = platform::parseListenEndpoint(arguments[++i]);
      if (!endpoint)
        return core::Unexpected(endpoint.error().message() + bracketsHint(arguments[i]));
      options.listen = std::move(*endpoint);
    } else if (arguments[i] == "--no-advertise") {
      options.advertise = false;
    } else if (arguments[i] == "--simulated-desktop") {
      options.simulatedDesktop = true;
    } else if (arguments[i] == "--help" || arguments[i] == "-h") {
      options.help = true;
    } else {
      return core::Unexpected("unknown option: " + arguments[i].substr(0, 64));
    }
  }
  return options;
}

// The listening socket that every listener of the run is made on, so that
// the host keeps its port. A listener that reports its socket failed has
// the next one made on a socket bound anew: on the same port while that is
// free, and one the system chooses when the command line named none.
class HostListeningSocket {
public:
  HostListeningSocket(platform::ListenEndpoint asked, platform::ListeningSocket socket)
      : asked_(std::move(asked)), socket_(std::move(socket)) {}

  core::Expected<std::reference_wrapper<const platform::ListeningSocket>, platform::TlsListenerError> socket() {
    if (!socket_) {
      platform::ListenEndpoint again = asked_;
      again.port = port_;
      auto opened = platform::ListeningSocket::open(again);
      if (!opened && asked_.port == 0)
        opened = platform::ListeningSocket::open(asked_);
      if (!opened)
        return core::Unexpected(std::move(opened).error());
      socket_ = std::move(*opened);
    }
    port_ = socket_->endpoint().port;
    return std::cref(*socket_);
  }
  void failed() { socket_.reset(); }

private:
  platform::ListenEndpoint asked_;
  std::optional<platform::ListeningSocket> socket_;
  std::uint16_t port_ = 0;
};

} // namespace

void connectCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server) {
  client.adapter->onTranscriptionChanged = [weakServer = std::weak_ptr<HelperServer>(server)](
                                               const domain::TranscriptionStateSnapshot &state) {
    if (auto self = weakServer.lock())
      self->broadcastDictationState(state);
  };
  client.service->onKeyboardShortcutsChanged = [weakServer = std::weak_ptr<HelperServer>(server)] {
    if (auto self = weakServer.lock())
      self->sendChangeNotification();
  };
}

void registerCodexClient(const clients::CodexClient &client, const std::shared_ptr<HelperServer> &server) {
  connectCodexClient(client, server);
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
  std::weak_ptr<clients::CodexIntegrationService> weakService = client.service;
  services.keybindingStatus = [weakService](window::CodexKeybindingRead read) {
    auto service = weakService.lock();
    if (!service)
      return window::CodexKeybindingStatus{};
    auto status = service->keyboardShortcuts().keybindingStatus(
        read == window::CodexKeybindingRead::always ? clients::ChatGPTKeymapRead::always
                                                    : clients::ChatGPTKeymapRead::whenChanged);
    return window::CodexKeybindingStatus{static_cast<std::int64_t>(status.ready.size()),
                                         static_cast<std::int64_t>(status.missing.size()), status.restartRequired};
  };
  // The service records how it went and sends the change notification.
  services.install = [weakService] {
    if (auto service = weakService.lock())
      service->installKeyboardShortcuts();
  };
  services.restart = [&main, &workspace](core::Work done) {
    core::start(main, clients::restartChatGPTApplication(workspace), [done = std::move(done)](core::TaskResult<void>) {
      if (done)
        done();
    });
  };
  return services;
}

std::string desktopApplicationsLine(const platform::DesktopApplicationsRead &read) {
  auto count = [](std::size_t number, const char *one, const char *many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
  };
  std::string line = "Applications: " + std::to_string(read.shown) + " of " +
                     count(read.entries, "desktop entry", "desktop entries") + " shown";
  std::vector<std::string> unlisted;
  if (read.noDisplay > 0)
    unlisted.push_back(std::to_string(read.noDisplay) + " marked NoDisplay");
  if (read.otherDesktops > 0)
    unlisted.push_back(std::to_string(read.otherDesktops) + " only for other desktops");
  for (std::size_t index = 0; index < unlisted.size(); ++index)
    line += (index == 0 ? " (" : ", ") + unlisted[index] + (index + 1 == unlisted.size() ? ")" : "");
  if (read.hidden > 0)
    line += "; " + count(read.hidden, "more is hidden by its entry", "more are hidden by their entries") +
            " (Hidden=true)";
  if (read.skipped > 0)
    line += "; " + count(read.skipped, "more is", "more are") +
            " skipped, past the host's bounds (the error output names each)";
  return line + "; launched through GIO, icons from the icon themes";
}

std::optional<std::string> pairingClosedLine(PairingAvailabilityKind closed, const std::string &code) {
  using Policy = wire::ControllerPairingPolicy;
  const std::string again = "start vesk-nimbo-host again for a new code, which this host then prints.";
  switch (closed) {
  case PairingAvailabilityKind::expired:
    return "The pairing code " + code + " expired (a code lasts " +
           std::to_string(static_cast<long long>(Policy::codeLifetime.count()) / 60) + " minutes); " + again;
  case PairingAvailabilityKind::lockedOut:
    return "Pairing closed after " + std::to_string(Policy::maximumFailedAttempts) + " wrong codes; " + again;
  case PairingAvailabilityKind::paired:
    return "The pairing code " + code + " paired a controller and is used up; for another controller, " + again;
  case PairingAvailabilityKind::atCapacity:
    return "Pairing closed: " + std::to_string(Policy::maximumPairedControllers) +
           " controllers are paired, the most this host keeps.";
  case PairingAvailabilityKind::available:
  case PairingAvailabilityKind::noKeyStore:
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Where keys go, journalled as it changes: the keyring taking them is an
// event that succeeded; anything else is a warning that names where keys
// wait, the file or nowhere.
void journalKeychainState(const platform::KeychainState &state) {
  using namespace observability;
  if (!state.takesKeys()) {
    ObservabilityLog(ObservabilityDomain::connection,
                     state.where == platform::KeysGo::nowhere ? "keychain.nowhere" : "keychain.file")
        .log(ObservabilitySeverity::warning, __LINE__);
  } else if (auto shared = ObservabilityCenter::shared()) {
    shared->record(ObservabilityEventName::diagnostic, ObservabilityDomain::connection, ObservabilitySeverity::info,
                   std::nullopt, ObservabilityStage::client, ObservabilityOutcome::succeeded, std::nullopt,
                   std::string("keychain.secretService"));
  }
}

} // namespace

std::function<void()> permissionRefresh(const std::shared_ptr<HelperServer> &server) {
  return [weakServer = std::weak_ptr<HelperServer>(server)] {
    if (auto self = weakServer.lock())
      self->refreshPermissions();
  };
}

namespace {

// Builds the host on the calling thread, which becomes the core loop's,
// and runs it until the loop is stopped (a stop begun by SIGINT, SIGTERM,
// Quit or the display going stops it), then stops the host within the
// stop's grace.
int runHostCore(const Options &options, HostCoreHooks &hooks, const core::QueueFactory &makeQueue,
                bool &started) {
  // The host's own queues come first, before anything of the user's is read
  // or written: a system that refuses their threads ends the start here,
  // with the settings and keys as they were.
  std::optional<core::ThreadRefused> refused;
  auto queue = [&](std::string label) -> std::unique_ptr<core::SerialQueue> {
    if (refused)
      return nullptr;
    auto made = makeQueue(std::move(label));
    if (!made) {
      refused = made.error();
      return nullptr;
    }
    return std::move(*made);
  };
  auto madeJournalQueue = queue("com.tarnel.vesknimbo.observability.journal");
  auto madeLargeFrameQueue = queue("com.tarnel.vesknimbo.helper.frames");
  auto madeKeyStoreQueue = queue("com.tarnel.vesknimbo.keys");
  auto madeCursorQueue = queue("com.tarnel.vesknimbo.cursor");
  auto madeAdapterStoreQueue = queue("com.tarnel.vesknimbo.adapters");
  if (refused)
    return cannotStart(refused->message());
  // The port is the host's for the whole run; one it cannot have ends the
  // start before it shows a code that nothing could use.
  auto bound = platform::ListeningSocket::open(options.listen);
  if (!bound)
    return cannotStart(bound.error().message());
  auto listening = std::make_shared<HostListeningSocket>(options.listen, std::move(*bound));
  // Every controller connection, child pipe and watched file takes a
  // descriptor; the usual soft limit is far below the hard one.
  if (auto limit = platform::raiseOpenFileLimit(); !limit)
    sayError("Open file limit not raised: " + limit.error().message());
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
  auto journalQueue = std::move(madeJournalQueue);
  // The watchdog lets the journal's queue finish what it was handed before
  // it ends the process, as long as the queue is there.
  setStopJournal(journalQueue.get());
  struct JournalForTheWatchdog {
    ~JournalForTheWatchdog() { setStopJournal(nullptr); }
  } journalForTheWatchdog;
  // Frames of 64 KiB or more are decoded here, off the core loop.
  auto largeFrameQueue = std::move(madeLargeFrameQueue);
  // The desktop the clients drive: this computer's, unless a simulated one
  // is asked for (by option, or by describing it for a test or a
  // demonstration).
  const char *described = std::getenv(std::string(desktopDescriptionVariable).c_str());
  const bool simulated = options.simulatedDesktop || (described && *described);
  std::unique_ptr<platform::SimulatedDesktop> simulatedDesktop;
  std::unique_ptr<platform::Desktop> linuxDesktop;
  platform::LinuxDesktop *thisComputers = nullptr;
  // Where Cursor is installed: the described bundle folder at Cursor's
  // location, else that location itself.
  std::filesystem::path cursorApplicationFolder = clients::cursorApplicationLocation;
  // Cursor's own files: empty for the Mac's place below the home folder.
  std::filesystem::path cursorDataFolder;
  if (simulated) {
    simulatedDesktop = std::make_unique<platform::SimulatedDesktop>(loop);
    // It knows the bundles in the folders the catalogue scans, as the
    // system does, and the system's own applications that the Mac client
    // opens.
    simulatedDesktop->setApplicationFolders(clients::MacApplicationController::defaultCatalogRoots());
    simulatedDesktop->installSystemApplications();
    if (described && *described) {
      auto description = loadDesktopDescription(described);
      if (!description) {
        sayError(description.error().message());
        return 2;
      }
      applyDesktopDescription(*simulatedDesktop, *description);
      for (const auto &installed :
           description->installedApplications.value_or(std::vector<DesktopDescriptionInstalledApplication>{}))
        if (installed.location == clients::cursorApplicationLocation)
          cursorApplicationFolder = installed.bundleFolder;
    }
  } else {
    const char *display = std::getenv("DISPLAY");
    auto opened = platform::LinuxDesktop::open(loop, display ? display : "",
                                                 platform::DBusBusAddresses::fromEnvironment(), "/sys", makeQueue);
    // The display and the desktop entries are what the host cannot do
    // without: one it cannot serve for want of a thread ends the start.
    if (auto desktopRefused = opened->startRefused())
      return cannotStart(desktopRefused->message());
    thisComputers = opened.get();
    linuxDesktop = std::move(opened);
    // Cursor is the desktop entry the workspace finds for its identifier;
    // its files are where Linux keeps them.
    if (auto entry = linuxDesktop->workspace().urlForApplication(clients::cursorBundleIdentifier))
      cursorApplicationFolder = *entry;
    cursorDataFolder = platform::configurationDirectory() / "Cursor";
  }
  platform::Desktop &desktop =
      simulatedDesktop ? static_cast<platform::Desktop &>(*simulatedDesktop) : *linuxDesktop;
  // The controllers' keys: on this computer's desktop in its own keychain
  // where a Secret Service answers on the session bus (the file's keys move
  // in), else in the file. The listener takes the keys as it starts, so the
  // collection is given a moment to load first; the keychain asks the user
  // for nothing (no unlock prompt), so a locked collection, or none, is
  // known at once, and the listener takes the keys again once it is
  // readable (below).
  // Removals owed to the keyring are kept for the controllers' service
  // only: nothing of another's is ours to delete.
  platform::FileKeychain fileKeychain(platform::FileKeychain::defaultFolder(),
                                      {.removalsService = link::ControllerKeychain::service(), .writer = {}, .now = {}, .secondName = {}});
  // What the key file's reads and writes found that a person should know:
  // said once on the console and journalled, from whichever thread found it;
  // a removal it could not keep also on the Controller page, where the
  // Forget was pressed (the server is set once it is made).
  auto noticeServer = std::make_shared<std::weak_ptr<HelperServer>>();
  fileKeychain.setNoticeHandler([&loop, noticeServer](const platform::FileKeychain::Notice &notice) {
    loop.post([notice, noticeServer] {
      sayLine(notice.sentence);
      if (auto server = noticeServer->lock(); server && notice.removalNotKept)
        server->keyRemovalNotKept(notice.sentence);
      using Kind = platform::FileKeychain::Notice::Kind;
      const char *code = notice.kind == Kind::unreadable        ? "keychain.fileUnreadable"
                         : notice.kind == Kind::removalsIgnored ? "keychain.removalsIgnored"
                         : notice.kind == Kind::partlyRead      ? "keychain.fileReadInPart"
                                                                : "keychain.fileNotWritten";
      observability::ObservabilityLog(observability::ObservabilityDomain::connection, code)
          .log(observability::ObservabilitySeverity::warning, __LINE__);
    });
  });
  fileKeychain.check();
  // Looked at once: a folder made writable later is seen at the next start.
  const auto keyFileWritable = platform::folderWritable(fileKeychain.folder());
  std::unique_ptr<platform::SecretServiceKeychain> secretService;
  if (!simulated) {
    platform::SecretServiceKeychain::Options keychainOptions;
    keychainOptions.makeQueue = makeQueue;
    keychainOptions.fileWritable = keyFileWritable.has_value();
    // Items of the host's in the keyring that a load passed over (a secret
    // that does not open, one too large): said once, by kind, and
    // journalled; the keys beside them are used.
    keychainOptions.notice = [&loop](const std::string &sentence) {
      loop.post([sentence] {
        sayLine(sentence);
        observability::ObservabilityLog(observability::ObservabilityDomain::connection, "keychain.itemsPassedOver")
            .log(observability::ObservabilitySeverity::warning, __LINE__);
      });
    };
    auto opened = platform::SecretServiceKeychain::openUnlessRefused(fileKeychain, std::move(keychainOptions));
    if (!opened)
      return cannotStart(opened.error().message());
    secretService = std::move(*opened);
  }
  // Where keys go, as one value (platform/secrets/KeychainState.h): the
  // "Keychain:" line, the journal's event, whether a pairing's key could
  // be stored at all and when the listener takes the keys again are all
  // read from it. The keyring's changes it as it tells them (below); core
  // loop only from then on.
  auto keychainState = platform::KeychainState::file(
      simulated ? "file (simulated desktop)" : "file (no Secret Service answers)", keyFileWritable.has_value());
  if (secretService) {
    // The look at the collection, its load and the move of the file's keys
    // take milliseconds; a service slower than one call's bound is not
    // waited for: the keys are read from the file meanwhile, and the
    // "Keychain:" line is said again once that changes.
    (void)secretService->waitUntilReady(platform::SecretServiceKeychain::defaultCallBound);
    keychainState = secretService->state();
  }
  // Where a pairing's key could be stored nowhere (the key file cannot be
  // written, and the keyring would not store it now: none answers, or it
  // is locked, has no default collection, is not read yet or refused the
  // last key), the server opens no code: a pairing with it could only be
  // refused. What to change is said instead. It is asked at each code and
  // whenever the keychain's state changes, since the keyring may come or
  // go (a code opens then by itself); the folder was looked at once, at
  // the start.
  auto keysStoredNowhere = [&keychainState, withKeyring = secretService != nullptr, simulated,
                            folder = fileKeychain.folder()]() -> std::optional<std::string> {
    if (keychainState.where != platform::KeysGo::nowhere)
      return std::nullopt;
    if (withKeyring)
      return "No pairing code: a controller's key could be stored nowhere (the key file cannot be written, and the "
             "keyring takes no key now: " +
             keychainState.sentence + "). Unlocking the keyring is enough: a code is shown as soon as it "
             "takes keys. A folder made writable (" + folder.string() + ") is seen once the host is started again";
    return "No pairing code: a controller's key could be stored nowhere (the key file cannot be written" +
           std::string(simulated ? "" : ", and no Secret Service takes keys") + "); make " + folder.string() +
           " writable" + (simulated ? "" : " or run a Secret Service (GNOME Keyring) on the session bus") +
           ", then quit the host and start it again";
  };
  platform::Keychain &keychain =
      secretService ? static_cast<platform::Keychain &>(*secretService) : static_cast<platform::Keychain &>(fileKeychain);
  link::ControllerKeychain controllerKeychain(keychain);
  // A pairing's key is stored here: a keychain may take its bound to answer,
  // and the core loop goes on meanwhile. Ended before the keychain.
  auto keyStoreQueue = std::move(madeKeyStoreQueue);
  std::unique_ptr<platform::ServiceAdvertiser> advertiser;
  if (options.advertise)
    advertiser = std::make_unique<platform::AvahiServiceAdvertiser>();
  auto cursorQueue = std::move(madeCursorQueue);
  auto adapterStoreQueue = std::move(madeAdapterStoreQueue);

  HostAssemblyEnvironment environment{
      .main = loop,
      .desktop = desktop,
      .defaults = defaults,
      .keys = controllerKeychain,
      .bundle = bundle,
      .resourceFolder = platform::programDirectory().value_or(std::filesystem::path()),
      .home = platform::homeDirectory(),
      .dataFolder = platform::applicationSupportDirectory(),
      .makeListener = {},
      .journalQueue = *journalQueue,
      .cursorQueue = *cursorQueue,
      .adapterStoreQueue = *adapterStoreQueue,
      .keyQueue = *keyStoreQueue,
      .systemLog = std::make_shared<platform::SyslogSystemLog>(),
  };
  environment.hostName = localHostName();
  environment.keysStoredNowhere = keysStoredNowhere;
  environment.makeQueue = makeQueue;
  environment.cursorApplicationFolder = cursorApplicationFolder;
  environment.cursorDataFolder = cursorDataFolder;
  environment.protectedRoots = {fileKeychain.documentPath().parent_path(), settingsPath.parent_path()};
  // Whether the latest listener's advertisement offers pairing: said with
  // the advertisement's outcome, once the DNS-SD daemon has answered.
  auto offersPairing = std::make_shared<bool>(false);
  environment.makeListener = [&loop, &largeFrameQueue = *largeFrameQueue, &advertiser, listening,
                              offersPairing](const ListenerRequest &request, ListenerCallbacks callbacks)
      -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
    auto socket = listening->socket();
    if (!socket)
      return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, socket.error().message()));
    auto listener = platform::TlsListener::make(
        loop.context(), link::ControllerTLSParameters::parameters(request.credentials), socket->get(), loop);
    if (!listener)
      return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, listener.error().message()));
    if (advertiser)
      (*listener)->setService(request.service, *advertiser);
    // Reports come on the core loop, where the listeners are made.
    (*listener)->setStateHandler([listening, onState = std::move(callbacks.onState)](
                                     const platform::ListenerState &state) {
      if (state.kind == platform::ListenerState::Kind::failed)
        listening->failed();
      onState(state);
    });
    (*listener)->setNewConnectionHandler([onConnection = std::move(callbacks.onConnection), &loop, &largeFrameQueue](
                                             std::shared_ptr<platform::NetworkConnection> connection) {
      onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), loop, largeFrameQueue));
    });
    (*listener)->setRegistrationHandler(std::move(callbacks.onRegistration));
    *offersPairing = request.pairingAvailable;
    (*listener)->start();
    return std::unique_ptr<HostNetworkListener>(std::make_unique<TlsHostListener>(std::move(*listener)));
  };

  auto assembly = std::make_unique<HostAssembly>(std::move(environment));
  if (const auto &assemblyRefused = assembly->refused())
    return cannotStart(assemblyRefused->message());
  // Kept past the assembly, for the journal's last write.
  auto center = assembly->center();
  HelperServer &server = *assembly->server();
  // Dictated words a window did not read in time, and their late read; a
  // paste held back while a window has not read the one before, and such
  // a paste given up.
  assembly->dictation()->onNotice = [](const std::string &line) { sayLine(line); };
  assembly->pastes().onNotice([](const std::string &line) { sayLine(line); });
  // Said where every other failure is, besides the Adapters page, the
  // controller and the journal.
  assembly->adapterManager()->onAdapterFailure = [](const std::string &clientID, const std::string &failure) {
    sayLine(failure + " (" + clientID + ")");
  };
  *noticeServer = assembly->server();
  if (secretService)
    // Where keys go now, once it changed and held: the keyring locked or
    // unlocked, read, refusing a key or not taking one in time, the bus
    // gone or back. Its state as the handler is set is the start's.
    keychainState = secretService->setStateHandler([&loop, &keychainState, weak = std::weak_ptr<HelperServer>(
                                                                              assembly->server())](
                                                       const platform::KeychainState &state) {
      loop.post([state, &keychainState, weak] {
        keychainState = state;
        sayLine(platform::DesktopServiceStatus{"Keychain", state.sentence, {}}.line());
        journalKeychainState(state);
        if (auto changed = weak.lock()) {
          // A code opens once a key can be stored again; then the listener
          // takes the keys the keyring gives now (one it read since).
          changed->keyStoreChanged();
          changed->refreshListenerCredentials();
        }
      });
    });
  server.observers.listenerReady = [](std::uint16_t port) { sayLine("Listening on port " + std::to_string(port)); };
  // A code is said as its window opens: the server tells it again as the
  // window closes, unchanged. Where no window shows the code, its end is
  // said too, with how to get the next one. Where no controller's key
  // could be stored, the server opens no code and says why (the same
  // decision the window and the pairing read), which is said instead.
  server.observers.pairingCodeChanged = [&server, withoutWindow = hooks.withoutWindow,
                                         open = false](const std::string &code, core::Date expiresAt) mutable {
    if (expiresAt != core::distantPast()) {
      open = true;
      sayLine("Pairing code: " + code, ConsoleLine::kept);
      return;
    }
    const auto availability = server.pairingAvailability();
    if (availability.kind == PairingAvailabilityKind::noKeyStore) {
      // An unsaid code's end is not said either.
      open = false;
      sayLine(availability.why, ConsoleLine::kept);
      return;
    }
    if (!std::exchange(open, false) || !withoutWindow)
      return;
    if (auto why = pairingClosedLine(availability.kind, code))
      sayLine(*why, ConsoleLine::kept);
  };
  // What the daemon answered, with whether pairing is offered only where
  // the host is advertised at all.
  server.observers.advertisementChanged = [offersPairing](const platform::ServiceRegistration &registration) {
    if (registration.kind == platform::ServiceRegistration::Kind::published)
      sayLine("Advertised as \"" + registration.name + "\" (pairing=" + (*offersPairing ? "1" : "0") + ")");
    else
      sayLine("Not advertised: " + registration.error);
  };
  server.observers.statusChanged = [](const HostLinkStatus &status) {
    sayLine("Status: " + status.displayText());
  };
  server.observers.pairingRefused = [](const std::string &why) { sayLine(why); };
  // The id only: it is visible ASCII, where a name may hold anything.
  server.observers.controllerKeyLocked = [](const PairedControllerRecord &controller) {
    sayLine("Controller " + controller.id +
            " is not let in yet: its key cannot be read while the keyring is locked; it is let in once the "
            "keyring is unlocked");
  };

  const auto &journal = center->journal().fileURL();
  sayLine(bundle.string(platform::bundleDisplayNameKey).value_or("VESK Nimbo Host") + " " +
          bundle.string(platform::bundleShortVersionKey).value_or("?") + " (" +
          bundle.string(platform::bundleVersionKey).value_or("?") + ")");
  // A home folder the host cannot write (a read-only file system, a folder
  // of another user) is said for each thing kept there, with its cause:
  // otherwise the host would serve on with paths it never writes.
  if (auto support = platform::userApplicationSupportDirectory())
    if (auto writable = platform::folderWritable(*support / platform::hostSupportFolderName(bundle)); !writable)
      sayLine("The diagnostics journal cannot be written in the home folder (" + writable.error().detail + "); " +
              (journal ? "it is written in the private temporary folder instead" : "it is not written"));
  sayLine("Diagnostics journal: " + (journal ? journal->string() : std::string("none (no private folder for it)")));
  sayLine("Settings: " + defaults.path().string());
  if (auto writable = platform::folderWritable(defaults.path().parent_path()); !writable)
    sayLine("Settings cannot be written (" + writable.error().detail +
            "); a change holds until the host ends");
  if (const auto &writable = keyFileWritable; !writable)
    sayLine("The key file cannot be written (" + writable.error().detail + "); " +
            (secretService ? "a pairing whose key the keyring does not take is refused"
                           : "a pairing is refused, its key could be stored nowhere"));
  sayLine(std::string("Desktop: ") + (simulated ? "simulated" : "this computer's"));
  for (const auto &service : desktop.serviceStatus())
    sayLine(service.line());
  sayLine(platform::DesktopServiceStatus{"Keychain", keychainState.sentence, {}}.line());
  sayLine("Running; press Ctrl-C to quit.");
  if (!advertiser)
    sayLine("Not advertised: turned off");

  // The desktop's entries are read in the background: the first reading's
  // counts are the start-up line of the applications. Each reading's
  // catalogue is published (the Mac client keeps the catalogue it built
  // before): the first, and each later one that an entry installed,
  // removed or changed since caused, so that the phone's list shows it.
  if (thisComputers)
    thisComputers->observeApplications(
        [&assembly, first = true](const platform::DesktopApplicationsRead &read) mutable {
          if (std::exchange(first, false))
            sayLine(desktopApplicationsLine(read));
          if (!assembly || !assembly->isStarted())
            return;
          // Built from this reading (a forced one would read the entries
          // again), away from the core loop, one at a time.
          assembly->mac().applications.rebuildCatalog([&assembly] {
            if (assembly && assembly->isStarted())
              assembly->macAdapter()->refresh();
          });
        });
  // Watched only where the desktop lists its entries (it has a display).
  std::unique_ptr<DesktopEntryWatch> entryWatch;
  if (thisComputers && desktop.workspace().listedApplications(false)) {
    DesktopEntryWatch::Handlers handlers;
    handlers.changed = [&loop, &desktop] {
      loop.post([&desktop] { desktop.workspace().rereadListedApplications([](std::uint64_t) {}); });
    };
    handlers.notice = [&loop](std::string line) { loop.post([line = std::move(line)] { sayLine(line); }); };
    auto watching = DesktopEntryWatch::start(platform::DesktopEntrySearch::fromEnvironment().applicationFolders,
                                             makeQueue, std::move(handlers));
    if (watching)
      entryWatch = std::move(*watching);
    else
      sayLine("Applications installed from now on are not seen until the next start: " +
              watching.error().message());
  }
  // Under a test harness the host is built and left unstarted.
  if (std::getenv(testHarnessVariable) == nullptr)
    assembly->start();
  // From here on a refused thread is one feature's failure, not the start's.
  started = true;
  HostCoreParts parts{loop,   server, desktop, *assembly->mac().windowOpener,
                      bundle, codexShortcutServices(assembly->codex(), loop, desktop.workspace())};
  parts.adapters = assembly->adapterManager().get();
  if (hooks.running)
    hooks.running(parts);
  loop.run();
  setStopStage(StopThread::core,
               "the host's parts as they stop (the server, the clients, the adapters, the keychain, the desktop's "
               "readings)");
  if (hooks.stopping)
    hooks.stopping();
  // A key being stored goes to the file at once, and the keychain waits
  // for its service no more.
  if (secretService)
    secretService->close();
  entryWatch.reset();
  if (thisComputers)
    thisComputers->stopReading();
  // Quitting: the host stops, then the stopped services close their
  // channels (the app-server child among them) in tasks on the core loop,
  // every adapter's stop runs to its end (its "adapter.stop" and the kill
  // grace), and every task that the stop cancelled ends. The loop runs
  // until all of them have reported their end, or to the grace's bound
  // (HostLoops.h's budget). A keep-awake period still running is let go,
  // as the host's exit would let go of it; its waiting timer ends on this
  // loop as well.
  assembly->stop();
  (void)assembly->mac().keepAwake.setDuration(domain::MacKeepAwakeDuration::off);
  // A paste key still waiting in its window: what it will read goes with
  // the host.
  if (auto unread = assembly->pastes().stopLine())
    sayLine(*unread);
  bool graceComplete = false;
  StopGrace grace(loop, hooks.graceEnds ? hooks.graceEnds() : loop.now() + stopBudget.graceEnds,
                  [&](std::vector<std::string> unreported) {
                    graceComplete = unreported.empty();
                    if (!graceComplete) {
                      std::string line = "The stop's grace ended with";
                      for (std::size_t index = 0; index < unreported.size(); ++index)
                        line += (index == 0 ? " " : ", ") + unreported[index];
                      sayError(line + " still under way");
                    }
                    loop.stop();
                  });
  assembly->adapterManager()->whenAllStopped(grace.completion("the adapters"));
  assembly->codex().service->whenChannelsClosed(grace.completion("the Codex channels"));
  core::whenStartedTasksEnd(grace.answers(), grace.completion("the tasks the stop cancelled"));
  setStopStage(StopThread::core,
               "the stop's grace (the adapters, the Codex channels, the tasks the stop cancelled)");
  grace.start();
  loop.run();
  setStopStage(StopThread::core, "the host's parts going");
  largeFrameQueue->sync();
  // Past the grace what is still under way keeps what it uses: the host's
  // parts stay, and the process ends at the stop's bound.
  if (graceComplete)
    assembly.reset();
  // The last events wait a tenth of a second for their journal write, which
  // the stopped loop would never run: hand it over now and wait for it.
  setStopStage(StopThread::core, "the journal's last write");
  center->flush();
  journalQueue->sync();
  observability::ObservabilityCenter::setShared(nullptr);
  sayLine(stoppedLine, ConsoleLine::kept);
  // With the grace complete the process ends here.
  if (hooks.stopped)
    hooks.stopped(graceComplete);
  if (!graceComplete) {
    setStopStage(StopThread::core, "what the stop's grace left under way");
    // Never stopped again: what was left may end meanwhile, on its loop.
    loop.run();
  }
  return 0;
}

// The core as the loops run it. Every part hands a refused thread back as a
// value, and the start ends in one sentence; a refusal thrown by what no
// part answered (none is known) still ends it so, rather than the process
// by an abort.
int runHostCoreOrSayWhy(const Options &options, HostCoreHooks &hooks, const core::QueueFactory &makeQueue) {
  bool started = false;
  try {
    return runHostCore(options, hooks, makeQueue, started);
  } catch (const std::system_error &error) {
    auto refused = core::threadRefusalOf(error);
    if (!refused || started)
      throw;
    return cannotStart(refused->message());
  }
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
// host does not answer, or that cannot take the lock starts share, does not
// run beside it.
ReopenStart handOverOrServeReopen() {
  auto dataFolder = platform::hostSupportDirectory(platform::mainBundle());
  if (!dataFolder) {
    sayError("Reopen requests not served: no data folder");
    return {};
  }
  auto path = platform::reopenSocketPath(*dataFolder);
  auto claim = path ? platform::claimReopenSocket(*path)
                    : core::Expected<std::variant<platform::ReopenHandedOver, platform::ReopenSocket>,
                                     platform::ReopenError>(core::Unexpected(path.error()));
  if (!claim && (claim.error().kind == platform::ReopenFailure::notAnswering ||
                 claim.error().kind == platform::ReopenFailure::lockHeld)) {
    sayError(claim.error().message());
    return {1, std::nullopt};
  }
  if (!claim) {
    sayError("Reopen requests not served: " + claim.error().message());
    return {};
  }
  if (const auto *handed = std::get_if<platform::ReopenHandedOver>(&*claim)) {
    if (handed->done == reopenMadeNewCode)
      sayLine("Already running without a window: asked the running host for a new pairing code, which it prints.");
    else if (handed->done == reopenAtCapacity)
      sayLine("Already running without a window: the running host makes no new pairing code while " +
              std::to_string(wire::ControllerPairingPolicy::maximumPairedControllers) +
              " controllers are paired, the most it keeps.");
    else if (handed->done == reopenNoKeyStore)
      sayLine("Already running without a window: the running host makes no pairing code while no controller's key "
              "can be stored; its output says why and what to change.");
    else
      sayLine("Already running: asked the running host to show its window.");
    return {0, std::nullopt};
  }
  return {std::nullopt, std::move(std::get<platform::ReopenSocket>(*claim))};
}

} // namespace

int runHostApplication(int argc, char **argv, core::QueueFactory makeQueue) {
  // The program started again by itself to try the display: nothing of
  // the host's runs in it.
  if (argc == 3 && argv[1] == platform::displayProbeOption)
    platform::runDisplayProbe(argv[2]);
  openClosedStandardDescriptors();
  // From here on a stop signal is the host's to take, not its default end
  // (which would leave a stop in the first second with no line): it is
  // read once the watchdog runs (`runHostLoops`). After the descriptors
  // above, so that the signals' pipe never takes a standard one's place.
  // Where there is no pipe yet, the loops try again and say why.
  (void)catchStopSignals();
  sayGLibMessagesOnTheConsole();
  auto options = parseOptions(argc, argv);
  if (!options) {
    sayError(options.error());
    sayError(usageLine);
    endProcess(2);
  }
  if (options->help) {
    for (const char *line : helpLines)
      sayLine(line, ConsoleLine::kept);
    endProcess(0);
  }
  // Before anything is built: a second host of the same data folder only
  // hands its request over.
  auto reopen = handOverOrServeReopen();
  if (reopen.exitStatus)
    endProcess(*reopen.exitStatus);
  // A stop that came so far (the hand-over may wait seconds for a running
  // host's lock) ends the start before anything has started.
  if (stopSignalled()) {
    reopen.socket.reset();
    sayLine(stoppedLine, ConsoleLine::kept);
    endProcess(0);
  }
  // Once, before the services it may not reach say so one by one.
  if (auto apart = anotherUsersSessionLine())
    sayLine(*apart);
  // On a Wayland session with XWayland, Qt's window is an X window: the
  // desktop brings it forward (a later start, the controller's "open")
  // and reads it through EWMH, which a Wayland compositor gives X windows
  // alone.
  if (const char *display = std::getenv("DISPLAY"); display && *display && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  const int status = runHostLoops(
      argv[0], [&](HostCoreHooks &hooks) { return runHostCoreOrSayWhy(*options, hooks, makeQueue); },
      std::move(reopen.socket));
  // The loops have stopped with everything of the user's saved: the program
  // ends here as every other road of the stop ends, without the libraries'
  // static destructors, which tear down state of theirs (Qt's D-Bus
  // thread's) after the host's parts have gone and serve nothing of its.
  endProcess(status);
}

} // namespace vesk::host
