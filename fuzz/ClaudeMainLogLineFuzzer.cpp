#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/claude/ClaudeMainLog.h"
#include "clients/claude/ClaudeMainLogReader.h"
#include "clients/claude/ClaudeStatusPhases.h"

namespace {

// One phase model for the run: every line goes through its rules, against
// the table the lines before left. Nothing is saved.
vesk::clients::ClaudeStatusPhases &fuzzedPhases() {
  static const vesk::core::WallClock clock = vesk::core::systemWallClock();
  static vesk::clients::ClaudeStatusPhases phases(clock, [] {});
  return phases;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vesk::clients;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  // The log's bytes cut into lines, in two chunks split where the first
  // byte says, as a read may see them.
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::vector<std::string> lines;
  ClaudeMainLogLineSplitter splitter;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  splitter.feed(bytes.substr(0, cut), collect);
  splitter.feed(bytes.substr(cut), collect);
  splitter.finish(collect);
  // Raw bytes too: the parsers must stand anything.
  lines.emplace_back(bytes);
  auto &phases = fuzzedPhases();
  for (const auto &line : lines) {
    auto pendingBefore = phases.pendingPermissions().size();
    bool changed = phases.applyMainLogLine(classifyClaudeMainLogLine(line));
    // A line that states nothing changes nothing; the open requests are
    // always of local sessions.
    if (std::holds_alternative<std::monostate>(classifyClaudeMainLogLine(line)) &&
        (changed || phases.pendingPermissions().size() != pendingBefore))
      __builtin_trap();
    for (const auto &[key, pending] : phases.pendingPermissions())
      if (key.empty() || !pending.localSessionID.starts_with("local_") || pending.toolName.empty())
        __builtin_trap();
    if (line.empty() && &line != &lines.back())
      __builtin_trap(); // the splitter hands no empty line
    auto stated = classifyClaudeMainLogLine(line);
    if (auto *session = std::get_if<ClaudeMainLogSessionLine>(&stated)) {
      if (!session->localSessionID.starts_with("local_") || line.find(session->localSessionID) == std::string::npos)
        __builtin_trap();
    } else if (auto *request = std::get_if<ClaudePermissionRequestLine>(&stated)) {
      if (request->requestKey.empty() || request->toolName.empty() ||
          !request->localSessionID.starts_with("local_"))
        __builtin_trap();
      if (parsePermissionRequestLine(line) != *request)
        __builtin_trap();
    } else if (auto *response = std::get_if<ClaudePermissionResponseLine>(&stated)) {
      if (response->requestKey.empty() || response->decision.empty() ||
          response->requestKey.find(':') != std::string::npos)
        __builtin_trap();
    }
  }
  return 0;
}
