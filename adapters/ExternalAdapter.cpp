#include "adapters/ExternalAdapter.h"

#include <algorithm>
#include <utility>

#include "adapters/AdapterInputWrites.h"
#include "core/EnumNames.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::adapters {

namespace {

using domain::ClientActionFailure;
using domain::ClientServicePhase;
using domain::ClientStateSnapshot;

// What a task that ended without its value means to the caller: it was
// cancelled, its body failed, or its callback was dropped when the process
// went away.
AdapterProcessError unfinished(const core::TaskError &error) {
  switch (error.kind) {
  case core::TaskFailure::cancelled:
    return AdapterProcessError(AdapterProcessFailure::cancelled);
  case core::TaskFailure::failed:
    return AdapterProcessError(AdapterProcessFailure::failed, error.message());
  case core::TaskFailure::abandoned:
    break;
  }
  return AdapterProcessError(AdapterProcessFailure::terminated);
}

template <class T>
AdapterProcessResult<T> settled(core::TaskResult<AdapterProcessResult<T>> result) {
  if (!result)
    return core::Unexpected(unfinished(result.error()));
  return std::move(*result);
}

ClientStateSnapshot madeSnapshot(const InstalledAdapter &installed, ClientServicePhase phase, std::string detail) {
  ClientStateSnapshot snapshot;
  snapshot.clientID = installed.manifest.client.id;
  snapshot.servicePhase = phase;
  snapshot.detail = std::move(detail);
  snapshot.runtimeVersion = installed.manifest.adapterVersion;
  return snapshot;
}

void ignoreResult(core::TaskResult<void>) {}

} // namespace

std::string adapterFailureCode(const AdapterProcessError &error) {
  if (error.kind == AdapterProcessFailure::terminated)
    return {};
  std::string code = "adapter." + std::string(core::enumName(error.kind));
  if (!error.where.empty())
    code += ":" + error.where;
  return code;
}

void journalAdapterFailure(const std::string &clientID, const std::string &code) {
  auto center = observability::ObservabilityCenter::shared();
  if (!center)
    return;
  // Events hold identifiers only: the client id names the adapter, the code
  // what happened; the sentence stays with the adapter's state.
  // The first that is an identifier: with the client id, the code and
  // where (the adapter names a method as it likes); without where; the
  // code alone.
  const std::string kind = code.substr(0, code.find(':'));
  std::string identifier;
  for (const std::string &candidate : {clientID + ":" + code, clientID + ":" + kind, kind})
    if (!observability::ObservabilityIdentifier(candidate).isInvalid()) {
      identifier = candidate;
      break;
    }
  if (identifier.empty())
    return;
  center->record(observability::ObservabilityEventName::clientStateChanged, observability::ObservabilityDomain::host,
                 observability::ObservabilitySeverity::error, std::nullopt, std::nullopt,
                 observability::ObservabilityOutcome::failed, std::nullopt, identifier);
}

std::shared_ptr<ExternalAdapter> ExternalAdapter::make(InstalledAdapter installed, std::filesystem::path dataDirectory,
                                                       std::shared_ptr<TechniqueHandler> broker,
                                                       AdapterProcessDependencies dependencies) {
  auto process = AdapterProcess::make(installed, std::move(dataDirectory), std::move(broker), dependencies);
  auto adapter =
      std::shared_ptr<ExternalAdapter>(new ExternalAdapter(std::move(installed), process, dependencies));
  // Installed before any launch: input to an adapter that never ran fails
  // it too.
  std::weak_ptr<ExternalAdapter> weak = adapter;
  process->setRealtimeFailureHandler([weak, main = &dependencies.main](const AdapterProcessError &error) {
    main->post([weak, error] {
      if (auto self = weak.lock())
        self->realtimeFailed(error);
    });
  });
  return adapter;
}

ExternalAdapter::~ExternalAdapter() {
  if (onEnded)
    onEnded();
}

ExternalAdapter::ExternalAdapter(InstalledAdapter installed, std::shared_ptr<AdapterProcess> process,
                                 AdapterProcessDependencies dependencies)
    : installed_(std::move(installed)), process_(std::move(process)), main_(dependencies.main),
      queue_(dependencies.queue),
      state_(installed_.isApproved ? madeSnapshot(installed_, ClientServicePhase::starting, startingText)
                                   : madeSnapshot(installed_, ClientServicePhase::permissionRequired,
                                                  approvalRequiredText)) {}

// ---- Snapshots ----------------------------------------------------------------

