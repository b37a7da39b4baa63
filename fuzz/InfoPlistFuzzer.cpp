#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bundle/ApplicationBundle.h"

// Other applications' Info.plist files, XML or binary, are outside input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  auto info = vesk::platform::readInfoPropertyList(bytes);
  // The keys that callers read, each as its kind says.
  for (auto key : {vesk::platform::bundleIdentifierKey, vesk::platform::bundleShortVersionKey,
                   vesk::platform::bundleVersionKey, std::string_view("LSUIElement")}) {
    auto value = info.value(key);
    if (value.isTrue() && value.kind != vesk::platform::InfoValue::Kind::boolean)
      __builtin_trap();
    if (const auto *text = value.string())
      (void)text->size();
  }
  // The schemes of the URL types, which the workspace matches URLs against.
  for (const auto &scheme : info.urlSchemes())
    if (scheme.empty() || !info.claimsURLScheme(scheme))
      __builtin_trap();
  return 0;
}
