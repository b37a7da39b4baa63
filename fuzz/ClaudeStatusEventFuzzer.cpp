#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/claude/ClaudeStatusPhases.h"
#include "core/JsonCoding.h"

using namespace vesk;
using namespace vesk::clients;

// A hook event file's bytes, as the intake parses them. A phase always
// names the event's own non-empty session id, and only "SessionStart" waits
// for an unobserved session.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto event = json::parse(text, 100'000);
  if (!event)
    return 0;
  auto phase = claudeStatusEventPhase(*event);
  if (!phase)
    return 0;
  const auto &sessionID = event->at("session_id");
  if (phase->sessionID.empty() || !sessionID.is_string() || sessionID.get<std::string>() != phase->sessionID)
    __builtin_trap();
  if (phase->onlyForUnobservedSession != (event->at("hook_event_name") == "SessionStart"))
    __builtin_trap();
  return 0;
}
