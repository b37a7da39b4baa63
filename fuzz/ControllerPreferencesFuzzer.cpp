#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/ControllerPreferences.h"
#include "core/JsonCoding.h"

// The preferences document comes from the controller's store, which other
// programs of its user can write, and from every earlier version: any bytes,
// read tolerantly. Whatever decodes and encodes decodes again to an equal
// record, so a save never changes what the user set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto preferences = vesk::json::decode<vesk::controller::ControllerPreferences>(text);
  if (!preferences)
    return 0;
  // What the writer refuses is left aside; what it writes must read back.
  auto encoded = vesk::json::encode(*preferences, vesk::json::Style::plain);
  if (!encoded)
    return 0;
  auto again = vesk::json::decode<vesk::controller::ControllerPreferences>(*encoded);
  if (!again || !(*again == *preferences))
    __builtin_trap();
  return 0;
}
