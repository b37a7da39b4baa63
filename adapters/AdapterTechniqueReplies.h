#pragma once

// The host's replies to an adapter's "technique." requests: how many may
// wait at once, the room a result has in its reply, and the reply itself,
// which always goes out. No outcome of a technique request ends the
// adapter, and replies carry no trace.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "adapters/AdapterProcessError.h"
#include "adapters/AdapterRPCMessage.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

// Each technique request may start a child or a socket channel with a
// thread of its own; one adapter must not exhaust the host's threads.
inline constexpr std::size_t maximumTechniqueRequests = 32;
inline constexpr const char *tooManyTechniquesMessage = "The adapter has too many technique requests waiting";
inline constexpr const char *techniqueFailedCode = "technique_failed";
// Sent instead of a failure whose own text would not fit one line (an
// error that repeats an adapter's 1 MiB operation name), so that the
// adapter is always answered.
inline constexpr const char *techniqueErrorTooLargeMessage =
    "The technique failed, and its error exceeds the 1 MiB message limit";

// What the reply line for request `id` leaves for its result's JSON.
std::size_t techniqueResultRoom(const std::string &id);

// Writes one message to the adapter's input, or says why not.
using AdapterMessageWrite = std::function<AdapterProcessResult<void>(const AdapterRPCMessage &)>;

// Replies to request `id` with `result`, or, without one or where it
// cannot be written, with `failure` (then the write's own text) as a
// "technique_failed" error; an error that is too large itself goes as
// `techniqueErrorTooLargeMessage`.
void replyToTechnique(const std::string &id, std::optional<domain::ClientValue> result, std::string failure,
                      const AdapterMessageWrite &write);

} // namespace vesk::adapters
