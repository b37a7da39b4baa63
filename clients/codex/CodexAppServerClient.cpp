#include "clients/codex/CodexAppServerClient.h"

#include <utility>
#include <vector>

#include "core/JsonCoding.h"

namespace vesk::clients {

namespace {

using domain::ClientValue;

ClientValue initializeParams() {
  return ClientValue::object(
      {{"clientInfo", ClientValue::object({{"name", ClientValue::string("vesk_nimbo_helper")},
                                           {"title", ClientValue::string("VESK Nimbo Helper")},
                                           {"version", ClientValue::string("0.3.0")}})},
       {"capabilities", ClientValue::object({{"experimentalApi", ClientValue::boolean(false)}})}});
}

// A task that ended without an answer (cancelled, or its callback dropped)
// reads as the client having stopped under it.
template <class T>
CodexResult<T> flattened(core::TaskResult<CodexResult<T>> result) {
  if (!result)
    return codexFailure(CodexAppServerFailure::terminated, result.error().message());
  return std::move(*result);
}

} // namespace

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::make(CodexAppServerClientDependencies dependencies) {
  return std::shared_ptr<CodexAppServerClient>(new CodexAppServerClient(std::move(dependencies)));
}

CodexAppServerClient::CodexAppServerClient(CodexAppServerClientDependencies dependencies)
    : workspace_(dependencies.workspace), queue_(dependencies.queue), deadlines_(dependencies.deadlines),
      verifyRuntime_(std::move(dependencies.verifyRuntime)), onDiagnostic_(std::move(dependencies.onDiagnostic)),
      versionRunner_(dependencies.deadlines), reader_(dependencies.maximumLineBytes) {}

// The channels' destructors end and reap their children; their handlers
// hold the client weakly and post nothing that can reach it now.
CodexAppServerClient::~CodexAppServerClient() = default;

void CodexAppServerClient::setOnEvent(EventHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->onEvent_ = std::move(handler);
  });
}

core::Task<CodexResult<CodexRuntimeInfo>> CodexAppServerClient::start() { return startOnQueue(shared_from_this()); }

core::Task<CodexResult<ClientValue>> CodexAppServerClient::request(std::string method, ClientValue params,
                                                                   bool discardResult, core::Nanoseconds timeout) {
  return requestOnQueue(shared_from_this(), std::move(method), std::move(params), discardResult, timeout);
}

core::Task<CodexResult<std::shared_ptr<const ClientValue>>>
CodexAppServerClient::requestKeepingAnswer(std::string method, ClientValue params, core::Nanoseconds timeout) {
  return keptRequestOnQueue(shared_from_this(), std::move(method), std::move(params), timeout);
}

core::Task<void> CodexAppServerClient::stop() { return stopOnQueue(shared_from_this()); }

CodexResult<std::filesystem::path> CodexAppServerClient::locateRuntime() {
  return locateCodexRuntime(workspace_, verifyRuntime_);
}

core::Task<CodexResult<std::string>> CodexAppServerClient::runtimeVersion(std::filesystem::path executable) {
  return readCodexRuntimeVersion(versionRunner_, std::move(executable));
}

core::Task<CodexResult<CodexRuntimeInfo>> CodexAppServerClient::startOnQueue(std::shared_ptr<CodexAppServerClient> self) {
  co_await core::resumeOn(self->queue_);
  if (self->isRunning()) {
    std::string path = self->channel_->executablePath();
    auto version = flattened(co_await self->runtimeVersion(path));
    if (!version)
      co_return core::Unexpected(std::move(version).error());
    co_return CodexRuntimeInfo{std::move(path), std::move(*version)};
  }
  auto located = self->locateRuntime();
  if (!located)
    co_return core::Unexpected(std::move(located).error());
  auto version = flattened(co_await self->runtimeVersion(*located));
  if (!version)
    co_return core::Unexpected(std::move(version).error());
  // Another start may have launched while the version was read.
  if (self->isRunning())
    co_return CodexRuntimeInfo{self->channel_->executablePath(), std::move(*version)};
  if (auto launched = self->launch(*located); !launched)
    co_return core::Unexpected(std::move(launched).error());

  // A process whose handshake failed is of no use: it is stopped, so the
  // next start launches afresh instead of finding it running.
  auto initialized =
      flattened(co_await requestOnQueue(self, "initialize", initializeParams(), false, handshakeTimeout));
  if (!initialized) {
    self->stopNow();
    co_return core::Unexpected(std::move(initialized).error());
  }
  auto notified = self->write(ClientValue::object(
      {{"method", ClientValue::string("initialized")}, {"params", ClientValue::object({})}}));
  if (!notified) {
    self->stopNow();
    co_return core::Unexpected(std::move(notified).error());
  }
  co_return CodexRuntimeInfo{located->string(), std::move(*version)};
}

