#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/ClientValueCodec.h"
#include "adapters/TechniqueRequests.h"
#include "core/JsonCoding.h"

using namespace vesk;

namespace {

// Reads the params as one record; what reads is written back and must read
// back the same.
template <class Record>
void readAndRoundTrip(const domain::ClientValue &params) {
  auto record = adapters::readTechniqueRequest<Record>(params);
  if (!record)
    return;
  auto written = adapters::ClientValueCodec::encode(*record);
  if (!written)
    return;
  auto again = adapters::readTechniqueRequest<Record>(*written);
  if (!again || !(*again == *record))
    __builtin_trap();
}

} // namespace

// An adapter's "params": any JSON, read as each of the eight records, as the
// protocol hands it over (a line holds at most 1 MiB).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 1'048'576)
    return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto tree = json::parse(text, 100'000);
  if (!tree)
    return 0;
  auto params = json::fromValue<domain::ClientValue>(*tree);
  if (!params)
    return 0;
  readAndRoundTrip<adapters::InputTechniqueRequest>(*params);
  readAndRoundTrip<adapters::AccessibilityTechniqueRequest>(*params);
  readAndRoundTrip<adapters::CLITechniqueRequest>(*params);
  readAndRoundTrip<adapters::URLTechniqueRequest>(*params);
  readAndRoundTrip<adapters::OSTechniqueRequest>(*params);
  readAndRoundTrip<adapters::StorageTechniqueRequest>(*params);
  readAndRoundTrip<adapters::EndpointTechniqueRequest>(*params);
  readAndRoundTrip<adapters::HookTechniqueRequest>(*params);
  return 0;
}
