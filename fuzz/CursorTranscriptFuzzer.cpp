/*
 * Runs two readers over the same transcript bytes: the failed-turn check need only return, while
 * an assistant message, when one is found, must not be blank.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/cursor/CursorTranscriptReader.h"
#include "domain/ClientValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::clients;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)CursorTranscriptReader::latestTurnFailedIn(bytes);
  if (auto message = CursorTranscriptReader::latestAssistantMessageIn(bytes)) {
    if (!vesk::domain::nonBlankString(*message))
      __builtin_trap();
  }
  return 0;
}
