#include "adapters/AdapterProcess.h"

#include <cstdlib>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/AdapterInputWrites.h"
#include "adapters/AdapterLaunch.h"
#include "adapters/AdapterLimits.h"
#include "adapters/AdapterOutput.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterRPCRecords.h"
#include "adapters/AdapterTechniqueReplies.h"
#include "automation/ChildProcess.h"
#include "core/Unicode.h"

namespace vesk::adapters {

namespace {

using domain::ClientValue;
using ProcessFailure = AdapterProcessFailure;
using Trace = std::optional<observability::ObservabilityTraceContext>;

core::Unexpected<AdapterProcessError> processFailure(ProcessFailure failure, std::string detail = {}) {
  return core::Unexpected(AdapterProcessError(failure, std::move(detail)));
}

// A task that ended without an answer: its caller stopped waiting, or its
// callback was dropped because the process went away.
AdapterProcessError unanswered(const core::TaskError &error) {
  return AdapterProcessError(error.kind == core::TaskFailure::cancelled ? ProcessFailure::cancelled : ProcessFailure::terminated);
}

} // namespace

std::shared_ptr<AdapterProcess> AdapterProcess::make(InstalledAdapter installed, std::filesystem::path dataDirectory,
                                                     std::shared_ptr<TechniqueHandler> handler,
                                                     AdapterProcessDependencies dependencies) {
  return std::shared_ptr<AdapterProcess>(
      new AdapterProcess(std::move(installed), std::move(dataDirectory), std::move(handler), dependencies));
}

AdapterProcess::AdapterProcess(InstalledAdapter installed, std::filesystem::path dataDirectory,
                               std::shared_ptr<TechniqueHandler> handler, AdapterProcessDependencies dependencies)
    : installed_(std::move(installed)), dataDirectory_(std::move(dataDirectory)), handler_(std::move(handler)),
      queue_(dependencies.queue), main_(dependencies.main), deadlines_(dependencies.deadlines),
      confinement_(std::move(dependencies.confinement)), queueOwner_(std::move(dependencies.queueOwner)) {}

AdapterProcess::~AdapterProcess() {
  // Releasing a channel whose child still runs waits for it (up to the
  // channel's grace), so it happens on the queue, wherever the last owner
  // let go. The channels' handlers hold the process weakly and find it gone.
  auto channels = std::make_shared<std::vector<std::unique_ptr<automation::StdioProcessChannel>>>();
  if (channel_)
    channels->push_back(std::move(channel_));
  for (auto &[generation, channel] : retiring_)
    channels->push_back(std::move(channel));
  // A queue let go of drops what has not run yet: where this process holds
  // a share of its queue, the release holds it until it has run, and the
  // queue goes only after that. A queue cannot end on its own thread (it
  // waits for that thread): the main executor lets it go.
  auto owner = std::move(queueOwner_);
  if (!channels->empty() || adoptsOrphans_) {
    queue_.post([channels, adopts = adoptsOrphans_, entry = adapterDataDirectoryEntry(dataDirectory_),
                 owner = std::move(owner), main = &main_]() mutable {
      channels->clear();
      if (adopts)
        automation::endAdopted(entry);
      if (owner)
        main->post([owner = std::move(owner)] {});
    });
    return;
  }
  if (owner && owner->isCurrent())
    main_.post([owner = std::move(owner)] {});
}

void AdapterProcess::setStateHandler(StateHandler handler) {
  PacedStateHandler paced;
  if (handler)
    paced = [handler = std::move(handler)](const domain::ClientStateSnapshot &snapshot, core::Work delivered) {
      handler(snapshot);
      delivered();
    };
  setStateHandler(std::move(paced));
}

void AdapterProcess::setStateHandler(PacedStateHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->stateHandler_ = std::move(handler);
  });
}

void AdapterProcess::setFaultHandler(FaultHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->faultHandler_ = std::move(handler);
  });
}

void AdapterProcess::setExitHandler(ExitHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->exitHandler_ = std::move(handler);
  });
}

core::Task<AdapterProcessResult<void>> AdapterProcess::start() { return startOnQueue(shared_from_this()); }

