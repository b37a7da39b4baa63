/*
 * Keeps one registered connection to a desktop application over a Unix socket and runs requests,
 * broadcasts and thread operations on it. Operations move to the client's queue before they touch
 * its state, and callbacks from the channel and the timers are posted back there. Connecting opens
 * the socket, checks the peer's user, starts the read loop and registers for a client ID, which
 * broadcasts need. Incoming frames either answer a pending request or update the stored state of a
 * followed conversation, which informs the handlers and resumes a waiting follow. Thread
 * operations build on this: connect, follow, send one request, clean up.
 */
#include "clients/chatgpt/ChatGPTIPCClient.h"

#include <filesystem>
#include <unistd.h>
#include <system_error>
#include <utility>
#include <vector>

#include "core/Unicode.h"
#include "core/Uuid.h"

namespace vesk::clients {

using domain::ClientValue;
using domain::CodexApprovalDecision;

namespace {

// Converts to fractional seconds, the unit the channel and the request envelope take:
// 1,500,000,000 ns becomes 1.5.
double seconds(core::Nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

ChatGPTIPCError failure(ChatGPTIPCFailure kind, std::string detail = {}) {
  return ChatGPTIPCError(kind, std::move(detail));
}

// Returns null both when the value is not an object and when the key is absent, so callers need a
// single check. The pointer refers into the given value and must not outlive or survive a change
// of it.
const ClientValue *memberOf(const ClientValue &value, const char *key) {
  const auto *object = value.asObject();
  if (!object)
    return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}


// A task that ended without its value (cancelled, or ended by an exception)
// reaches the caller as the channel's disconnection.
template <class T>
ChatGPTIPCResult<T> flat(core::TaskResult<ChatGPTIPCResult<T>> result) {
  if (!result)
    return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed, result.error().message()));
  // The inner result passes through unchanged and keeps its own error kind; only a task without a
  // value is mapped to connectionClosed.
  return std::move(*result);
}

// Starting and stopping to follow use the same message and differ only in the boolean.
ClientValue followingParams(const std::string &threadID, bool following) {
  return ClientValue::object({{"conversationId", ClientValue::string(threadID)},
                              {"hostId", ClientValue::string("local")},
                              {"following", ClientValue::boolean(following)}});
}

} // namespace

// The effective user ID is the one the process acts with. The call cannot fail, so there is no
// error value to look for before the cast.
std::uint32_t ChatGPTIPCClientDependencies::currentEffectiveUserID() { return static_cast<std::uint32_t>(::geteuid()); }

// The client must be owned by a shared_ptr from the start, because its methods call
// shared_from_this and weak_from_this.
std::shared_ptr<ChatGPTIPCClient> ChatGPTIPCClient::make(ChatGPTIPCClientDependencies dependencies) {
  return std::shared_ptr<ChatGPTIPCClient>(new ChatGPTIPCClient(std::move(dependencies)));
}

// Stores the dependencies and opens nothing. Only socketPath is moved out of the parameter, so the
// remaining members can still be read from it.
ChatGPTIPCClient::ChatGPTIPCClient(ChatGPTIPCClientDependencies dependencies)
    : socketPath_(std::move(dependencies.socketPath)), expectedPeerUserID_(dependencies.expectedPeerUserID),
      queue_(dependencies.queue),
      deadlines_(dependencies.deadlines) {}

ChatGPTIPCClient::~ChatGPTIPCClient() {
  // Closed here, while the client's queue still exists, so that a read that
  // completes during the close still finds the queue it reports to.
  if (connection_)
    connection_->close();
}

// Replaces the whole set of handlers. A handler left empty is skipped when a state arrives, and
// states that arrived earlier are not delivered again.
core::Task<void> ChatGPTIPCClient::setHandlers(Handlers handlers) {
  auto self = shared_from_this();
  co_await core::resumeOn(self->queue_);
  self->handlers_ = std::move(handlers);
}

// Gives the last stored state of the thread. It is empty before the first snapshot, after a
// disconnect, after unfollowing, and after patches that could not be applied.
core::Task<std::optional<FollowedConversationState>> ChatGPTIPCClient::followedConversationState(std::string threadID) {
  auto self = shared_from_this();
  co_await core::resumeOn(self->queue_);
  auto found = self->followedConversationStates_.find(threadID);
  if (found == self->followedConversationStates_.end())
    co_return std::nullopt;
  co_return found->second;
}

// The connection is set as soon as an attempt begins, the ID only after the initialize request was
// answered, so an attempt in progress does not count as registered.
bool ChatGPTIPCClient::isRegistered() const { return connection_ && clientID_; }

// ---- connection ----

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::connect() { return connectOnQueue(shared_from_this()); }

