// Speed of the Codex app-server channel's line handling: one 10 MiB
// response line that arrives in 4 KiB chunks, cut and decoded as the client
// does, against the JSON library parsing the same line once. Handling is
// linear (each byte is scanned once, the line is copied once into the
// buffer), so the two should stay within 2x of each other. A discarded
// result of the same size is skipped from its head.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "clients/codex/CodexAppServerLineReader.h"
#include "clients/codex/CodexAppServerMessages.h"

namespace vesk::bench::codex_benchmarks {

namespace {

using namespace vesk::clients;

constexpr std::size_t lineBytes = 10 * 1024 * 1024;
constexpr std::size_t chunkBytes = 4 * 1024;

// A thread list's shape: many small objects with text, numbers and flags.
const std::string &responseLine() {
  static const std::string line = [] {
    std::string text = R"({"id":7,"result":{"data":[)";
    for (int i = 0; text.size() < lineBytes - 256; ++i) {
      if (i > 0)
        text += ',';
      text += R"({"id":"thread-)" + std::to_string(i) +
              R"(","preview":"Refactor the session observer so that it follows rotated logs","createdAt":)" +
              std::to_string(1700000000 + i) + R"(,"archived":false,"model":"gpt-5-codex","tokens":[1,2.5,3]})";
    }
    text += R"(],"nextCursor":null}})";
    return text;
  }();
  return line;
}

class DecodingSink : public CodexAppServerLineReader::Sink {
public:
  bool discard = false;
  std::size_t answers = 0;
  bool isDiscardedResult(std::int64_t) override { return discard; }
  void line(std::string_view text) override {
    auto message = classifyCodexAppServerLine(text);
    if (std::holds_alternative<CodexAppServerResponse>(message))
      ++answers;
  }
  void discardedResultEnded(std::int64_t) override { ++answers; }
  void lineSkipped(std::size_t) override {}
};

void feed(benchmark::State &state, bool discard) {
  std::string stream = responseLine() + "\n";
  for (auto _ : state) {
    CodexAppServerLineReader reader;
    DecodingSink sink;
    sink.discard = discard;
    for (std::size_t at = 0; at < stream.size(); at += chunkBytes)
      reader.consume(std::string_view(stream).substr(at, chunkBytes), sink);
    if (sink.answers != 1)
      state.SkipWithError("the response was not read");
    benchmark::DoNotOptimize(sink.answers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_CodexResponseLineIn4KiBChunks(benchmark::State &state) { feed(state, false); }
BENCHMARK(BM_CodexResponseLineIn4KiBChunks)->Unit(benchmark::kMillisecond);

void BM_CodexDiscardedResponseLineIn4KiBChunks(benchmark::State &state) { feed(state, true); }
BENCHMARK(BM_CodexDiscardedResponseLineIn4KiBChunks)->Unit(benchmark::kMillisecond);

void BM_JsonLibraryParsesTheLineOnce(benchmark::State &state) {
  const std::string &line = responseLine();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_JsonLibraryParsesTheLineOnce)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::codex_benchmarks
