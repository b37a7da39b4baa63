#pragma once

// The host's client of the ChatGPT desktop application's IPC socket: it
// connects and registers, sends requests and matches their answers by id,
// follows conversations and keeps their states current from snapshots and
// patches, and runs the thread-settings and approval operations.
//
// The client is an actor on the serial queue it is given: its state is
// touched only there, its operations are tasks that hop onto the queue and
// may interleave at their awaits. Every wait (the socket's open, request
// answers, follows, polls) runs on the injected `deadlines` executor, so a
// ManualExecutor in tests expires them on its virtual clock. Receive reads,
// request timers and request sends hold the client weakly. Each pending
// request and each owner waiter sits in a table; whoever removes the entry
// resumes its caller, once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "automation/UnixSocketChannel.h"
#include "clients/chatgpt/ChatGPTConversationReaders.h"
#include "clients/chatgpt/ChatGPTIPCError.h"
#include "clients/chatgpt/ChatGPTIPCMessages.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "domain/ClientValue.h"
#include "domain/CodexAction.h"

namespace vesk::clients {

struct FollowedConversationState {
  std::int64_t revision = 0;
  domain::ClientValue conversationState;
  friend bool operator==(const FollowedConversationState &, const FollowedConversationState &) = default;
};

struct ChatGPTIPCClientDependencies {
  ChatGPTIPCClientDependencies(std::string socket, core::Executor &clientQueue, core::Executor &deadlineClock)
      : socketPath(std::move(socket)), queue(clientQueue), deadlines(deadlineClock) {}
  // ".codex/ipc/ipc.sock" under the user's home folder.
  std::string socketPath;
  // The client's serial queue; it must outlive the client and its timers.
  core::Executor &queue;
  // The clock of every wait; it must outlive the client.
  core::Executor &deadlines;
  // The user the desktop application must run as: the host's own effective
  // user unless a test says otherwise.
  std::uint32_t expectedPeerUserID = currentEffectiveUserID();

  static std::uint32_t currentEffectiveUserID();
};

class ChatGPTIPCClient : public std::enable_shared_from_this<ChatGPTIPCClient> {
public:
  using StateHandler = std::function<void(const std::string &, ChatGPTThreadAttention)>;
  using TextHandler = std::function<void(const std::string &, const std::optional<std::string> &)>;

  struct Handlers {
    StateHandler conversationState;
    TextHandler conversationServiceTier;
    TextHandler conversationPermission;
    TextHandler conversationCollaborationMode;
  };

  static constexpr core::Nanoseconds openTimeout = std::chrono::seconds(3);
  static constexpr core::Nanoseconds initializeTimeout = std::chrono::seconds(3);
  static constexpr core::Nanoseconds requestTimeout = std::chrono::seconds(10);
  static constexpr core::Nanoseconds permissionTimeout = std::chrono::seconds(5);
  static constexpr core::Nanoseconds permissionPoll = std::chrono::milliseconds(50);
  static constexpr std::int64_t maximumReadBytes = 65'536;
  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.chatgpt-ipc";

  static std::shared_ptr<ChatGPTIPCClient> make(ChatGPTIPCClientDependencies dependencies);
  ~ChatGPTIPCClient();
  ChatGPTIPCClient(const ChatGPTIPCClient &) = delete;
  ChatGPTIPCClient &operator=(const ChatGPTIPCClient &) = delete;

  // Installed on the client's queue; called there synchronously, in the
  // order of the struct, on every applied snapshot and patch list.
  core::Task<void> setHandlers(Handlers handlers);

  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs);
  core::Task<ChatGPTIPCResult<void>> connect();
  core::Task<void> disconnect(ChatGPTIPCError error);

