#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/AdapterApprovals.h"

// "approvals.json" as the bundle store reads it: any bytes give some map,
// never a crash, and what is written from it reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto approvals = vesk::adapters::readAdapterApprovals(text);
  if (vesk::adapters::readAdapterApprovals(vesk::adapters::writeAdapterApprovals(approvals)) != approvals)
    __builtin_trap();
  return 0;
}
