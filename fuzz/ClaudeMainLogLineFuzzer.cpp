#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/claude/ClaudeMainLog.h"
#include "clients/claude/ClaudeMainLogReader.h"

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
  for (const auto &line : lines) {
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