void ExternalAdapter::publish(ClientStateSnapshot snapshot, std::optional<std::string> failureDetail,
                              bool tellState) {
  state_ = std::move(snapshot);
  failureDetail_ = std::move(failureDetail);
  // A callback may let go of the runtime's last other owner.
  auto self = shared_from_this();
  if (onChange)
    onChange();
  if (tellState && onState)
    onState(state_);
}

void ExternalAdapter::applySnapshot(const ClientStateSnapshot &snapshot) {
  if (snapshot.clientID != manifest().id)
    return;
  ++failureNumber_;
  standardErrorTail_.clear();
  publish(snapshot, std::nullopt, true);
}

void ExternalAdapter::fail(const std::string &text, const std::string &code) {
  // The same failure again (input sent many times a second to an adapter
  // that does not read it) is published, as every failure is, but not
  // journalled again: the journal keeps what happened, not how often.
  const bool repeated =
      failureDetail_ == text && state_.servicePhase == ClientServicePhase::failed && state_.detail == text;
  ClientStateSnapshot failed = state_;
  failed.clientID = manifest().id;
  failed.servicePhase = ClientServicePhase::failed;
  failed.detail = text;
  // The adapter's own report may name another version; the bundle's is
  // the one that runs.
  failed.runtimeVersion = installed_.manifest.adapterVersion;
  failed.sequence = state_.sequence + 1;
  const std::uint64_t number = repeated ? failureNumber_ : ++failureNumber_;
  if (!repeated && !code.empty())
    journal(code);
  publish(std::move(failed), text, true);
  if (!repeated)
    core::start(main_, readStandardErrorTail(shared_from_this(), number), ignoreResult);
}

void ExternalAdapter::journal(const std::string &code) const { journalAdapterFailure(installed_.clientID(), code); }

core::Task<void> ExternalAdapter::readStandardErrorTail(std::shared_ptr<ExternalAdapter> self, std::uint64_t failure) {
  auto read = co_await self->process_->standardErrorTail();
  co_await core::resumeOn(self->main_);
  if (!read)
    co_return;
  std::string tail = std::move(*read);
  // Only for the failure it was read after, and only when it says more.
  if (self->failureNumber_ != failure || !self->failureDetail_ || tail == self->standardErrorTail_)
    co_return;
  self->standardErrorTail_ = std::move(tail);
  if (self->onChange)
    self->onChange();
}

ClientActionFailure ExternalAdapter::actionFailure(const AdapterProcessError &error) {
  using F = AdapterProcessFailure;
  switch (error.kind) {
  case F::launchFailed:
  case F::notRunning:
  case F::terminated:
    return ClientActionFailure::unavailable;
  case F::remote:
    // Exactly one of the codes, letter case included.
    if (error.remote)
      if (auto code = core::enumFromName<ClientActionFailure>(error.remote->code))
        return *code;
    return ClientActionFailure::internalFailure;
  case F::notApproved:
    return ClientActionFailure::permissionDenied;
  case F::timeout:
    return ClientActionFailure::timeout;
  case F::malformedMessage:
  case F::messageTooLarge:
    return ClientActionFailure::verificationFailed;
  case F::alreadyRunning:
  case F::cancelled:
  case F::failed:
    break;
  }
  return ClientActionFailure::internalFailure;
}

// ---- Launch, stop, restart ------------------------------------------------------

void ExternalAdapter::installHandlers() {
  std::weak_ptr<ExternalAdapter> weak = weak_from_this();
  core::Executor *main = &main_;
  // One state at a time reaches the main executor: the process reads on
  // once this one is taken, and keeps only the newest meanwhile.
  AdapterProcess::PacedStateHandler onState = [weak, main](const ClientStateSnapshot &snapshot,
                                                           core::Work delivered) {
    main->post([weak, snapshot, delivered = std::move(delivered)] {
      auto self = weak.lock();
      // A stop under way drops what the launch it stops still reported.
      if (self && self->stopsUnderWay_ == 0)
        self->applySnapshot(snapshot);
      delivered();
    });
  };
  process_->setStateHandler(std::move(onState));
  // Why the host ended a launch reaches the main executor before that
  // launch's exit, which then says nothing more.
  process_->setFaultHandler([weak, main](std::uint64_t generation, const AdapterProcessError &error) {
    main->post([weak, generation, error] {
      if (auto self = weak.lock())
        self->processFaulted(generation, error);
    });
  });
  // The requests an exit ends resume on the queue first and report from
  // there: one more turn of the queue lets their failures reach the main
  // executor before the exit, whose text is then the one that stays.
  core::Executor *queue = &queue_;
  process_->setExitHandler([weak, main, queue](std::uint64_t generation, const std::string &text) {
    queue->post([weak, main, generation, text] {
      main->post([weak, generation, text] {
        if (auto self = weak.lock())
          self->processExited(generation, text);
      });
    });
  });
}

