#include "adapters/AdapterProcess.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/AdapterLimits.h"
#include "adapters/AdapterProcessWriting.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterRPCRecords.h"
#include "adapters/ClientValueCodec.h"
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

std::string temporaryFolder() {
  const char *folder = std::getenv("TMPDIR");
  return folder && *folder ? std::string(folder) : std::string("/tmp");
}

// What an adapter wrote is quoted in a failure's detail, which the Adapters
// page and every controller show: a method name or a coder's text may be as
// long as a line, so at most this many bytes of it are kept.
constexpr std::size_t maximumQuotedBytes = 160;

std::string cutShort(std::string_view text) {
  if (text.size() <= maximumQuotedBytes)
    return std::string(text);
  std::size_t end = maximumQuotedBytes;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// The start of a line the adapter wrote, quoted: its first
// `quotedLineScalars` characters, a control character or a byte that is
// not UTF-8 as U+FFFD, and "…" when there is more.
constexpr std::size_t quotedLineScalars = 40;

std::string quotedLineStart(std::string_view line) {
  // Four bytes a character at most: the rest is never looked at.
  std::vector<char32_t> start = core::unicode::scalars(line.substr(0, quotedLineScalars * 4 + 4));
  const bool cut = start.size() > quotedLineScalars || line.size() > quotedLineScalars * 4 + 4;
  if (start.size() > quotedLineScalars)
    start.resize(quotedLineScalars);
  for (char32_t &scalar : start)
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F))
      scalar = 0xFFFD;
  return "\"" + core::unicode::fromScalars(start) + (cut ? "\u2026" : "") + "\"";
}

AdapterProcessError malformedBecause(std::string_view method, std::string_view what, std::string_view key = {}) {
  AdapterProcessError error(ProcessFailure::malformedMessage, cutShort(method) + ": " + cutShort(what));
  error.where = cutShort(method);
  if (!key.empty())
    error.where += "." + cutShort(key);
  return error;
}

// A coder's failure as a fault's detail, and the key it names.
std::pair<std::string, std::string> codingFault(const json::CodingError &error) {
  if (error.detail.empty())
    return {error.message(), {}};
  const auto colon = error.detail.find(": ");
  return {error.detail, colon == std::string::npos ? std::string() : error.detail.substr(0, colon)};
}

std::string secondsText(core::Nanoseconds timeout) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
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
      confinement_(std::move(dependencies.confinement)) {}

AdapterProcess::~AdapterProcess() {
  // Releasing a channel whose child still runs waits for it (up to the
  // channel's grace), so it happens on the queue, wherever the last owner
  // let go. The channels' handlers hold the process weakly and find it gone.
  auto channels = std::make_shared<std::vector<std::unique_ptr<automation::StdioProcessChannel>>>();
  if (channel_)
    channels->push_back(std::move(channel_));
  for (auto &[generation, channel] : retiring_)
    channels->push_back(std::move(channel));
  if (!channels->empty() || adoptsOrphans_)
    queue_.post([channels, adopts = adoptsOrphans_, entry = adapterEnvironmentEntry()] {
      channels->clear();
      if (adopts)
        automation::endAdopted(entry);
    });
}

