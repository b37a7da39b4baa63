#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/claude/ClaudeMainLog.h"
#include "clients/claude/ClaudeMainLogReader.h"
#include "clients/claude/ClaudeStatusEventObserver.h"

namespace {

// One observer for the run, its journal in a folder of its own: every line
// goes through the observer's rules, against the table the lines before
// left.
vesk::clients::ClaudeStatusEventObserver &fuzzedObserver() {
  static std::unique_ptr<vesk::clients::ClaudeStatusEventObserver> observer = [] {
    char folder[] = "/tmp/vesk-claude-main-log-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
      __builtin_trap();
    std::filesystem::path support(folder);
    return std::make_unique<vesk::clients::ClaudeStatusEventObserver>(
        vesk::clients::ClaudeStatusEventObserver::Locations{support, support / "settings.json", support / "main.log"},
        vesk::core::systemWallClock());
  }();
  return *observer;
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
  auto &observer = fuzzedObserver();
  for (const auto &line : lines) {
    auto pendingBefore = observer.pendingPermissions().size();
    bool changed = observer.handleMainLogLine(line);
    // A line that states nothing changes nothing; the open requests are
    // always of local sessions.
    if (std::holds_alternative<std::monostate>(classifyClaudeMainLogLine(line)) &&
        (changed || observer.pendingPermissions().size() != pendingBefore))
      __builtin_trap();
    for (const auto &[key, pending] : observer.pendingPermissions())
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