// Does nothing if already registered. Otherwise it clears what is left of an earlier connection,
// opens the socket, checks the peer, starts reading, asks for a client ID and follows the desired
// threads again. Every await lets other work run on the queue, so the generation is compared after
// the socket steps; a changed one means that this attempt has been replaced or closed and must
// leave the current state alone.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::connectOnQueue(Self self) {
  co_await core::resumeOn(self->queue_);
  if (self->isRegistered())
    co_return ChatGPTIPCResult<void>();
  // With the error code overload a path that cannot be examined counts as missing and does not
  // throw.
  std::error_code ignored;
  if (!std::filesystem::exists(self->socketPath_, ignored))
    co_return core::Unexpected(failure(ChatGPTIPCFailure::socketUnavailable));
  // Ends a half-open attempt and fails its waiting callers. It also empties the set of active
  // threads, so that all desired threads are announced again on the new connection.
  self->disconnectNow(failure(ChatGPTIPCFailure::connectionClosed));

  // Identifies this attempt. If it holds 5 and a newer attempt begins, disconnectNow raises the
  // number to 6 and this line to 7, so the older attempt sees a mismatch and gives up.
  std::uint64_t generation = ++self->connectionGeneration_;
  auto made = automation::UnixSocketChannel::make(self->socketPath_, queueLabel, &self->deadlines_);
  if (!made)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionFailed, made.error().message()));
  std::shared_ptr<automation::UnixSocketChannel> channel = std::move(*made);
  // Stored before the socket is open, so that a disconnect during the opening finds the channel
  // and can close it.
  self->connection_ = channel;
  core::AwaitCallback<automation::AutomationResult<void>>::Begin open = [channel](std::function<void(automation::AutomationResult<void>)> done) {
    channel->connect(seconds(openTimeout), std::move(done));
  };
  auto opened = co_await core::awaitCallback<automation::AutomationResult<void>>(std::move(open));
  if (!opened) {
    // Only the attempt that is still current may tear down.
    if (self->connectionGeneration_ == generation)
      self->disconnectNow(failure(ChatGPTIPCFailure::connectionFailed, opened.error().message()));
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionFailed, opened.error().message()));
  }
  // The open can succeed after a disconnect or a newer attempt has taken over; this channel is
  // then no longer the client's own.
  if (self->connectionGeneration_ != generation || self->connection_ != channel)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  // Anyone can put a socket at that path; only a peer of this user may
  // receive the host's requests.
  core::AwaitCallback<automation::AutomationResult<std::uint32_t>>::Begin askPeer = [channel](
      std::function<void(automation::AutomationResult<std::uint32_t>)> done) { channel->peerUserID(std::move(done)); };
  auto peer = co_await core::awaitCallback<automation::AutomationResult<std::uint32_t>>(std::move(askPeer));
  if (self->connectionGeneration_ != generation || self->connection_ != channel)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  // A peer whose user cannot be determined is treated like one of another user. This method starts
  // the read loop and sends the initialize request only after the check has passed.
  if (!peer || *peer != self->expectedPeerUserID_) {
    std::string reason = peer ? "the socket's peer runs as user " + std::to_string(*peer) + ", not as user " +
                                    std::to_string(self->expectedPeerUserID_)
                              : "the socket's peer is unknown: " + peer.error().message();
    self->disconnectNow(failure(ChatGPTIPCFailure::connectionFailed, reason));
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionFailed, reason));
  }
  // Reading has to start before the initialize request, because its answer arrives through the
  // read loop; without it the request would run into its timeout.
  self->readNext(generation);

  ClientValue::Object initializeParams;
  initializeParams.emplace(std::string("clientType"), ClientValue::string(std::string("vesk-nimbo-helper")));
  // No client ID exists yet, so the request goes out under a fixed placeholder as its source.
  auto result = flat(co_await requestOnQueue(self, std::string("initialize"), ClientValue::object(std::move(initializeParams)), 0,
                                             std::string("initializing-client"), initializeTimeout));
  if (!result)
    co_return core::Unexpected(result.error());
  const ClientValue *clientID = memberOf(*result, "clientId");
  // Trimming only decides whether the ID is blank. The ID is stored exactly as it was received,
  // since later messages have to carry it back.
  if (!clientID || !clientID->asString() || core::unicode::trimmed(*clientID->asString()).empty()) {
    self->disconnectNow(failure(ChatGPTIPCFailure::incompatibleResponse));
    co_return core::Unexpected(failure(ChatGPTIPCFailure::incompatibleResponse));
  }
  // From here on isRegistered is true. It has to be set before the loop below, as a broadcast
  // without a client ID is refused.
  self->clientID_ = *clientID->asString();

  // Works on a copy, because updateOnQueue can replace the set while a write is awaited, which
  // would invalidate an iterator into it.
  std::vector<std::string> desired(self->desiredFollowedThreadIDs_.begin(), self->desiredFollowedThreadIDs_.end());
  for (const auto &thread : desired) {
    auto written = flat(co_await self->setFollowing(true, thread));
    if (!written)
      co_return core::Unexpected(written.error());
    // Marked active only after the write succeeded. A thread that was not reached stays out of the
    // set, so updateOnQueue still counts it as missing.
    self->activeFollowedThreadIDs_.insert(thread);
  }
  co_return ChatGPTIPCResult<void>();
}

// Moves to the queue first, so the teardown cannot overlap with other work there. The given error
// is what pending requests and waiting follows receive.
core::Task<void> ChatGPTIPCClient::disconnect(ChatGPTIPCError error) {
  auto self = shared_from_this();
  co_await core::resumeOn(self->queue_);
  self->disconnectNow(error);
}

