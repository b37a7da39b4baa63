#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/network/ListeningSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto endpoint = vesk::platform::parseListenEndpoint(text);
  // What was read reads again to itself once written as the command line
  // takes it.
  if (endpoint) {
    const bool version6 = endpoint->address.find(':') != std::string::npos;
    std::string written = version6 ? "[" + endpoint->address + "]" : endpoint->address;
    if (endpoint->port != 0)
      written += ":" + std::to_string(endpoint->port);
    auto again = vesk::platform::parseListenEndpoint(written);
    if (!again || *again != *endpoint)
      __builtin_trap();
  }
  return 0;
}
