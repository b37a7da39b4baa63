/*
 * Assembles the Codex client for live use, from its serial queues up to the connected adapter. The
 * live factory first obtains what may need a thread, giving up at the first refusal, and only then
 * fills in the set of dependencies. From that set the service is made, then the adapter around the
 * service, and last the two are connected. The overload that takes ready dependencies does this
 * second half alone, so it can be given another set than the live one.
 */
#include "clients/codex/CodexClient.h"

#include <utility>

#include "clients/AgentClientAdapter.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "core/EventLoop.h"
#include "dictation/UnavailableLocalTranscriptionService.h"

namespace vesk::clients {

namespace {

// The client and the serial queue it lives on; the queue outlives it.
class LiveAppServer final : public CodexAppServerConnection {
public:
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.codex-app-server";

  // The one queue serves the client's dependencies, in both places they ask for one, and the
  // connection wrapped around the client. `queue_` must therefore be initialised before
  // `connection_`, whose initialiser dereferences it.
  LiveAppServer(std::unique_ptr<core::SerialQueue> queue, platform::Workspace &workspace)
      : queue_(std::move(queue)),
        connection_(CodexAppServerClient::make(CodexAppServerClientDependencies(workspace, *queue_, *queue_)),
                    *queue_) {}
  // This body runs before any member is destroyed, so the sync takes place while the connection
  // and the queue both still exist.
  ~LiveAppServer() override { queue_->sync(); }
  void setOnEvent(EventHandler handler) override { connection_.setOnEvent(std::move(handler)); }
  core::Task<CodexResult<CodexRuntimeInfo>> start() override { return connection_.start(); }
  core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                       core::Nanoseconds timeout) override {
    return connection_.request(std::move(method), std::move(params), timeout);
  }
  core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
  requestKeepingAnswer(std::string method, domain::ClientValue params, core::Nanoseconds timeout) override {
    return connection_.requestKeepingAnswer(std::move(method), std::move(params), timeout);
  }
  core::Task<void> stop() override { return connection_.stop(); }

private:
  // Keep this declared before the connection: members are built in this order and destroyed in
  // reverse, which is what makes the queue outlive the client.
  std::unique_ptr<core::SerialQueue> queue_;
  CodexAppServerClientConnection connection_;
};

} // namespace