// Tears everything down at once and may be called without a connection. The desired threads are
// deliberately not touched: they are what connectOnQueue follows again next time.
void ChatGPTIPCClient::disconnectNow(const ChatGPTIPCError &error) {
  if (auto channel = std::exchange(connection_, nullptr)) {
    // A new generation keeps the old channel's pending read from acting.
    ++connectionGeneration_;
    // The close is posted, so it runs after the current piece of queue work. The capture keeps the
    // channel alive until then, although the member has already been cleared.
    queue_.post([channel] { channel->close(); });
  }
  clientID_.reset();
  // Bytes of an unfinished frame from the old stream would otherwise be put in front of the first
  // frame of the next connection.
  frameDecoder_.reset();
  // The map is emptied before anyone is resumed, so a caller that reacts with a new request adds
  // it to the fresh map and not to the one being walked. The follow waiters below are handled the
  // same way.
  auto requests = std::exchange(pendingRequests_, {});
  for (auto &[id, pending] : requests)
    pending.resume(core::Unexpected(error));
  auto waiters = std::exchange(ownerWaiters_, {});
  for (auto &[thread, waiter] : waiters)
    waiter.resume(core::Unexpected(error));
  // Neither set is valid without the connection: following has to be announced again, and patches
  // can no longer be applied to a state that missed changes.
  activeFollowedThreadIDs_.clear();
  followedConversationStates_.clear();
}

// ---- sending ----

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::sendEnvelope(ClientValue envelope) {
  if (!connection_)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  // Encoded before anything is written, so an envelope that cannot be encoded leaves the stream
  // untouched.
  auto frame = encodeChatGPTIPCEnvelope(envelope);
  if (!frame)
    co_return core::Unexpected(frame.error());
  // A local owner keeps the channel alive during the write even if a disconnect clears the member
  // meanwhile.
  auto channel = connection_;
  // The callback moves the bytes out of this shared buffer, so it is good for a single call.
  auto bytes = std::make_shared<core::Data>(core::Data::fromString(*frame));
  core::AwaitCallback<automation::AutomationResult<void>>::Begin write = [channel, bytes](std::function<void(automation::AutomationResult<void>)> done) {
    channel->send(std::move(*bytes), std::move(done));
  };
  auto sent = co_await core::awaitCallback<automation::AutomationResult<void>>(std::move(write));
  if (!sent)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionFailed, sent.error().message()));
  co_return ChatGPTIPCResult<void>();
}

core::Task<ChatGPTIPCResult<ClientValue>> ChatGPTIPCClient::request(std::string method, ClientValue params,
                                                                    int version, std::string sourceClientID,
                                                                    core::Nanoseconds timeout) {
  return requestOnQueue(shared_from_this(), std::move(method), std::move(params), version, std::move(sourceClientID),
                        timeout);
}

// Turns the callback style of startRequest into an awaitable answer. Each call gets a random ID,
// by which the response is matched, so several requests can be open at once and be answered in
// another order.
core::Task<ChatGPTIPCClient::Answer> ChatGPTIPCClient::requestOnQueue(Self self, std::string method,
                                                                      ClientValue params, int version,
                                                                      std::string sourceClientID,
                                                                      core::Nanoseconds timeout) {
  co_await core::resumeOn(self->queue_);
  std::string requestID = core::Uuid::random().string();
  // The envelope also carries the timeout in seconds, while startRequest enforces the same limit
  // locally.
  auto envelope = std::make_shared<ClientValue>(
      makeChatGPTIPCRequest(requestID, sourceClientID, version, method, std::move(params), seconds(timeout)));
  // The raw pointer is enough, because self stays in this coroutine's frame until the answer has
  // arrived.
  ChatGPTIPCClient *client = self.get();
  core::AwaitCallback<Answer>::Begin begin = [client, requestID, method, envelope, timeout](Resume resume) {
    client->startRequest(requestID, method, *envelope, timeout, std::move(resume));
  };
  co_return co_await core::awaitCallback<Answer>(std::move(begin));
}

// Registers the request and sends it. It ends through whichever comes first: the response, the
// timer, a failed write or a disconnect. That one removes the entry, and the others then find
// nothing under the ID.
void ChatGPTIPCClient::startRequest(std::string requestID, std::string method, const ClientValue &envelope,
                                    core::Nanoseconds timeout, Resume resume) {
  // Stored before sending, so even an immediate answer finds its entry.
  pendingRequests_[requestID] = PendingRequest{method, std::move(resume)};
  std::weak_ptr<ChatGPTIPCClient> weak = weak_from_this();
  core::Executor *queue = &queue_;
  // Never cancelled: firing for an id no longer pending does nothing.
  (void)deadlines_.postAfter(timeout, [weak, queue, requestID] {
    // The timer only posts to the queue, because the map of pending requests must not be changed
    // while queue work is using it.
    queue->post([weak, requestID] {
      if (auto self = weak.lock())
        self->expirePendingRequest(requestID);
    });
  });
  // Checked after the entry exists, so this failure takes the same path as the others and the
  // caller is resumed through failPendingRequest.
  if (!connection_) {
    failPendingRequest(requestID, failure(ChatGPTIPCFailure::connectionClosed));
    return;
  }
  auto frame = encodeChatGPTIPCEnvelope(envelope);
  if (!frame) {
    failPendingRequest(requestID, frame.error());
    return;
  }
  // A successful write resolves nothing; the request stays open until its response. Only a failed
  // write ends it early.
  connection_->send(core::Data::fromString(*frame), [weak, queue, requestID](automation::AutomationResult<void> sent) {
    if (sent)
      return;
    queue->post([weak, requestID, text = sent.error().message()] {
      if (auto self = weak.lock())
        self->failPendingRequest(requestID, failure(ChatGPTIPCFailure::connectionFailed, text));
    });
  });
}

void ChatGPTIPCClient::expirePendingRequest(const std::string &requestID) {
  failPendingRequest(requestID, failure(ChatGPTIPCFailure::timeout));
}

