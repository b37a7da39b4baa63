#include "clients/codex/CodexIntegrationDependencies.h"

#include <utility>

#include "clients/chatgpt/ChatGPTDesktopStateMonitor.h"
#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/chatgpt/ChatGPTKeymap.h"
#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"
#include "clients/codex/CodexSessionLifecycleObserver.h"
#include "core/EventLoop.h"
#include "dictation/UnavailableLocalTranscriptionService.h"

namespace vesk::clients {

namespace {

template <class T>
CodexResult<T> queuedResult(core::TaskResult<core::TaskResult<CodexResult<T>>> result) {
  if (!result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result.error().message()));
  if (!*result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result->error().message()));
  return std::move(**result);
}

// The client and the serial queue it lives on; the queue outlives it.
class LiveAppServer final : public CodexAppServerConnection {
public:
  explicit LiveAppServer(platform::Workspace &workspace)
      : queue_(std::make_unique<core::SerialQueue>("com.tarnel.vesknimbo.codex-app-server")),
        connection_(CodexAppServerClient::make(CodexAppServerClientDependencies(workspace, *queue_, *queue_)),
                    *queue_) {}
  ~LiveAppServer() override { queue_->sync(); }
  void setOnEvent(EventHandler handler) override { connection_.setOnEvent(std::move(handler)); }
  core::Task<CodexResult<CodexRuntimeInfo>> start() override { return connection_.start(); }
  core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                       core::Nanoseconds timeout) override {
    return connection_.request(std::move(method), std::move(params), timeout);
  }
  core::Task<void> stop() override { return connection_.stop(); }

private:
  std::unique_ptr<core::SerialQueue> queue_;
  CodexAppServerClientConnection connection_;
};

// An operation that ended without an answer (its task was cancelled)
// counts as a closed connection.
template <class T>
ChatGPTIPCResult<T> answered(core::TaskResult<core::TaskResult<ChatGPTIPCResult<T>>> result) {
  if (!result || !*result)
    return core::Unexpected(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed));
  return std::move(**result);
}

class LiveDesktopIPC final : public CodexDesktopIPCConnection {
public:
  LiveDesktopIPC(std::string socketPath, core::Executor *deadlines)
      : queue_(std::make_unique<core::SerialQueue>(ChatGPTIPCClient::queueLabel)),
        client_(ChatGPTIPCClient::make(
            ChatGPTIPCClientDependencies(std::move(socketPath), *queue_, deadlines ? *deadlines : *queue_))) {}
  ~LiveDesktopIPC() override {
    client_.reset();
    queue_->sync();
  }
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers handlers) override {
    auto installed = co_await core::runToEnd(*queue_, client_->setHandlers(std::move(handlers)));
    (void)installed;
  }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs) override {
    auto updated = co_await core::runToEnd(*queue_, client_->updateFollowedThreads(std::move(threadIDs)));
    // A task that ended without an answer leaves the threads unfollowed,
    // as a closed connection would.
    if (!updated || !*updated)
      co_return core::Unexpected(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed));
    co_return std::move(**updated);
  }
  core::Task<void> disconnect(ChatGPTIPCError error) override {
    auto disconnected = co_await core::runToEnd(*queue_, client_->disconnect(std::move(error)));
    (void)disconnected;
  }
  core::Task<ChatGPTIPCResult<void>> setModelAndEffort(std::string threadID, std::string model, std::string effort,
                                                       core::Nanoseconds timeout) override {
    co_return answered(co_await core::runToEnd(
        *queue_, client_->setModelAndEffort(std::move(threadID), std::move(model), std::move(effort), timeout)));
  }
  core::Task<ChatGPTIPCResult<void>> setPermissions(std::string threadID, std::string profileID,
                                                    core::Nanoseconds timeout) override {
    co_return answered(
        co_await core::runToEnd(*queue_, client_->setPermissions(std::move(threadID), std::move(profileID), timeout)));
  }
  core::Task<ChatGPTIPCResult<void>> setServiceTier(std::string threadID, std::optional<std::string> tier,
                                                    core::Nanoseconds timeout) override {
    co_return answered(
        co_await core::runToEnd(*queue_, client_->setServiceTier(std::move(threadID), std::move(tier), timeout)));
  }
  core::Task<ChatGPTIPCResult<void>> setCollaborationMode(std::string threadID, std::string mode,
                                                          core::Nanoseconds timeout) override {
    co_return answered(
        co_await core::runToEnd(*queue_, client_->setCollaborationMode(std::move(threadID), std::move(mode), timeout)));
  }
  core::Task<std::optional<std::string>> storedCollaborationMode(std::string threadID) override {
    auto stored = co_await core::runToEnd(*queue_, client_->followedConversationState(std::move(threadID)));
    if (!stored || !*stored || !**stored)
      co_return std::nullopt;
    co_return collaborationMode((**stored)->conversationState);
  }
  core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>> pendingApprovalRequest(std::string threadID,
                                                                             core::Nanoseconds timeout) override {
    co_return answered(co_await core::runToEnd(*queue_, client_->pendingApprovalRequest(std::move(threadID), timeout)));
  }
  core::Task<ChatGPTIPCResult<void>> respondToApproval(std::string threadID, domain::CodexApprovalDecision decision,
                                                       std::optional<domain::ClientValue> expectedRequestID,
                                                       core::Nanoseconds timeout) override {
    co_return answered(co_await core::runToEnd(*queue_, client_->respondToApproval(std::move(threadID), decision,
                                                                           std::move(expectedRequestID), timeout)));
  }

