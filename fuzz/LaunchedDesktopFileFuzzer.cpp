#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/workspace/X11ApplicationIdentifier.h"

// Reads any bytes as another process's environment and as a window's
// WM_CLASS: a desktop-file id found is a file name ending in ".desktop",
// and a class read has a name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  if (size > maximumProcessEnvironmentBytes)
    return 0;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  if (auto id = launchedDesktopFileId(bytes, 4242)) {
    if (id->find('/') != std::string::npos || !id->ends_with(".desktop") || id->size() <= 8)
      __builtin_trap();
  }
  if (auto windowClass = parseWindowClass(bytes)) {
    if (windowClass->instance.empty() && windowClass->className.empty())
      __builtin_trap();
    auto identifier = runningApplicationIdentifier(std::nullopt, windowClass, {});
    if (!identifier || identifier->empty())
      __builtin_trap();
  }
  return 0;
}