core::Task<AdapterProcessResult<void>> AdapterProcess::startOnQueue(std::shared_ptr<AdapterProcess> self) {
  co_await core::resumeOn(self->queue_);
  const InstalledAdapter &installed = self->installed_;
  if (!installed.isApproved)
    co_return processFailure(ProcessFailure::notApproved);
  if (self->channel_)
    co_return processFailure(ProcessFailure::alreadyRunning);
  // The approval names a digest: the bundle as it is now must still have it,
  // or the code about to run is not what the user approved.
  auto digest = adapterBundleDigest(installed.bundleURL);
  if (!digest || *digest != installed.digest)
    co_return processFailure(ProcessFailure::notApproved);
  AdapterInitialization initialization;
  initialization.clientID = installed.manifest.client.id;
  initialization.adapterVersion = installed.manifest.adapterVersion;
  initialization.dataDirectory = self->dataDirectory_.string();
  auto params = encodedParams(initialization);
  if (!params)
    co_return core::Unexpected(std::move(params).error());
  if (auto launched = self->launch(); !launched)
    co_return core::Unexpected(std::move(launched).error());

  auto initialized = co_await requestOnQueue(self, std::string(rawValue(AdapterRPCMethod::initialize)),
                                             std::move(*params), AdapterLimits::startupTimeout, std::nullopt);
  if (!initialized)
    co_return core::Unexpected(unanswered(initialized.error()));
  if (!initialized->answer)
    co_return core::Unexpected(std::move(initialized->answer).error());
  auto started = co_await requestOnQueue(self, std::string(rawValue(AdapterRPCMethod::start)), std::nullopt,
                                         AdapterLimits::startupTimeout, std::nullopt);
  if (!started)
    co_return core::Unexpected(unanswered(started.error()));
  if (!started->answer)
    co_return core::Unexpected(std::move(started->answer).error());
  co_return AdapterProcessResult<void>{};
}

AdapterProcessResult<void> AdapterProcess::launch() {
  auto prepared = prepareAdapterLaunch(installed_, dataDirectory_, confinement_);
  if (!prepared)
    return core::Unexpected(std::move(prepared).error());
  AdapterLaunchPlan plan = std::move(*prepared);
  if (plan.adoptsOrphans)
    adoptsOrphans_ = true;
  const std::uint64_t generation = launches_ + 1;
  core::Executor *queue = &queue_;
  std::weak_ptr<AdapterProcess> weak = weak_from_this();
  // Both handlers run on this queue, the channel's too, in delivery order;
  // each is posted behind the work already queued, keeping that order. A
  // chunk is held until it has been read here, so a child that floods its
  // output waits on its pipe.
  auto output = [queue, weak, generation](automation::StdioOutputChunk chunk) {
    queue->post([weak, generation, chunk = std::move(chunk)]() mutable {
      if (auto self = weak.lock())
        self->receive(generation, std::move(chunk));
    });
  };
  auto ended = [queue, weak, generation](std::int32_t status) {
    queue->post([weak, generation, status] {
      if (auto self = weak.lock())
        self->processEnded(generation, status);
    });
  };
  auto launched = startAdapterLaunch(std::move(plan), deadlines_, queue_, std::move(output), std::move(ended));
  if (!launched)
    return core::Unexpected(std::move(launched).error());
  channel_ = std::move(launched->channel);
  sandbox_ = std::move(launched->sandbox);
  inputBytesWritten_ = 0;
  generation_ = generation;
  launches_ = generation;
  resetOutput();
  resetRealtime();
  techniquesServing_ = 0;
  return {};
}

core::Task<AdapterProcess::Outcome> AdapterProcess::requestOnQueue(std::shared_ptr<AdapterProcess> self,
                                                                   std::string method,
                                                                   std::optional<ClientValue> params,
                                                                   core::Nanoseconds timeout, Trace trace,
                                                                   AdapterProcessFailure onTimeout) {
  co_await core::resumeOn(self->queue_);
  const std::uint64_t generation = self->generation_;
  if (!self->channel_ || !self->channel_->isRunning())
    co_return Outcome{processFailure(ProcessFailure::notRunning), generation};
  std::string id = newAdapterRequestID();
  // A caller that stops waiting ends the child, as any other request that
  // ends without an answer does.
  std::stop_token token = co_await core::currentStopToken();
  std::function<void()> stopped = [queue = &self->queue_, weak = self->weak_from_this(), generation, id] {
    queue->post([weak, generation, id] {
      if (auto process = weak.lock())
        process->callerStopped(generation, id);
    });
  };
  std::stop_callback<std::function<void()>> onStop(token, std::move(stopped));
  std::function<void(Waiter)> begin = [self, id, method = std::move(method), params = std::move(params), timeout,
                                       trace = std::move(trace), onTimeout](Waiter waiter) {
    self->send(id, method, params, timeout, trace, onTimeout, std::move(waiter));
  };
  Answer answer = co_await core::awaitCallback<Answer>(std::move(begin));
  co_return Outcome{std::move(answer), generation};
}

