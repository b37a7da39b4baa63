/*
 * Each recording double writes to one shared log, so a test can read the order of calls across
 * different collaborators from a single vector. Scripted answers sit in queues that are used up
 * front first, after which a double falls back to a fixed success or empty value.
 * CodexServiceHarness gathers the doubles, lets a test replace some, and then moves the whole set
 * into the service it builds. stopServiceAndChannels ends a run by watching the same log for the
 * last disconnect entry, so the texts of the entries are part of how these pieces work together.
 */
#pragma once

// Recording doubles of the Codex service's collaborators, and the harness
// every test and benchmark builds the service with.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/ClientJoystick.h"
#include "clients/codex/CodexClient.h"
#include "clients/codex/CodexIntegrationService.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "dictation/testing/FakeLocalTranscriptionService.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::codex::testing {

// Every call a double receives, in order, as "who.what".
using CallLog = std::shared_ptr<std::vector<std::string>>;

// Requests are logged by method name alone; their parameters and timeout are dropped, so a test
// that checks parameters needs another double.
class RecordingAppServer final : public CodexAppServerConnection {
public:
  explicit RecordingAppServer(CallLog log) : log_(std::move(log)) {}
  void setOnEvent(EventHandler handler) override {
    log_->push_back("appServer.setOnEvent");
    handler_ = std::move(handler);
  }
  core::Task<CodexResult<CodexRuntimeInfo>> start() override {
    log_->push_back("appServer.start");
    // With two queued answers, the first two starts take them in order and the third gets the
    // fixed runtime info below.
    if (!startAnswers.empty()) {
      auto answer = startAnswers.front();
      startAnswers.pop_front();
      co_return answer;
    }
    co_return CodexRuntimeInfo{"/Applications/ChatGPT.app/Contents/Resources/codex", "codex-cli 1.0"};
  }
  core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue,
                                                       core::Nanoseconds) override {
    log_->push_back("appServer.request:" + method);
    // The wait comes before the answer is picked. An answer queued during the wait is still used,
    // and overlapping requests for one method take answers in the order their waits end.
    if (auto delay = requestDelays.find(method); delay != requestDelays.end())
      co_await core::delay(delay->second);
    // Indexing creates an empty queue for a method the test never scripted, which then falls
    // through to the empty object.
    auto &answers = requestAnswers[method];
    if (!answers.empty()) {
      auto answer = answers.front();
      answers.pop_front();
      co_return answer;
    }
    co_return domain::ClientValue::object({});
  }
  core::Task<void> stop() override {
    log_->push_back("appServer.stop");
    co_return;
  }
  // As the client would, from its own thread.
  void emit(const CodexAppServerEvent &event) {
    // Before setOnEvent has run there is no handler and the event is dropped. The handler runs at
    // once, on the thread that calls emit.
    if (handler_)
      handler_(event);
  }

  std::deque<CodexResult<CodexRuntimeInfo>> startAnswers;
  std::map<std::string, std::deque<CodexResult<domain::ClientValue>>> requestAnswers;
  // How long a request takes on the executor's clock.
  std::map<std::string, core::Nanoseconds> requestDelays;

private:
  CallLog log_;
  EventHandler handler_;
};

// The service takes two of these, told apart in the log only by the name given here. The handlers
// it receives are discarded, so this double can't deliver anything back.
class RecordingIPC final : public CodexDesktopIPCConnection {
public:
  RecordingIPC(CallLog log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers) override {
    log_->push_back(name_ + ".setHandlers");
    co_return;
  }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs) override {
    // The set iterates in sorted order, so the entry doesn't depend on how the set was filled: b
    // and a are logged as "a,b". An empty set leaves nothing after the colon.
    std::string ids;
    for (const auto &id : threadIDs)
      ids += (ids.empty() ? "" : ",") + id;
    log_->push_back(name_ + ".updateFollowedThreads:" + ids);
    co_return ChatGPTIPCResult<void>{};
  }
  core::Task<void> disconnect(ChatGPTIPCError error) override {
    // stopServiceAndChannels counts the entry ending in "connectionClosed" by its exact text, so
    // change both together.
    log_->push_back(name_ + ".disconnect:" +
                    (error.kind == ChatGPTIPCFailure::connectionClosed ? "connectionClosed" : "other"));
    co_return;
  }

private:
  CallLog log_;
  std::string name_;
};

class RecordingSidebarRows final : public ChatGPTSidebarRowsSource {
public:
  explicit RecordingSidebarRows(CallLog log) : log_(std::move(log)) {}
  std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &) override {
    // No titles are available, and the call leaves no entry in the log.
    return std::nullopt;
  }
  void stopObserving() override { log_->push_back("sidebar.stopObserving"); }
  void setOnChange(std::function<void()> onChange) override {
    // An empty function counts as clearing the callback. The test must come before the move below,
    // which leaves onChange in an unspecified state.
    log_->push_back(onChange ? "sidebar.setOnChange" : "sidebar.clearOnChange");
    onChange_ = std::move(onChange);
  }
  // Public so that a test can call it to play a sidebar change. It is empty until set and after
  // being cleared, and calling an empty std::function throws.
  std::function<void()> onChange_;

