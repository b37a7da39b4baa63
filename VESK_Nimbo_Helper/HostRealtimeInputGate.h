#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/Time.h"
#include "domain/ClientAction.h"
#include "domain/ControllerRealtimeInput.h"

namespace vesk::host {

// The sequence memory of one session for realtime input: only input newer
// than everything accepted for the same client behaviour, and young enough,
// is worth applying. Main executor only.
struct HostRealtimeInputGate {
  static constexpr double maximumAgeSeconds = 0.25;

  // Kept empty: the host routes no stream input through it.
  std::map<domain::ControllerRealtimeStream, std::uint64_t> lastSequenceByStream;
  // Keyed by client id, U+001F, behaviour id.
  std::map<std::string, std::uint64_t> lastSequenceByClientStream;

  static std::string streamKey(const domain::ClientRealtimeAction &action);

  // Whether to apply the input; a newer sequence is remembered even when the
  // input then turns out too old.
  bool accept(const domain::ClientRealtimeAction &action, std::uint64_t sequence, core::Date sentAt, core::Date now);
};

} // namespace vesk::host