void AdapterProcess::send(const std::string &id, const std::string &method, const std::optional<ClientValue> &params,
                          core::Nanoseconds timeout, const Trace &trace, AdapterProcessFailure onTimeout,
                          Waiter waiter) {
  // Stored before anything is written: an answer can only find it.
  pending_.add(id, std::move(waiter));
  AdapterRPCMessage message;
  message.id = id;
  message.method = method;
  message.params = params;
  message.traceContext = trace;
  auto written = [queue = &queue_, weak = weak_from_this(), generation = generation_,
                  id](automation::AutomationResult<void> result, std::uint64_t end) {
    queue->post([weak, generation, id, end, result = std::move(result)]() mutable {
      if (auto self = weak.lock())
        self->requestWritten(generation, id, end, std::move(result));
    });
  };
  if (auto sent = write(message, std::move(written)); !sent) {
    pending_.complete(id, core::Unexpected(std::move(sent).error()));
    return;
  }
  // Never cancelled: after an answer it finds nothing to fail.
  AdapterProcessError expired = adapterUnanswered(method, timeout, onTimeout);
  deadlines_.postAfter(timeout, [queue = &queue_, weak = weak_from_this(), generation = generation_, id,
                                 expired = std::move(expired)] {
    queue->post([weak, generation, id, expired] {
      if (auto self = weak.lock())
        self->timeOut(generation, id, expired);
    });
  });
}

AdapterProcessResult<void> AdapterProcess::write(const AdapterRPCMessage &message, LineWritten written) {
  if (!channel_)
    return processFailure(ProcessFailure::notRunning);
  // Refused before anything is queued.
  auto line = encodeAdapterLine(message);
  if (line)
    writeRealtimeAhead();
  if (!line)
    return core::Unexpected(unsendableLine(line.error()));
  if (auto accepted = writeInput(std::move(*line), std::move(written)); !accepted)
    return core::Unexpected(refusedWrite(accepted.error()));
  return {};
}

automation::AutomationResult<void> AdapterProcess::writeInput(std::string bytes, LineWritten written) {
  const std::uint64_t end = inputBytesWritten_ + bytes.size();
  automation::StdioWriteCompletion completion;
  if (written)
    completion = [written = std::move(written), end](automation::AutomationResult<void> result) {
      written(std::move(result), end);
    };
  auto accepted = channel_->write(std::move(bytes), std::move(completion));
  // The channel writes the bytes it accepts in order, each write whole.
  if (accepted)
    inputBytesWritten_ = end;
  return accepted;
}

bool AdapterProcess::closedInputBefore(std::uint64_t end) {
  if (!sandbox_ || !channel_ || !sandbox_->adapterClosedInput())
    return false;
  // Closed: what it read of the pipe by now is all it will read. bwrap's
  // own processes hold the pipe and never read it.
  auto read = channel_->inputBytesRead();
  return !read || *read < end;
}

void AdapterProcess::requestWritten(std::uint64_t generation, const std::string &id, std::uint64_t end,
                                    automation::AutomationResult<void> result) {
  if (!channel_ || generation != generation_ || !pending_.contains(id))
    return;
  // A request the adapter cannot read fails now, as outside the sandbox,
  // rather than at its time limit; a stop's own "adapter.stop" then ends
  // the child at once instead of holding the stop (and everything it
  // keeps) past the host's own grace. One it read before closing its input
  // may yet be answered: its reply must find it waiting.
  if (auto failure = writtenInputFailure(result, result && closedInputBefore(end)))
    pending_.complete(id, core::Unexpected(std::move(*failure)));
}

void AdapterProcess::timeOut(std::uint64_t generation, const std::string &id, const AdapterProcessError &error) {
  if (generation == generation_ && pending_.contains(id))
    endChild(generation, error);
}

