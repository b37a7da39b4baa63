#pragma once

// The thirteen collaborators of the Codex integration service, each behind
// a small interface holding only what the service calls, so that tests
// hand it recording doubles and the host hands it the live channels
// (`makeLiveCodexIntegrationDependencies`).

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
#include "clients/chatgpt/ChatGPTIPCClient.h"
#include "clients/chatgpt/ChatGPTIPCError.h"
#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/codex/CodexAcrylicSlotResolver.h"
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/ChatGPTSidebarAccessibilityReader.h"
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
#include "core/Task.h"
#include "dictation/LocalTranscriptionService.h"
#include "domain/ClientValue.h"
#include "domain/CodexActionResult.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::automation {
class PasteSequence;
}

namespace vesk::platform {
class AccessibilityService;
class InputEventService;
class UserDefaults;
class Workspace;
} // namespace vesk::platform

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

// The IPC client on a serial queue of its own, as the live set makes it;
// its waits follow `deadlines` when given (which must outlive it), else the
// queue's clock. Tests point it at a fake socket and a virtual clock.
std::shared_ptr<CodexDesktopIPCConnection> makeDesktopIPCConnection(std::string socketPath,
                                                                    core::Executor *deadlines = nullptr);

// The desktop application's global state file.
class CodexSidebarStateSource {
public:
  virtual ~CodexSidebarStateSource() = default;
  virtual ChatGPTSidebarStateResult read() const = 0;
};

// The sidebar's task rows read through Accessibility; main executor only.
class CodexSidebarRowsSource {
public:
  virtual ~CodexSidebarRowsSource() = default;
  virtual std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &trace) = 0;
  virtual void stopObserving() = 0;
  virtual void setOnChange(std::function<void()> onChange) = 0;
};

// Orders threads into the six slots; stateless.
class CodexSlotResolving {
public:
  virtual ~CodexSlotResolving() = default;
  virtual CodexAcrylicSlotResolution resolve(const ChatGPTSidebarState &state,
                                             const std::vector<domain::CodexThreadDescriptor> &threads,
                                             const std::optional<std::vector<std::string>> &visibleTitles) const = 0;
};

// Opens threads by deep link. A refused thread link fails with
// `threadUnavailable`, a refused new-thread link with `chatGPTMissing`.
class CodexThreadOpening {
public:
  virtual ~CodexThreadOpening() = default;
  virtual core::Expected<void, domain::CodexActionError> openThread(const std::string &threadID) = 0;
  virtual core::Expected<void, domain::CodexActionError> openNewThread() = 0;
};

// The visible composer of the desktop application, and the control beside
// it that composer navigation starts from.
class CodexForegroundComposing {
public:
  virtual ~CodexForegroundComposing() = default;
  virtual bool isCodexFrontmost() = 0;
  virtual core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string text) = 0;
  virtual ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool useCommand) = 0;
  virtual std::string selectedNavigationTargetID() const = 0;
  virtual void setSelectedNavigationTargetID(std::string id) = 0;
  // The controls beside the composer; a composer without them has none to
  // walk.
  using Navigation = core::Task<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>>;
  virtual Navigation focusComposerControl(std::int64_t delta,
                                          std::optional<observability::ObservabilityTraceContext> trace);
  virtual Navigation activateComposerControl(std::optional<observability::ObservabilityTraceContext> trace);
  virtual Navigation closeComposerControl(std::optional<observability::ObservabilityTraceContext> trace);
};

// The desktop application's keybindings and the shortcuts posted through
// them.
class CodexKeyboardShortcutControlling {
public:
  virtual ~CodexKeyboardShortcutControlling() = default;
  virtual ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() = 0;
  // Brings the application forward and opens the sidebar item at
  // `position` (0 to 8) by its Command-digit shortcut.
  virtual core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int position) = 0;
  // Installs, launches and posts the command's shortcut; the accelerator
  // text it posted. A controller that does not carry these three fails
  // each with `appUnavailable`.
  virtual core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommand(std::string command);
  // Posts the command's installed shortcut to the running application.
  virtual ChatGPTKeyboardShortcutResult<std::string> postInstalledShortcut(std::string_view command);
  // Escape when true, Command-Return when false.
  virtual ChatGPTKeyboardShortcutResult<> postComposerKey(bool escape);
};

