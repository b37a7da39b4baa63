#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/AdapterSandbox.h"

// bwrap's status lines as the adapter process reads them: any bytes give a
// status within its ranges, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto status = vesk::adapters::parseAdapterSandboxStatus(text);
  if (status.initPid && *status.initPid <= 0)
    __builtin_trap();
  if (status.exitCode && (*status.exitCode < 0 || *status.exitCode > 255))
    __builtin_trap();
  const int reported = vesk::adapters::sandboxedAdapterStatus(status, 1);
  if (reported < 0 || reported > 255)
    __builtin_trap();
  return 0;
}