void AdapterProcess::callerStopped(std::uint64_t generation, const std::string &id) {
  if (generation == generation_ && pending_.contains(id))
    endChild(generation, AdapterProcessError(ProcessFailure::cancelled));
}

void AdapterProcess::resetOutput() {
  reader_.reset();
  pacing_.reset();
}

void AdapterProcess::receive(std::uint64_t generation, automation::StdioOutputChunk chunk) {
  if (!channel_ || generation != generation_)
    return;
  // Held while a state waits to be taken, and with it the channel's
  // backlog, so the channel stops reading the pipe.
  if (pacing_.holds(chunk))
    return;
  read(generation, chunk.bytes.view());
}

void AdapterProcess::deliverState(domain::ClientStateSnapshot snapshot) {
  if (!stateHandler_)
    return;
  pacing_.handedOver();
  core::Work delivered = [queue = &queue_, weak = weak_from_this(), generation = generation_] {
    queue->post([weak, generation] {
      if (auto self = weak.lock())
        self->stateDelivered(generation);
    });
  };
  stateHandler_(snapshot, std::move(delivered));
}

void AdapterProcess::stateDelivered(std::uint64_t generation) {
  if (!channel_ || generation != generation_ || !pacing_.taken())
    return;
  if (auto waiting = pacing_.takeWaiting())
    return deliverState(std::move(*waiting));
  // The held output, read in order until a state waits again (or a line
  // ends this launch).
  while (channel_ && generation_ == generation) {
    auto chunk = pacing_.nextHeld();
    if (!chunk)
      break;
    read(generation, chunk->bytes.view());
  }
}

void AdapterProcess::read(std::uint64_t generation, std::string_view chunk) {
  // Once a line has ended this launch, the rest of its output is dropped.
  auto outcome = reader_.consume(chunk, [this, generation](std::string_view line) {
    handleLine(line);
    return channel_ && generation_ == generation;
  });
  if (outcome == AdapterLineReader::Outcome::tooLarge)
    endChild(generation, AdapterProcessError(ProcessFailure::messageTooLarge));
}

void AdapterProcess::handleLine(std::string_view line) {
  AdapterOutputLine output = readAdapterOutputLine(line, installed_.manifest.client.id);
  // A state that came before a reply or a technique request is handed over
  // before it, so that what the reply leads to never precedes it.
  if (output.afterEarlierState)
    if (auto waiting = pacing_.takeWaiting())
      deliverState(std::move(*waiting));
  if (auto *fault = std::get_if<AdapterOutputFault>(&output.what))
    return endChild(fault->error);
  if (auto *state = std::get_if<AdapterOutputState>(&output.what)) {
    if (auto now = pacing_.admit(std::move(state->snapshot)))
      deliverState(std::move(*now));
    return;
  }
  if (auto *response = std::get_if<AdapterOutputResponse>(&output.what)) {
    if (!pending_.contains(response->id))
      return endChild(adapterResponseToNothing(response->id));
    pending_.complete(response->id, std::move(response->answer));
    return;
  }
  if (auto *request = std::get_if<AdapterOutputTechniqueRequest>(&output.what))
    return serveTechnique(std::move(request->id), std::move(request->method), std::move(request->params),
                          std::move(request->trace));
  // A log line: discarded unread.
}

void AdapterProcess::serveTechnique(std::string id, std::string method, std::optional<ClientValue> params,
                                    Trace trace) {
  auto writeReply = [this](const AdapterRPCMessage &reply) { return write(reply); };
  if (techniquesServing_ >= maximumTechniqueRequests)
    return replyToTechnique(id, std::nullopt, tooManyTechniquesMessage, writeReply);
  ++techniquesServing_;
  auto task = handler_->handle(std::move(method), std::move(params),
                               automation::AutomationContext(installed_.clientID(), std::move(trace)),
                               techniqueResultRoom(id));
  core::start(main_, std::move(task),
              [queue = &queue_, weak = weak_from_this(), generation = generation_,
               id](core::TaskResult<core::Expected<ClientValue, automation::AutomationError>> result) {
                core::Expected<ClientValue, automation::AutomationError> outcome =
                    result ? std::move(*result)
                           : core::Expected<ClientValue, automation::AutomationError>(core::Unexpected(
                                 automation::AutomationError(automation::AutomationFailure::cancelled,
                                                             "The technique request ended without an answer")));
                queue->post([weak, generation, id, outcome = std::move(outcome)]() mutable {
                  if (auto self = weak.lock())
                    self->techniqueFinished(generation, id, std::move(outcome));
                });
              });
}

