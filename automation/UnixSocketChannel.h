#pragma once

// A byte-stream client of one Unix-domain socket: connect within a deadline,
// send, bounded receive, close. It does no framing of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "automation/AutomationError.h"
#include "core/Base64.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"

namespace vesk::automation {

class UnixSocketChannel {
public:
  using Completion = std::function<void(AutomationResult<void>)>;
  using ReceiveCompletion = std::function<void(AutomationResult<core::Data>)>;

  static constexpr double maximumTimeout = 30.0;
  static constexpr std::int64_t maximumReceiveBytes = 1'048'576;

  // A channel on a serial queue of its own, which `makeQueue` makes: the
  // system's refusal of its thread fails the making (`creationFailed`, and
  // why). The connect deadline follows `deadlines`, which must outlive the
  // channel; none: the channel's own queue, on the steady clock.
  static AutomationResult<std::unique_ptr<UnixSocketChannel>>
  make(std::string path, std::string queueLabel, core::Executor *deadlines = nullptr,
       const core::QueueFactory &makeQueue = core::systemQueues());
  // Closes the socket; completions still pending are not called. Must not be
  // called from a completion.
  ~UnixSocketChannel();
  UnixSocketChannel(const UnixSocketChannel &) = delete;
  UnixSocketChannel &operator=(const UnixSocketChannel &) = delete;

  // Every operation enters the channel's queue in turn, and every completion
  // runs there. While one waits (for readiness, a send or a receive) another
  // may start, so a send can go out while a receive waits.

  // Connects within `timeout` seconds (0 < timeout <= 30). A full backlog is
  // tried again until the deadline; a missing socket or a refused connection
  // fails at once with the system's error. Requesting `stop` cancels it.
  void connect(double timeout, Completion completion, std::stop_token stop = {});
  // Completes when the system has taken every byte.
  void send(core::Data bytes, Completion completion);
  // One receive of 1 to `maximumBytes` bytes; the peer's end of stream is
  // empty data.
  void receive(std::int64_t maximumBytes, ReceiveCompletion completion);
  // The effective user id of the connected peer, as the system recorded it
  // when the connection was made (SO_PEERCRED).
  void peerUserID(std::function<void(AutomationResult<std::uint32_t>)> completion);
  // Cancels and forgets the connection; waits for its turn on the queue
  // unless called there.
  void close();

private:
  UnixSocketChannel(std::string path, std::unique_ptr<core::SerialQueue> queue, core::Executor *deadlines);
  struct Core;
  std::shared_ptr<Core> core_;
};

} // namespace vesk::automation