// Does nothing for an unknown ID, which lets timer, write and response race without resuming a
// caller twice. The entry is erased before the call, since the resumed caller may change the map.
void ChatGPTIPCClient::failPendingRequest(const std::string &requestID, ChatGPTIPCError error) {
  auto found = pendingRequests_.find(requestID);
  if (found == pendingRequests_.end())
    return;
  auto resume = std::move(found->second.resume);
  pendingRequests_.erase(found);
  resume(core::Unexpected(std::move(error)));
}

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::broadcast(std::string method, int version, ClientValue params) {
  return broadcastOnQueue(shared_from_this(), std::move(method), version, std::move(params));
}

// Needs a registered client, because the message names it as the source. Success means that the
// message was written, not that anyone acted on it.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::broadcastOnQueue(Self self, std::string method, int version,
                                                                      ClientValue params) {
  co_await core::resumeOn(self->queue_);
  if (!self->clientID_)
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  co_return flat(co_await self->sendEnvelope(makeChatGPTIPCBroadcast(*self->clientID_, version, method, std::move(params))));
}

// Sends the announcement and no more. Updating the set of active threads is left to the callers,
// which do so once the write has succeeded.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::setFollowing(bool following, std::string threadID) {
  return broadcastOnQueue(shared_from_this(), std::string("thread-stream-following-changed"), 1,
                          followingParams(threadID, following));
}

// ---- receiving ----

void ChatGPTIPCClient::readNext(std::uint64_t generation) {
  // Ends the read loop of a connection that has been replaced or closed.
  if (generation != connectionGeneration_ || !connection_)
    return;
  std::weak_ptr<ChatGPTIPCClient> weak = weak_from_this();
  core::Executor *queue = &queue_;
  // One read is outstanding at a time; received asks for the next. The callback holds the client
  // weakly, so a read waiting for data does not keep it alive.
  connection_->receive(maximumReadBytes, [weak, queue, generation](automation::AutomationResult<core::Data> bytes) {
    queue->post([weak, generation, bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock())
        self->received(generation, std::move(bytes));
    });
  });
}

// Handles one chunk of the stream. A read error, the end of the stream, a broken frame and an
// undecodable message all close the connection, and with it fail whatever is pending.
void ChatGPTIPCClient::received(std::uint64_t generation, automation::AutomationResult<core::Data> bytes) {
  if (generation != connectionGeneration_)
    return;
  if (!bytes) {
    disconnectNow(failure(ChatGPTIPCFailure::connectionFailed, bytes.error().message()));
    return;
  }
  // A successful read without bytes means that the peer has closed its side.
  if (bytes->bytes.empty()) {
    disconnectNow(failure(ChatGPTIPCFailure::connectionClosed));
    return;
  }
  // A chunk need not match the message boundaries: it can end inside a frame or contain several,
  // so it may give no body or many.
  auto bodies = frameDecoder_.append(
      std::string_view(reinterpret_cast<const char *>(bytes->bytes.data()), bytes->bytes.size()));
  if (!bodies) {
    disconnectNow(bodies.error());
    return;
  }
  for (const auto &body : *bodies) {
    auto message = decodeChatGPTIPCBody(body);
    if (!message) {
      disconnectNow(message.error());
      return;
    }
    handleMessage(*message);
    // A handler may not disconnect, but a state change can resume callers
    // that do; stop once this connection is gone.
    if (generation != connectionGeneration_)
      return;
  }
  // Asked for only after the whole chunk has been handled, which keeps messages in order. Patches
  // depend on that, as each one builds on the revision before it.
  readNext(generation);
}

// Sorts messages by type. A message that lacks a needed field, or has it in another form, is
// ignored and does not close the connection.
void ChatGPTIPCClient::handleMessage(const ClientValue &message) {
  const ClientValue *type = memberOf(message, "type");
  if (!type || !type->asString())
    return;
  if (*type->asString() == "response") {
    const ClientValue *requestID = memberOf(message, "requestId");
    if (!requestID || !requestID->asString())
      return;
    auto found = pendingRequests_.find(*requestID->asString());
    // The request may already have timed out or failed, so a late response is dropped.
    if (found == pendingRequests_.end())
      return;
    // Taken out of the map before resuming, so that the timer finds nothing later and the caller
    // can start new requests at once.
    PendingRequest pending = std::move(found->second);
    pendingRequests_.erase(found);
    const ClientValue *resultType = memberOf(message, "resultType");
    if (resultType && resultType->asString() && *resultType->asString() == "success") {
      const ClientValue *result = memberOf(message, "result");
      // A success without a result becomes an empty object, so callers always have a value to look
      // into.
      pending.resume(result ? *result : ClientValue::object({}));
      return;
    }
    const ClientValue *error = memberOf(message, "error");
    // A blank or missing error text is replaced by one that names the method, for example "ChatGPT
    // rejected initialize".
    if (error && error->asString() && !core::unicode::trimmed(*error->asString()).empty())
      pending.resume(core::Unexpected(failure(ChatGPTIPCFailure::requestFailed, *error->asString())));
    else
      pending.resume(core::Unexpected(failure(ChatGPTIPCFailure::requestFailed, "ChatGPT rejected " + pending.method)));
    return;
  }
  if (*type->asString() == "broadcast") {
    const ClientValue *method = memberOf(message, "method");
    if (!method || !method->asString() || *method->asString() != "thread-stream-state-changed")
      return;
    const ClientValue *params = memberOf(message, "params");
    if (!params || !params->asObject())
      return;
    const ClientValue *thread = memberOf(*params, "conversationId");
    const ClientValue *change = memberOf(*params, "change");
    if (!thread || !thread->asString() || !change)
      return;
    applyStateChange(*change, *thread->asString());
  }
  // Requests from the desktop application are never answered.
}

