#pragma once

// A single tap against a double tap on an acrylic slot key. Pure and
// clock-free: the caller passes the time of each tap (seconds on a monotonic
// clock of its choice), keeps a timer of `doubleTapWindow` for a scheduled
// single tap, and calls `fire` with its token when the timer ends.

#include <optional>
#include <string>
#include <variant>

#include "core/Uuid.h"

namespace vesk::controller {

// Start a timer for `token`; on `fire`, act on the slot it returns.
struct AcrylicSlotTapDecisionScheduleSingle {
  std::string slotID;
  core::Uuid token;
  friend bool operator==(const AcrylicSlotTapDecisionScheduleSingle &,
                         const AcrylicSlotTapDecisionScheduleSingle &) = default;
};
// Focus the slot now.
struct AcrylicSlotTapDecisionFocus {
  std::string slotID;
  friend bool operator==(const AcrylicSlotTapDecisionFocus &, const AcrylicSlotTapDecisionFocus &) = default;
};
// Act on the earlier slot's single tap now, and schedule the new tap.
struct AcrylicSlotTapDecisionCommitSingleAndSchedule {
  std::string singleSlotID;
  std::string newSlotID;
  core::Uuid token;
  friend bool operator==(const AcrylicSlotTapDecisionCommitSingleAndSchedule &,
                         const AcrylicSlotTapDecisionCommitSingleAndSchedule &) = default;
};

using AcrylicSlotTapDecision = std::variant<AcrylicSlotTapDecisionScheduleSingle, AcrylicSlotTapDecisionFocus,
                                            AcrylicSlotTapDecisionCommitSingleAndSchedule>;

struct AcrylicSlotTapArbiter {
  // A second tap this long after the first or sooner (inclusive) is a
  // double tap.
  static constexpr double doubleTapWindow = 0.35;

  std::optional<std::string> pendingSlotID;
  std::optional<double> pendingTime;
  std::optional<core::Uuid> pendingToken;

  // A tap. With `focusImmediately` the slot is focused at once and a pending
  // tap is dropped uncommitted; a second tap within the window focuses the
  // first tap's slot, whichever slot it was on.
  AcrylicSlotTapDecision registerTap(const std::string &slotID, bool focusImmediately, core::Uuid token, double now);
  // The pending slot when `token` is still the pending one, and clears it;
  // nothing for a tap since focused or superseded.
  std::optional<std::string> fire(core::Uuid token);
  void reset();

  friend bool operator==(const AcrylicSlotTapArbiter &, const AcrylicSlotTapArbiter &) = default;
};

} // namespace vesk::controller
