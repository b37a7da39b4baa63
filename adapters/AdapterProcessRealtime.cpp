// The realtime writer: input the controller sends many times a second,
// written to the adapter's input in few writes, lossy past its bound, and
// told as not read when the adapter takes none of it for a while.

#include "adapters/AdapterProcess.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/AdapterProcessWriting.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterRPCRecords.h"

namespace vesk::adapters {

void AdapterProcess::setRealtimeFailureHandler(RealtimeFailureHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->realtimeFailureHandler_ = std::move(handler);
  });
}

void AdapterProcess::sendRealtime(domain::ClientRealtimeAction action,
                                  std::optional<observability::ObservabilityTraceContext> trace) {
  bool postTurn = false;
  {
    std::lock_guard guard(realtimeLock_);
    // Realtime input is lossy: past the limit the oldest waiting input
    // gives way, silently; whether the adapter reads at all is told by its
    // progress, not by a burst outrunning it for a moment.
    if (waitingRealtime_.size() >= maximumWaitingRealtimeInputs)
      waitingRealtime_.pop_front();
    waitingRealtime_.push_back({std::move(action), std::move(trace)});
    postTurn = !std::exchange(realtimeTurnPosted_, true);
  }
  // Nothing is posted for an input that joins others already waiting.
  if (postTurn)
    queue_.post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->writeRealtime();
    });
}

std::vector<std::string> AdapterProcess::realtimeLines(std::deque<RealtimeInput> inputs) {
  // The lines, one after another, in writes the channel takes whole.
  std::optional<AdapterProcessError> failure;
  std::vector<std::string> writes(1);
  for (auto &input : inputs) {
    auto params = encodedParams(input.action);
    if (!params) {
      failure = std::move(params).error();
      continue;
    }
    AdapterRPCMessage message;
    message.method = std::string(rawValue(AdapterRPCMethod::realtime));
    message.params = std::move(*params);
    message.traceContext = std::move(input.trace);
    auto line = encodeAdapterLine(message);
    if (!line) {
      failure = line.error().kind == AdapterLineFailure::messageTooLarge
                    ? AdapterProcessError(AdapterProcessFailure::messageTooLarge)
                    : AdapterProcessError(AdapterProcessFailure::failed, line.error().message());
      continue;
    }
    if (writes.back().size() + line->size() > automation::StdioProcessChannel::maximumWriteBytes)
      writes.emplace_back();
    writes.back() += *line;
  }
  if (failure)
    realtimeFailed(*failure);
  if (writes.back().empty())
    writes.pop_back();
  return writes;
}

bool AdapterProcess::writeRealtimeLines(std::vector<std::string> writes, LineWritten lastWritten) {
  for (std::size_t index = 0; index < writes.size(); ++index) {
    LineWritten written;
    if (index + 1 == writes.size())
      written = std::move(lastWritten);
    auto accepted = writeInput(std::move(writes[index]), std::move(written));
    if (!accepted) {
      // Its input no longer takes writes, or the adapter has not taken the
      // 4 MiB written before.
      realtimeFailed(refusedWrite(accepted.error()));
      return false;
    }
  }
  return !writes.empty();
}

void AdapterProcess::writeRealtimeAhead() {
  if (!channel_)
    return;
  std::deque<RealtimeInput> inputs;
  {
    std::lock_guard guard(realtimeLock_);
    inputs.swap(waitingRealtime_);
  }
  // Queued on the channel before the line that follows, behind any realtime
  // write under way: the adapter reads lines in the order they were sent.
  if (!inputs.empty())
    (void)writeRealtimeLines(realtimeLines(std::move(inputs)), nullptr);
}

void AdapterProcess::writeRealtime() {
  // Its completion looks again.
  if (realtimeWriting_)
    return;
  for (;;) {
    std::deque<RealtimeInput> inputs;
    {
      std::lock_guard guard(realtimeLock_);
      inputs.swap(waitingRealtime_);
      if (inputs.empty()) {
        realtimeTurnPosted_ = false;
        return;
      }
    }
    if (!channel_) {
      realtimeFailed(AdapterProcessError(AdapterProcessFailure::notRunning));
      continue;
    }
    // The last write's completion says whether the adapter took them all.
    const std::uint64_t number = ++realtimeWritesBegun_;
    auto written = [queue = &queue_, weak = weak_from_this(),
                    generation = generation_](automation::AutomationResult<void> result, std::uint64_t end) {
      queue->post([weak, generation, end, result = std::move(result)]() mutable {
        if (auto self = weak.lock())
          self->realtimeWritten(generation, end, std::move(result));
      });
    };
    if (writeRealtimeLines(realtimeLines(std::move(inputs)), std::move(written))) {
      realtimeWriting_ = true;
      // An adapter that takes none of it for this long does not read.
      deadlines_.postAfter(realtimeStallLimit, [queue = &queue_, weak = weak_from_this(), generation = generation_,
                                                number] {
        queue->post([weak, generation, number] {
          if (auto self = weak.lock())
            self->realtimeStalled(generation, number);
        });
      });
      return;
    }
  }
}

void AdapterProcess::realtimeStalled(std::uint64_t generation, std::uint64_t number) {
  if (!channel_ || generation != generation_ || !realtimeWriting_ || realtimeWritesBegun_ != number)
    return;
  bool first = false;
  {
    std::lock_guard guard(realtimeLock_);
    first = !std::exchange(realtimeRefusalReported_, true);
  }
  if (first)
    realtimeFailed(AdapterProcessError(AdapterProcessFailure::failed, notReadingMessage));
}

void AdapterProcess::realtimeWritten(std::uint64_t generation, std::uint64_t end,
                                     automation::AutomationResult<void> result) {
  // A write of an ended launch: the launch's end forgot it.
  if (!channel_ || generation != generation_ || !realtimeWriting_)
    return;
  realtimeWriting_ = false;
  if (result) {
    // In the sandbox the write succeeds whether the adapter still reads or
    // not: its own descriptors and the pipe tell.
    if (closedInputBefore(end))
      realtimeFailed(AdapterProcessError(AdapterProcessFailure::failed, closedInputMessage));
    std::lock_guard guard(realtimeLock_);
    realtimeRefusalReported_ = false;
  } else {
    // A stop or the child's end is reported on its own road.
    const auto kind = result.error().kind;
    if (kind != automation::AutomationFailure::cancelled && kind != automation::AutomationFailure::targetUnavailable)
      realtimeFailed(AdapterProcessError(AdapterProcessFailure::failed, closedInputFailure(result.error())));
  }
  writeRealtime();
}

void AdapterProcess::realtimeFailed(const AdapterProcessError &error) {
  if (realtimeFailureHandler_)
    realtimeFailureHandler_(error);
}

void AdapterProcess::resetRealtime() {
  const bool wasWriting = std::exchange(realtimeWriting_, false);
  std::lock_guard guard(realtimeLock_);
  waitingRealtime_.clear();
  realtimeRefusalReported_ = false;
  // No turn is posted while a write is under way, and that write's
  // completion is now ignored: the next input posts one. A turn already
  // posted finds nothing and clears the flag itself.
  if (wasWriting)
    realtimeTurnPosted_ = false;
}

} // namespace vesk::adapters
