/*
 * Runs the life of the Codex integration on the main executor: start-up, polling, delayed
 * refreshes, restarts after failure and the closing of the channels. start launches runStartup,
 * which reads the account and, when signed in, begins polling and then asks for the models. A
 * failure leads to scheduleRestart, and restartAfter calls start again. The coroutines hold the
 * service weakly, lock it between waits and then check that they were not cancelled or replaced.
 * State reaches the host through publishSnapshot; events of the runtime, the desktop monitor and
 * the session observer are posted to the main executor first.
 */
#include "clients/codex/CodexIntegrationService.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "clients/codex/ChatGPTApplicationRestart.h"
#include "clients/codex/CodexAccountAndModels.h"
#include "core/JsonCoding.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::clients {

using domain::ClientValue;
using domain::CodexServicePhase;
using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;
using observability::ObservabilitySeverity;

namespace {

// Call-site numbers of the service's diagnostics.
constexpr std::uint32_t keybindingInstallationLine = 153;
constexpr std::uint32_t runtimeMissingLine = 518;
constexpr std::uint32_t startupFailedLine = 521;

constexpr const char *startingDetail = "Starting the background task reader";
constexpr const char *signInDetail = "Sign in to ChatGPT";
constexpr const char *readingDetail = "Reading ChatGPT tasks";
constexpr const char *readyDetail = "Observing ChatGPT tasks in the background";
constexpr const char *notInstalledDetail = "Task slots need the ChatGPT desktop application, which has no Linux build";

// A wait whose interruption its caller ignores: a cancelled sleep ends
// this child task, and the caller goes on to look at its stop token.
core::Task<void> sleepFor(core::Nanoseconds duration) { co_await core::delay(duration); }

// Takes off the one task layer left after a connection's own unpacking. A task that ended without
// an answer becomes processFailed; the runtime's own error is passed on as it is.
template <class T>
CodexResult<T> awaitedResult(core::TaskResult<CodexResult<T>> result) {
  if (!result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result.error().message()));
  return std::move(*result);
}

// An empty object counts as no object, so an answer of {} neither demands sign-in nor describes an
// account.
const ClientValue::Object *populatedObject(const ClientValue &value) {
  const auto *object = value.asObject();
  return object && !object->empty() ? object : nullptr;
}

// Sign-in is needed only when the runtime says authentication is required
// (the Boolean true, not a look-alike) and names no account.
bool needsSignIn(const ClientValue &result) {
  const auto *object = populatedObject(result);
  if (!object)
    return false;
  auto required = object->find("requiresOpenaiAuth");
  if (required == object->end() || !required->second.asBool() || !*required->second.asBool())
    return false;
  auto account = object->find("account");
  // With authentication required, a missing account and a null one both need sign-in; a value of
  // another kind counts as an account.
  return account == object->end() || account->second.isNull();
}

std::optional<std::string> describedAccount(const ClientValue &result) {
  const auto *object = populatedObject(result);
  if (!object)
    return std::nullopt;
  auto account = object->find("account");
  if (account == object->end())
    return std::nullopt;
  return accountDescription(account->second);
}

// Dropped whole when any value is not a number: a half-read map would
// mark threads acknowledged that the user never looked at, or miss some.
std::map<std::string, double> readAcknowledgedRecency(const platform::UserDefaults &defaults) {
  std::map<std::string, double> recency;
  auto stored = defaults.value(CodexIntegrationService::acknowledgedRecencyKey);
  if (!stored || !stored->is_object())
    return recency;
  for (const auto &[threadID, value] : stored->items()) {
    // For example {"a":5,"b":"x"} gives an empty map, not one with a alone.
    if (!value.is_number())
      return {};
    recency[threadID] = value.get<double>();
  }
  return recency;
}

// The clamp keeps the duration from going negative when since lies after now. The cast drops
// fractions, so 1.9 ms counts as 1.
std::int64_t millisecondsSince(core::Instant since, core::Instant now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return std::max<std::int64_t>(0, elapsed);
}

} // namespace

CodexIntegrationService::EventRecorder CodexIntegrationService::sharedCenterRecorder() {
  return [](const CodexIntegrationEvent &event) {
    // Looked up for each event, not captured, so a recorder made before the shared center exists
    // works once it does; until then events are dropped. An empty code or a missing duration is
    // passed as absent.
    if (auto center = observability::ObservabilityCenter::shared())
      center->record(event.name, observability::ObservabilityDomain::codex, event.severity, std::nullopt,
                     observability::ObservabilityStage::client, event.outcome, event.technique,
                     event.code.empty() ? std::nullopt : std::optional<std::string>(event.code),
                     event.hasDuration ? std::optional<std::int64_t>(event.durationMilliseconds) : std::nullopt);
  };
}