// ---- followed conversations ----

void ChatGPTIPCClient::applyStateChange(const ClientValue &change, const std::string &threadID) {
  // Brings the stored state of one thread up to date. A snapshot replaces it entirely; patches are
  // accepted only if they continue exactly the stored revision. Anything else of type patches
  // drops the state and asks for a new snapshot.
  const auto *object = change.asObject();
  if (!object || object->empty())
    return;
  const ClientValue *type = memberOf(change, "type");
  if (!type || !type->asString())
    return;
  if (*type->asString() == "snapshot") {
    const ClientValue *state = memberOf(change, "conversationState");
    const ClientValue *revision = memberOf(change, "revision");
    std::optional<std::int64_t> number =
        revision && revision->asNumber() ? chatGPTIPCInteger(*revision->asNumber()) : std::nullopt;
    // A snapshot without a state or a usable revision fails a waiting follow at once instead of
    // leaving it to its timeout. A state stored earlier stays.
    if (!state || !number) {
      failOwnerWaiter(threadID, failure(ChatGPTIPCFailure::incompatibleResponse));
      return;
    }
    // Stored before the handlers and the waiter are called, so that both find the new state if
    // they ask for it.
    followedConversationStates_[threadID] = FollowedConversationState{*number, *state};
    notifyHandlers(*state, threadID);
    auto waiter = ownerWaiters_.find(threadID);
    if (waiter != ownerWaiters_.end()) {
      // Moved out and erased before the call, because the resumed caller may follow the same
      // thread again.
      auto resume = std::move(waiter->second.resume);
      ownerWaiters_.erase(waiter);
      resume(*state);
    }
    return;
  }
  if (*type->asString() == "patches") {
    const ClientValue *base = memberOf(change, "baseRevision");
    const ClientValue *revision = memberOf(change, "revision");
    const ClientValue *patches = memberOf(change, "patches");
    auto stored = followedConversationStates_.find(threadID);
    std::optional<std::int64_t> baseNumber =
        base && base->asNumber() ? chatGPTIPCInteger(*base->asNumber()) : std::nullopt;
    std::optional<std::int64_t> revisionNumber =
        revision && revision->asNumber() ? chatGPTIPCInteger(*revision->asNumber()) : std::nullopt;
    // With revision 7 stored, patches from base 7 to revision 8 are applied and 8 is stored.
    // Patches based on 8 would mean that a change was missed, so they are not applied.
    if (baseNumber && revisionNumber && patches && patches->asArray() && stored != followedConversationStates_.end() &&
        stored->second.revision == *baseNumber) {
      // The stored state is moved in: a failed list drops it anyway.
      auto applied = applyConversationPatches(*patches->asArray(), std::move(stored->second.conversationState));
      if (applied) {
        stored->second = FollowedConversationState{*revisionNumber, std::move(*applied)};
        notifyHandlers(stored->second.conversationState, threadID);
        return;
      }
    }
    // Reached for malformed patches, a revision gap and a failed application. In the last case the
    // stored state has been moved from, so it must not stay in the map.
    if (stored != followedConversationStates_.end())
      followedConversationStates_.erase(stored);
    resync(threadID);
  }
}

// Announces the following once more to obtain a fresh snapshot. Threads that are followed merely
// for the length of an operation are left out.
void ChatGPTIPCClient::resync(const std::string &threadID) {
  if (!desiredFollowedThreadIDs_.contains(threadID))
    return;
  std::weak_ptr<ChatGPTIPCClient> weak = weak_from_this();
  // Posted, so the announcement starts after the current message has been dealt with. By then the
  // client may be gone, hence the weak pointer.
  queue_.post([weak, threadID] {
    auto self = weak.lock();
    if (!self)
      return;
    core::start(self->queue_, self->setFollowing(true, threadID), [](core::TaskResult<ChatGPTIPCResult<void>>) {});
  });
}

// Each value is worked out from the full state, not from the change. Handlers are therefore called
// for every new state, also with a value they have already been given.
void ChatGPTIPCClient::notifyHandlers(const ClientValue &state, const std::string &threadID) {
  if (handlers_.conversationState)
    handlers_.conversationState(threadID, threadAttention(state));
  if (handlers_.conversationServiceTier)
    handlers_.conversationServiceTier(threadID, serviceTier(state));
  if (handlers_.conversationPermission)
    handlers_.conversationPermission(threadID, permissionProfile(state));
  if (handlers_.conversationCollaborationMode)
    handlers_.conversationCollaborationMode(threadID, collaborationMode(state));
}

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::updateFollowedThreads(std::set<std::string> threadIDs) {
  return updateOnQueue(shared_from_this(), std::move(threadIDs));
}

