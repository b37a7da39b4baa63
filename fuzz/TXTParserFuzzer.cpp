#include <cstddef>
#include <cstdint>
#include <string>

#include "link/BonjourHostAdvertisement.h"

// The input is read as TXT record bytes (length-prefixed "key=value"
// strings, as a browser receives them) into a dictionary for the parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vesk::link::TXTDictionary txt;
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = data[at++];
    if (length > size - at)
      length = size - at;
    std::string entry(reinterpret_cast<const char *>(data + at), length);
    at += length;
    auto equals = entry.find('=');
    if (equals == std::string::npos)
      txt.emplace(entry, std::string());
    else
      txt.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  auto advertisement = vesk::link::BonjourHostAdvertisement::fromTXTDictionary(txt);
  if (!advertisement)
    return 0;
  // What was parsed must survive being announced and parsed again.
  auto again = vesk::link::BonjourHostAdvertisement::fromTXTDictionary(advertisement->txtDictionary());
  if (!again || !(*again == *advertisement))
    __builtin_trap();
  (void)advertisement->txtRecord();
  return 0;
}