void AdapterProcess::techniqueFinished(std::uint64_t generation, const std::string &id,
                                       core::Expected<ClientValue, automation::AutomationError> result) {
  if (!channel_ || generation != generation_)
    return;
  if (techniquesServing_ > 0)
    --techniquesServing_;
  auto writeReply = [this](const AdapterRPCMessage &reply) { return write(reply); };
  if (result)
    replyToTechnique(id, std::move(*result), {}, writeReply);
  else
    replyToTechnique(id, std::nullopt, result.error().description(), writeReply);
}

void AdapterProcess::processEnded(std::uint64_t generation, std::int32_t status) {
  if (channel_ && generation == generation_) {
    lastStandardError_ = channel_->standardError();
    lastStandardErrorTail_ = channel_->standardErrorTail();
    channel_.reset();
    resetOutput();
    resetRealtime();
    techniquesServing_ = 0;
    pending_.failAll(AdapterProcessError(ProcessFailure::terminated));
  } else if (auto retired = retiring_.find(generation); retired != retiring_.end()) {
    if (generation == launches_) {
      lastStandardError_ = retired->second->standardError();
      lastStandardErrorTail_ = retired->second->standardErrorTail();
    }
    retiring_.erase(retired);
  }
  if (adoptsOrphans_)
    automation::endAdopted(adapterDataDirectoryEntry(dataDirectory_));
  // An older launch's end would clear nothing and tell the owner of a child
  // it has already replaced.
  if (generation == launches_ && exitHandler_)
    exitHandler_(generation, "Adapter exited with status " + std::to_string(status));
}

void AdapterProcess::endChild(std::uint64_t generation, const AdapterProcessError &error) {
  if (channel_ && generation == generation_)
    endChild(error);
}

void AdapterProcess::endChild(const AdapterProcessError &error) {
  if (channel_) {
    channel_->stop();
    retiring_.emplace(generation_, std::move(channel_));
    // The cause is told before the exit it leads to, which would say only
    // that the child ended on the host's SIGTERM.
    const auto kind = error.kind;
    if (faultHandler_ && (kind == ProcessFailure::timeout || kind == ProcessFailure::malformedMessage ||
                          kind == ProcessFailure::messageTooLarge))
      faultHandler_(generation_, error);
  }
  resetOutput();
  resetRealtime();
  techniquesServing_ = 0;
  pending_.failAll(error);
}

const automation::StdioProcessChannel *AdapterProcess::latestChannel() const {
  if (channel_)
    return channel_.get();
  auto retired = retiring_.find(launches_);
  return retired == retiring_.end() ? nullptr : retired->second.get();
}

// The operations: each moves to the queue, sends, and checks what it reads.

core::Task<AdapterProcessResult<ClientValue>> AdapterProcess::checkedRequest(std::shared_ptr<AdapterProcess> self,
                                                                             std::string method,
                                                                             std::optional<ClientValue> params,
                                                                             core::Nanoseconds timeout, Trace trace) {
  co_await core::resumeOn(self->queue_);
  auto outcome = co_await requestOnQueue(self, std::move(method), std::move(params), timeout, std::move(trace));
  if (!outcome)
    co_return core::Unexpected(unanswered(outcome.error()));
  co_return std::move(outcome->answer);
}

template <class Record>
core::Task<AdapterProcessResult<Record>>
AdapterProcess::recordRequest(std::shared_ptr<AdapterProcess> self, std::string method,
                              std::optional<ClientValue> params, core::Nanoseconds timeout, Trace trace,
                              std::function<AdapterProcessResult<Record>(const ClientValue &)> read) {
  co_await core::resumeOn(self->queue_);
  auto outcome = co_await requestOnQueue(self, method, std::move(params), timeout, std::move(trace));
  if (!outcome)
    co_return core::Unexpected(unanswered(outcome.error()));
  if (!outcome->answer)
    co_return core::Unexpected(std::move(outcome->answer).error());
  auto record = read(*outcome->answer);
  // Only the launch that answered is ended: a successor may run by now.
  if (!record)
    self->endChild(outcome->generation, record.error());
  co_return record;
}