// Brings the followed threads in line with the given set. With a, b active and b, c desired, it
// stops a and starts c. The set is stored before connecting, so a connection that has to be opened
// first already follows all of it and nothing is missing afterwards.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::updateOnQueue(Self self, std::set<std::string> threadIDs) {
  co_await core::resumeOn(self->queue_);
  self->desiredFollowedThreadIDs_ = std::move(threadIDs);
  auto connected = flat(co_await connectOnQueue(self));
  if (!connected)
    co_return connected;
  // Collected first, because the loop below awaits and erases from the set that is being compared.
  std::vector<std::string> stale;
  for (const auto &thread : self->activeFollowedThreadIDs_)
    if (!self->desiredFollowedThreadIDs_.contains(thread))
      stale.push_back(thread);
  for (const auto &thread : stale) {
    auto written = flat(co_await self->setFollowing(false, thread));
    if (!written)
      co_return written;
    // Removed only after the write succeeded; after a failure the thread still counts as active
    // and is stale again in the next call.
    self->activeFollowedThreadIDs_.erase(thread);
    self->followedConversationStates_.erase(thread);
    // No further changes will arrive for this thread, so its last reported attention is taken back
    // explicitly.
    if (self->handlers_.conversationState)
      self->handlers_.conversationState(thread, ChatGPTThreadAttention::none);
  }
  std::vector<std::string> missing;
  for (const auto &thread : self->desiredFollowedThreadIDs_)
    if (!self->activeFollowedThreadIDs_.contains(thread))
      missing.push_back(thread);
  for (const auto &thread : missing) {
    auto written = flat(co_await self->setFollowing(true, thread));
    if (!written)
      co_return written;
    self->activeFollowedThreadIDs_.insert(thread);
  }
  co_return ChatGPTIPCResult<void>();
}

core::Task<ChatGPTIPCResult<ClientValue>> ChatGPTIPCClient::follow(std::string threadID, core::Nanoseconds timeout) {
  return followOnQueue(shared_from_this(), std::move(threadID), timeout);
}

// Announces the following and waits for the next snapshot of the thread. It does not stop
// following, neither on success nor on failure; that is the job of cleanUp in the callers.
core::Task<ChatGPTIPCClient::Answer> ChatGPTIPCClient::followOnQueue(Self self, std::string threadID,
                                                                     core::Nanoseconds timeout) {
  co_await core::resumeOn(self->queue_);
  // There is room for one waiter per thread. Storing a second would overwrite the first, whose
  // caller would then never be resumed.
  if (self->ownerWaiters_.contains(threadID))
    co_return core::Unexpected(failure(ChatGPTIPCFailure::ownerUnavailable));
  ChatGPTIPCClient *client = self.get();
  core::AwaitCallback<Answer>::Begin begin = [client, threadID, timeout](Resume resume) {
    // Tells waiters for the same thread apart. If waiter 4 was answered and waiter 5 now waits,
    // the timer of 4 finds token 5 and leaves it alone.
    std::uint64_t token = client->nextWaiterToken_++;
    client->ownerWaiters_[threadID] = OwnerWaiter{token, std::move(resume)};
    std::weak_ptr<ChatGPTIPCClient> weak = client->weak_from_this();
    core::Executor *queue = &client->queue_;
    // The broadcast goes out after the waiter is stored, so the snapshot
    // that answers it always finds the waiter.
    // Started next on the queue, so its write is handed to the channel
    // before anything the timer or a caller's clean-up sends.
    core::start(*queue, broadcastOnQueue(client->shared_from_this(), std::string("thread-stream-following-changed"), 1,
                                         followingParams(threadID, true)),
                [weak, threadID](core::TaskResult<ChatGPTIPCResult<void>> written) {
                  auto again = weak.lock();
                  if (!again)
                    return;
                  // A written announcement does not complete the follow, only a snapshot does. A
                  // failed one ends it now, since no answer can be expected.
                  if (!written)
                    again->failOwnerWaiter(threadID, failure(ChatGPTIPCFailure::connectionClosed));
                  else if (!*written)
                    again->failOwnerWaiter(threadID, written->error());
                });
    // Expires only the waiter it was started for.
    (void)client->deadlines_.postAfter(timeout, [weak, queue, threadID, token] {
      queue->post([weak, threadID, token] {
        if (auto owner = weak.lock())
          owner->expireOwnerWaiter(threadID, token);
      });
    });
  };
  co_return co_await core::awaitCallback<Answer>(std::move(begin));
}

void ChatGPTIPCClient::expireOwnerWaiter(const std::string &threadID, std::uint64_t token) {
  auto found = ownerWaiters_.find(threadID);
  if (found == ownerWaiters_.end() || found->second.token != token)
    return;
  failOwnerWaiter(threadID, failure(ChatGPTIPCFailure::ownerUnavailable));
}

// The waiter is erased before its caller is resumed, so the caller can follow the same thread
// again without being refused.
void ChatGPTIPCClient::failOwnerWaiter(const std::string &threadID, ChatGPTIPCError error) {
  auto found = ownerWaiters_.find(threadID);
  if (found == ownerWaiters_.end())
    return;
  auto resume = std::move(found->second.resume);
  ownerWaiters_.erase(found);
  resume(core::Unexpected(std::move(error)));
}

// ---- thread operations ----

core::Task<void> ChatGPTIPCClient::cleanUp(Self self, std::string threadID, CleanUp form) {
  // A thread that is to stay followed keeps both its following and its stored state. In the other
  // form the following is ended regardless. The result of that write is ignored, so it cannot
  // replace the outcome of the operation.
  if (form == CleanUp::unlessDesired && self->desiredFollowedThreadIDs_.contains(threadID))
    co_return;
  (void)flat(co_await self->setFollowing(false, threadID));
  // Once unfollowed, the state is no longer patched: keeping it would let a
  // later operation reuse settings that have since changed.
  self->followedConversationStates_.erase(threadID);
}