// Watches the folder of the global state file; the handler comes on the
// watcher's own thread.
class CodexDesktopStateWatching {
public:
  virtual ~CodexDesktopStateWatching() = default;
  virtual void start(std::function<void()> onChange) = 0;
  virtual void stop() = 0;
};

// Follows the session logs of the slot threads on its own queue; reports
// come on that queue.
class CodexSessionObserving {
public:
  using Callback = std::function<void(const std::string &threadID, const CodexObservedPhase &phase, bool first)>;
  virtual ~CodexSessionObserving() = default;
  virtual void setCallback(Callback callback) = 0;
  virtual void observe(std::vector<std::string> threadIDs) = 0;
  // Queued behind what the observer is doing; returns at once. Nothing
  // the observer reads after it runs is reported.
  virtual void stopAll() = 0;
  // The newest assistant turn of the thread's log, read on the observer's
  // queue; none when the thread has no log (or the observer reads none).
  virtual core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
  latestAssistantTurn(std::string threadID);
};

// A thread's model and reasoning effort from the thread database. The read
// ends on the executor that awaited it.
class CodexThreadSettingsSource {
public:
  virtual ~CodexThreadSettingsSource() = default;
  virtual core::Task<std::optional<CodexThreadSettings>> read(std::string threadID) = 0;
};

// The slot refresh's real sources behind the service's interfaces: the
// global state file, the sidebar rows read through Accessibility, the slot
// order and the thread database. The live set builds them on the host's
// services; tests and benchmarks build them on temporary files and the
// simulated desktop.
class ChatGPTSidebarStateChannel final : public CodexSidebarStateSource {
public:
  explicit ChatGPTSidebarStateChannel(std::filesystem::path stateURL) : reader_(std::move(stateURL)) {}
  ChatGPTSidebarStateResult read() const override { return reader_.read(); }

private:
  ChatGPTSidebarStateReader reader_;
};

class CodexSidebarRowsChannel final : public CodexSidebarRowsSource {
public:
  CodexSidebarRowsChannel(platform::AccessibilityService &accessibility, core::Executor &main,
                          ChatGPTSidebarAccessibilityReader::TrustCheck accessibilityTrusted,
                          ChatGPTSidebarAccessibilityReader::ApplicationLookup runningApplication,
                          ChatGPTSidebarAccessibilityReader::SearchRecorder recordSearch =
                              ChatGPTSidebarAccessibilityReader::sharedCenterRecorder())
      : reader_(accessibility, main, std::move(accessibilityTrusted), std::move(runningApplication),
                std::move(recordSearch)) {}
  std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &trace) override {
    return reader_.visibleTaskTitles(trace);
  }
  void stopObserving() override { reader_.stopObserving(); }
  void setOnChange(std::function<void()> onChange) override { reader_.setOnChange(std::move(onChange)); }

private:
  ChatGPTSidebarAccessibilityReader reader_;
};

class CodexSlotResolverChannel final : public CodexSlotResolving {
public:
  CodexAcrylicSlotResolution resolve(const ChatGPTSidebarState &state,
                                     const std::vector<domain::CodexThreadDescriptor> &threads,
                                     const std::optional<std::vector<std::string>> &visibleTitles) const override {
    return CodexAcrylicSlotResolver::resolve(state, threads, visibleTitles);
  }
};

// Reads on a serial queue of its own, so a database that is slow to answer
// (up to the storage's work bound) never holds the main executor. A read
// over that bound is a read without settings; the first one is logged.
class CodexThreadSettingsChannel final : public CodexThreadSettingsSource {
public:
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.codex-thread-settings";

  explicit CodexThreadSettingsChannel(std::filesystem::path database);
  // Lets a read under way finish; must not run on the channel's queue.
  ~CodexThreadSettingsChannel() override;
  core::Task<std::optional<CodexThreadSettings>> read(std::string threadID) override;

  // The reader and what has been logged, shared with the reads under way.
  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<core::SerialQueue> queue_;
};

// The real desktop channels behind the service's interfaces, each
// forwarding to the channel it holds. The live set builds them on the
// host's services; tests build them on the simulated desktop.
class ChatGPTThreadOpenerChannel final : public CodexThreadOpening {
public:
  explicit ChatGPTThreadOpenerChannel(ChatGPTThreadOpener opener) : opener_(std::move(opener)) {}
  core::Expected<void, domain::CodexActionError> openThread(const std::string &threadID) override;
  core::Expected<void, domain::CodexActionError> openNewThread() override;

private:
  ChatGPTThreadOpener opener_;
};

