#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/ChatSlot.h"
#include "controller/ControllerClientConfiguration.h"
#include "controller/ControllerOptions.h"
#include "controller/HostRegistry.h"
#include "controller/MacApplicationSlot.h"
#include "core/JsonCoding.h"

namespace {

// Whatever decodes encodes, and that text decodes again to an equal value.
template <class T>
void roundTrip(const vesk::json::Value &document) {
  auto decoded = vesk::json::fromValue<T>(document);
  if (!decoded)
    return;
  auto text = vesk::json::encode(*decoded, vesk::json::Style::plain);
  if (!text)
    __builtin_trap();
  auto again = vesk::json::decode<T>(*text);
  if (!again || !(*again == *decoded))
    __builtin_trap();
}

} // namespace

// The controller's stored documents come from its own store, which other
// programs of its user can write: any bytes, read as each strict document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto document = vesk::json::parse(text);
  if (!document)
    return 0;
  using namespace vesk::controller;
  roundTrip<ControllerClientConfiguration>(*document);
  roundTrip<ChatSlot>(*document);
  roundTrip<HostRegistry>(*document);
  roundTrip<PairedHost>(*document);
  roundTrip<ReasoningEffort>(*document);
  roundTrip<ComposerOption>(*document);
  roundTrip<ComposerControl>(*document);
  roundTrip<MacApplicationLayoutMode>(*document);
  roundTrip<ChatStatus>(*document);
  roundTrip<MicrophonePhase>(*document);
  roundTrip<AcrylicSlotMode>(*document);
  roundTrip<MacJoystickMode>(*document);
  roundTrip<ClientJoystickMode>(*document);
  roundTrip<HostConnectionPhase>(*document);
  return 0;
}