void ExternalAdapter::processFaulted(std::uint64_t generation, const AdapterProcessError &error) {
  if (stopsUnderWay_ > 0 || generation <= stoppedThrough_)
    return;
  faultedThrough_ = std::max(faultedThrough_, generation);
  fail(error.description(), adapterFailureCode(error));
}

void ExternalAdapter::processExited(std::uint64_t generation, const std::string &text) {
  // The end of a launch the host stopped, reported before or after its stop
  // came back, is the host's own doing; the end of one it ended for a
  // fault follows the failure that names the fault, which stays.
  if (stopsUnderWay_ > 0 || generation <= stoppedThrough_ || generation <= faultedThrough_)
    return;
  // "Adapter exited with status 3": "adapter.exited.3".
  fail(text, "adapter.exited." + text.substr(text.rfind(' ') + 1));
}

void ExternalAdapter::start() {
  if (!installed_.isApproved)
    return;
  core::start(main_, launch(shared_from_this()), ignoreResult);
}

core::Task<void> ExternalAdapter::launch(std::shared_ptr<ExternalAdapter> self) {
  // Installed before the child runs, so that what it publishes while it
  // initialises is taken.
  self->installHandlers();
  auto started = settled(co_await self->process_->start());
  if (!started) {
    self->fail(started.error().description(), adapterFailureCode(started.error()));
    co_return;
  }
  self->refresh(std::nullopt);
}

void ExternalAdapter::cancelRefresh() {
  if (refreshStop_)
    refreshStop_->request_stop();
  refreshStop_.reset();
}

void ExternalAdapter::stop() {
  cancelRefresh();
  ++stopsUnderWay_;
  core::start(main_, stopThenRelaunch(shared_from_this(), false), ignoreResult);
}

void ExternalAdapter::restart() {
  cancelRefresh();
  publish(madeSnapshot(installed_, ClientServicePhase::starting, restartingText), failureDetail_, false);
  ++stopsUnderWay_;
  core::start(main_, stopThenRelaunch(shared_from_this(), true), ignoreResult);
}

core::Task<void> ExternalAdapter::stopThenRelaunch(std::shared_ptr<ExternalAdapter> self, bool relaunch) {
  // The launches up to the one named have ended or been told to end: their
  // exits are the host's own doing. (The stop has no stop token, so it
  // always comes back with its answer.)
  auto stopped = co_await self->process_->stop();
  if (stopped)
    self->stoppedThrough_ = std::max(self->stoppedThrough_, *stopped);
  --self->stopsUnderWay_;
  if (relaunch)
    (void)co_await launch(self);
}

// ---- Requests -------------------------------------------------------------------

void ExternalAdapter::refresh(Trace trace) {
  if (refreshStop_)
    return;
  refreshStop_.emplace();
  const std::uint64_t number = ++refreshNumber_;
  std::weak_ptr<ExternalAdapter> weak = weak_from_this();
  auto body = [](std::weak_ptr<ExternalAdapter> runtime, core::Executor &main,
                 Trace context) -> core::Task<AdapterProcessResult<ClientStateSnapshot>> {
    std::shared_ptr<AdapterProcess> process;
    if (auto self = runtime.lock())
      process = self->process_;
    if (!process)
      co_return core::Unexpected(AdapterProcessError(AdapterProcessFailure::cancelled));
    // Cancelling stops the wait only: the request itself runs on until it is
    // answered or the stop that follows ends it, so the child is not ended
    // ahead of that stop's "adapter.stop".
    auto waited = co_await core::runToEnd(main, process->refresh(std::move(context)));
    if (!waited)
      co_return core::Unexpected(unfinished(waited.error()));
    co_return settled(std::move(*waited));
  };
  auto completion = [weak, number](core::TaskResult<AdapterProcessResult<ClientStateSnapshot>> result) {
    auto self = weak.lock();
    // Cancelled by stop or restart, or replaced since: nothing to record.
    if (!self || !self->refreshStop_ || self->refreshNumber_ != number)
      return;
    self->refreshStop_.reset();
    auto snapshot = settled(std::move(result));
    if (snapshot)
      self->applySnapshot(*snapshot);
    else
      self->fail(snapshot.error().description(), adapterFailureCode(snapshot.error()));
  };
  core::start(main_, body(std::move(weak), main_, std::move(trace)), std::move(completion),
              refreshStop_->get_token());
}