// Suspends the coroutine on a timer without blocking the queue, so messages are still received in
// the meantime.
core::Task<bool> ChatGPTIPCClient::sleep(Self self, core::Nanoseconds duration) {
  core::Executor *deadlines = &self->deadlines_;
  core::AwaitCallback<bool>::Begin begin = [deadlines, duration](std::function<void(bool)> done) {
    (void)deadlines->postAfter(duration, [done] { done(true); });
  };
  co_return co_await core::awaitCallback<bool>(std::move(begin));
}

// The common course of all settings changes: connect, obtain the state, build the settings from
// it, send the request, optionally wait for a profile, clean up. Once the state has been asked
// for, each way out runs cleanUp first, including the failures, so that a temporary following does
// not remain.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::settingsOperation(
    Self self, std::string threadID, bool reuseState, CleanUp form, core::Nanoseconds timeout,
    std::function<ClientValue(const ClientValue &)> build, std::optional<std::string> awaitProfile) {
  co_await core::resumeOn(self->queue_);
  auto connected = flat(co_await connectOnQueue(self));
  if (!connected)
    co_return connected;
  ClientValue state;
  auto stored = self->followedConversationStates_.find(threadID);
  // A stored state is kept current by patches, so it can stand in for a new snapshot and spares
  // the wait. It is copied, because the map can change at the next await.
  if (reuseState && stored != self->followedConversationStates_.end()) {
    state = stored->second.conversationState;
  } else {
    auto followed = flat(co_await followOnQueue(self, threadID, timeout));
    // The announcement may have gone out although no snapshot came, so the following is ended here
    // too.
    if (!followed) {
      (void)co_await cleanUp(self, threadID, form);
      co_return core::Unexpected(followed.error());
    }
    state = std::move(*followed);
  }
  ClientValue params = ClientValue::object(
      {{"conversationId", ClientValue::string(threadID)}, {"threadSettings", build(state)}});
  // The connection can be lost while the follow is awaited; its ID is then gone.
  if (!self->clientID_) {
    (void)co_await cleanUp(self, threadID, form);
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  }
  auto answered = flat(co_await requestOnQueue(self, std::string("thread-follower-update-thread-settings"), std::move(params), 1,
                                          *self->clientID_, requestTimeout));
  // Stays a success unless the request or the wait fails. The wait has to come before cleanUp,
  // which may erase the very state the wait is looking at.
  ChatGPTIPCResult<void> outcome;
  if (!answered)
    outcome = core::Unexpected(answered.error());
  else if (awaitProfile)
    outcome = flat(co_await waitForProfileOnQueue(self, threadID, *awaitProfile, permissionTimeout));
  (void)co_await cleanUp(self, threadID, form);
  co_return outcome;
}

// The new settings do not depend on the current state, yet a fresh snapshot is awaited first. A
// thread for which none arrives therefore fails with ownerUnavailable before any update is sent.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::setModelAndEffort(std::string threadID, std::string model,
                                                                       std::string effort, core::Nanoseconds timeout) {
  auto build = [model, effort](const ClientValue &) {
    return ClientValue::object({{"model", ClientValue::string(model)}, {"effort", ClientValue::string(effort)}});
  };
  return settingsOperation(shared_from_this(), std::move(threadID), false, CleanUp::unconditional, timeout,
                           std::move(build), std::nullopt);
}

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::setCollaborationMode(std::string threadID, std::string mode,
                                                                          core::Nanoseconds timeout) {
  auto build = [mode](const ClientValue &state) {
    // The mode is sent together with settings taken from the current state, which is why this
    // operation needs one; a stored state is good enough.
    return ClientValue::object({{"collaborationMode", ClientValue::object({{"mode", ClientValue::string(mode)},
                                                                           {"settings", makeThreadSettings(state)}})}});
  };
  return settingsOperation(shared_from_this(), std::move(threadID), true, CleanUp::unlessDesired, timeout,
                           std::move(build), std::nullopt);
}

// An answered request is not yet a success here. The profile ID is passed on as the one to wait
// for, so the call completes when the thread's state shows it.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::setPermissions(std::string threadID, std::string profileID,
                                                                    core::Nanoseconds timeout) {
  auto build = [profileID](const ClientValue &) {
    return ClientValue::object({{"permissions", ClientValue::string(profileID)}});
  };
  return settingsOperation(shared_from_this(), std::move(threadID), false, CleanUp::unlessDesired, timeout,
                           std::move(build), profileID);
}

core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::setServiceTier(std::string threadID,
                                                                    std::optional<std::string> tier,
                                                                    core::Nanoseconds timeout) {
  auto build = [tier](const ClientValue &) {
    // Without a tier an explicit null is sent and the field is not left out.
    return ClientValue::object({{"serviceTier", tier ? ClientValue::string(*tier) : ClientValue::null()}});
  };
  return settingsOperation(shared_from_this(), std::move(threadID), true, CleanUp::unlessDesired, timeout,
                           std::move(build), std::nullopt);
}

// Only observes the stored state and neither connects nor follows. Unless something else has the
// thread followed, it runs until the timeout.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::waitForPermissionProfile(std::string threadID,
                                                                              std::string profileID,
                                                                              core::Nanoseconds timeout) {
  auto self = shared_from_this();
  co_await core::resumeOn(self->queue_);
  co_return flat(co_await waitForProfileOnQueue(self, std::move(threadID), std::move(profileID), timeout));
}

