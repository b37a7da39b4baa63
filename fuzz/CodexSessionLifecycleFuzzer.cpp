#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/codex/CodexAssistantTurn.h"
#include "clients/codex/CodexSessionLifecycle.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"

using namespace vesk::clients;

// The first byte picks the phase the forward parser starts from; the rest is
// a session log, fed forward line by line and read backward whole.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view log(reinterpret_cast<const char *>(data) + 1, size - 1);
  CodexObservedPhase starts[] = {CodexObservedPhase::idle(), CodexObservedPhase::active("t"),
                                 CodexObservedPhase::waitingForInput("t", "c"),
                                 CodexObservedPhase::waitingForApproval(std::nullopt, "c")};
  CodexSessionLifecycleParser parser(starts[data[0] % 4]);
  std::size_t at = 0;
  while (at <= log.size()) {
    auto feed = log.find('\n', at);
    std::string_view line = log.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    CodexObservedPhase before = parser.phase();
    auto changed = parser.consume(line);
    // A report is a change, and the parser's phase is what was reported.
    if (changed && (*changed == before || *changed != parser.phase()))
      __builtin_trap();
    if (!changed && parser.phase() != before)
      __builtin_trap();
    if (feed == std::string_view::npos)
      break;
    at = feed + 1;
  }
  codex::testing::CountingSessionLog source{std::string(log)};
  CodexSessionLogReading reading;
  reading.chunkBytes = std::size_t{data[0]} + 1;
  (void)codexInitialPhase(source, log.size(), reading);
  (void)codexLatestAssistantTurn(source, log.size(), reading);
  return 0;
}