void ExternalAdapter::perform(domain::ClientAction action, core::Uuid requestID, Trace trace) {
  if (action.clientID != manifest().id) {
    if (!onActionResult)
      return;
    domain::ClientActionResult result;
    result.requestID = requestID;
    result.clientID = action.clientID;
    result.success = false;
    result.detail = wrongAdapterText;
    result.failure = ClientActionFailure::unknownClient;
    auto self = shared_from_this();
    onActionResult(result);
    return;
  }
  core::start(main_, performInProcess(shared_from_this(), std::move(action), requestID, std::move(trace)),
              ignoreResult);
}

core::Task<void> ExternalAdapter::performInProcess(std::shared_ptr<ExternalAdapter> self, domain::ClientAction action,
                                                   core::Uuid requestID, Trace trace) {
  auto outcome = settled(co_await self->process_->execute(std::move(action), requestID, std::move(trace)));
  if (outcome) {
    if (outcome->resultingState)
      self->applySnapshot(*outcome->resultingState);
    if (self->onActionResult)
      self->onActionResult(*outcome);
    co_return;
  }
  const AdapterProcessError &error = outcome.error();
  const std::string text = error.description();
  // An error reply is the adapter refusing this one action: it runs on in
  // its own phase. Anything else leaves it unable to serve.
  if (error.kind != AdapterProcessFailure::remote)
    self->fail(self->causeToShow(error), adapterFailureCode(error));
  if (!self->onActionResult)
    co_return;
  domain::ClientActionResult result;
  result.requestID = requestID;
  result.clientID = self->manifest().id;
  result.success = false;
  result.detail = text;
  result.failure = actionFailure(error);
  self->onActionResult(result);
}

void ExternalAdapter::sendRealtime(domain::ClientRealtimeAction action, Trace trace) {
  process_->sendRealtime(std::move(action), std::move(trace));
}

std::string ExternalAdapter::causeToShow(const AdapterProcessError &error) const {
  if (error.kind == AdapterProcessFailure::notRunning && state_.servicePhase == ClientServicePhase::failed &&
      failureDetail_)
    return *failureDetail_;
  return error.description();
}

void ExternalAdapter::realtimeFailed(const AdapterProcessError &error) {
  const std::string text = causeToShow(error);
  // The process tells that the adapter does not read once until it takes a
  // write again; should it tell again meanwhile (a write refused beside
  // it), the repeat is not published: each would be a state for every
  // controller, and a controller pressing on would flood its connection.
  if (text == adapterNotReadingMessage && failureDetail_ == text &&
      state_.servicePhase == ClientServicePhase::failed)
    return;
  fail(text, adapterFailureCode(error));
}

namespace {

template <class T>
core::Task<AdapterProcessResult<T>> forwarded(std::shared_ptr<ExternalAdapter> self,
                                              core::Task<AdapterProcessResult<T>> request) {
  // `self` keeps the runtime, and with it the process, until the answer.
  auto answer = settled(co_await std::move(request));
  (void)self;
  co_return answer;
}

} // namespace

core::Task<AdapterProcessResult<domain::ClientAsset>> ExternalAdapter::asset(domain::ClientAssetRequest request,
                                                                             Trace trace) {
  if (request.clientID != manifest().id) {
    // Nothing is sent for another client's asset.
    auto refused = [](AdapterProcessError error) -> core::Task<AdapterProcessResult<domain::ClientAsset>> {
      co_return core::Unexpected(std::move(error));
    };
    return refused(AdapterProcessError(AdapterProcessFailure::malformedMessage));
  }
  return forwarded(shared_from_this(), process_->asset(std::move(request), std::move(trace)));
}

core::Task<AdapterProcessResult<domain::ClientValue>> ExternalAdapter::captureDictationTarget(core::Uuid requestID) {
  return forwarded(shared_from_this(), process_->captureDictationTarget(requestID));
}

core::Task<AdapterProcessResult<domain::ClientValue>>
ExternalAdapter::prepareTranscript(core::Uuid requestID, std::string transcript, domain::ClientValue target) {
  return forwarded(shared_from_this(), process_->prepareTranscript(std::move(transcript), std::move(target), requestID));
}

core::Task<AdapterProcessResult<void>> ExternalAdapter::deliverTranscript(core::Uuid requestID, std::string transcript,
                                                                          domain::ClientValue target,
                                                                          std::optional<domain::ClientValue> preparation) {
  return forwarded(shared_from_this(), process_->deliverTranscript(std::move(transcript), std::move(target),
                                                                   std::move(preparation), requestID));
}

} // namespace vesk::adapters