CodexResult<void> CodexAppServerClient::launch(const std::filesystem::path &executable) {
  auto channel = std::make_unique<automation::StdioProcessChannel>(
      executable, std::vector<std::string>{"app-server", "--stdio"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, std::nullopt, maximumStderrBytes,
      deadlines_);
  std::uint64_t generation = ++launches_;
  core::Executor *queue = &queue_;
  std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
  // Both handlers run on the channel's queue in delivery order; posting each
  // to the client's queue keeps that order. A chunk is held until it has
  // been read here: the channel stops reading while its bound of chunks is
  // held, so a child that floods its output waits on its pipe.
  auto output = [queue, weak, generation](automation::StdioOutputChunk chunk) {
    queue->post([weak, generation, chunk = std::move(chunk)] {
      if (auto self = weak.lock())
        self->receive(generation, chunk.bytes.view());
    });
  };
  auto termination = [queue, weak, generation](std::int32_t status, std::string standardError) {
    queue->post([weak, generation, status, standardError = std::move(standardError)] {
      if (auto self = weak.lock())
        self->processEnded(generation, status, standardError);
    });
  };
  if (auto started = channel->start(output, termination); !started)
    return codexFailure(CodexAppServerFailure::processFailed, started.error().description());
  if (channel_) {
    // Its process has ended but the report is still on its way; the report
    // will find a successor and be ignored, so its callers are failed here.
    retiring_.emplace(generation_, std::move(channel_));
    discardedResultIDs_.clear();
    failEveryWaiter(CodexAppServerError(CodexAppServerFailure::terminated));
  }
  channel_ = std::move(channel);
  generation_ = generation;
  reader_.reset();
  bytesWritten_ = 0;
  requestEnds_.clear();
  return {};
}

core::Task<CodexResult<ClientValue>> CodexAppServerClient::requestOnQueue(std::shared_ptr<CodexAppServerClient> self,
                                                                          std::string method, ClientValue params,
                                                                          bool discardResult,
                                                                          core::Nanoseconds timeout,
                                                                          std::optional<KeptRequest> kept) {
  co_await core::resumeOn(self->queue_);
  if (!self->isRunning())
    co_return codexFailure(CodexAppServerFailure::terminated);
  std::int64_t id = self->nextRequestID_++;
  if (kept)
    self->keptRequests_.emplace(id, std::move(*kept));
  std::function<void(Waiter)> begin = [self, id, method = std::move(method), params = std::move(params),
                                       discardResult, timeout](Waiter waiter) {
    self->send(id, method, params, discardResult, timeout, std::move(waiter));
  };
  Answer answer = co_await core::awaitCallback<Answer>(std::move(begin));
  co_return answer;
}

core::Task<CodexResult<std::shared_ptr<const ClientValue>>>
CodexAppServerClient::keptRequestOnQueue(std::shared_ptr<CodexAppServerClient> self, std::string method,
                                         ClientValue params, core::Nanoseconds timeout) {
  auto key = json::encode(params, json::Style::plain);
  if (!key)
    co_return codexFailure(CodexAppServerFailure::processFailed,
                           "The message could not be encoded: " + key.error().message());
  auto value = std::make_shared<std::shared_ptr<const ClientValue>>();
  KeptRequest kept{method + '\n' + *key, value};
  // Built before the await: GCC 12 would destroy the call's temporaries twice.
  auto request = requestOnQueue(std::move(self), std::move(method), std::move(params), false, timeout, std::move(kept));
  auto answer = flattened(co_await std::move(request));
  if (!answer)
    co_return core::Unexpected(std::move(answer).error());
  // Set on the client's queue before the answer completed.
  co_return *value;
}

void CodexAppServerClient::send(std::int64_t id, const std::string &method, const ClientValue &params,
                                bool discardResult, core::Nanoseconds timeout, Waiter waiter) {
  pending_.emplace(id, std::move(waiter));
  if (discardResult)
    discardedResultIDs_.insert(id);
  // The timer is never cancelled: after an answer it finds nothing to fail.
  deadlines_.postAfter(timeout, [queue = &queue_, weak = weak_from_this(), id] {
    queue->post([weak, id] {
      if (auto self = weak.lock())
        self->timeOut(id);
    });
  });
  auto written = [queue = &queue_, weak = weak_from_this(), generation = generation_,
                  id](automation::AutomationResult<void> result) {
    queue->post([weak, generation, id, result = std::move(result)]() mutable {
      if (auto self = weak.lock())
        self->requestWritten(generation, id, std::move(result));
    });
  };
  auto sent = write(ClientValue::object({{"id", ClientValue::number(static_cast<double>(id))},
                                         {"method", ClientValue::string(method)},
                                         {"params", params}}),
                    std::move(written));
  if (sent) {
    requestEnds_[id] = bytesWritten_;
  } else {
    discardedResultIDs_.erase(id);
    bool full = sent.error().automationError &&
                sent.error().automationError->kind == automation::AutomationFailure::outputLimitExceeded;
    complete(id, core::Unexpected(std::move(sent).error()));
    // Megabytes the child has not taken: it is no longer reading.
    if (full)
      stoppedReading();
  }
}

CodexResult<void> CodexAppServerClient::write(const ClientValue &message,
                                              std::function<void(automation::AutomationResult<void>)> written) {
  if (!channel_)
    return codexFailure(CodexAppServerFailure::terminated);
  auto text = json::encode(message, json::Style::plain);
  if (!text)
    return codexFailure(CodexAppServerFailure::processFailed,
                        "The message could not be encoded: " + text.error().message());
  *text += '\n';
  const std::size_t size = text->size();
  if (auto accepted = channel_->write(std::move(*text), std::move(written)); !accepted)
    return core::Unexpected(CodexAppServerError(std::move(accepted).error()));
  bytesWritten_ += size;
  return {};
}

void CodexAppServerClient::requestWritten(std::uint64_t generation, std::int64_t id,
                                          automation::AutomationResult<void> result) {
  if (!channel_ || generation != generation_)
    return;
  // A stop or the child's end fails every caller on its own road.
  if (!result && result.error().kind != automation::AutomationFailure::cancelled &&
      result.error().kind != automation::AutomationFailure::targetUnavailable) {
    discardedResultIDs_.erase(id);
    complete(id, core::Unexpected(CodexAppServerError(std::move(result).error())));
  }
}

void CodexAppServerClient::stoppedReading() {
  if (!channel_)
    return;
  // Given up as a process that ended: its callers fail, and its owner
  // learns of it as of any other end and restarts it.
  channel_->stop();
  retiring_.emplace(generation_, std::move(channel_));
  reader_.reset();
  discardedResultIDs_.clear();
  requestEnds_.clear();
  failEveryWaiter(CodexAppServerError(CodexAppServerFailure::processFailed, stoppedReadingDetail));
  emit(CodexAppServerEventTerminated{stoppedReadingDetail});
}

core::Task<void> CodexAppServerClient::stopOnQueue(std::shared_ptr<CodexAppServerClient> self) {
  co_await core::resumeOn(self->queue_);
  self->stopNow();
}

bool CodexAppServerClient::isRunning() const { return channel_ && channel_->isRunning(); }

void CodexAppServerClient::timeOut(std::int64_t id) {
  if (!pending_.contains(id))
    return;
  auto end = requestEnds_.find(id);
  if (!channel_ || end == requestEnds_.end()) {
    discardedResultIDs_.erase(id);
    return complete(id, codexFailure(CodexAppServerFailure::timeout));
  }
  // Asked of the channel behind the writes already handed to it, so a
  // write that has simply not been tried yet does not count as refused.
  channel_->reportTakenBytes([queue = &queue_, weak = weak_from_this(), generation = generation_,
                              id](std::uint64_t taken) {
    queue->post([weak, generation, id, taken] {
      if (auto self = weak.lock())
        self->timeOutChecked(generation, id, taken);
    });
  });
}

void CodexAppServerClient::timeOutChecked(std::uint64_t generation, std::int64_t id, std::uint64_t takenBytes) {
  if (!channel_ || generation != generation_ || !pending_.contains(id))
    return;
  // A slow answer is a time-out; a request the child has not even taken
  // in all that time means it no longer reads at all.
  if (auto end = requestEnds_.find(id); end != requestEnds_.end() && end->second > takenBytes)
    return stoppedReading();
  discardedResultIDs_.erase(id);
  complete(id, codexFailure(CodexAppServerFailure::timeout));
}

void CodexAppServerClient::complete(std::int64_t id, Answer answer) {
  requestEnds_.erase(id);
  keptRequests_.erase(id);
  auto waiter = pending_.find(id);
  if (waiter == pending_.end())
    return;
  Waiter resume = std::move(waiter->second);
  pending_.erase(waiter);
  resume(std::move(answer));
}

void CodexAppServerClient::receive(std::uint64_t generation, std::string_view chunk) {
  if (!channel_ || generation != generation_)
    return;
  reader_.consume(chunk, *this);
}

void CodexAppServerClient::processEnded(std::uint64_t generation, std::int32_t status,
                                        const std::string &standardError) {
  if (!channel_ || generation != generation_) {
    retiring_.erase(generation);
    diagnose(CodexAppServerDiagnostic::Kind::staleExitReport,
             "The exit of a stopped or replaced Codex App Server was ignored (status " +
                 std::to_string(status) + ")");
    return;
  }
  std::string detail = domain::nonBlankString(standardError).value_or("exit " + std::to_string(status));
  channel_.reset();
  reader_.reset();
  discardedResultIDs_.clear();
  requestEnds_.clear();
  failEveryWaiter(CodexAppServerError(CodexAppServerFailure::processFailed, detail));
  emit(CodexAppServerEventTerminated{detail});
}

void CodexAppServerClient::stopNow() {
  if (channel_) {
    channel_->stop();
    retiring_.emplace(generation_, std::move(channel_));
  }
  reader_.reset();
  discardedResultIDs_.clear();
  requestEnds_.clear();
  failEveryWaiter(CodexAppServerError(CodexAppServerFailure::terminated));
}

void CodexAppServerClient::failEveryWaiter(const CodexAppServerError &error) {
  // Emptied first: a resumed caller may start new requests.
  keptRequests_.clear();
  auto waiting = std::exchange(pending_, {});
  for (auto &[id, waiter] : waiting)
    waiter(core::Unexpected(error));
}

void CodexAppServerClient::emit(const CodexAppServerEvent &event) {
  if (onEvent_)
    onEvent_(event);
}

void CodexAppServerClient::diagnose(CodexAppServerDiagnostic::Kind kind, std::string detail) {
  if (onDiagnostic_)
    onDiagnostic_(CodexAppServerDiagnostic{kind, std::move(detail)});
}

bool CodexAppServerClient::isDiscardedResult(std::int64_t id) { return discardedResultIDs_.contains(id); }

void CodexAppServerClient::discardedResultEnded(std::int64_t id) {
  discardedResultIDs_.erase(id);
  complete(id, ClientValue::object({}));
}

void CodexAppServerClient::lineSkipped(std::size_t bytesHeld) {
  diagnose(CodexAppServerDiagnostic::Kind::lineTooLong,
           "A Codex App Server line longer than its limit was skipped after " + std::to_string(bytesHeld) +
               " bytes");
}

void CodexAppServerClient::line(std::string_view text) {
  if (auto id = discardedResultHead(text); id && discardedResultIDs_.contains(*id)) {
    discardedResultEnded(*id);
    return;
  }
  if (keptAnswerRepeated(text))
    return;
  auto message = classifyCodexAppServerLine(text);
  if (auto *response = std::get_if<CodexAppServerResponse>(&message)) {
    discardedResultIDs_.erase(response->id);
    if (response->result)
      answered(response->id, text, std::move(*response->result));
    else
      complete(response->id, codexFailure(CodexAppServerFailure::rpc, std::move(response->errorMessage)));
  } else if (auto *request = std::get_if<CodexAppServerEventRequest>(&message)) {
    emit(std::move(*request));
  } else if (auto *notification = std::get_if<CodexAppServerEventNotification>(&message)) {
    emit(std::move(*notification));
  }
}

bool CodexAppServerClient::keptAnswerRepeated(std::string_view text) {
  auto head = resultHead(text);
  if (!head)
    return false;
  auto request = keptRequests_.find(head->id);
  if (request == keptRequests_.end() || !pending_.contains(head->id))
    return false;
  auto kept = keptAnswers_.find(request->second.key);
  if (kept == keptAnswers_.end() || kept->second.text != text.substr(head->resultAt))
    return false;
  *request->second.value = kept->second.value;
  complete(head->id, ClientValue::null());
  return true;
}

void CodexAppServerClient::answered(std::int64_t id, std::string_view text, ClientValue result) {
  auto request = keptRequests_.find(id);
  if (request == keptRequests_.end())
    return complete(id, std::move(result));
  auto value = std::make_shared<const ClientValue>(std::move(result));
  const std::string &key = request->second.key;
  // Kept for the next answer only when the line's head names this id (a
  // key repeated later in the line wins), so that the same text after the
  // head always means the same response.
  auto head = resultHead(text);
  if (head && head->id == id) {
    // Each page of a list has parameters of its own; a runtime whose page
    // cursors never repeat must not make the kept answers grow for ever.
    if (!keptAnswers_.contains(key) && keptAnswers_.size() >= maximumKeptAnswers)
      keptAnswers_.clear();
    keptAnswers_.insert_or_assign(key, KeptAnswer{std::string(text.substr(head->resultAt)), value});
  } else {
    keptAnswers_.erase(key);
  }
  *request->second.value = std::move(value);
  complete(id, ClientValue::null());
}

} // namespace vesk::clients
