#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/secrets/CredentialDocument.h"

// The key file as the credential store reads it: any bytes, never a crash;
// a document that reads keeps at most the bounded number of removals, and
// what is written of it reads back the same, with nothing left to ignore.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::platform;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (auto service : {std::optional<std::string_view>(), std::optional<std::string_view>("service")}) {
    auto read = readCredentialDocument(text, service);
    if (!read)
      continue;
    if (read->document.removals.size() > maximumCredentialRemovals)
      __builtin_trap();
    auto written = writeCredentialDocument(read->document);
    if (written.empty())
      __builtin_trap();
    auto again = readCredentialDocument(written, service);
    if (!again || again->document.items != read->document.items ||
        again->document.removals != read->document.removals || !again->removalsIgnored.empty())
      __builtin_trap();
  }
  return 0;
}