private:
  std::unique_ptr<core::SerialQueue> queue_;
  std::shared_ptr<ChatGPTIPCClient> client_;
};

class LiveDesktopMonitor final : public CodexDesktopStateWatching {
public:
  explicit LiveDesktopMonitor(std::filesystem::path folder) : monitor_(std::move(folder)) {}
  void start(std::function<void()> onChange) override { monitor_.start(std::move(onChange)); }
  void stop() override { monitor_.stop(); }

private:
  ChatGPTDesktopStateMonitor monitor_;
};

} // namespace

// ---- The real desktop channels.

void CodexSessionObserverChannel::setCallback(Callback callback) { observer_.setCallback(std::move(callback)); }
void CodexSessionObserverChannel::observe(std::vector<std::string> threadIDs) {
  observer_.observe(std::move(threadIDs));
}
void CodexSessionObserverChannel::stopAll() {
  core::start(observer_.queue(), observer_.stopAll(), [](core::TaskResult<void>) {});
}
core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
CodexSessionObserverChannel::latestAssistantTurn(std::string threadID) {
  return observer_.latestAssistantTurn(std::move(threadID));
}

core::Expected<void, domain::CodexActionError> ChatGPTThreadOpenerChannel::openThread(const std::string &threadID) {
  return opener_.openThread(threadID);
}
core::Expected<void, domain::CodexActionError> ChatGPTThreadOpenerChannel::openNewThread() {
  return opener_.openNewThread();
}

ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> CodexShortcutControllerChannel::installKeybindings() {
  return controller_.installKeybindings();
}
core::Task<ChatGPTKeyboardShortcutResult<>> CodexShortcutControllerChannel::selectSidebarItem(int position) {
  return controller_.selectSidebarItem(position);
}
core::Task<ChatGPTKeyboardShortcutResult<std::string>> CodexShortcutControllerChannel::performCommand(std::string command) {
  return controller_.performCommand(std::move(command));
}
ChatGPTKeyboardShortcutResult<std::string> CodexShortcutControllerChannel::postInstalledShortcut(std::string_view command) {
  return controller_.postInstalledShortcut(command);
}
ChatGPTKeyboardShortcutResult<> CodexShortcutControllerChannel::postComposerKey(bool escape) {
  return controller_.postComposerKey(escape);
}

