// Journal lines are read back at start-up from a file that may be damaged:
// decoding one must never crash, and what decodes must encode again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/JsonCoding.h"
#include "observability/vocabulary/ObservabilityEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char *>(data), size);
  auto event = vesk::json::decode<vesk::observability::ObservabilityEvent>(line);
  if (event) {
    // A failure's cause is read through its bound: one line, cut.
    if (event->failureCause) {
      const auto &cause = event->failureCause->text();
      if (cause.size() > vesk::observability::ObservabilityFailureCause::maximumBytes + 3 ||
          cause.find_first_of("\r\n") != std::string::npos)
        std::abort();
    }
    // Every string of a decoded event passed the identifier rule or the
    // cause's, so it is valid UTF-8; only an out-of-range date may refuse
    // to encode.
    auto text = vesk::json::encode(*event, vesk::json::Style::plain);
    if (!text && text.error().kind != vesk::json::CodingFailure::invalidValue)
      std::abort();
  }
  return 0;
}