std::shared_ptr<CodexIntegrationService> CodexIntegrationService::make(platform::UserDefaults &defaults,
                                                                       Environment environment,
                                                                       CodexIntegrationDependencies dependencies) {
  std::shared_ptr<CodexIntegrationService> service(
      new CodexIntegrationService(defaults, std::move(environment), std::move(dependencies)));
  // A separate step, because construct takes weak_from_this, which is empty until a shared_ptr
  // owns the object.
  service->construct();
  return service;
}

CodexIntegrationService::CodexIntegrationService(platform::UserDefaults &defaults, Environment environment,
                                                 CodexIntegrationDependencies dependencies)
    : main_(environment.main), workspace_(environment.workspace), recordEvent_(std::move(environment.recordEvent)),
      defaults_(defaults), dependencies_(std::move(dependencies)), wallClock_(std::move(environment.wallClock)) {}

CodexIntegrationService::~CodexIntegrationService() {
  // The tasks hold the service weakly and may outlive it. Cancelling ends those asleep now instead
  // of at the end of their wait.
  for (TaskSlot *slot : {&startupTask_, &pollingTask_, &restartTask_, &refreshTask_})
    cancelAndClear(*slot);
  selections_.cancel();
  actions_.cancelTail();
}

void CodexIntegrationService::construct() {
  acknowledgedRecencyByThread_ = readAcknowledgedRecency(defaults_);
  pendingNewTaskDraft_ = defaults_.boolean(pendingNewTaskDraftKey).value_or(false);
  defaults_.removeValue(removedPendingNewThreadKey);
  // A draft being written is where the user is; the stored selection stays
  // for when the draft is gone.
  std::optional<std::string> selection;
  if (!pendingNewTaskDraft_)
    selection = defaults_.string(selectedThreadKey);

  // Written straight into snapshot_ and not published: make has not returned yet, so no host can
  // have set onSnapshot.
  snapshot_.service = domain::CodexServiceStatus{CodexServicePhase::starting, std::nullopt, std::nullopt,
                                                 std::nullopt, "Starting"};
  snapshot_.selectedThreadID = std::move(selection);
  snapshot_.transcription = domain::TranscriptionStateSnapshot::initial();
  snapshot_.transcription = dependencies_.transcription->state();

  // Weak, because the transcription service is held by this object and keeps the callback; a
  // strong pointer would close a cycle.
  Weak weak = weak_from_this();
  // The action queue holds the service while the preview runs.
  messagePreview = [weak](std::string threadID, observability::ObservabilityTraceContext) {
    auto self = weak.lock();
    return self->observedMessagePreview(std::move(threadID));
  };
  dependencies_.transcription->setOnStateChange([weak](const domain::TranscriptionStateSnapshot &state) {
    auto self = weak.lock();
    if (!self)
      return;
    // Changes are made on a copy and then published. Altering snapshot_ itself would leave
    // publishSnapshot no difference to find, and the host would hear nothing.
    auto candidate = self->snapshot_;
    candidate.transcription = state;
    self->publishSnapshot(std::move(candidate));
  });
}

void CodexIntegrationService::publishSnapshot(domain::CodexStateSnapshot candidate) {
  // A candidate with an equal key is dropped whole and uses up no number: after sequence 4, an
  // equal one leaves 4 and a differing one becomes 5.
  if (candidate.publicationKey() == snapshot_.publicationKey())
    return;
  candidate.sequence = ++sequence_;
  // Stored before the handler is called, so a handler that reads the service sees the new state.
  snapshot_ = std::move(candidate);
  if (onSnapshot)
    onSnapshot(snapshot_);
}

void CodexIntegrationService::setServiceStatus(CodexServicePhase phase, std::string detail) {
  // Whoever sets the status now owns it; a refresh that marks it marks it
  // after this call.
  refreshSetFailure_ = false;
  auto candidate = snapshot_;
  // Only phase and detail change; the executable path, version and account found at start-up stay
  // in the status.
  candidate.service.phase = phase;
  candidate.service.detail = std::move(detail);
  publishSnapshot(std::move(candidate));
}

