#pragma once

#include <cstddef>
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
  // Streams (client and behaviour) a session may have remembered. The
  // server lets only an advertised behaviour through, and a manifest has a
  // few dozen; past the bound a new stream is refused, so a controller
  // cannot grow its session by naming ever new ones.
  static constexpr std::size_t maximumStreams = 256;

  // Kept empty: the host routes no stream input through it.
  std::map<domain::ControllerRealtimeStream, std::uint64_t> lastSequenceByStream;
  // Keyed by client id, U+001F, behaviour id.
  std::map<std::string, std::uint64_t> lastSequenceByClientStream;

  static std::string streamKey(const domain::ClientRealtimeAction &action);

  // Whether to apply the input; a newer sequence is remembered even when the
  // input then turns out too old. The caller has checked the input first
  // (valid, and a behaviour its client supports).
  bool accept(const domain::ClientRealtimeAction &action, std::uint64_t sequence, core::Date sentAt, core::Date now);
};

} // namespace vesk::host
