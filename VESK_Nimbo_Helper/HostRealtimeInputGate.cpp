#include "VESK_Nimbo_Helper/HostRealtimeInputGate.h"

namespace vesk::host {

std::string HostRealtimeInputGate::streamKey(const domain::ClientRealtimeAction &action) {
  return action.clientID.rawValue + '\x1f' + action.behaviorID;
}

bool HostRealtimeInputGate::accept(const domain::ClientRealtimeAction &action, std::uint64_t sequence,
                                   core::Date sentAt, core::Date now) {
  std::string key = streamKey(action);
  auto found = lastSequenceByClientStream.find(key);
  if (found == lastSequenceByClientStream.end()) {
    if (sequence == 0 || lastSequenceByClientStream.size() >= maximumStreams)
      return false;
    lastSequenceByClientStream.emplace(std::move(key), sequence);
  } else {
    if (found->second >= sequence)
      return false;
    found->second = sequence;
  }
  if (action.interaction.type == domain::ClientInteractionType::joystickRelease)
    return true;
  double age = (now - sentAt).count();
  // A sender whose clock runs ahead counts as sending just now. The
  // comparison is written so that a NaN age is refused.
  if (age < 0)
    age = 0;
  return age <= maximumAgeSeconds;
}

} // namespace vesk::host
