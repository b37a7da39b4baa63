#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/AdapterLineReader.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/ClientValueCodec.h"
#include "domain/ClientAction.h"
#include "domain/ClientStateSnapshot.h"

using namespace vesk;

namespace {

// What the adapter process does with each line: decode, classify, and read
// a result as the records it expects.
bool handleLine(std::string_view line) {
  if (line.empty() || line.size() > adapters::AdapterLineReader::maximumLineBytes ||
      line.find('\n') != std::string_view::npos)
    __builtin_trap();
  auto message = adapters::decodeAdapterMessage(line);
  if (!message)
    return true;
  auto kind = adapters::classify(*message);
  if (kind == adapters::AdapterMessageKind::response && (!message->id || (message->result && message->error)))
    __builtin_trap();
  if (message->result) {
    (void)adapters::ClientValueCodec::decode<domain::ClientStateSnapshot>(*message->result);
    (void)adapters::ClientValueCodec::decode<domain::ClientActionResult>(*message->result);
    (void)adapters::ClientValueCodec::decode<domain::ClientAsset>(*message->result);
  }
  if (message->params)
    (void)adapters::ClientValueCodec::decode<domain::ClientStateSnapshot>(*message->params);
  (void)adapters::encodeAdapterLine(*message);
  return true;
}

} // namespace

// The first byte sets the size of the pieces in which the rest arrives, as
// the channel's reads would hand them over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::size_t piece = std::size_t{data[0]} + 1;
  adapters::AdapterLineReader reader;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    auto outcome = reader.consume(text.substr(at, piece), handleLine);
    if (outcome == adapters::AdapterLineReader::Outcome::stopped)
      __builtin_trap();
    if (reader.bufferedBytes() > adapters::AdapterLineReader::maximumLineBytes)
      __builtin_trap();
  }
  return 0;
}