class CodexShortcutControllerChannel final : public CodexKeyboardShortcutControlling {
public:
  explicit CodexShortcutControllerChannel(ChatGPTKeyboardShortcutController controller)
      : controller_(std::move(controller)) {}
  ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() override;
  core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int position) override;
  core::Task<ChatGPTKeyboardShortcutResult<std::string>> performCommand(std::string command) override;
  ChatGPTKeyboardShortcutResult<std::string> postInstalledShortcut(std::string_view command) override;
  ChatGPTKeyboardShortcutResult<> postComposerKey(bool escape) override;

private:
  ChatGPTKeyboardShortcutController controller_;
};

// The session logs of the slot threads, followed on the observer's own
// queue below the sessions folder.
class CodexSessionObserverChannel final : public CodexSessionObserving {
public:
  explicit CodexSessionObserverChannel(std::filesystem::path sessions) : observer_(std::move(sessions)) {}
  void setCallback(Callback callback) override;
  void observe(std::vector<std::string> threadIDs) override;
  void stopAll() override;
  core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
  latestAssistantTurn(std::string threadID) override;

private:
  CodexSessionLifecycleObserver observer_;
};

class CodexComposerBridgeChannel final : public CodexForegroundComposing {
public:
  explicit CodexComposerBridgeChannel(std::shared_ptr<ChatGPTForegroundComposerBridge> bridge)
      : bridge_(std::move(bridge)) {}
  bool isCodexFrontmost() override;
  core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string text) override;
  ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool useCommand) override;
  std::string selectedNavigationTargetID() const override;
  void setSelectedNavigationTargetID(std::string id) override;
  Navigation focusComposerControl(std::int64_t delta,
                                  std::optional<observability::ObservabilityTraceContext> trace) override;
  Navigation activateComposerControl(std::optional<observability::ObservabilityTraceContext> trace) override;
  Navigation closeComposerControl(std::optional<observability::ObservabilityTraceContext> trace) override;

private:
  std::shared_ptr<ChatGPTForegroundComposerBridge> bridge_;
};

struct CodexIntegrationDependencies {
  std::shared_ptr<CodexAppServerConnection> appServer;
  std::shared_ptr<CodexDesktopIPCConnection> desktopIPC;
  std::shared_ptr<CodexDesktopIPCConnection> desktopAttentionIPC;
  std::shared_ptr<CodexSidebarStateSource> desktopReader;
  std::shared_ptr<CodexSidebarRowsSource> sidebarAccessibilityReader;
  std::shared_ptr<CodexSlotResolving> resolver;
  std::shared_ptr<CodexThreadOpening> threadOpener;
  std::shared_ptr<CodexForegroundComposing> foregroundComposer;
  std::shared_ptr<CodexKeyboardShortcutControlling> keyboardShortcuts;
  std::shared_ptr<CodexDesktopStateWatching> desktopMonitor;
  std::shared_ptr<CodexSessionObserving> sessionObserver;
  std::shared_ptr<CodexThreadSettingsSource> threadSettingsReader;
  std::shared_ptr<dictation::LocalTranscriptionService> transcription;
};

// What the live set is built on. Every reference must outlive the set.
struct CodexLiveEnvironment {
  core::Executor &main;
  platform::Workspace &workspace;
  platform::AccessibilityService &accessibility;
  std::function<bool()> accessibilityTrusted;
  platform::InputEventService &events;
  // The process's one paste queue, shared with every other paster.
  automation::PasteSequence &pastes;
  // Where the shortcut controller keeps its registration record; it must
  // outlive the controller's tasks, not only the set.
  platform::UserDefaults &defaults;
  core::WallClock now;
  // The user's home folder; the ".codex" paths lie below it, but for the
  // keybindings file, which is in codexHomeDirectory().
  std::filesystem::path home;
};

// The live collaborators: the app-server client and the two IPC clients on
// serial queues of their own, the state file at `stateURL` and a watch on
// its folder, the sidebar rows, the session logs in ".codex/sessions", the
// thread links opened through the workspace, the composer bridge and the
// keyboard shortcut controller on the keybindings of the Codex home
// ("CODEX_HOME" when set and not empty, else ".codex"). The
// dictation engine is the unavailable one until a transcription service
// exists.
CodexIntegrationDependencies makeLiveCodexIntegrationDependencies(const CodexLiveEnvironment &environment,
                                                                  const std::filesystem::path &stateURL);

} // namespace vesk::clients