  core::Task<ChatGPTIPCResult<void>> setModelAndEffort(std::string threadID, std::string model, std::string effort,
                                                       core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> setCollaborationMode(std::string threadID, std::string mode,
                                                          core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> setPermissions(std::string threadID, std::string profileID,
                                                    core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> waitForPermissionProfile(std::string threadID, std::string profileID,
                                                              core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> setServiceTier(std::string threadID, std::optional<std::string> tier,
                                                    core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> respondToApproval(std::string threadID, domain::CodexApprovalDecision decision,
                                                       std::optional<domain::ClientValue> expectedRequestID,
                                                       core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>> pendingApprovalRequest(std::string threadID,
                                                                             core::Nanoseconds timeout);

  // Broadcasts that the client follows the thread and waits for its next
  // snapshot's state. Neither connects nor touches the followed sets.
  core::Task<ChatGPTIPCResult<domain::ClientValue>> follow(std::string threadID, core::Nanoseconds timeout);
  core::Task<ChatGPTIPCResult<void>> setFollowing(bool following, std::string threadID);
  core::Task<ChatGPTIPCResult<void>> broadcast(std::string method, int version, domain::ClientValue params);
  // Sends one request with a fresh upper-case UUID and waits for its result.
  core::Task<ChatGPTIPCResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                            int version, std::string sourceClientID,
                                                            core::Nanoseconds timeout);

  // Read on the client's queue.
  core::Task<std::optional<FollowedConversationState>> followedConversationState(std::string threadID);

private:
  explicit ChatGPTIPCClient(ChatGPTIPCClientDependencies dependencies);

  using Answer = ChatGPTIPCResult<domain::ClientValue>;
  using Resume = std::function<void(Answer)>;
  struct PendingRequest {
    std::string method;
    Resume resume;
  };
  struct OwnerWaiter {
    std::uint64_t token = 0;
    Resume resume;
  };
  enum class CleanUp { unconditional, unlessDesired };

  using Self = std::shared_ptr<ChatGPTIPCClient>;
  static core::Task<ChatGPTIPCResult<void>> connectOnQueue(Self self);
  static core::Task<ChatGPTIPCResult<void>> updateOnQueue(Self self, std::set<std::string> threadIDs);
  static core::Task<Answer> requestOnQueue(Self self, std::string method, domain::ClientValue params, int version,
                                           std::string sourceClientID, core::Nanoseconds timeout);
  static core::Task<ChatGPTIPCResult<void>> broadcastOnQueue(Self self, std::string method, int version,
                                                             domain::ClientValue params);
  static core::Task<Answer> followOnQueue(Self self, std::string threadID, core::Nanoseconds timeout);
  static core::Task<ChatGPTIPCResult<void>> settingsOperation(Self self, std::string threadID, bool reuseState,
                                                              CleanUp cleanUp, core::Nanoseconds timeout,
                                                              std::function<domain::ClientValue(const domain::ClientValue &)> build,
                                                              std::optional<std::string> awaitProfile);
  static core::Task<ChatGPTIPCResult<void>> waitForProfileOnQueue(Self self, std::string threadID,
                                                                  std::string profileID, core::Nanoseconds timeout);
  static core::Task<ChatGPTIPCResult<ChatGPTPendingApproval>>
  approvalOperation(Self self, std::string threadID, core::Nanoseconds timeout,
                    std::optional<domain::CodexApprovalDecision> decision,
                    std::optional<domain::ClientValue> expectedRequestID);
  static core::Task<void> cleanUp(Self self, std::string threadID, CleanUp form);
  static core::Task<bool> sleep(Self self, core::Nanoseconds duration);

  bool isRegistered() const;
  core::Task<ChatGPTIPCResult<void>> sendEnvelope(domain::ClientValue envelope);
  void startRequest(std::string requestID, std::string method, const domain::ClientValue &envelope,
                    core::Nanoseconds timeout, Resume resume);
  void readNext(std::uint64_t generation);
  void received(std::uint64_t generation, automation::AutomationResult<core::Data> bytes);
  void handleMessage(const domain::ClientValue &message);
  void applyStateChange(const domain::ClientValue &change, const std::string &threadID);
  void resync(const std::string &threadID);
  void notifyHandlers(const domain::ClientValue &state, const std::string &threadID);
  void expirePendingRequest(const std::string &requestID);
  void failPendingRequest(const std::string &requestID, ChatGPTIPCError error);
  void expireOwnerWaiter(const std::string &threadID, std::uint64_t token);
  void failOwnerWaiter(const std::string &threadID, ChatGPTIPCError error);
  void disconnectNow(const ChatGPTIPCError &error);

  std::string socketPath_;
  std::uint32_t expectedPeerUserID_;
  core::Executor &queue_;
  core::Executor &deadlines_;

  std::shared_ptr<automation::UnixSocketChannel> connection_;
  std::uint64_t connectionGeneration_ = 0;
  ChatGPTIPCFrameDecoder frameDecoder_;
  std::optional<std::string> clientID_;
  std::map<std::string, PendingRequest> pendingRequests_;
  std::map<std::string, OwnerWaiter> ownerWaiters_;
  std::uint64_t nextWaiterToken_ = 1;
  Handlers handlers_;
  std::set<std::string> desiredFollowedThreadIDs_;
  std::set<std::string> activeFollowedThreadIDs_;
  std::map<std::string, FollowedConversationState> followedConversationStates_;
};

} // namespace vesk::clients
