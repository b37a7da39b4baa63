/*
 * Holds realtime input between sends so that a burst becomes few messages. In both buffers
 * ingest() stores what can wait and returns only a release, which the caller must send itself.
 * Joystick input is a state and outlives drain(), while dial steps are amounts that drain() hands
 * over once and clears.
 */
#include "link/ControllerRealtimeInputBuffer.h"

#include <algorithm>
#include <limits>

namespace vesk::link {

namespace {

// Steps come from outside and may be as large as the type allows; the sum
// saturates (signed overflow is undefined) before it is clamped.
std::int64_t addClamped(std::int64_t sum, std::int64_t step, std::int64_t limit) {
  std::int64_t total = 0;
  // Overflow needs both operands to have the same sign, so the sign of `step` tells which end was
  // passed.
  if (__builtin_add_overflow(sum, step, &total))
    total = step < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  return std::clamp(total, -limit, limit);
}

} // namespace

std::optional<domain::ControllerRealtimeInput>
ControllerRealtimeInputBuffer::ingest(const domain::ControllerRealtimeInput &input) {
  if (const auto *step = std::get_if<domain::ControllerRealtimeInputBrightnessDelta>(&input)) {
    // Clamped at each step, not at the end: with a limit of 4, steps of +3, +3 and -1 give 3, 4,
    // 3, where a late clamp would give 4.
    brightnessDelta_ = addClamped(brightnessDelta_, step->_0, maximumBrightnessDelta);
  } else if (const auto *volume = std::get_if<domain::ControllerRealtimeInputVolumeDelta>(&input)) {
    volumeDelta_ = addClamped(volumeDelta_, volume->_0, maximumVolumeDelta);
  } else if (domain::isJoystickRelease(input)) {
    // Forgotten before the release is returned, so that a later drain cannot send the old movement
    // after it.
    activeJoystickInput_.reset();
    return input;
  } else {
    activeJoystickInput_ = input;
  }
  return std::nullopt;
}

std::vector<domain::ControllerRealtimeInput> ControllerRealtimeInputBuffer::drain() {
  std::vector<domain::ControllerRealtimeInput> inputs;
  if (activeJoystickInput_)
    inputs.push_back(*activeJoystickInput_);
  // Steps that cancel out, such as +2 and -2, send nothing.
  if (brightnessDelta_ != 0)
    inputs.push_back(domain::ControllerRealtimeInputBrightnessDelta{brightnessDelta_});
  if (volumeDelta_ != 0)
    inputs.push_back(domain::ControllerRealtimeInputVolumeDelta{volumeDelta_});
  brightnessDelta_ = 0;
  volumeDelta_ = 0;
  return inputs;
}

bool ControllerRealtimeInputBuffer::hasPendingInput() const {
  // Stays true after a drain while a joystick input is active, so a loop that drains until this is
  // false would not end before a release or reset.
  return activeJoystickInput_.has_value() || brightnessDelta_ != 0 || volumeDelta_ != 0;
}

void ControllerRealtimeInputBuffer::reset() { *this = ControllerRealtimeInputBuffer(); }

std::optional<domain::ClientRealtimeAction>
ClientRealtimeJoystickBuffer::ingest(const domain::ClientRealtimeAction &action) {
  if (action.interaction.type == domain::ClientInteractionType::joystickRelease) {
    activeAction_.reset();
    return action;
  }
  activeAction_ = action;
  return std::nullopt;
}

std::optional<domain::ClientRealtimeAction> ClientRealtimeJoystickBuffer::releaseAction() const {
  if (!activeAction_)
    return std::nullopt;
  // Copying the whole action keeps its addressing; the fresh interaction then drops the movement's
  // own values. As nothing is cleared, a second call returns the same release until reset() or an
  // ingested release.
  domain::ClientRealtimeAction release = *activeAction_;
  release.interaction = domain::ClientInteraction{};
  release.interaction.type = domain::ClientInteractionType::joystickRelease;
  return release;
}

void ClientRealtimeJoystickBuffer::reset() { activeAction_.reset(); }

} // namespace vesk::link
