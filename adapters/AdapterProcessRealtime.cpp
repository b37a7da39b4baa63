// The realtime writer: input the controller sends many times a second,
// written to the adapter's input in few writes, lossy past its bound, and
// told as not read when the adapter takes none of it for a while. The
// inputs waiting and their writes are AdapterRealtimeInputs.h's; this is
// the process's side: the turn on its queue and the write under way.

#include "adapters/AdapterProcess.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/AdapterInputWrites.h"

namespace vesk::adapters {

void AdapterProcess::setRealtimeFailureHandler(RealtimeFailureHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock())
      self->realtimeFailureHandler_ = std::move(handler);
  });
}

void AdapterProcess::sendRealtime(domain::ClientRealtimeAction action,
                                  std::optional<observability::ObservabilityTraceContext> trace) {
  // Nothing is posted for an input that joins others already waiting.
  if (realtime_.add({std::move(action), std::move(trace)}))
    queue_.post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->writeRealtime();
    });
}

std::vector<std::string> AdapterProcess::realtimeLines(std::deque<AdapterRealtimeInput> inputs) {
  auto made = realtimeWrites(std::move(inputs), automation::StdioProcessChannel::maximumWriteBytes);
  if (made.failure)
    realtimeFailed(*made.failure);
  return std::move(made.writes);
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
  // Queued on the channel before the line that follows, behind any realtime
  // write under way: the adapter reads lines in the order they were sent.
  if (auto inputs = realtime_.takeAll(); !inputs.empty())
    (void)writeRealtimeLines(realtimeLines(std::move(inputs)), nullptr);
}

void AdapterProcess::writeRealtime() {
  // Its completion looks again.
  if (realtimeWriting_)
    return;
  for (;;) {
    std::deque<AdapterRealtimeInput> inputs = realtime_.takeForTurn();
    if (inputs.empty())
      return;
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
      realtimeWriteEnd_ = inputBytesWritten_;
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
  if (!realtimeStillWriting(generation, number))
    return;
  // Asked behind the writes handed to the channel: where this queue fell
  // behind the clock, the write may not even have been tried yet, and an
  // adapter is not failed for bytes it was never offered.
  channel_->reportTakenBytes([queue = &queue_, weak = weak_from_this(), generation, number](std::uint64_t taken) {
    queue->post([weak, generation, number, taken] {
      if (auto self = weak.lock())
        self->realtimeStallChecked(generation, number, taken);
    });
  });
}

bool AdapterProcess::realtimeStillWriting(std::uint64_t generation, std::uint64_t number) const {
  return channel_ && generation == generation_ && realtimeWriting_ && realtimeWritesBegun_ == number;
}

void AdapterProcess::realtimeStallChecked(std::uint64_t generation, std::uint64_t number, std::uint64_t taken) {
  // A write the pipe took in the meantime: its completion is on its way.
  if (!realtimeStillWriting(generation, number) || taken >= realtimeWriteEnd_)
    return;
  if (realtime_.firstRefusal())
    realtimeFailed(AdapterProcessError(AdapterProcessFailure::failed, adapterNotReadingMessage));
}

void AdapterProcess::realtimeWritten(std::uint64_t generation, std::uint64_t end,
                                     automation::AutomationResult<void> result) {
  // A write of an ended launch: the launch's end forgot it.
  if (!channel_ || generation != generation_ || !realtimeWriting_)
    return;
  realtimeWriting_ = false;
  // In the sandbox the write succeeds whether the adapter still reads or
  // not: its own descriptors and the pipe tell. A stop or the child's end
  // is reported on its own road.
  if (auto failure = writtenInputFailure(result, result && closedInputBefore(end)))
    realtimeFailed(*failure);
  if (result)
    realtime_.tookWrite();
  writeRealtime();
}

void AdapterProcess::realtimeFailed(const AdapterProcessError &error) {
  if (realtimeFailureHandler_)
    realtimeFailureHandler_(error);
}

void AdapterProcess::resetRealtime() { realtime_.reset(std::exchange(realtimeWriting_, false)); }

} // namespace vesk::adapters