private:
  CallLog log_;
};

class RecordingMonitor final : public ChatGPTDesktopStateWatching {
public:
  explicit RecordingMonitor(CallLog log) : log_(std::move(log)) {}
  void start(std::function<void()> onChange) override {
    log_->push_back("monitor.start");
    onChange_ = std::move(onChange);
  }
  void stop() override {
    log_->push_back("monitor.stop");
    // Dropping the callback releases whatever it captured and leaves a test nothing to call after
    // the stop.
    onChange_ = nullptr;
  }
  std::function<void()> onChange_;

private:
  CallLog log_;
};

class RecordingSessionObserver final : public CodexSessionObserving {
public:
  explicit RecordingSessionObserver(CallLog log) : log_(std::move(log)) {}
  void setCallback(Callback callback) override {
    log_->push_back("sessionObserver.setCallback");
    callback_ = std::move(callback);
  }
  // Only the call is recorded, not the list it was given.
  void observe(std::vector<std::string>) override { log_->push_back("sessionObserver.observe"); }
  void stopAll() override { log_->push_back("sessionObserver.stopAll"); }
  Callback callback_;

private:
  CallLog log_;
};

class RecordingShortcuts final : public ChatGPTKeyboardShortcutControlling {
public:
  explicit RecordingShortcuts(CallLog log) : log_(std::move(log)) {}
  ChatGPTKeyboardShortcutResult<ChatGPTKeybindingInstallation> installKeybindings() override {
    log_->push_back("shortcuts.install");
    // Unlike a queued answer, this flag holds for every install until the test resets it. The
    // attempt is logged either way.
    if (fails)
      return core::Unexpected(ChatGPTKeyboardShortcutFailure(ChatGPTKeyboardShortcutError::invalidKeymap));
    return ChatGPTKeybindingInstallation{};
  }
  core::Task<ChatGPTKeyboardShortcutResult<>> selectSidebarItem(int position) override {
    log_->push_back("shortcuts.selectSidebarItem:" + std::to_string(position));
    // The hook runs before the delay and before the answer is picked, so it can queue the answer
    // for this very press or inspect state while the press is under way.
    if (onSelect)
      onSelect(position);
    // With no delay the press finishes without suspending here.
    if (selectDelay.count() > 0)
      co_await core::delay(selectDelay);
    if (!selectAnswers.empty()) {
      auto answer = selectAnswers.front();
      selectAnswers.pop_front();
      co_return answer;
    }
    co_return ChatGPTKeyboardShortcutResult<>();
  }
  bool fails = false;
  // The next answers of selectSidebarItem, in order; then success.
  std::deque<ChatGPTKeyboardShortcutResult<>> selectAnswers;
  // How long a press takes on the executor's clock.
  core::Nanoseconds selectDelay{0};
  // Called as the press begins.
  std::function<void(int)> onSelect;

private:
  CallLog log_;
};

class NoSidebarState final : public ChatGPTSidebarStateSource {
public:
  ChatGPTSidebarStateResult read() const override { return ChatGPTSidebarState{}; }
};

// The first six threads in list order.
struct PassThroughResolver {
  CodexAcrylicSlotResolution operator()(const ChatGPTSidebarState &,
                                        const std::vector<domain::CodexThreadDescriptor> &threads,
                                        const std::optional<std::vector<std::string>> &) const {
    CodexAcrylicSlotResolution resolution;
    // The bound keeps the end iterator inside the list: two threads give two slots, nine give the
    // first six, and none gives no slots. The sidebar state and titles are ignored.
    resolution.slots.assign(threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                   threads.size(), 6)));
    return resolution;
  }
};

// Refuses every link and records nothing, for tests where opening must fail; RecordingOpener is
// the default.
class RefusingOpener final : public ChatGPTThreadOpening {
public:
  core::Expected<void, domain::CodexActionError> openThread(std::string_view) const override {
    return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::threadUnavailable));
  }
  core::Expected<void, domain::CodexActionError> openNewThread() const override {
    return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::chatGPTMissing));
  }
};

// Accepts every link unless told to refuse, recording what it opened.
class RecordingOpener final : public ChatGPTThreadOpening {
public:
  explicit RecordingOpener(CallLog log) : log_(std::move(log)) {}
  core::Expected<void, domain::CodexActionError> openThread(std::string_view threadID) const override {
    // Logged before the refusal check, so a refused attempt shows up too. The const method can
    // still append because the log is reached through a shared pointer.
    log_->push_back("opener.openThread:" + std::string(threadID));
    if (refuseThreads)
      return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::threadUnavailable));
    return {};
  }
  core::Expected<void, domain::CodexActionError> openNewThread() const override {
    log_->push_back("opener.openNewThread");
    if (refuseNewThread)
      return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::chatGPTMissing));
    return {};
  }
  bool refuseThreads = false;
  bool refuseNewThread = false;

