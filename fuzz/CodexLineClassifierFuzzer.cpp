#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "clients/codex/CodexAppServerLineReader.h"
#include "clients/codex/CodexAppServerMessages.h"

using namespace vesk::clients;

namespace {

// Classifies every line the reader hands on, as the client does.
class ClassifyingSink : public CodexAppServerLineReader::Sink {
public:
  std::size_t maximumLineBytes = 0;
  bool isDiscardedResult(std::int64_t id) override { return id % 2 == 0; }
  void line(std::string_view text) override {
    if (text.size() > maximumLineBytes || text.find('\n') != std::string_view::npos)
      __builtin_trap();
    auto message = classifyCodexAppServerLine(text);
    if (auto *response = std::get_if<CodexAppServerResponse>(&message)) {
      // An answer carries its result or a message, never both.
      if (response->result && !response->errorMessage.empty())
        __builtin_trap();
    }
  }
  void discardedResultEnded(std::int64_t id) override {
    if (id % 2 != 0)
      __builtin_trap();
  }
  void lineSkipped(std::size_t bytesHeld) override {
    if (bytesHeld <= maximumLineBytes)
      __builtin_trap();
  }
};

} // namespace

// The first byte sets the size of the pieces in which the rest arrives, as
// the channel's reads would hand them over; the line limit is small so that
// long lines are skipped too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  (void)classifyCodexAppServerLine(text);
  std::size_t piece = std::size_t{data[0]} + 1;
  ClassifyingSink sink;
  sink.maximumLineBytes = 512;
  CodexAppServerLineReader reader(sink.maximumLineBytes);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.consume(text.substr(at, piece), sink);
    if (reader.bufferedBytes() > sink.maximumLineBytes)
      __builtin_trap();
  }
  return 0;
}
