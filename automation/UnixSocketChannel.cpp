/*
 * Runs a stream-socket client as tasks on one serial queue, so the connection state in Core needs
 * no lock. A connect stores its socket and its completion, then tries the system call, again and
 * again if the backlog is full. Success, a system error, the deadline, a stop request and close()
 * all end a waiting connect through finishConnect, where the first to arrive wins. Sends and
 * receives are handed to Asio, whose handlers share the socket and buffer. The socket stays stored
 * after a failed connect, so close() must come before the next one.
 */
#include "automation/UnixSocketChannel.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"

namespace vesk::automation {

namespace {

constexpr const char *invalidConnectText = "The local endpoint request is invalid";
constexpr const char *invalidReceiveText = "The endpoint receive request is invalid";
// A full backlog gives no notice when room frees up, so a connect tries again
// after this long, until its deadline.
constexpr auto backlogRetryInterval = std::chrono::milliseconds(10);

// System errors keep their number, which callers can then compare. Codes from other categories
// have no errno meaning, so just their message survives.
AutomationError socketFailure(const std::error_code &error) {
  if (error.category() == asio::system_category())
    return systemFailure(error.value());
  return AutomationError(AutomationFailure::ioFailure, error.message());
}

} // namespace

struct UnixSocketChannel::Core {
  using Socket = asio::local::stream_protocol::socket;

  // Members are initialised in the order they are declared: ownQueue must stay ahead of queue, and
  // queue ahead of mailbox, or the reference would be taken through an empty pointer.
  explicit Core(std::unique_ptr<core::SerialQueue> made) : ownQueue(std::move(made)), queue(*ownQueue) {}

  std::string path;
  std::unique_ptr<core::SerialQueue> ownQueue;
  core::SerialQueue &queue;
  core::Executor *deadlines = nullptr;
  // The deadline and stop callbacks run on other threads or executors and hold this weakly, so
  // once Core is gone they find nothing and leave its raw pointer alone.
  std::shared_ptr<QueueMailbox> mailbox = std::make_shared<QueueMailbox>(queue);

  // Touched on the queue only.
  std::shared_ptr<Socket> connection; // stored from the start of a connect until close
  std::uint64_t attempt = 0;          // names the connect still waiting, if any
  // Set exactly while a connect is undecided; together with `attempt` it tells a live outcome from
  // a late one.
  Completion pendingConnect;
  std::optional<asio::steady_timer> retry;
  std::optional<std::stop_callback<std::function<void()>>> stopCallback;

  void tryConnect(std::uint64_t which, int fd);
  void finishConnect(std::uint64_t which, AutomationResult<void> result);
  void closeConnection();
};

void UnixSocketChannel::Core::tryConnect(std::uint64_t which, int fd) {
  // A retry already queued when the connect ended stops here, before it can use a descriptor that
  // may since have been closed.
  if (which != attempt || !pendingConnect)
    return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // connect() has checked that the path is shorter than sun_path, so the zeroed address still ends
  // in a null byte.
  std::memcpy(address.sun_path, path.data(), path.size());
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result == 0)
    return finishConnect(which, {});
  // On Linux a non-blocking Unix socket reports a full backlog as EAGAIN and stays unconnected, so
  // the same descriptor can be tried again. Other errors are final.
  if (errno != EAGAIN)
    return finishConnect(which, core::Unexpected(systemFailure(errno, path)));
  retry.emplace(queue.context(), backlogRetryInterval);
  retry->async_wait([this, which, fd](std::error_code error) {
    if (!error)
      tryConnect(which, fd);
  });
}

void UnixSocketChannel::Core::finishConnect(std::uint64_t which, AutomationResult<void> result) {
  // The first outcome empties pendingConnect, so a deadline, stop or retry that arrives later does
  // nothing.
  if (which != attempt || !pendingConnect)
    return;
  retry.reset();
  stopCallback.reset();
  // Moved out and cleared before the call, so a completion that calls close() does not find itself
  // still pending and run twice.
  auto completion = std::move(pendingConnect);
  pendingConnect = nullptr;
  completion(std::move(result));
}

