#pragma once

// The pace at which an adapter's states reach its owner. One state is in
// flight at a time: until its owner has taken it, the newest state read
// meanwhile waits (replacing the one that waited before it) and the output
// that comes is held unread, in order, and with it the channel's backlog,
// so an adapter that floods its states waits on its pipe. Taken, the
// waiting state goes next; with none waiting, the held output is read
// again until a state is in flight once more.
//
// Of one launch, on its process's queue; the process forgets it all when
// the launch ends (`reset`).

#include <cstddef>
#include <deque>
#include <optional>

#include "automation/StdioProcessChannel.h"
#include "domain/ClientStateSnapshot.h"

namespace vesk::adapters {

class AdapterStatePacing {
public:
  // Whether `chunk` must wait behind a state in flight or output held
  // before it; a chunk that must is taken and held.
  bool holds(automation::StdioOutputChunk &chunk);
  // A state read: given back to be handed over now, or kept to go once the
  // state in flight is taken.
  std::optional<domain::ClientStateSnapshot> admit(domain::ClientStateSnapshot snapshot);
  // The state kept, to be handed over before anything the adapter wrote
  // after it is acted on.
  std::optional<domain::ClientStateSnapshot> takeWaiting();
  // A state was handed over to the owner.
  void handedOver() { ++inFlight_; }
  // The owner took a state: true when none is in flight any more, and the
  // waiting state (else the held output) goes next. False for a taking
  // that matches no state handed over (of a launch forgotten since).
  bool taken();
  // The next chunk held, while no state is in flight.
  std::optional<automation::StdioOutputChunk> nextHeld();
  // Forgets the states and the held output.
  void reset();

  std::size_t inFlight() const { return inFlight_; }
  std::size_t heldChunks() const { return held_.size(); }

private:
  std::size_t inFlight_ = 0;
  std::optional<domain::ClientStateSnapshot> waiting_;
  std::deque<automation::StdioOutputChunk> held_;
};

} // namespace vesk::adapters