bool CodexComposerBridgeChannel::isCodexFrontmost() { return bridge_->isCodexFrontmost(); }
core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>>
CodexComposerBridgeChannel::pasteTranscript(std::string text) {
  return bridge_->pasteTranscript(std::move(text));
}
ChatGPTForegroundComposerResult<void> CodexComposerBridgeChannel::postSubmitShortcut(bool useCommand) {
  return bridge_->postSubmitShortcut(useCommand);
}
std::string CodexComposerBridgeChannel::selectedNavigationTargetID() const {
  return bridge_->selectedNavigationTargetID();
}
void CodexComposerBridgeChannel::setSelectedNavigationTargetID(std::string id) {
  bridge_->setSelectedNavigationTargetID(std::move(id));
}
CodexForegroundComposing::Navigation
CodexComposerBridgeChannel::focusComposerControl(std::int64_t delta,
                                                 std::optional<observability::ObservabilityTraceContext> trace) {
  return bridge_->focusComposerControl(delta, std::move(trace));
}
CodexForegroundComposing::Navigation
CodexComposerBridgeChannel::activateComposerControl(std::optional<observability::ObservabilityTraceContext> trace) {
  return bridge_->activateComposerControl(std::move(trace));
}
CodexForegroundComposing::Navigation
CodexComposerBridgeChannel::closeComposerControl(std::optional<observability::ObservabilityTraceContext> trace) {
  return bridge_->closeComposerControl(std::move(trace));
}

// ---- What a collaborator without these operations answers.

namespace {
ChatGPTIPCError notCarried() { return ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed); }
ChatGPTKeyboardShortcutFailure noApplication() { return ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::appUnavailable); }
} // namespace

core::Task<ChatGPTIPCResult<void>> CodexDesktopIPCConnection::setModelAndEffort(std::string, std::string, std::string,
                                                                               core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}
core::Task<ChatGPTIPCResult<void>> CodexDesktopIPCConnection::setPermissions(std::string, std::string,
                                                                            core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}
core::Task<ChatGPTIPCResult<void>> CodexDesktopIPCConnection::setServiceTier(std::string, std::optional<std::string>,
                                                                            core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}
core::Task<ChatGPTIPCResult<void>> CodexDesktopIPCConnection::setCollaborationMode(std::string, std::string,
                                                                                  core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}
core::Task<std::optional<std::string>> CodexDesktopIPCConnection::storedCollaborationMode(std::string) {
  co_return std::nullopt;
}
core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>> CodexDesktopIPCConnection::pendingApprovalRequest(
    std::string, core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}
core::Task<ChatGPTIPCResult<void>> CodexDesktopIPCConnection::respondToApproval(std::string,
                                                                               domain::CodexApprovalDecision,
                                                                               std::optional<domain::ClientValue>,
                                                                               core::Nanoseconds) {
  co_return core::Unexpected(notCarried());
}

core::Task<ChatGPTKeyboardShortcutResult<std::string>> CodexKeyboardShortcutControlling::performCommand(std::string) {
  co_return core::Unexpected(noApplication());
}
ChatGPTKeyboardShortcutResult<std::string> CodexKeyboardShortcutControlling::postInstalledShortcut(std::string_view) {
  return core::Unexpected(noApplication());
}
ChatGPTKeyboardShortcutResult<> CodexKeyboardShortcutControlling::postComposerKey(bool) {
  return core::Unexpected(noApplication());
}

core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
CodexSessionObserving::latestAssistantTurn(std::string) {
  co_return std::optional<CodexAssistantTurnSnapshot>();
}

std::shared_ptr<CodexDesktopIPCConnection> makeDesktopIPCConnection(std::string socketPath,
                                                                    core::Executor *deadlines) {
  return std::make_shared<LiveDesktopIPC>(std::move(socketPath), deadlines);
}

void CodexAppServerClientConnection::setOnEvent(EventHandler handler) { client_->setOnEvent(std::move(handler)); }

core::Task<CodexResult<CodexRuntimeInfo>> CodexAppServerClientConnection::start() {
  co_return queuedResult<CodexRuntimeInfo>(co_await core::runToEnd(queue_, client_->start()));
}

