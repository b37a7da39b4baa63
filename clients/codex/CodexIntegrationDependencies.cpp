/*
 * Carries calls from the Codex service onto the serial queues of the runtime client and the
 * desktop IPC client, and folds what comes back into one result. A call builds the client's task
 * and hands it to runToEnd with the queue; the answer returns nested, two task layers around the
 * operation's own result. queuedResult and answered peel those layers, for the runtime and the IPC
 * side respectively. The desktop connection owns its queue, while the runtime connection borrows
 * one. The base classes' default operations are here too.
 */
#include "clients/codex/CodexIntegrationDependencies.h"

#include <utility>

#include "core/EventLoop.h"

namespace vesk::clients {

namespace {

// Peels the two task layers off an answer from the client's queue. A failure in either becomes
// processFailed with that layer's message, while an error of the operation itself passes through
// unchanged in the innermost result.
template <class T>
CodexResult<T> queuedResult(core::TaskResult<core::TaskResult<CodexResult<T>>> result) {
  if (!result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result.error().message()));
  // The inner layer may be read only once the outer one is known to hold a value, so the order of
  // the two tests matters.
  if (!*result)
    return core::Unexpected(CodexAppServerError(CodexAppServerFailure::processFailed, result->error().message()));
  return std::move(**result);
}

// An operation that ended without an answer (its task was cancelled)
// counts as a closed connection.
template <class T>
ChatGPTIPCResult<T> answered(core::TaskResult<core::TaskResult<ChatGPTIPCResult<T>>> result) {
  // The short circuit keeps the second test from reading a value that is not there.
  if (!result || !*result)
    return core::Unexpected(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed));
  return std::move(**result);
}

// The live desktop connection. It owns the client and the serial queue the client's tasks run on;
// each operation builds a client task and awaits it there.
class LiveDesktopIPC final : public CodexDesktopIPCConnection {
public:
  // The client is built from a reference to the queue, so the queue has to be moved in first.
  // Without a deadlines executor the client's waits are timed by that same queue.
  LiveDesktopIPC(std::unique_ptr<core::SerialQueue> queue, std::string socketPath, core::Executor *deadlines)
      : queue_(std::move(queue)),
        client_(ChatGPTIPCClient::make(
            ChatGPTIPCClientDependencies(std::move(socketPath), *queue_, deadlines ? *deadlines : *queue_))) {}
  ~LiveDesktopIPC() override {
    // The client reference is dropped first, then sync waits for the work already queued, so that
    // it finishes while the queue still exists.
    client_.reset();
    queue_->sync();
  }
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers handlers) override {
    // The result tells only whether the task came to its end. The caller has no use for that, so a
    // failed task looks the same as a finished one.
    auto installed = co_await core::runToEnd(*queue_, client_->setHandlers(std::move(handlers)));
    (void)installed;
  }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs) override {
    auto updated = co_await core::runToEnd(*queue_, client_->updateFollowedThreads(std::move(threadIDs)));
    // A task that ended without an answer leaves the threads unfollowed,
    // as a closed connection would.
    if (!updated || !*updated)
      co_return core::Unexpected(ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed));
    // Both task layers hold a value here, so this is the client's own answer, which may itself be
    // an error.
    co_return std::move(**updated);
  }
  core::Task<void> disconnect(ChatGPTIPCError error) override {
    auto disconnected = co_await core::runToEnd(*queue_, client_->disconnect(std::move(error)));
    (void)disconnected;
  }
  core::Task<ChatGPTIPCResult<void>> setModelAndEffort(std::string threadID, std::string model, std::string effort,
                                                       core::Nanoseconds timeout) override {
    // The strings can be moved on, because this coroutine holds its own copies and needs them no
    // more.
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
    // Three things can be missing: a value in either task layer, or the state itself. They are
    // tested from the outside in, and each reads as no mode.
    if (!stored || !*stored || !**stored)
      co_return std::nullopt;
    // The two stars go through the task layers, the arrow into the state.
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
  // Declared before the client, so that it is built first and destroyed last.
  std::unique_ptr<core::SerialQueue> queue_;
  std::shared_ptr<ChatGPTIPCClient> client_;
};

} // namespace

// ---- What a collaborator without these operations answers.

namespace {
// The same error a closed channel gives, so callers need no separate case for a connection that
// lacks an operation.
ChatGPTIPCError notCarried() { return ChatGPTIPCError(ChatGPTIPCFailure::connectionClosed); }
} // namespace

// A connection that overrides only the pure virtual functions lands here. The arguments are
// ignored, and the failure comes at once instead of after the timeout.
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
// This return type has no room for an error, so a missing operation answers as if no mode were
// stored.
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

core::Expected<std::shared_ptr<CodexDesktopIPCConnection>, core::ThreadRefused>
makeDesktopIPCConnection(std::string socketPath, core::Executor *deadlines, const core::QueueFactory &makeQueue) {
  auto queue = makeQueue(ChatGPTIPCClient::queueLabel);
  // A refused thread is reported before any client exists, so there is nothing to undo.
  if (!queue)
    return core::Unexpected(queue.error());
  return std::shared_ptr<CodexDesktopIPCConnection>(
      std::make_shared<LiveDesktopIPC>(std::move(*queue), std::move(socketPath), deadlines));
}

void CodexAppServerClientConnection::setOnEvent(EventHandler handler) { client_->setOnEvent(std::move(handler)); }

core::Task<CodexResult<CodexRuntimeInfo>> CodexAppServerClientConnection::start() {
  co_return queuedResult<CodexRuntimeInfo>(co_await core::runToEnd(queue_, client_->start()));
}

core::Task<CodexResult<domain::ClientValue>>
CodexAppServerClientConnection::request(std::string method, domain::ClientValue params, core::Nanoseconds timeout) {
  // The timeout goes to the client; nothing here times the hop to the queue.
  co_return queuedResult<domain::ClientValue>(
      co_await core::runToEnd(queue_, client_->request(std::move(method), std::move(params), false, timeout)));
}

// The default for a connection that keeps no earlier answers: a plain request whose value is
// wrapped in a fresh shared pointer, so two equal answers are two separate values.
core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
CodexAppServerConnection::requestKeepingAnswer(std::string method, domain::ClientValue params,
                                               core::Nanoseconds timeout) {
  // Built before the await: GCC 12 would destroy the call's temporaries twice.
  auto asked = request(std::move(method), std::move(params), timeout);
  auto answer = co_await std::move(asked);
  // A request whose task ended without an answer reads as a closed runtime.
  if (!answer)
    co_return codexFailure(CodexAppServerFailure::terminated, answer.error().message());
  if (!*answer)
    co_return core::Unexpected(std::move(*answer).error());
  // Moved out of the answer, so a large value is not copied on its way into the shared one.
  co_return std::make_shared<const domain::ClientValue>(std::move(**answer));
}

core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
CodexAppServerClientConnection::requestKeepingAnswer(std::string method, domain::ClientValue params,
                                                     core::Nanoseconds timeout) {
  // Asks the client's own version instead of the base default, so that an answer the client has
  // kept can come back as the same shared value.
  co_return queuedResult<std::shared_ptr<const domain::ClientValue>>(co_await core::runToEnd(
      queue_, client_->requestKeepingAnswer(std::move(method), std::move(params), timeout)));
}

// Ends once the client's stop has run on its queue. A failure of that task is not reported, so a
// caller such as a restart simply goes on.
core::Task<void> CodexAppServerClientConnection::stop() {
  auto stopped = co_await core::runToEnd(queue_, client_->stop());
  (void)stopped;
}

} // namespace vesk::clients
