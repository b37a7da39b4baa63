#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/codex/CodexAppServerMessages.h"

// Whatever the quick test accepts is a response head written exactly as
// {"id":<decimal>,"result": with that decimal as the id, and the result key
// where it says.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  auto id = vesk::clients::discardedResultHead(bytes);
  if (!id)
    return 0;
  constexpr std::string_view prefix = R"({"id":)";
  constexpr std::string_view resultKey = R"(,"result":)";
  if (!bytes.starts_with(prefix))
    __builtin_trap();
  auto at = bytes.find(resultKey);
  if (at == std::string_view::npos || at >= 32)
    __builtin_trap();
  std::string digits(bytes.substr(prefix.size(), at - prefix.size()));
  std::size_t used = 0;
  long long parsed = 0;
  try {
    parsed = std::stoll(digits, &used, 10);
  } catch (...) {
    __builtin_trap();
  }
  if (used != digits.size() || parsed != *id)
    __builtin_trap();
  auto head = vesk::clients::resultHead(bytes);
  if (!head || head->id != *id || head->resultAt != at)
    __builtin_trap();
  // The head alone decides: more bytes after it change nothing.
  if (vesk::clients::discardedResultHead(bytes.substr(0, at + resultKey.size())) != id)
    __builtin_trap();
  return 0;
}