CodexIntegrationService::TaskSlot CodexIntegrationService::launch(core::Task<void> body) {
  return ServiceTask::launch(main_, std::move(body));
}

// The old task is cancelled but not awaited, so its body may still be suspended when the new one
// starts. Bodies therefore have to look at their stop token after a wait.
void CodexIntegrationService::replaceTask(TaskSlot &slot, Body body) {
  if (slot)
    slot->cancel();
  slot = launch(body(weak_from_this()));
}

void CodexIntegrationService::cancelAndClear(TaskSlot &slot) {
  if (slot)
    slot->cancel();
  slot.reset();
}

// True while the start-up with this token is the one in the slot and is not cancelled. After stop
// the slot is empty, and after a restart it holds another token, so an older start-up that wakes
// late learns that it must not publish.
bool CodexIntegrationService::ownsStartup(const std::stop_token &token) const {
  return startupTask_ && startupTask_->token() == token && !token.stop_requested();
}

// Each request begins the wait anew, so a burst ends in one refresh, refreshDelay after its last
// request.
void CodexIntegrationService::requestRefresh() { replaceTask(refreshTask_, &CodexIntegrationService::delayedRefresh); }

void CodexIntegrationService::record(ObservabilityEventName name, ObservabilitySeverity severity,
                                     ObservabilityOutcome outcome, std::string code, core::Instant since) {
  if (recordEvent_)
    recordEvent_({name, severity, outcome, std::move(code), millisecondsSince(since, main_.now())});
}

void CodexIntegrationService::installKeyboardShortcuts() {
  // Begins as a success. A failed installation turns it into an error, and an installation that
  // lacks some commands into a warning.
  CodexIntegrationEvent event{ObservabilityEventName::techniqueCompleted, ObservabilitySeverity::info,
                              ObservabilityOutcome::succeeded, {}};
  event.technique = observability::ObservabilityTechnique::keyboard;
  event.hasDuration = false;
  auto installed = dependencies_.keyboardShortcuts->installKeybindings();
  if (!installed) {
    event.severity = ObservabilitySeverity::error;
    event.outcome = ObservabilityOutcome::failed;
    event.code = "shortcut.installFailed";
  } else if (!installed->missing.empty()) {
    event.severity = ObservabilitySeverity::warning;
    event.outcome = ObservabilityOutcome::failed;
    event.code = "shortcut.commandUnavailable";
  }
  if (recordEvent_)
    recordEvent_(event);
  if (onKeyboardShortcutsChanged)
    onKeyboardShortcutsChanged();
}

void CodexIntegrationService::start() {
  // The slot stays filled after start-up has ended, so another start does nothing until stop or
  // restartAfter empties it.
  if (startupTask_)
    return;
  isStopping_ = false;
  refreshSetFailure_ = false;
  // A failure is logged and start-up goes on: tasks can be observed without the shortcuts.
  if (!dependencies_.keyboardShortcuts->installKeybindings())
    logger_.log(ObservabilitySeverity::error, keybindingInstallationLine);

  Weak weak = weak_from_this();
  // The callbacks carry the executor itself, since they may run when the service is gone; it must
  // outlive them.
  core::Executor *main = &main_;
  main_.post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    self->dependencies_.sidebarAccessibilityReader->setOnChange([weak] {
      if (auto service = weak.lock(); service && !service->isStopping_)
        service->requestRefresh();
    });
  });
  // The callback only posts, so the service is locked and isStopping_ is read on the main
  // executor.
  dependencies_.desktopMonitor->start([weak, main] {
    main->post([weak] {
      if (auto self = weak.lock(); self && !self->isStopping_)
        self->requestRefresh();
    });
  });
  dependencies_.sessionObserver->setCallback(
      [weak, main](const std::string &threadID, const CodexObservedPhase &phase, bool first) {
        // Thread and phase are captured by value, because the references end with the callback
        // while the posted work runs later.
        main->post([weak, threadID, phase, first] {
          if (auto self = weak.lock())
            self->handleObservedPhase(threadID, phase, first);
        });
      });
  startupTask_ = launch(runStartup(weak));
}

