/*
 * Holds realtime inputs between the threads that add them and the turn that writes them, then
 * encodes a taken batch into lines. When add returns true the caller posts a turn, which ends once
 * takeForTurn finds nothing. The queue and both flags share one lock; realtimeWrites works only on
 * the batch handed to it and takes no lock.
 */
#include "adapters/AdapterRealtimeInputs.h"

#include <utility>

#include "adapters/AdapterInputWrites.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterRPCRecords.h"

namespace vesk::adapters {

bool AdapterRealtimeInputs::add(AdapterRealtimeInput input) {
  std::lock_guard guard(lock_);
  // Whether the adapter reads at all is told by its progress, not by a
  // burst outrunning it for a moment.
  if (waiting_.size() >= maximumWaitingRealtimeInputs)
    waiting_.pop_front();
  waiting_.push_back(std::move(input));
  return !std::exchange(turnPosted_, true);
}

std::deque<AdapterRealtimeInput> AdapterRealtimeInputs::takeAll() {
  std::lock_guard guard(lock_);
  return std::exchange(waiting_, {});
}

std::deque<AdapterRealtimeInput> AdapterRealtimeInputs::takeForTurn() {
  std::lock_guard guard(lock_);
  // Emptiness is seen and the flag cleared under one lock, so a concurrent add is either taken
  // here or posts a new turn.
  if (waiting_.empty())
    turnPosted_ = false;
  return std::exchange(waiting_, {});
}

bool AdapterRealtimeInputs::firstRefusal() {
  std::lock_guard guard(lock_);
  return !std::exchange(refusalTold_, true);
}

void AdapterRealtimeInputs::tookWrite() {
  std::lock_guard guard(lock_);
  refusalTold_ = false;
}

void AdapterRealtimeInputs::reset(bool writing) {
  std::lock_guard guard(lock_);
  waiting_.clear();
  refusalTold_ = false;
  if (writing)
    turnPosted_ = false;
}

AdapterRealtimeWrites realtimeWrites(std::deque<AdapterRealtimeInput> inputs, std::size_t maximumWriteBytes) {
  AdapterRealtimeWrites made;
  // One empty write up front keeps back() valid for the first line.
  made.writes.resize(1);
  for (auto &input : inputs) {
    auto params = encodedParams(input.action);
    if (!params) {
      made.failure = std::move(params).error();
      continue;
    }
    AdapterRPCMessage message;
    message.method = std::string(rawValue(AdapterRPCMethod::realtime));
    message.params = std::move(*params);
    message.traceContext = std::move(input.trace);
    auto line = encodeAdapterLine(message);
    if (!line) {
      made.failure = unsendableLine(line.error());
      continue;
    }
    // Lines are appended whole: with 100-byte lines and a bound of 150, 100 + 100 exceeds it, so
    // the second opens a new write.
    if (made.writes.back().size() + line->size() > maximumWriteBytes)
      made.writes.emplace_back();
    made.writes.back() += *line;
  }
  if (made.writes.back().empty())
    made.writes.pop_back();
  return made;
}

} // namespace vesk::adapters