// Either the whole set is returned or the refusal is. On an early return the queues and
// connections obtained so far are released as the locals go out of scope, so the caller has
// nothing to clean up.
core::Expected<CodexIntegrationDependencies, core::ThreadRefused>
makeLiveCodexIntegrationDependencies(const CodexLiveEnvironment &environment, const std::filesystem::path &stateURL) {
  const std::filesystem::path codexHome = environment.home / ".codex";
  const std::string socketPath = (codexHome / "ipc" / "ipc.sock").string();
  // The serial queues first: a thread the system refuses is the set's.
  auto appServerQueue = environment.makeQueue(LiveAppServer::queueLabel);
  if (!appServerQueue)
    return core::Unexpected(appServerQueue.error());
  // Takes the queue factory itself rather than a finished queue, so a refusal surfaces from inside
  // this call and is passed on like the others.
  auto desktopIPC = makeDesktopIPCConnection(socketPath, nullptr, environment.makeQueue);
  if (!desktopIPC)
    return core::Unexpected(desktopIPC.error());
  // A second connection to the same socket path, separate from the first: the two end up in
  // different members of the set.
  auto desktopAttentionIPC = makeDesktopIPCConnection(socketPath, nullptr, environment.makeQueue);
  if (!desktopAttentionIPC)
    return core::Unexpected(desktopAttentionIPC.error());
  auto sessionQueue = environment.makeQueue(CodexSessionLifecycleObserver::queueLabel);
  if (!sessionQueue)
    return core::Unexpected(sessionQueue.error());
  auto settingsQueue = environment.makeQueue(CodexQueuedThreadSettingsReader::queueLabel);
  if (!settingsQueue)
    return core::Unexpected(settingsQueue.error());
  CodexIntegrationDependencies dependencies;
  // From here on no step returns early, so the queues checked above can be moved into their
  // owners.
  dependencies.appServer = std::make_shared<LiveAppServer>(std::move(*appServerQueue), environment.workspace);
  dependencies.desktopIPC = std::move(*desktopIPC);
  dependencies.desktopAttentionIPC = std::move(*desktopAttentionIPC);
  dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateReader>(stateURL);
  dependencies.sidebarAccessibilityReader = std::make_shared<ChatGPTSidebarAccessibilityReader>(
      environment.accessibility, environment.main, environment.accessibilityTrusted,
      ChatGPTSidebarAccessibilityReader::runningApplicationLookup(environment.workspace));
  dependencies.resolver = CodexAcrylicSlotResolver::resolve;
  dependencies.threadOpener =
      std::make_shared<ChatGPTThreadOpener>(ChatGPTThreadOpener::workspaceOpenURL(environment.workspace));
  dependencies.foregroundComposer = std::make_shared<ChatGPTForegroundComposerBridge>(
      ChatGPTForegroundComposerBridge::workspaceFrontmostBundleIdentifier(environment.workspace),
      environment.accessibilityTrusted,
      ChatGPTForegroundComposerBridge::runningApplicationLookup(environment.workspace), environment.accessibility,
      environment.events, environment.pastes, environment.main);
  // The keybindings file lies where the desktop application reads it,
  // which "CODEX_HOME" moves; the socket, logs and database stay below the
  // home folder.
  using Controller = ChatGPTKeyboardShortcutController;
  dependencies.keyboardShortcuts = std::make_shared<Controller>(
      codexHomeDirectory(), environment.defaults, environment.accessibilityTrusted,
      Controller::runningChatGPT(environment.workspace), Controller::workspaceLaunch(environment.workspace), nullptr,
      Controller::inputEventPoster(environment.events), Controller::executorSleep(), environment.now,
      Controller::workspaceActivate(environment.workspace));
  // Given the folder that holds the state file, while the sidebar reader above is given the file
  // itself. For "/a/b/state.json" this one gets "/a/b".
  dependencies.desktopMonitor = std::make_shared<ChatGPTDesktopStateMonitor>(stateURL.parent_path());
  // Built on `codexHome`, so it follows the environment's home folder, as does the database path
  // below.
  dependencies.sessionObserver =
      std::make_shared<CodexSessionLifecycleObserver>(std::move(*sessionQueue), codexHome / "sessions");
  dependencies.threadSettingsReader =
      std::make_shared<CodexQueuedThreadSettingsReader>(std::move(*settingsQueue), codexHome / "state_5.sqlite");
  dependencies.transcription = environment.transcription
                                   ? environment.transcription
                                   : std::make_shared<dictation::UnavailableLocalTranscriptionService>();
  return dependencies;
}

CodexClient makeCodexClient(platform::UserDefaults &defaults, CodexIntegrationService::Environment environment,
                            CodexIntegrationDependencies dependencies, domain::ClientManifest manifest,
                            ClientJoystick &joystick) {
  // Taken before `environment` is moved into the service, because the adapter needs the executor
  // afterwards.
  core::Executor &main = environment.main;
  CodexClient client;
  client.service = CodexIntegrationService::make(defaults, std::move(environment), std::move(dependencies));
  // The service must exist by now: the adapter receives an entry made from it, and its current
  // snapshot as the state to start with.
  client.adapter = std::make_shared<CodexClientAdapter>(std::move(manifest), codexServiceEntry(client.service),
                                                        joystick, main, client.service->snapshot());
  // Connecting comes last since it needs both halves. Without it the adapter would be left with
  // the snapshot it was built from.
  connectAgentClientAdapter(*client.service, client.adapter);
  return client;
}

core::Expected<CodexClient, core::ThreadRefused> makeCodexClient(const CodexLiveEnvironment &environment,
                                                                 const std::filesystem::path &stateURL,
                                                                 domain::ClientManifest manifest,
                                                                 ClientJoystick &joystick) {
  // The only step here that reports a refusal, and it runs before a service or an adapter exists,
  // so a refused thread leaves no half-built client.
  auto dependencies = makeLiveCodexIntegrationDependencies(environment, stateURL);
  if (!dependencies)
    return core::Unexpected(dependencies.error());
  // The service's own environment is made from just the executor and the workspace; the rest of
  // the live environment reaches the service through the dependencies, and the defaults are passed
  // separately.
  CodexIntegrationService::Environment serviceEnvironment(environment.main, environment.workspace);
  return makeCodexClient(environment.defaults, std::move(serviceEnvironment), std::move(*dependencies),
                         std::move(manifest), joystick);
}

} // namespace vesk::clients