std::string AdapterProcess::adapterEnvironmentEntry() const {
  return std::string(dataDirectoryVariable) + "=" + dataDirectory_.string();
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
  std::map<std::string, std::string> environment{
      {"PATH", "/usr/bin:/bin"},
      {"TMPDIR", temporaryFolder()},
      {dataDirectoryVariable, dataDirectory_.string()},
  };
  std::filesystem::path program = installed_.executableURL;
  std::vector<std::string> arguments;
  std::shared_ptr<AdapterSandboxLaunch> sandbox;
  automation::StdioProcessChannel::Launcher launcher;
  if (confinement_) {
    const AdapterSandboxProbe &probe = probeAdapterSandbox(confinement_->sandboxProgram);
    if (probe.available) {
      // A folder the host makes later would be seen through an adapter's
      // view of its parent: each is made now, to be hidden from the start.
      for (const auto &folder : confinement_->hiddenFolders) {
        std::error_code error;
        if (std::filesystem::create_directories(folder, error))
          std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
      }
      auto status = automation::makePipe();
      if (!status)
        return processFailure(ProcessFailure::launchFailed, status.error().description());
      arguments = adapterSandboxArguments(*confinement_, installed_.bundleURL, dataDirectory_,
                                          installed_.executableURL, sessionBusSockets());
      program = confinement_->sandboxProgram;
      sandbox = std::make_shared<AdapterSandboxLaunch>(std::move(status->readEnd));
      launcher.passed = std::move(status->writeEnd);
      launcher.terminate = [sandbox](pid_t) { sandbox->terminate(); };
    } else {
      noteAdaptersUnconfined(confinement_->sandboxProgram, probe.reason);
      // No namespace ends what the adapter leaves: a descendant that left
      // its group (setsid) comes to the host when the adapter ends, and is
      // ended there (processEnded).
      automation::becomeChildSubreaper();
      adoptsOrphans_ = true;
    }
  }
  auto channel = std::make_unique<automation::StdioProcessChannel>(
      program, std::move(arguments), std::move(environment), installed_.bundleURL,
      static_cast<std::int64_t>(AdapterLimits::maximumStandardErrorBytes), deadlines_, queue_);
  if (sandbox)
    channel->setLauncher(std::move(launcher));
  sandbox_ = sandbox;
  // What an adapter leaves behind in its group ends with it.
  channel->setEndsGroupAtExit(true);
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
  auto termination = [queue, weak, generation, sandbox](std::int32_t ended, const std::string &) {
    // The adapter's own status, not the sandbox's.
    const std::int32_t status = sandbox ? sandbox->finalStatus(ended) : ended;
    queue->post([weak, generation, status] {
      if (auto self = weak.lock())
        self->processEnded(generation, status);
    });
  };
  std::optional<automation::AutomationResult<void>> started;
  if (sandbox) {
    // bwrap and the adapter start from the host's launcher thread, which
    // outlives them (bwrap dies with the thread that forked it), where no
    // abstract socket made outside can be reached, where the system can
    // scope them.
    if (const auto &scope = adapterSocketScope(); !scope.available)
      noteAbstractSocketsReachable(scope.reason);
    if (!launchInSocketScope([&] { started = channel->start(output, termination); }))
      return processFailure(ProcessFailure::launchFailed,
                            std::string("The abstract-socket scope could not be applied: ") + std::strerror(errno));
  } else {
    started = channel->start(output, termination);
  }
  if (!*started)
    return processFailure(ProcessFailure::launchFailed, started->error().description());
  channel_ = std::move(channel);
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
  pending_.emplace(id, std::move(waiter));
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
    complete(id, core::Unexpected(std::move(sent).error()));
    return;
  }
  // Never cancelled: after an answer it finds nothing to fail. A time-out
  // names the request that went unanswered; a stop's own ends the others as
  // the stop it is.
  AdapterProcessError expired(onTimeout);
  if (onTimeout == ProcessFailure::timeout)
    expired.detail = cutShort(method) + " did not answer within " + secondsText(timeout);
  expired.where = cutShort(method);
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
  if (!line) {
    if (line.error().kind == AdapterLineFailure::messageTooLarge)
      return processFailure(ProcessFailure::messageTooLarge);
    return processFailure(ProcessFailure::failed, line.error().message());
  }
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
  if (!channel_ || generation != generation_)
    return;
  if (result) {
    // In the sandbox the write succeeds whether the adapter still reads or
    // not: its own descriptors tell, and the pipe what it read before. A
    // request it cannot read fails now, as outside the sandbox, rather than
    // at its time limit; a stop's own "adapter.stop" then ends the child at
    // once instead of holding the stop (and everything it keeps) past the
    // host's own grace. One it read before closing its input may yet be
    // answered: its reply must find it waiting.
    if (pending_.contains(id) && closedInputBefore(end))
      complete(id, processFailure(ProcessFailure::failed, closedInputMessage));
    return;
  }
  // A stop or the child's end fails every caller on its own road; any other
  // refusal of the write (a child that closed its input) fails this one.
  auto kind = result.error().kind;
  if (kind != automation::AutomationFailure::cancelled && kind != automation::AutomationFailure::targetUnavailable)
    complete(id, processFailure(ProcessFailure::failed, closedInputFailure(result.error())));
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
  statesInFlight_ = 0;
  newestState_.reset();
  heldOutput_.clear();
}