void UnixSocketChannel::Core::closeConnection() {
  // Must come before the increment below, since finishConnect ignores a number that is no longer
  // current.
  if (pendingConnect)
    finishConnect(attempt, automationFailure(AutomationFailure::cancelled, "The endpoint was cancelled"));
  // Makes callbacks of the closed connect stale. From 0, a connect takes 1, close makes it 2 and
  // the next connect takes 3, so a late deadline for 1 cannot end the new one.
  ++attempt;
  if (connection) {
    std::error_code ignored;
    connection->close(ignored);
  }
  // Drops Core's share only; handlers of aborted reads and writes hold their own until they have
  // run.
  connection.reset();
}

AutomationResult<std::unique_ptr<UnixSocketChannel>> UnixSocketChannel::make(std::string path, std::string queueLabel,
                                                                               core::Executor *deadlines,
                                                                               const core::QueueFactory &makeQueue) {
  auto queue = makeQueue(std::move(queueLabel));
  if (!queue)
    return automationFailure(AutomationFailure::creationFailed, "The endpoint channel could not be made: " +
                                                                    queue.error().message());
  return std::unique_ptr<UnixSocketChannel>(new UnixSocketChannel(std::move(path), std::move(*queue), deadlines));
}

UnixSocketChannel::UnixSocketChannel(std::string path, std::unique_ptr<core::SerialQueue> queue,
                                     core::Executor *deadlines)
    : core_(std::make_shared<Core>(std::move(queue))) {
  core_->path = std::move(path);
  core_->deadlines = deadlines ? deadlines : &core_->queue;
}

UnixSocketChannel::~UnixSocketChannel() {
  // Deadline and stop callbacks reach Core through this mailbox alone, so it is closed before the
  // state behind it goes.
  core_->mailbox->close();
  core_->queue.post([core = core_.get()] {
    core->pendingConnect = nullptr;
    core->stopCallback.reset();
    core->retry.reset();
    if (core->connection) {
      std::error_code ignored;
      core->connection->close(ignored);
    }
    core->connection.reset();
  });
  // Tasks posted earlier hold a raw Core pointer; waiting for the clean-up queued behind them
  // keeps Core alive until they have run.
  core_->queue.sync();
  // Handlers aborted by the clean-up above were queued behind it.
  core_->queue.sync();
}

void UnixSocketChannel::connect(double timeout, Completion completion, std::stop_token stop) {
  Core *core = core_.get();
  // NaN fails the first comparison, so it is refused along with zero, negative and too large
  // values.
  bool validTimeout = timeout > 0 && timeout <= maximumTimeout;
  // The deadline is armed at the call, so it counts from this moment.
  auto which = std::make_shared<std::uint64_t>(0);
  // The deadline is armed before this connect has a number, so both share the cell `which`; it is
  // filled in and read on the queue.
  core::TimerHandle deadline;
  if (validTimeout) {
    deadline = core->deadlines->postAfter(
        core::toNanoseconds(core::Seconds(timeout)),
        [mailbox = std::weak_ptr(core->mailbox), core, which] {
          if (auto box = mailbox.lock())
            box->post([core, which] {
              core->finishConnect(*which, automationFailure(AutomationFailure::timeout,
                                                            "The local endpoint connection timed out"));
            });
        });
  }
  core->queue.post([core, validTimeout, which, deadline, completion = std::move(completion),
                    stop = std::move(stop)]() mutable {
    // Completes directly instead of through pendingConnect, which may belong to an earlier connect
    // that is still waiting.
    auto refuse = [&](AutomationError error) {
      deadline.cancel();
      completion(core::Unexpected(std::move(error)));
    };
    if (core->connection || core->path.empty() || !validTimeout)
      return refuse(AutomationError(AutomationFailure::invalidRequest, invalidConnectText));
    // Leaves room for the terminating null: with Linux's 108-byte sun_path, 107 characters pass
    // and 108 are refused.
    if (core->path.size() >= sizeof(sockaddr_un{}.sun_path))
      return refuse(systemFailure(ENAMETOOLONG, core->path));
    // Non-blocking, so a full backlog returns at once instead of holding up the queue.
    // Close-on-exec is set in the same call, leaving no moment when a child process could inherit
    // the descriptor.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return refuse(systemFailure(errno));
    std::error_code assigned;
    core->connection = std::make_shared<Core::Socket>(core->queue.context());
    core->connection->assign(asio::local::stream_protocol(), fd, assigned);
    // The socket object owns the descriptor only after a successful assign, so a failure has to
    // close it here.
    if (assigned) {
      ::close(fd);
      return refuse(socketFailure(assigned));
    }
    *which = ++core->attempt;
    core->pendingConnect = [deadline, completion = std::move(completion)](
                               AutomationResult<void> result) mutable {
      deadline.cancel();
      completion(std::move(result));
    };
    // If stop was already requested, the callback runs inside this emplace. It therefore only
    // posts; finishing here would reset stopCallback while it is being constructed.
    core->stopCallback.emplace(
        std::move(stop),
        std::function<void()>([mailbox = std::weak_ptr(core->mailbox), core, attempt = *which] {
          if (auto box = mailbox.lock())
            box->post([core, attempt] {
              // Checked here as well as in finishConnect, because a late stop must not close a
              // connection that has already been made.
              if (attempt == core->attempt && core->pendingConnect) {
                core->finishConnect(attempt, automationFailure(AutomationFailure::cancelled,
                                                               "The endpoint was cancelled"));
                // The completion just called may itself have closed the channel and emptied this
                // pointer.
                if (core->connection) {
                  std::error_code ignored;
                  core->connection->close(ignored);
                }
              }
            });
        }));
    core->tryConnect(*which, fd);
  });
}