void CodexIntegrationService::stop() {
  // Set before the channels close: otherwise the end of the runtime process would count as a
  // failure and plan a restart.
  isStopping_ = true;
  // A later start is a new road, not a restart.
  restartAttempt_ = 0;
  readySince_.reset();
  for (TaskSlot *slot : {&startupTask_, &pollingTask_, &restartTask_, &refreshTask_})
    cancelAndClear(*slot);
  selections_.cancel();
  actions_.cancelTail();
  dependencies_.desktopMonitor->stop();
  // Captures the reader and not the service, so the handler is removed even if the service is
  // destroyed first.
  main_.post([reader = dependencies_.sidebarAccessibilityReader] { reader->setOnChange(nullptr); });
  dependencies_.sessionObserver->stopAll();
  // Counts the closings under way, since stop, start and a second stop can overlap. With two
  // running it goes 2, 1, 0, and the waiters run at 0.
  ++closingChannels_;
  core::start(main_,
              stopChannels(dependencies_.appServer, dependencies_.desktopIPC, dependencies_.desktopAttentionIPC),
              [weak = weak_from_this()](core::TaskResult<void>) {
                auto self = weak.lock();
                if (!self || --self->closingChannels_ != 0)
                  return;
                // The list is swapped out first, so a waiter that registers another one does not
                // change the list being walked.
                for (auto &done : std::exchange(self->channelsClosedWaiters_, {}))
                  done();
              });
}

void CodexIntegrationService::whenChannelsClosed(core::Work done) {
  // When nothing is closing, done runs inside this very call, so the caller must be ready for
  // that.
  if (channelsClosed())
    return done();
  channelsClosedWaiters_.push_back(std::move(done));
}

// Holds the connections by its own pointers, so the closing goes on to its end even when the
// service is gone. They close one after another, the runtime first.
core::Task<void> CodexIntegrationService::stopChannels(std::shared_ptr<CodexAppServerConnection> appServer,
                                                       std::shared_ptr<CodexDesktopIPCConnection> desktopIPC,
                                                       std::shared_ptr<CodexDesktopIPCConnection> desktopAttentionIPC) {
  (void)(co_await appServer->stop());
  (void)(co_await desktopIPC->disconnect(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed)));
  (void)(co_await desktopAttentionIPC->disconnect(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed)));
}