core::Task<AdapterProcessResult<domain::ClientStateSnapshot>> AdapterProcess::refresh(Trace trace) {
  std::function<AdapterProcessResult<domain::ClientStateSnapshot>(const ClientValue &)> read =
      [client = installed_.manifest.client.id](const ClientValue &result) {
        return readAdapterRefreshResult(result, client);
      };
  return recordRequest<domain::ClientStateSnapshot>(shared_from_this(),
                                                    std::string(rawValue(AdapterRPCMethod::refresh)), std::nullopt,
                                                    AdapterLimits::refreshTimeout, std::move(trace), std::move(read));
}

namespace {

template <class T>
core::Task<AdapterProcessResult<T>> failedTask(AdapterProcessError error) {
  co_return core::Unexpected(std::move(error));
}

} // namespace

core::Task<AdapterProcessResult<domain::ClientActionResult>>
AdapterProcess::execute(domain::ClientAction action, core::Uuid requestID, Trace trace) {
  auto params = encodedParams(AdapterActionInvocation{requestID, std::move(action)});
  if (!params)
    return failedTask<domain::ClientActionResult>(std::move(params).error());
  std::function<AdapterProcessResult<domain::ClientActionResult>(const ClientValue &)> read =
      [client = installed_.manifest.client.id, requestID](const ClientValue &result) {
        return readAdapterActionResult(result, client, requestID);
      };
  return recordRequest<domain::ClientActionResult>(shared_from_this(),
                                                   std::string(rawValue(AdapterRPCMethod::execute)),
                                                   std::move(*params), AdapterLimits::actionTimeout, std::move(trace),
                                                   std::move(read));
}

core::Task<AdapterProcessResult<domain::ClientAsset>> AdapterProcess::asset(domain::ClientAssetRequest request,
                                                                            Trace trace) {
  auto params = encodedParams(request);
  if (!params)
    return failedTask<domain::ClientAsset>(std::move(params).error());
  std::function<AdapterProcessResult<domain::ClientAsset>(const ClientValue &)> read =
      [client = installed_.manifest.client.id, token = request.token](const ClientValue &result) {
        return readAdapterAssetResult(result, client, token);
      };
  return recordRequest<domain::ClientAsset>(shared_from_this(), std::string(rawValue(AdapterRPCMethod::asset)),
                                            std::move(*params), AdapterLimits::refreshTimeout, std::move(trace),
                                            std::move(read));
}

core::Task<AdapterProcessResult<ClientValue>> AdapterProcess::captureDictationTarget(core::Uuid requestID) {
  auto params = encodedParams(AdapterDictationCaptureRequest{requestID});
  if (!params)
    return failedTask<ClientValue>(std::move(params).error());
  return checkedRequest(shared_from_this(), std::string(rawValue(AdapterRPCMethod::captureDictationTarget)),
                        std::move(*params), AdapterLimits::actionTimeout, std::nullopt);
}

core::Task<AdapterProcessResult<ClientValue>> AdapterProcess::prepareTranscript(std::string transcript,
                                                                                ClientValue target,
                                                                                core::Uuid requestID) {
  auto params =
      encodedParams(AdapterTranscriptPreparationRequest{requestID, std::move(transcript), std::move(target)});
  if (!params)
    return failedTask<ClientValue>(std::move(params).error());
  return checkedRequest(shared_from_this(), std::string(rawValue(AdapterRPCMethod::prepareTranscript)),
                        std::move(*params), AdapterLimits::actionTimeout, std::nullopt);
}

namespace {

core::Task<AdapterProcessResult<void>> discardingValue(core::Task<AdapterProcessResult<ClientValue>> request) {
  auto answer = co_await std::move(request);
  if (!answer)
    co_return core::Unexpected(AdapterProcessError(answer.error().kind == core::TaskFailure::cancelled
                                                       ? AdapterProcessFailure::cancelled
                                                       : AdapterProcessFailure::terminated));
  if (!*answer)
    co_return core::Unexpected(std::move(*answer).error());
  co_return AdapterProcessResult<void>{};
}

} // namespace

core::Task<AdapterProcessResult<void>> AdapterProcess::deliverTranscript(std::string transcript, ClientValue target,
                                                                         std::optional<ClientValue> preparation,
                                                                         core::Uuid requestID) {
  auto params = encodedParams(
      AdapterTranscriptDeliveryRequest{requestID, std::move(transcript), std::move(target), std::move(preparation)});
  if (!params)
    return failedTask<void>(std::move(params).error());
  return discardingValue(checkedRequest(shared_from_this(),
                                        std::string(rawValue(AdapterRPCMethod::deliverTranscript)),
                                        std::move(*params), AdapterLimits::actionTimeout, std::nullopt));
}

