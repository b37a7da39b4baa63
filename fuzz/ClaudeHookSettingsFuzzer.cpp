#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/claude/ClaudeHookRegistration.h"
#include "core/JsonCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::clients;
  std::string_view settings(reinterpret_cast<const char *>(data), size);
  const std::string command = "'/support/it'\\''s/ClaudeStatusHook.sh'";
  auto merged = mergeClaudeHookRegistration(settings, command);
  if (!merged || !*merged)
    return 0;
  // What was written parses back to an object that holds the command for
  // every event, so a second merge has nothing to add, and keeps every
  // member but "hooks" as it was.
  auto written = vesk::json::parse(**merged);
  if (!written || !written->is_object())
    __builtin_trap();
  auto again = mergeClaudeHookRegistration(**merged, command);
  if (!again || *again)
    __builtin_trap();
  auto before = vesk::json::parse(settings);
  if (!before)
    __builtin_trap();
  before->erase("hooks");
  written->erase("hooks");
  if (*before != *written)
    __builtin_trap();
  return 0;
}