void AdapterProcess::receive(std::uint64_t generation, automation::StdioOutputChunk chunk) {
  if (!channel_ || generation != generation_)
    return;
  // Not read while a state waits to be taken: the chunk is held, and with
  // it the channel's backlog, so the channel stops reading the pipe.
  if (statesInFlight_ > 0 || !heldOutput_.empty()) {
    heldOutput_.push_back(std::move(chunk));
    return;
  }
  read(generation, chunk.bytes.view());
}

void AdapterProcess::deliverState(domain::ClientStateSnapshot snapshot) {
  if (!stateHandler_)
    return;
  ++statesInFlight_;
  core::Work delivered = [queue = &queue_, weak = weak_from_this(), generation = generation_] {
    queue->post([weak, generation] {
      if (auto self = weak.lock())
        self->stateDelivered(generation);
    });
  };
  stateHandler_(snapshot, std::move(delivered));
}

void AdapterProcess::stateDelivered(std::uint64_t generation) {
  if (!channel_ || generation != generation_ || statesInFlight_ == 0)
    return;
  if (--statesInFlight_ > 0)
    return;
  if (newestState_) {
    auto newest = std::move(*newestState_);
    newestState_.reset();
    return deliverState(std::move(newest));
  }
  // The held output, read in order until a state waits again (or a line
  // ends this launch).
  while (statesInFlight_ == 0 && !heldOutput_.empty() && channel_ && generation_ == generation) {
    auto chunk = std::move(heldOutput_.front());
    heldOutput_.pop_front();
    read(generation, chunk.bytes.view());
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
  auto message = decodeAdapterMessage(line);
  if (!message) {
    // The start of the line finds what wrote it (a stray print); the
    // coder's own words are for a line that is JSON of the wrong shape.
    const json::CodingError &error = message.error();
    if (error.kind == json::CodingFailure::invalidJSON && error.detail != json::tooDeeplyNestedDetail)
      return endChild(
          AdapterProcessError(ProcessFailure::malformedMessage, "a line that is not JSON: " + quotedLineStart(line)));
    const std::string why = error.detail.empty() ? std::string(json::describe(error.kind)) : error.detail;
    return endChild(AdapterProcessError(ProcessFailure::malformedMessage, "a line that is not a protocol message: " +
                                                                              quotedLineStart(line) + ": " +
                                                                              cutShort(why)));
  }
  handleMessage(std::move(*message));
}

void AdapterProcess::handleMessage(AdapterRPCMessage message) {
  auto malformed = [this](std::string_view method, std::string_view what) {
    endChild(malformedBecause(method, what));
  };
  const auto kind = classify(message);
  if (kind == AdapterMessageKind::malformed) {
    if (message.method)
      return malformed(*message.method, "a request or notification that carries a result or an error");
    if (!message.result && !message.error)
      return malformed("a message", "it has neither a method nor a result or an error");
    if (!message.id)
      return malformed("a response", "it has no id");
    if (message.params)
      return malformed("a response", "it carries params");
    return malformed("a response", "it carries both a result and an error");
  }
  // A state that came before a reply or a technique request is handed over
  // before it, so that what the reply leads to never precedes it.
  const bool isState = message.method && *message.method == rawValue(AdapterRPCMethod::publishState);
  if (newestState_ && !isState && !(message.method && *message.method == rawValue(AdapterRPCMethod::log))) {
    auto newest = std::move(*newestState_);
    newestState_.reset();
    deliverState(std::move(newest));
  }
  if (kind == AdapterMessageKind::response) {
    // An id never sent, or of a request that has already failed.
    if (!pending_.contains(*message.id))
      return malformed("a response", "its id '" + cutShort(*message.id) + "' names no request waiting");
    if (message.error)
      return complete(*message.id, core::Unexpected(AdapterProcessError::fromRemote(std::move(*message.error))));
    return complete(*message.id, std::move(*message.result));
  }
  const std::string &method = *message.method;
  const bool isNotification = kind == AdapterMessageKind::notification;
  if (method == rawValue(AdapterRPCMethod::publishState)) {
    if (!isNotification)
      return malformed(method, "sent as a request, with an id");
    if (!message.params)
      return malformed(method, "it has no params");
    auto snapshot = ClientValueCodec::decode<domain::ClientStateSnapshot>(*message.params);
    if (!snapshot) {
      auto [what, key] = codingFault(snapshot.error());
      return endChild(malformedBecause(method, what, key));
    }
    if (snapshot->clientID != installed_.manifest.client.id)
      return malformed(method, "the state is of client '" + cutShort(snapshot->clientID.rawValue) + "'");
    if (statesInFlight_ > 0)
      newestState_ = std::move(*snapshot);
    else
      deliverState(std::move(*snapshot));
    return;
  }
  if (method == rawValue(AdapterRPCMethod::log)) {
    // Discarded unread.
    if (!isNotification)
      return malformed(method, "sent as a request, with an id");
    return;
  }
  if (method.starts_with(techniqueMethodPrefix)) {
    if (isNotification)
      return malformed(method, "sent as a notification, without an id");
    return serveTechnique(std::move(*message.id), method, std::move(message.params), std::move(message.traceContext));
  }
  malformed(method, "not a method the host serves");
}

void AdapterProcess::serveTechnique(std::string id, std::string method, std::optional<ClientValue> params,
                                    Trace trace) {
  if (techniquesServing_ >= maximumTechniqueRequests)
    return replyToTechnique(id, std::nullopt, tooManyTechniquesMessage);
  ++techniquesServing_;
  // What the reply line for this id leaves for the result's JSON.
  AdapterRPCMessage probe;
  probe.id = id;
  probe.result = ClientValue::null();
  auto probeLine = encodeAdapterLine(probe);
  const std::size_t around = probeLine ? probeLine->size() - 1 - std::string_view("null").size()
                                       : AdapterLimits::maximumMessageBytes;
  const std::size_t room = AdapterLimits::maximumMessageBytes - std::min(around, AdapterLimits::maximumMessageBytes);

  auto task = handler_->handle(std::move(method), std::move(params),
                               automation::AutomationContext(installed_.clientID(), std::move(trace)), room);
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
  if (result)
    replyToTechnique(id, std::move(*result), {});
  else
    replyToTechnique(id, std::nullopt, result.error().description());
}

void AdapterProcess::replyToTechnique(const std::string &id, std::optional<ClientValue> result, std::string failure) {
  // No outcome of a technique request ends the adapter; replies carry no
  // trace.
  AdapterRPCMessage reply;
  reply.id = id;
  if (result) {
    reply.result = std::move(result);
    auto sent = write(reply);
    if (sent)
      return;
    failure = sent.error().description();
    reply.result.reset();
  }
  reply.error = AdapterRPCError{techniqueFailedCode, std::move(failure)};
  if (auto sent = write(reply); !sent && sent.error().kind == ProcessFailure::messageTooLarge) {
    reply.error = AdapterRPCError{techniqueFailedCode, techniqueErrorTooLargeMessage};
    (void)write(reply);
  }
}

void AdapterProcess::processEnded(std::uint64_t generation, std::int32_t status) {
  if (channel_ && generation == generation_) {
    lastStandardError_ = channel_->standardError();
    lastStandardErrorTail_ = channel_->standardErrorTail();
    channel_.reset();
    resetOutput();
    resetRealtime();
    techniquesServing_ = 0;
    failPending(AdapterProcessError(ProcessFailure::terminated));
  } else if (auto retired = retiring_.find(generation); retired != retiring_.end()) {
    if (generation == launches_) {
      lastStandardError_ = retired->second->standardError();
      lastStandardErrorTail_ = retired->second->standardErrorTail();
    }
    retiring_.erase(retired);
  }
  if (adoptsOrphans_)
    automation::endAdopted(adapterEnvironmentEntry());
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
  failPending(error);
}

void AdapterProcess::failPending(const AdapterProcessError &error) {
  // Emptied first: a resumed caller may start new requests.
  auto waiting = std::exchange(pending_, {});
  for (auto &[id, waiter] : waiting)
    waiter(core::Unexpected(error));
}

void AdapterProcess::complete(const std::string &id, Answer answer) {
  auto waiter = pending_.find(id);
  if (waiter == pending_.end())
    return;
  Waiter resume = std::move(waiter->second);
  pending_.erase(waiter);
  resume(std::move(answer));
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

template <class Record, class Check>
core::Task<AdapterProcessResult<Record>> AdapterProcess::recordRequest(std::shared_ptr<AdapterProcess> self,
                                                                       std::string method,
                                                                       std::optional<ClientValue> params,
                                                                       core::Nanoseconds timeout, Trace trace,
                                                                       Check check) {
  co_await core::resumeOn(self->queue_);
  auto outcome = co_await requestOnQueue(self, method, std::move(params), timeout, std::move(trace));
  if (!outcome)
    co_return core::Unexpected(unanswered(outcome.error()));
  if (!outcome->answer)
    co_return core::Unexpected(std::move(outcome->answer).error());
  auto record = ClientValueCodec::decode<Record>(*outcome->answer);
  std::string wrong;
  std::string key;
  if (!record)
    std::tie(wrong, key) = codingFault(record.error());
  else
    wrong = check(*record);
  if (!wrong.empty()) {
    // Only the launch that answered is ended: a successor may run by now.
    AdapterProcessError error = malformedBecause(method, record ? "the result " + wrong : "the result: " + wrong, key);
    self->endChild(outcome->generation, error);
    co_return core::Unexpected(std::move(error));
  }
  co_return std::move(*record);
}

core::Task<AdapterProcessResult<domain::ClientStateSnapshot>> AdapterProcess::refresh(Trace trace) {
  std::function<std::string(const domain::ClientStateSnapshot &)> check =
      [id = installed_.manifest.client.id](const domain::ClientStateSnapshot &snapshot) -> std::string {
        if (snapshot.clientID != id)
          return "is a state of client '" + cutShort(snapshot.clientID.rawValue) + "'";
        return {};
      };
  return recordRequest<domain::ClientStateSnapshot>(shared_from_this(),
                                                    std::string(rawValue(AdapterRPCMethod::refresh)), std::nullopt,
                                                    AdapterLimits::refreshTimeout, std::move(trace), std::move(check));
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
  std::function<std::string(const domain::ClientActionResult &)> check =
      [id = installed_.manifest.client.id, requestID](const domain::ClientActionResult &result) -> std::string {
        if (result.requestID != requestID)
          return "answers request " + result.requestID.string() + ", not " + requestID.string();
        if (result.clientID != id)
          return "is of client '" + cutShort(result.clientID.rawValue) + "'";
        if (result.resultingState && result.resultingState->clientID != id)
          return "has a resulting state of client '" + cutShort(result.resultingState->clientID.rawValue) + "'";
        return {};
      };
  return recordRequest<domain::ClientActionResult>(shared_from_this(),
                                                   std::string(rawValue(AdapterRPCMethod::execute)),
                                                   std::move(*params), AdapterLimits::actionTimeout, std::move(trace),
                                                   std::move(check));
}

core::Task<AdapterProcessResult<domain::ClientAsset>> AdapterProcess::asset(domain::ClientAssetRequest request,
                                                                            Trace trace) {
  auto params = encodedParams(request);
  if (!params)
    return failedTask<domain::ClientAsset>(std::move(params).error());
  std::function<std::string(const domain::ClientAsset &)> check =
      [id = installed_.manifest.client.id, token = request.token](const domain::ClientAsset &asset) -> std::string {
    if (asset.clientID != id)
      return "is of client '" + cutShort(asset.clientID.rawValue) + "'";
    if (asset.token != token)
      return "has another token";
    if (asset.data.size() > AdapterLimits::maximumMessageBytes)
      return "holds more than 1 MiB of data";
    return {};
  };
  return recordRequest<domain::ClientAsset>(shared_from_this(), std::string(rawValue(AdapterRPCMethod::asset)),
                                            std::move(*params), AdapterLimits::refreshTimeout, std::move(trace),
                                            std::move(check));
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
            // In the sandbox the write succeeds whether the adapter still
            // reads or not: its own descriptors and the pipe tell. The
            // completion runs on the queue, the channel's own.
            auto owner = weak.lock();
            if (result && owner && owner->generation_ == generation && owner->closedInputBefore(end))
              return answer(processFailure(ProcessFailure::failed, closedInputMessage));
            if (result)
              return answer({});
            // A stop or the child's end is reported on its own road.
            auto kind = result.error().kind;
            if (kind == automation::AutomationFailure::cancelled ||
                kind == automation::AutomationFailure::targetUnavailable)
              return answer({});
            answer(processFailure(ProcessFailure::failed, closedInputFailure(result.error())));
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
    process->failPending(AdapterProcessError(ProcessFailure::terminated));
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