// Polls the stored state until it shows the profile or the deadline passes. With a timeout of zero
// the loop is not entered and the call fails without looking.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::waitForProfileOnQueue(Self self, std::string threadID,
                                                                           std::string profileID,
                                                                           core::Nanoseconds timeout) {
  core::Instant deadline = self->deadlines_.now() + timeout;
  while (self->deadlines_.now() < deadline) {
    // Looked up anew in each round, since the state can be replaced or erased during the sleep.
    auto stored = self->followedConversationStates_.find(threadID);
    if (stored != self->followedConversationStates_.end() &&
        permissionProfile(stored->second.conversationState) == profileID)
      co_return ChatGPTIPCResult<void>();
    (void)co_await sleep(self, permissionPoll);
  }
  co_return core::Unexpected(
      failure(ChatGPTIPCFailure::requestFailed, "Codex did not apply permission profile " + profileID));
}

// Passing no decision makes the common operation read the request and return without answering it.
core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>> ChatGPTIPCClient::pendingApprovalRequest(
    std::string threadID, core::Nanoseconds timeout) {
  return approvalOperation(shared_from_this(), std::move(threadID), timeout, std::nullopt, std::nullopt);
}

// Without an expected ID the decision goes to whichever request is pending at that moment.
core::Task<ChatGPTIPCResult<void>> ChatGPTIPCClient::respondToApproval(std::string threadID,
                                                                       CodexApprovalDecision decision,
                                                                       std::optional<ClientValue> expectedRequestID,
                                                                       core::Nanoseconds timeout) {
  auto self = shared_from_this();
  auto result = flat(co_await approvalOperation(self, std::move(threadID), timeout, decision, std::move(expectedRequestID)));
  if (!result)
    co_return core::Unexpected(result.error());
  co_return ChatGPTIPCResult<void>();
}

// Reads the pending approval of a thread from a fresh snapshot and, if a decision is given,
// answers it. Stored states are not reused here. The following is ended unconditionally on each
// way out after it was started.
core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>>
ChatGPTIPCClient::approvalOperation(Self self, std::string threadID, core::Nanoseconds timeout,
                                    std::optional<CodexApprovalDecision> decision,
                                    std::optional<ClientValue> expectedRequestID) {
  co_await core::resumeOn(self->queue_);
  auto connected = flat(co_await connectOnQueue(self));
  if (!connected)
    co_return core::Unexpected(connected.error());
  auto followed = flat(co_await followOnQueue(self, threadID, timeout));
  if (!followed) {
    (void)co_await cleanUp(self, threadID, CleanUp::unconditional);
    co_return core::Unexpected(followed.error());
  }
  auto pending = latestPendingRequest(*followed);
  // Covers two endings: nothing is pending, which returns the error, and no decision was given,
  // which returns the request found.
  if (!pending || !decision) {
    (void)co_await cleanUp(self, threadID, CleanUp::unconditional);
    co_return pending;
  }
  // The request the user decided on may have been replaced by another one. Comparing the IDs keeps
  // the decision from being applied to a request it was not meant for.
  if (expectedRequestID && !domain::jsonValuesEqual(*expectedRequestID, pending->requestID)) {
    (void)co_await cleanUp(self, threadID, CleanUp::unconditional);
    co_return core::Unexpected(failure(ChatGPTIPCFailure::noApprovalRequest));
  }
  ClientValue::Object params{{"conversationId", ClientValue::string(threadID)}, {"requestId", pending->requestID}};
  std::string method;
  bool approve = *decision == CodexApprovalDecision::approve;
  // Command and file approvals differ only in the method and take a plain decision. A permissions
  // request takes a response object, and its method is set after the switch.
  switch (pending->kind) {
  case ChatGPTApprovalKind::commandExecution:
  case ChatGPTApprovalKind::fileChange:
    method = pending->kind == ChatGPTApprovalKind::commandExecution ? "thread-follower-command-approval-decision"
                                                                    : "thread-follower-file-approval-decision";
    params["decision"] = ClientValue::string(approve ? "accept" : "decline");
    break;
  case ChatGPTApprovalKind::permissions: {
    // Declining is expressed by granting an empty object. Approving a request that lists no
    // permissions sends the same.
    ClientValue granted = approve && pending->permissions ? *pending->permissions : ClientValue::object({});
    params["response"] =
        ClientValue::object({{"permissions", std::move(granted)}, {"scope", ClientValue::string("turn")}});
    break;
  }
  }
  if (pending->kind == ChatGPTApprovalKind::permissions)
    method = "thread-follower-permissions-request-approval-response";
  if (!self->clientID_) {
    (void)co_await cleanUp(self, threadID, CleanUp::unconditional);
    co_return core::Unexpected(failure(ChatGPTIPCFailure::connectionClosed));
  }
  // Only the failure of the answer matters; its content is not used, and the approval that was
  // answered is returned instead.
  auto answered = flat(co_await requestOnQueue(self, method, ClientValue::object(std::move(params)), 1, *self->clientID_,
                                          requestTimeout));
  (void)co_await cleanUp(self, threadID, CleanUp::unconditional);
  if (!answered)
    co_return core::Unexpected(answered.error());
  co_return pending;
}

} // namespace vesk::clients