core::Task<AdapterProcessResult<ClientValue>> AdapterProcess::request(std::string method,
                                                                      std::optional<ClientValue> params,
                                                                      core::Nanoseconds timeout, Trace trace) {
  return checkedRequest(shared_from_this(), std::move(method), std::move(params), timeout, std::move(trace));
}

core::Task<AdapterProcessResult<void>> AdapterProcess::notify(std::string method, std::optional<ClientValue> params,
                                                              Trace trace) {
  auto self = shared_from_this();
  return [](std::shared_ptr<AdapterProcess> process, std::string name, std::optional<ClientValue> values,
            Trace context) -> core::Task<AdapterProcessResult<void>> {
    co_await core::resumeOn(process->queue_);
    AdapterRPCMessage message;
    message.method = std::move(name);
    message.params = std::move(values);
    message.traceContext = std::move(context);
    // Answered once the child has taken the line, or with why it did not: a
    // notification has no reply, so a child that closed its input is seen
    // only here, and the first line it refuses is the one that tells.
    std::function<void(std::function<void(AdapterProcessResult<void>)>)> begin =
        [process, message = std::move(message)](std::function<void(AdapterProcessResult<void>)> answer) {
          auto written = [answer, weak = process->weak_from_this(),
                          generation = process->generation_](automation::AutomationResult<void> result,
                                                             std::uint64_t end) {
            // The completion runs on the queue, the channel's own. A stop or
            // the child's end is reported on its own road.
            auto owner = weak.lock();
            const bool closed = result && owner && owner->generation_ == generation && owner->closedInputBefore(end);
            if (auto failure = writtenInputFailure(result, closed))
              return answer(core::Unexpected(std::move(*failure)));
            answer({});
          };
          if (auto sent = process->write(message, std::move(written)); !sent)
            answer(core::Unexpected(std::move(sent).error()));
        };
    // A callback dropped unanswered (the process gone) ends the task as
    // abandoned, which its caller reads as the adapter's end.
    co_return co_await core::awaitCallback<AdapterProcessResult<void>>(std::move(begin));
  }(std::move(self), std::move(method), std::move(params), std::move(trace));
}

core::Task<std::uint64_t> AdapterProcess::stop() {
  auto self = shared_from_this();
  return [](std::shared_ptr<AdapterProcess> process) -> core::Task<std::uint64_t> {
    co_await core::resumeOn(process->queue_);
    const std::uint64_t latest = process->launches_;
    if (process->channel_ && process->channel_->isRunning()) {
      const std::uint64_t generation = process->generation_;
      // Unanswered or answered, the child is ended after it; a time-out has
      // ended it already, failing the other waiters as terminated.
      auto answered = co_await requestOnQueue(process, std::string(rawValue(AdapterRPCMethod::stop)), std::nullopt,
                                              stopTimeout, std::nullopt, ProcessFailure::terminated);
      (void)answered;
      process->endChild(generation, AdapterProcessError(ProcessFailure::terminated));
    }
    process->pending_.failAll(AdapterProcessError(ProcessFailure::terminated));
    co_return latest;
  }(std::move(self));
}

core::Task<std::string> AdapterProcess::standardErrorText() {
  auto self = shared_from_this();
  return [](std::shared_ptr<AdapterProcess> process) -> core::Task<std::string> {
    co_await core::resumeOn(process->queue_);
    const auto *channel = process->latestChannel();
    std::string bytes = channel ? channel->standardError() : process->lastStandardError_;
    co_return core::unicode::fromScalars(core::unicode::scalars(bytes));
  }(std::move(self));
}

core::Task<std::string> AdapterProcess::standardErrorTail() {
  auto self = shared_from_this();
  return [](std::shared_ptr<AdapterProcess> process) -> core::Task<std::string> {
    co_await core::resumeOn(process->queue_);
    const auto *channel = process->latestChannel();
    std::string bytes = channel ? channel->standardErrorTail() : process->lastStandardErrorTail_;
    co_return core::unicode::fromScalars(core::unicode::scalars(bytes));
  }(std::move(self));
}

} // namespace vesk::adapters
