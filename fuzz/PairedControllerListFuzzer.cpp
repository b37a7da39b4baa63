#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Base64.h"
#include "dictation/engines/DictationInputDevices.h"
#include "domain/PairedControllerRecord.h"
#include "platform/settings/MemoryUserDefaults.h"

// The paired-controller list as the dictation helpers read it from the
// user defaults: any bytes, never a crash; a list that decodes gives the
// controller microphone's name from it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char *>(data), size);
  vesk::platform::MemoryUserDefaults defaults;
  defaults.setData(vesk::domain::pairedControllersKey, vesk::core::Data::fromString(std::string(document)));
  auto name = vesk::dictation::MacAudioInputDevice::controllerMicrophoneName(defaults);
  auto records = vesk::domain::decodePairedControllerList(document);
  if (records && records->size() == 1 && name != records->front().name)
    __builtin_trap();
  if (records && records->size() > 1 && name != "Controller microphone")
    __builtin_trap();
  if ((!records || records->empty()) && name)
    __builtin_trap();
  return 0;
}
