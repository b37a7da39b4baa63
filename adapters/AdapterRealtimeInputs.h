#pragma once

// Realtime input on its way to an adapter: the inputs waiting, which any
// thread adds to under a lock, and their lines cut into the few writes
// that carry them. A person's controller sends a few dozen inputs a
// second; the inputs that come while a write of them is under way go
// together in the next write, so a flood costs the process's queue a turn
// per write, not per input. Realtime input is lossy: past its bound the
// oldest waiting input gives way, silently, and what reaches the adapter
// keeps its order.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/AdapterProcessError.h"
#include "core/Time.h"
#include "domain/ClientAction.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::adapters {

struct AdapterRealtimeInput {
  domain::ClientRealtimeAction action;
  std::optional<observability::ObservabilityTraceContext> trace;
};

// Inputs waiting for the adapter to take what was written before them; the
// adapter's pipe holds some hundreds beyond these.
inline constexpr std::size_t maximumWaitingRealtimeInputs = 256;
// An adapter that takes none of a realtime write for this long, with input
// waiting, does not read its input (told once until it takes a write
// again). A burst that briefly outruns a reading adapter is no such thing.
inline constexpr core::Nanoseconds realtimeStallLimit = std::chrono::seconds(3);

// The inputs waiting, whether a turn to write them is posted, and whether
// the adapter's not reading has been told since it last took a write.
class AdapterRealtimeInputs {
public:
  // Adds `input`, the oldest waiting given up past the bound; true when a
  // turn to write them must be posted (none is).
  bool add(AdapterRealtimeInput input);
  // Every input waiting, to be written ahead of another line.
  std::deque<AdapterRealtimeInput> takeAll();
  // Every input waiting, for the turn posted; with none, the turn ends and
  // the next input posts one.
  std::deque<AdapterRealtimeInput> takeForTurn();
  // Whether this is the first time the adapter's not reading is told since
  // it last took a write.
  bool firstRefusal();
  // The adapter took a write.
  void tookWrite();
  // Forgets the inputs of a launch that ended. A turn ends with them when
  // a write was under way (`writing`), whose completion is now ignored;
  // a turn already posted finds nothing and ends itself.
  void reset(bool writing);

private:
  std::mutex lock_;
  std::deque<AdapterRealtimeInput> waiting_;
  bool turnPosted_ = false;
  bool refusalTold_ = false;
};

// The lines of `inputs`, one after another, in writes of at most
// `maximumWriteBytes` each; an input that cannot be made a line is left
// out, and the last such failure is given.
struct AdapterRealtimeWrites {
  std::vector<std::string> writes;
  std::optional<AdapterProcessError> failure;
};
AdapterRealtimeWrites realtimeWrites(std::deque<AdapterRealtimeInput> inputs, std::size_t maximumWriteBytes);

} // namespace vesk::adapters