// No strong pointer to the service is held across a wait, so a slow runtime cannot keep it alive.
// After each answer of the runtime, ownsStartup is asked before anything is published.
core::Task<void> CodexIntegrationService::runStartup(Weak weak) {
  std::stop_token stop = co_await core::currentStopToken();
  if (stop.stop_requested())
    co_return;
  (void)(co_await installConversationHandlers(weak));
  if (stop.stop_requested())
    co_return;
  std::shared_ptr<CodexAppServerConnection> appServer;
  core::Instant began;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    began = self->main_.now();
    auto candidate = self->snapshot_;
    // A whole new status, which clears the path, version and account of an earlier run.
    candidate.service = domain::CodexServiceStatus{CodexServicePhase::starting, std::nullopt, std::nullopt,
                                                   std::nullopt, startingDetail};
    self->publishSnapshot(std::move(candidate));
    core::Executor *main = &self->main_;
    // Folded into one batch on the client's queue; one take at a time waits
    // on the main executor, however fast the events come.
    self->dependencies_.appServer->setOnEvent(
        [weak, main, intake = self->appServerEvents_](const CodexAppServerEvent &event) {
          if (intake->add(event))
            main->post([weak, intake] {
              // Taken before the service is looked for, so the intake is emptied even when the
              // service is gone.
              auto batch = intake->take();
              if (auto service = weak.lock())
                service->applyAppServerEvents(std::move(batch));
            });
        });
    appServer = self->dependencies_.appServer;
  }

  auto started = awaitedResult<CodexRuntimeInfo>(co_await appServer->start());
  // Asked before the error is looked at: a start-up that was stopped may well fail too, and must
  // not mark the service failed.
  if (auto self = weak.lock(); !self || !self->ownsStartup(stop))
    co_return;
  if (!started) {
    (void)(co_await failStartup(weak, std::move(started).error()));
    co_return;
  }
  auto accountParams = ClientValue::object({{"refreshToken", ClientValue::boolean(false)}});
  auto account = awaitedResult<ClientValue>(co_await appServer->request("account/read", accountParams, requestTimeout));
  if (auto self = weak.lock(); !self || !self->ownsStartup(stop))
    co_return;
  if (!account) {
    (void)(co_await failStartup(weak, std::move(account).error()));
    co_return;
  }

  core::Instant catalogueBegan;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    // Signed out, the phase becomes authenticationRequired and start-up ends with the process left
    // running. Signed in, it stays at starting until the second publication below.
    bool signIn = needsSignIn(*account);
    auto candidate = self->snapshot_;
    candidate.service = domain::CodexServiceStatus{
        signIn ? CodexServicePhase::authenticationRequired : CodexServicePhase::starting, started->executablePath,
        started->version, describedAccount(*account), signIn ? signInDetail : readingDetail};
    self->publishSnapshot(candidate);
    // Signed out, the service waits for the process to end or the host to
    // restart it: nothing polls a runtime that cannot list tasks.
    if (signIn)
      co_return;
    // Read again, because publishing gave snapshot_ a new sequence and the host's handler may have
    // changed it; the older copy would undo that.
    candidate = self->snapshot_;
    candidate.service.phase = CodexServicePhase::ready;
    candidate.service.detail = readyDetail;
    self->publishSnapshot(std::move(candidate));
    self->record(ObservabilityEventName::clientStateChanged, ObservabilitySeverity::info,
                 ObservabilityOutcome::succeeded, "startup.ready", began);
    // scheduleRestart measures from here whether the runtime ran long enough for earlier failures
    // to be forgotten.
    self->readySince_ = self->main_.now();
    // Begun before the models are asked for, so a slow catalogue does not hold up the tasks. A
    // loop left over from before a restart is cancelled by the replacement.
    self->replaceTask(self->pollingTask_, &CodexIntegrationService::pollLoop);
    // The poll loop sleeps before its first refresh, so the first listing is asked for separately.
    self->requestRefresh();
    catalogueBegan = self->main_.now();
  }

  auto modelParams = ClientValue::object({{"limit", ClientValue::number(100)},
                                          {"includeHidden", ClientValue::boolean(false)}});
  auto models = awaitedResult<ClientValue>(co_await appServer->request("model/list", modelParams, requestTimeout));
  auto self = weak.lock();
  if (!self || !self->ownsStartup(stop))
    co_return;
  if (!models) {
    // The catalogue stays as it was: tasks can still be listed without it.
    self->record(ObservabilityEventName::techniqueCompleted, ObservabilitySeverity::warning,
                 ObservabilityOutcome::failed, "startup.modelCatalog.unavailable", catalogueBegan);
    co_return;
  }
  // A fresh copy, since polling may have published during the wait.
  auto candidate = self->snapshot_;
  candidate.modelCatalog = parseModelCatalog(*models);
  // Runs on the candidate once the catalogue is in it, so both go out in one snapshot.
  selectDefaultModel(candidate);
  self->publishSnapshot(std::move(candidate));
  self->record(ObservabilityEventName::techniqueCompleted, ObservabilitySeverity::info,
               ObservabilityOutcome::succeeded, "startup.modelCatalog.ready", catalogueBegan);
}

core::Task<void> CodexIntegrationService::failStartup(Weak weak, CodexAppServerError error) {
  std::stop_token stop = co_await core::currentStopToken();
  std::shared_ptr<CodexAppServerConnection> appServer;
  {
    auto self = weak.lock();
    if (!self)
      co_return;
    // Trying again would not bring a missing executable, so this branch plans no restart and
    // leaves the service unavailable.
    if (error.kind == CodexAppServerFailure::executableMissing) {
      self->logger_.log(ObservabilitySeverity::error, runtimeMissingLine);
      self->setServiceStatus(CodexServicePhase::unavailable, notInstalledDetail);
      co_return;
    }
    self->logger_.log(ObservabilitySeverity::error, startupFailedLine);
    appServer = self->dependencies_.appServer;
  }
  // A process that failed its start or hangs on a request is of no use,
  // and nothing else would end it: stop it before the restart is planned.
  (void)(co_await appServer->stop());
  // The service may have been stopped while the process was ending; then neither the failed status
  // nor a restart is wanted.
  auto self = weak.lock();
  if (!self || !self->ownsStartup(stop))
    co_return;
  self->setServiceStatus(CodexServicePhase::failed, error.description());
  self->scheduleRestart();
}