core::Task<CodexResult<domain::ClientValue>>
CodexAppServerClientConnection::request(std::string method, domain::ClientValue params, core::Nanoseconds timeout) {
  co_return queuedResult<domain::ClientValue>(
      co_await core::runToEnd(queue_, client_->request(std::move(method), std::move(params), false, timeout)));
}

core::Task<void> CodexAppServerClientConnection::stop() {
  auto stopped = co_await core::runToEnd(queue_, client_->stop());
  (void)stopped;
}

CodexForegroundComposing::Navigation
CodexForegroundComposing::focusComposerControl(std::int64_t, std::optional<observability::ObservabilityTraceContext>) {
  co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
}

CodexForegroundComposing::Navigation
CodexForegroundComposing::activateComposerControl(std::optional<observability::ObservabilityTraceContext>) {
  co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
}

CodexForegroundComposing::Navigation
CodexForegroundComposing::closeComposerControl(std::optional<observability::ObservabilityTraceContext>) {
  co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
}

CodexIntegrationDependencies makeLiveCodexIntegrationDependencies(const CodexLiveEnvironment &environment,
                                                                  const std::filesystem::path &stateURL) {
  const std::filesystem::path codexHome = environment.home / ".codex";
  const std::string socketPath = (codexHome / "ipc" / "ipc.sock").string();
  CodexIntegrationDependencies dependencies;
  dependencies.appServer = std::make_shared<LiveAppServer>(environment.workspace);
  dependencies.desktopIPC = makeDesktopIPCConnection(socketPath);
  dependencies.desktopAttentionIPC = makeDesktopIPCConnection(socketPath);
  dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateChannel>(stateURL);
  dependencies.sidebarAccessibilityReader = std::make_shared<CodexSidebarRowsChannel>(
      environment.accessibility, environment.main, environment.accessibilityTrusted,
      ChatGPTSidebarAccessibilityReader::runningApplicationLookup(environment.workspace));
  dependencies.resolver = std::make_shared<CodexSlotResolverChannel>();
  dependencies.threadOpener = std::make_shared<ChatGPTThreadOpenerChannel>(
      ChatGPTThreadOpener(ChatGPTThreadOpener::workspaceOpenURL(environment.workspace)));
  dependencies.foregroundComposer =
      std::make_shared<CodexComposerBridgeChannel>(std::make_shared<ChatGPTForegroundComposerBridge>(
          ChatGPTForegroundComposerBridge::workspaceFrontmostBundleIdentifier(environment.workspace),
          environment.accessibilityTrusted, ChatGPTForegroundComposerBridge::runningApplicationLookup(environment.workspace),
          environment.accessibility, environment.events, environment.pastes, environment.main));
  // The keybindings file lies where the desktop application reads it,
  // which "CODEX_HOME" moves; the socket, logs and database stay below the
  // home folder.
  dependencies.keyboardShortcuts = std::make_shared<CodexShortcutControllerChannel>(ChatGPTKeyboardShortcutController(
      codexHomeDirectory(), environment.defaults, environment.accessibilityTrusted,
      ChatGPTKeyboardShortcutController::runningChatGPT(environment.workspace),
      ChatGPTKeyboardShortcutController::workspaceLaunch(environment.workspace), nullptr,
      ChatGPTKeyboardShortcutController::inputEventPoster(environment.events),
      ChatGPTKeyboardShortcutController::executorSleep(), environment.now,
      ChatGPTKeyboardShortcutController::workspaceActivate(environment.workspace)));
  dependencies.desktopMonitor = std::make_shared<LiveDesktopMonitor>(stateURL.parent_path());
  dependencies.sessionObserver = std::make_shared<CodexSessionObserverChannel>(codexHome / "sessions");
  dependencies.threadSettingsReader = std::make_shared<CodexThreadSettingsChannel>(codexHome / "state_5.sqlite");
  dependencies.transcription = std::make_shared<dictation::UnavailableLocalTranscriptionService>();
  return dependencies;
}

} // namespace vesk::clients
