#pragma once

// What the two volume-step benchmarks share: the controller's frame of one
// dial turn (and the turn itself, for the controller tool to send), and a
// percentile of a run's times.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::bench {

// One dial turn by `delta` on the volume.
inline domain::ClientAction volumeDialAction(std::int64_t delta) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = "mac.systemVolume";
  action.interaction.type = domain::ClientInteractionType::dial;
  action.interaction.delta = delta;
  return action;
}

// The controller's frame of one dial turn by `delta` on the volume.
inline wire::FrameBytes volumeDialFrame(std::int64_t delta) {
  wire::ControllerWireEnvelope envelope;
  envelope.protocolMajor = 34;
  envelope.protocolMinor = 34;
  envelope.messageID = core::Uuid::random();
  envelope.payload = wire::ControllerWirePayload::ClientAction{volumeDialAction(delta)};
  return wire::ControllerFrameCodec::encode(envelope).value();
}

// The value at `fraction` (0.5: the median) of `values`, nearest rank; 0
// for none.
inline double volumeStepPercentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

} // namespace vesk::bench
