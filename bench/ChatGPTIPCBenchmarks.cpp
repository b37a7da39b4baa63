/*
 * Times the frame decoder on one large frame fed in pieces, beside a plain copy of the same bytes,
 * and then times small patches applied to stored states of two sizes. Inputs are built before each
 * timed loop. Both frame benchmarks report the bytes they processed, prefix included, so their
 * throughputs compare directly.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clients/chatgpt/ChatGPTIPCMessages.h"

namespace vesk::bench::chatgpt_ipc_benchmarks {

namespace {

using vesk::clients::ChatGPTIPCFrameDecoder;
using vesk::domain::ClientValue;

constexpr std::size_t largeBody = 64u << 20;
constexpr std::size_t readSize = 65'536;

// One frame: a four-byte length, lowest byte first, then the body. The length leaves out the
// prefix itself; 64 MiB is 0x04000000, written as 00 00 00 04.
std::string largeFrame() {
  std::string bytes(4 + largeBody, 'x');
  auto length = static_cast<std::uint32_t>(largeBody);
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes;
}

// A 64 MiB body arriving in 64 KiB reads.
void BM_DecodeLargeFrameInReads(benchmark::State &state) {
  std::string bytes = largeFrame();
  for (auto _ : state) {
    // A new decoder for each pass, so no buffer grown by an earlier pass is reused.
    ChatGPTIPCFrameDecoder decoder;
    std::size_t bodies = 0;
    // The prefix pushes the body past the last full read: 1,024 reads of 64 KiB, then one of 4
    // bytes, which substr shortens to what is left.
    for (std::size_t at = 0; at < bytes.size(); at += readSize) {
      auto got = decoder.append(std::string_view(bytes).substr(at, readSize));
      bodies += got ? got->size() : 0;
    }
    benchmark::DoNotOptimize(bodies);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLargeFrameInReads)->Unit(benchmark::kMillisecond);

// The floor: copying the same bytes once.
void BM_CopyLargeFrameOnce(benchmark::State &state) {
  std::string bytes = largeFrame();
  for (auto _ : state) {
    std::string copy(bytes.size(), '\0');
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyLargeFrameOnce)->Unit(benchmark::kMillisecond);

// A conversation state of about `bytes` bytes: many turns of text.
ClientValue stateOfSize(std::size_t bytes) {
  ClientValue::Array turns;
  std::string text(1000, 't');
  // Each turn counts as 1,032 bytes, its text plus 32 for the rest, so 50,000 bytes gives 49 turns
  // and 5,000,000 gives 4,845.
  for (std::size_t size = 0; size < bytes; size += text.size() + 32)
    turns.push_back(ClientValue::object({{"text", ClientValue::string(text)}, {"id", ClientValue::number(1)}}));
  return ClientValue::object({{"turns", ClientValue::array(std::move(turns))},
                              {"latestThreadSettings", ClientValue::object({{"permissions", ClientValue::string("a")}})}});
}

// All ten replace the same value, a path that stateOfSize creates, and leave the turns alone; the
// last one leaves "9".
ClientValue::Array smallPatches() {
  ClientValue::Array patches;
  for (int i = 0; i < 10; ++i)
    patches.push_back(ClientValue::object(
        {{"op", ClientValue::string("replace")},
         {"path", ClientValue::array({ClientValue::string("latestThreadSettings"), ClientValue::string("permissions")})},
         {"value", ClientValue::string(std::to_string(i))}}));
  return patches;
}

// Ten small patches on a stored state that is moved in, as the client does;
// the time should not follow the state's size.
void BM_SmallPatchesOnLargeState(benchmark::State &state) {
  ClientValue stored = stateOfSize(static_cast<std::size_t>(state.range(0)));
  ClientValue::Array patches = smallPatches();
  for (auto _ : state) {
    auto applied = vesk::clients::applyConversationPatches(patches, std::move(stored));
    // Puts the state back for the next pass, as stored was moved from above. One-character values
    // replace each other, so the state does not grow over the passes.
    stored = std::move(*applied);
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_SmallPatchesOnLargeState)->Arg(50'000)->Arg(5'000'000)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace vesk::bench::chatgpt_ipc_benchmarks