// Refreshes until cancelled. The interval is chosen anew each round: activePollInterval when at
// least one published slot is active, else idlePollInterval. A task that becomes active during a
// sleep does not shorten that sleep.
core::Task<void> CodexIntegrationService::pollLoop(Weak weak) {
  std::stop_token stop = co_await core::currentStopToken();
  for (;;) {
    core::Nanoseconds interval = idlePollInterval;
    {
      auto self = weak.lock();
      if (!self || stop.stop_requested())
        co_return;
      const auto &slots = self->snapshot_.agentSlots;
      if (std::any_of(slots.begin(), slots.end(),
                      [](const auto &slot) { return slot.phase == domain::CodexThreadPhase::active; }))
        interval = activePollInterval;
    }
    auto slept = co_await sleepFor(interval);
    (void)slept;
    // A cancelled sleep returns early and looks like a full one; the token tells them apart.
    if (stop.stop_requested())
      co_return;
    (void)(co_await refreshSlots(weak));
  }
}

core::Task<void> CodexIntegrationService::delayedRefresh(Weak weak) {
  std::stop_token stop = co_await core::currentStopToken();
  auto slept = co_await sleepFor(refreshDelay);
  (void)slept;
  {
    auto self = weak.lock();
    if (!self || stop.stop_requested())
      co_return;
    // Leaves the slot before refreshing, so a request from now on starts a new wait instead of
    // cancelling the refresh halfway.
    self->refreshTask_.reset();
  }
  (void)(co_await refreshSlots(weak));
}

void CodexIntegrationService::handleAppServerEvent(const CodexAppServerEvent &event) {
  CodexAppServerEventBatch batch;
  batch.add(event);
  applyAppServerEvents(std::move(batch));
}

void CodexIntegrationService::applyAppServerEvents(CodexAppServerEventBatch batch) {
  for (auto &[threadID, turnID] : batch.latestTurnIDsByThread)
    latestTurnIDsByThread_[threadID] = std::move(turnID);
  // An ID already in the set is left alone, so a thread that completes twice is one entry.
  helperUnreadThreadIDs_.merge(batch.completedThreadIDs);
  if (batch.sidebarRowsMoved)
    main_.post([self = shared_from_this()] { self->dependencies_.sidebarAccessibilityReader->stopObserving(); });
  if (batch.refreshWanted)
    requestRefresh();
  // Handled last, after what the process reported before its end. While the service is stopping,
  // that end is expected and ignored.
  if (batch.terminationDetail && !isStopping_) {
    setServiceStatus(CodexServicePhase::failed, *batch.terminationDetail);
    scheduleRestart();
  }
}

void CodexIntegrationService::scheduleRestart() {
  // One failure can arrive twice, from the start-up and from the termination event; the filled
  // slot makes the second do nothing.
  if (isStopping_ || restartTask_)
    return;
  // A runtime that stayed ready for stableRuntimeDuration starts the count afresh. One that failed
  // sooner, or never became ready, keeps it growing.
  if (readySince_ && main_.now() - *readySince_ >= stableRuntimeDuration)
    restartAttempt_ = 0;
  readySince_.reset();
  ++restartAttempt_;
  // The wait doubles: attempt 1 gives 2 s, 2 gives 4 s, 3 gives 8 s. From attempt 5 on the shift
  // stays at 5, which is 32 s, so it cannot overflow; maximumRestartDelay caps the result.
  core::Nanoseconds delay = std::min<core::Nanoseconds>(
      std::chrono::seconds(std::int64_t{1} << std::min<std::int64_t>(restartAttempt_, 5)), maximumRestartDelay);
  restartTask_ = launch(restartAfter(weak_from_this(), delay));
}

core::Task<void> CodexIntegrationService::restartAfter(Weak weak, core::Nanoseconds delay) {
  std::stop_token stop = co_await core::currentStopToken();
  auto slept = co_await sleepFor(delay);
  (void)slept;
  std::shared_ptr<CodexAppServerConnection> appServer;
  {
    auto self = weak.lock();
    if (!self || stop.stop_requested())
      co_return;
    appServer = self->dependencies_.appServer;
  }
  // Every restart launches a fresh process and performs the handshake: an
  // old process, even a live one, may be stuck or never have initialised.
  (void)(co_await appServer->stop());
  auto self = weak.lock();
  if (!self || stop.stop_requested())
    co_return;
  // Emptied before start: were this task still in its slot, a failure of the new start-up would
  // find it taken and plan no further restart.
  self->restartTask_.reset();
  // The failed start-up's task is still recorded; start would do nothing.
  self->startupTask_.reset();
  self->start();
}

// Kept in no slot, so stop does not cancel it, and its result is ignored.
void CodexIntegrationService::restartChatGPT() {
  core::start(main_, restartChatGPTApplication(workspace_), [](core::TaskResult<void>) {});
}

} // namespace vesk::clients