private:
  CallLog log_;
};

// Acts as if the application were not there: it is never frontmost, and pasting and submitting
// fail. The navigation target is still stored and read back.
class AbsentComposer final : public ChatGPTForegroundComposing {
public:
  bool isCodexFrontmost() const override { return false; }
  core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string) override {
    co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::appUnavailable));
  }
  ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool) override {
    return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::appUnavailable));
  }
  const std::string &selectedNavigationTargetID() const override { return navigationTarget; }
  void setSelectedNavigationTargetID(std::string id) override { navigationTarget = std::move(id); }
  std::string navigationTarget = "reasoning";
};

class NoThreadSettings final : public CodexThreadSettingsSource {
public:
  core::Task<std::optional<CodexThreadSettings>> read(std::string) override { co_return std::nullopt; }
};

// Every collaborator a recording double or an empty source, recording into
// `log`; a test replaces the ones it scripts or runs for real.
inline CodexIntegrationDependencies recordingDependencies(const CallLog &log) {
  // Each call makes new doubles, so two sets built from the same log share nothing but that log.
  CodexIntegrationDependencies dependencies;
  dependencies.appServer = std::make_shared<RecordingAppServer>(log);
  dependencies.desktopIPC = std::make_shared<RecordingIPC>(log, "desktopIPC");
  dependencies.desktopAttentionIPC = std::make_shared<RecordingIPC>(log, "desktopAttentionIPC");
  dependencies.desktopReader = std::make_shared<NoSidebarState>();
  dependencies.sidebarAccessibilityReader = std::make_shared<RecordingSidebarRows>(log);
  dependencies.resolver = PassThroughResolver{};
  dependencies.threadOpener = std::make_shared<RecordingOpener>(log);
  dependencies.foregroundComposer = std::make_shared<AbsentComposer>();
  dependencies.keyboardShortcuts = std::make_shared<RecordingShortcuts>(log);
  dependencies.desktopMonitor = std::make_shared<RecordingMonitor>(log);
  dependencies.sessionObserver = std::make_shared<RecordingSessionObserver>(log);
  dependencies.threadSettingsReader = std::make_shared<NoThreadSettings>();
  // This one is not given the log, so its calls never appear there.
  dependencies.transcription = std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  return dependencies;
}

// The one way tests and benchmarks build the Codex service: on their main
// executor, workspace and defaults, over the recording doubles of
// `recordingDependencies(log)`, the road's events dropped. A test replaces
// the collaborators it scripts or runs for real and the environment's
// seams it needs, then makes the service (or the service with its adapter,
// as the host wires them). The references must outlive the service.
struct CodexServiceHarness {
  // Only references to the store, executor and workspace are taken, while the doubles are owned
  // through shared pointers.
  CodexServiceHarness(core::Executor &main, platform::Workspace &workspace, platform::UserDefaults &store,
                      const CallLog &log)
      : defaults(store), environment(main, workspace), dependencies(recordingDependencies(log)) {
    environment.recordEvent = [](const CodexIntegrationEvent &) {};
  }
  std::shared_ptr<CodexIntegrationService> make() {
    // Moves the environment and dependencies out, so call either make or makeClient, and only once
    // per harness. Replace collaborators before this, and keep your own shared pointer to any
    // double you want to inspect afterwards.
    return CodexIntegrationService::make(defaults, std::move(environment), std::move(dependencies));
  }
  CodexClient makeClient(domain::ClientManifest manifest, ClientJoystick &joystick) {
    return makeCodexClient(defaults, std::move(environment), std::move(dependencies), std::move(manifest), joystick);
  }

  platform::UserDefaults &defaults;
  CodexIntegrationService::Environment environment;
  CodexIntegrationDependencies dependencies;
};

// Stops the service and runs `main` (an executor the test pumps) until its
// channels have stopped, the attention client's disconnect being the last
// step, so that no task of this run is left holding them; then lets `queue`
// and `main` drain. False when the channels did not stop in time.
template <class PumpedMain>
bool stopServiceAndChannels(CodexIntegrationService &service, PumpedMain &main, const CallLog &log,
                            core::SerialQueue &queue) {
  // Counts entries instead of looking for one, because the log may hold a disconnect from an
  // earlier run: with one already there, the wait below ends at the second.
  auto disconnects = [&] { return std::count(log->begin(), log->end(), "desktopAttentionIPC.disconnect:connectionClosed"); };
  // Must be read before the stop. If the stop logged its disconnect at once, a later reading would
  // include it and the wait would never see the count rise.
  auto before = disconnects();
  service.stop();
  bool stopped = main.pumpUntil([&] { return disconnects() > before; });
  // The queue goes first so that anything its work posts to main is run by the line below. Both
  // are drained even when the wait timed out.
  queue.sync();
  main.runUntilIdle();
  return stopped;
}

} // namespace vesk::clients::codex::testing
