/*
 * Measures what a reply costs around its result by encoding a real one, and answers a request in
 * at most three writes, each a fallback for the one before.
 */
#include "adapters/AdapterTechniqueReplies.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "adapters/AdapterLimits.h"

namespace vesk::adapters {

std::size_t techniqueResultRoom(const std::string &id) {
  AdapterRPCMessage probe;
  probe.id = id;
  probe.result = domain::ClientValue::null();
  auto probeLine = encodeAdapterLine(probe);
  // The line less its line feed and the "null" standing for the result.
  const std::size_t around =
      probeLine ? probeLine->size() - 1 - std::string_view("null").size() : AdapterLimits::maximumMessageBytes;
  // Clamped so that the unsigned subtraction cannot wrap; an id whose probe cannot be encoded
  // leaves room 0.
  return AdapterLimits::maximumMessageBytes - std::min(around, AdapterLimits::maximumMessageBytes);
}

void replyToTechnique(const std::string &id, std::optional<domain::ClientValue> result, std::string failure,
                      const AdapterMessageWrite &write) {
  AdapterRPCMessage reply;
  reply.id = id;
  if (result) {
    reply.result = std::move(result);
    auto sent = write(reply);
    if (sent)
      return;
    failure = sent.error().description();
    // The same message is reused, so the result must go or the reply would carry both.
    reply.result.reset();
  }
  reply.error = AdapterRPCError{techniqueFailedCode, std::move(failure)};
  // Only a refusal for size is worth another write, since a shorter text can cure nothing else.
  if (auto sent = write(reply); !sent && sent.error().kind == AdapterProcessFailure::messageTooLarge) {
    reply.error = AdapterRPCError{techniqueFailedCode, techniqueErrorTooLargeMessage};
    (void)write(reply);
  }
}

} // namespace vesk::adapters
