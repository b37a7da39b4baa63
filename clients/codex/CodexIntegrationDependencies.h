#pragma once

// The thirteen collaborators of the Codex integration service, each behind
// a small interface holding only what the service calls, so that tests
// hand it recording doubles and the host hands it the live channels
// (`makeLiveCodexIntegrationDependencies`, in CodexClient.h). The ChatGPT
// desktop application's interfaces sit beside their channels in
// clients/chatgpt/, the runtime's beside theirs here; the channels
// implement them directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clients/chatgpt/ChatGPTConversationReaders.h"
#include "clients/chatgpt/ChatGPTDesktopStateMonitor.h"
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"
#include "clients/chatgpt/ChatGPTIPCClient.h"
#include "clients/chatgpt/ChatGPTIPCError.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"
#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/codex/CodexAcrylicSlotResolver.h"
#include "clients/codex/CodexAppServerClient.h"
#include "clients/codex/CodexAppServerMessages.h"
#include "clients/codex/CodexAssistantTurn.h"
#include "clients/codex/CodexSessionLifecycle.h"
#include "clients/codex/CodexSessionLifecycleObserver.h"
#include "clients/codex/CodexThreadSettingsReader.h"
#include "core/Error.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "core/QueueFactory.h"
#include "core/Task.h"
#include "dictation/LocalTranscriptionService.h"
#include "domain/ClientValue.h"
#include "domain/CodexActionResult.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::clients {

// The JSON-RPC client of the Codex app-server process.
class CodexAppServerConnection {
public:
  using EventHandler = std::function<void(const CodexAppServerEvent &)>;
  virtual ~CodexAppServerConnection() = default;
  // The handler may be called on any thread; it hops to its own.
  virtual void setOnEvent(EventHandler handler) = 0;
  // The operations run to their end even when the awaiting task is
  // cancelled: only the awaiter stops waiting.
  virtual core::Task<CodexResult<CodexRuntimeInfo>> start() = 0;
  virtual core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                               core::Nanoseconds timeout) = 0;
  // A request asked again and again: an answer the same as the last one to
  // the same method and parameters may be handed out as the same value,
  // not decoded again. By default, `request`'s answer.
  virtual core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
  requestKeepingAnswer(std::string method, domain::ClientValue params, core::Nanoseconds timeout);
  virtual core::Task<void> stop() = 0;
};

// The app-server client on the serial queue it was made with; the live
// set's, and the one tests run a real child through.
class CodexAppServerClientConnection final : public CodexAppServerConnection {
public:
  // `queue` must outlive the connection.
  CodexAppServerClientConnection(std::shared_ptr<CodexAppServerClient> client, core::Executor &queue)
      : client_(std::move(client)), queue_(queue) {}
  void setOnEvent(EventHandler handler) override;
  core::Task<CodexResult<CodexRuntimeInfo>> start() override;
  core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                       core::Nanoseconds timeout) override;
  core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
  requestKeepingAnswer(std::string method, domain::ClientValue params, core::Nanoseconds timeout) override;
  core::Task<void> stop() override;

private:
  std::shared_ptr<CodexAppServerClient> client_;
  core::Executor &queue_;
};

// One IPC client of the desktop application.
class CodexDesktopIPCConnection {
public:
  virtual ~CodexDesktopIPCConnection() = default;
  virtual core::Task<void> setHandlers(ChatGPTIPCClient::Handlers handlers) = 0;
  // Follows exactly these threads from now on.
  virtual core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs) = 0;
  virtual core::Task<void> disconnect(ChatGPTIPCError error) = 0;

  // The thread operations of the desktop application. A connection that
  // does not carry them fails each with `connectionClosed`.
  virtual core::Task<ChatGPTIPCResult<void>> setModelAndEffort(std::string threadID, std::string model,
                                                               std::string effort, core::Nanoseconds timeout);
  virtual core::Task<ChatGPTIPCResult<void>> setPermissions(std::string threadID, std::string profileID,
                                                            core::Nanoseconds timeout);
  virtual core::Task<ChatGPTIPCResult<void>> setServiceTier(std::string threadID, std::optional<std::string> tier,
                                                            core::Nanoseconds timeout);
  virtual core::Task<ChatGPTIPCResult<void>> setCollaborationMode(std::string threadID, std::string mode,
                                                                  core::Nanoseconds timeout);
  // The collaboration mode of the state last received for a followed
  // thread; none when the thread is not followed or names none.
  virtual core::Task<std::optional<std::string>> storedCollaborationMode(std::string threadID);
  virtual core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>> pendingApprovalRequest(std::string threadID,
                                                                                     core::Nanoseconds timeout);
  virtual core::Task<ChatGPTIPCResult<void>> respondToApproval(std::string threadID,
                                                               domain::CodexApprovalDecision decision,
                                                               std::optional<domain::ClientValue> expectedRequestID,
                                                               core::Nanoseconds timeout);
};

// The IPC client on a serial queue of its own that `makeQueue` makes, as
// the live set makes it, or the system's refusal of that queue's thread;
// its waits follow `deadlines` when given (which must outlive it), else the
// queue's clock. Tests point it at a fake socket and a virtual clock.
core::Expected<std::shared_ptr<CodexDesktopIPCConnection>, core::ThreadRefused>
makeDesktopIPCConnection(std::string socketPath, core::Executor *deadlines = nullptr,
                         const core::QueueFactory &makeQueue = core::systemQueues());

// Orders threads into the six slots; stateless. The live set's is
// `CodexAcrylicSlotResolver::resolve`.
using CodexSlotResolving = std::function<CodexAcrylicSlotResolution(
    const ChatGPTSidebarState &state, const std::vector<domain::CodexThreadDescriptor> &threads,
    const std::optional<std::vector<std::string>> &visibleTitles)>;

struct CodexIntegrationDependencies {
  std::shared_ptr<CodexAppServerConnection> appServer;
  std::shared_ptr<CodexDesktopIPCConnection> desktopIPC;
  std::shared_ptr<CodexDesktopIPCConnection> desktopAttentionIPC;
  std::shared_ptr<ChatGPTSidebarStateSource> desktopReader;
  std::shared_ptr<ChatGPTSidebarRowsSource> sidebarAccessibilityReader;
  CodexSlotResolving resolver;
  std::shared_ptr<ChatGPTThreadOpening> threadOpener;
  std::shared_ptr<ChatGPTForegroundComposing> foregroundComposer;
  std::shared_ptr<ChatGPTKeyboardShortcutControlling> keyboardShortcuts;
  std::shared_ptr<ChatGPTDesktopStateWatching> desktopMonitor;
  std::shared_ptr<CodexSessionObserving> sessionObserver;
  std::shared_ptr<CodexThreadSettingsSource> threadSettingsReader;
  std::shared_ptr<dictation::LocalTranscriptionService> transcription;
};

} // namespace vesk::clients