void UnixSocketChannel::send(core::Data bytes, Completion completion) {
  Core *core = core_.get();
  // Asio does not own the bytes it writes, so the handler shares them until the write ends. One
  // send may take several writes; start the next after this one completes, or their bytes can mix.
  core->queue.post([core, bytes = std::make_shared<core::Data>(std::move(bytes)),
                    completion = std::move(completion)]() mutable {
    if (!core->connection)
      return completion(
          automationFailure(AutomationFailure::targetUnavailable, "The endpoint is not connected"));
    // Sent with MSG_NOSIGNAL: a peer that has gone is an error, not SIGPIPE.
    asio::async_write(*core->connection, asio::buffer(bytes->bytes),
                      [bytes, connection = core->connection, completion = std::move(completion)](
                          std::error_code error, std::size_t) {
                        if (error)
                          return completion(core::Unexpected(socketFailure(error)));
                        completion({});
                      });
  });
}

void UnixSocketChannel::receive(std::int64_t maximumBytes, ReceiveCompletion completion) {
  Core *core = core_.get();
  core->queue.post([core, maximumBytes, completion = std::move(completion)]() mutable {
    if (!core->connection || maximumBytes < 1 || maximumBytes > maximumReceiveBytes)
      return completion(automationFailure(AutomationFailure::invalidRequest, invalidReceiveText));
    // Allocated at the full limit up front, which the check above keeps to 1 MiB, and shared with
    // the handler because Asio writes into it later.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(maximumBytes));
    core->connection->async_read_some(
        asio::buffer(*buffer), [buffer, connection = core->connection,
                                completion = std::move(completion)](std::error_code error,
                                                                    std::size_t size) {
          // Tested before other errors, since the peer's orderly end is a result and not a
          // failure.
          if (error == asio::error::eof)
            return completion(core::Data());
          if (error)
            return completion(core::Unexpected(socketFailure(error)));
          // Empty data already means end of stream, so an empty read without that error must not
          // be passed on as data.
          if (size == 0)
            return completion(
                automationFailure(AutomationFailure::ioFailure, "The endpoint returned no data"));
          buffer->resize(size);
          completion(core::Data(std::move(*buffer)));
        });
  });
}

void UnixSocketChannel::peerUserID(std::function<void(AutomationResult<std::uint32_t>)> completion) {
  Core *core = core_.get();
  core->queue.post([core, completion = std::move(completion)] {
    // A stopped connect leaves its closed socket stored, so a stored connection alone does not
    // prove there is a descriptor to ask.
    if (!core->connection || !core->connection->is_open())
      return completion(
          automationFailure(AutomationFailure::targetUnavailable, "The endpoint is not connected"));
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(core->connection->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
      return completion(core::Unexpected(systemFailure(errno)));
    completion(static_cast<std::uint32_t>(credentials.uid));
  });
}

void UnixSocketChannel::close() {
  Core *core = core_.get();
  // Waiting for a posted task from the queue itself would deadlock, so a completion closes in
  // place.
  if (core->queue.isCurrent())
    return core->closeConnection();
  std::promise<void> done;
  auto closed = done.get_future();
  core->queue.post([core, &done] {
    core->closeConnection();
    done.set_value();
  });
  // Keeps `done` alive for the task that refers to it. On return a waiting connect's completion
  // has run, while that of an aborted receive may still be queued.
  closed.wait();
}

} // namespace vesk::automation
