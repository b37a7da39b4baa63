#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/JsonCoding.h"
#include "wire/ControllerWireEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char *>(data), size);
  auto envelope = vesk::wire::decodeEnvelope(document);
  if (!envelope)
    return 0;
  // A decoded envelope written again must read back.
  auto text = vesk::json::encode(*envelope, vesk::json::Style::wire);
  if (text && !vesk::wire::decodeEnvelope(*text))
    __builtin_trap();
  return 0;
}
