#include <cstddef>
#include <cstdint>

#include "platform/x11/X11DisplayProbe.h"

// Reads any bytes as what a display's socket sent in answer to a setup
// request: the check never reads past them, whatever lengths they give.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  (void)vesk::platform::x11SetupReads(data, size);
  return 0;
}
