#pragma once

// What every technique's result goes through: an act's acknowledgement, a
// primitive's record coded field by field, and the check that a result fits
// the one reply line the adapter reads it from.

#include <cstddef>
#include <string>
#include <string_view>

#include "adapters/ClientValueCodec.h"
#include "automation/AutomationError.h"
#include "core/JsonCoding.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

using TechniqueResult = core::Expected<domain::ClientValue, automation::AutomationError>;

inline TechniqueResult acknowledged(const automation::AutomationResult<void> &done) {
  if (!done)
    return core::Unexpected(done.error());
  return domain::ClientValue::boolean(true);
}

template <class Record> TechniqueResult encoded(const Record &record) {
  auto value = ClientValueCodec::encode(record);
  if (!value)
    return automation::automationFailure(automation::AutomationFailure::ioFailure, value.error().message());
  return std::move(*value);
}

// The reply line leaves the handler `room` bytes for the result as the
// protocol writes it; a larger one could not be sent at all, and the
// adapter would be told only that a message was too large. A result that
// does not fit fails with `outputLimitExceeded` and `detail`.
inline automation::AutomationResult<void> fitsOneMessage(const domain::ClientValue &result, std::size_t room,
                                                         std::string_view detail) {
  auto text = json::encode(result, json::Style::wire, json::DateForm::secondsSince2001);
  // A result that cannot be written at all is the process's to report.
  if (text && text->size() > room)
    return automation::automationFailure(automation::AutomationFailure::outputLimitExceeded, std::string(detail));
  return {};
}

// The length of Base64 text as a JSON string of the protocol: the quotes,
// and "/" written as "\/".
inline std::size_t wireStringLength(std::string_view base64) {
  std::size_t length = base64.size() + 2;
  for (char c : base64)
    length += c == '/' ? 1 : 0;
  return length;
}

} // namespace vesk::adapters
