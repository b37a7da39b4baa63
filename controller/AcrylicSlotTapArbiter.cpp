/*
 * Settles a single tap against a double tap by holding at most one undecided tap, whose slot, time
 * and token are set together and cleared together.
 */
#include "controller/AcrylicSlotTapArbiter.h"

namespace vesk::controller {

AcrylicSlotTapDecision AcrylicSlotTapArbiter::registerTap(const std::string &slotID, bool focusImmediately,
                                                          core::Uuid token, double now) {
  if (focusImmediately) {
    reset();
    return AcrylicSlotTapDecisionFocus{slotID};
  }
  if (pendingSlotID && pendingTime) {
    // Taps at 10.0 and 10.25 make a double tap; at 10.0 and 10.5 the first is committed as a
    // single.
    if (now - *pendingTime <= doubleTapWindow) {
      std::string first = std::move(*pendingSlotID);
      reset();
      return AcrylicSlotTapDecisionFocus{std::move(first)};
    }
    std::string single = std::move(*pendingSlotID);
    pendingSlotID = slotID;
    pendingTime = now;
    pendingToken = token;
    return AcrylicSlotTapDecisionCommitSingleAndSchedule{std::move(single), slotID, token};
  }
  pendingSlotID = slotID;
  pendingTime = now;
  pendingToken = token;
  return AcrylicSlotTapDecisionScheduleSingle{slotID, token};
}

std::optional<std::string> AcrylicSlotTapArbiter::fire(core::Uuid token) {
  // A superseded tap's timer may still end; its token no longer matches, so the newer tap stays
  // pending.
  if (!pendingToken || *pendingToken != token || !pendingSlotID)
    return std::nullopt;
  std::string slot = std::move(*pendingSlotID);
  reset();
  return slot;
}

void AcrylicSlotTapArbiter::reset() {
  pendingSlotID.reset();
  pendingTime.reset();
  pendingToken.reset();
}

} // namespace vesk::controller
