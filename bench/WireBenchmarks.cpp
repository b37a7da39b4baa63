// Speed and memory of the controller link's frame codec: many small
// envelopes in one receive buffer, one envelope near the frame limit that
// arrives in 64 KiB pieces, and the encoding of a typical client state.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "core/JsonCoding.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

// Every allocation is counted, so that a benchmark can report the high-water
// mark of the bytes it held at once.
namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void *countedAllocate(std::size_t size) {
  void *pointer = std::malloc(size == 0 ? 1 : size);
  if (!pointer)
    throw std::bad_alloc();
  std::size_t live = liveBytes.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return pointer;
}

void countedFree(void *pointer) {
  if (!pointer)
    return;
  liveBytes.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}

// The bytes held above those held when it was made.
class PeakMeter {
public:
  PeakMeter() : baseline_(liveBytes.load()) { peakBytes.store(baseline_); }
  std::size_t peakAboveBaseline() const { return peakBytes.load() - baseline_; }

private:
  std::size_t baseline_;
};

} // namespace

void *operator new(std::size_t size) { return countedAllocate(size); }
void *operator new[](std::size_t size) { return countedAllocate(size); }
void operator delete(void *pointer) noexcept { countedFree(pointer); }
void operator delete[](void *pointer) noexcept { countedFree(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { countedFree(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { countedFree(pointer); }

namespace vesk::wire {
namespace {

using Payload = ControllerWirePayload;

ControllerWireEnvelope envelopeWith(Payload payload, std::uint64_t sequence) {
  ControllerWireEnvelope envelope;
  envelope.protocolMajor = 34;
  envelope.messageID = core::Uuid::random();
  envelope.sentAt = core::dateFromMillisecondsSince1970(1'767'225'600'123.0);
  envelope.sequence = sequence;
  envelope.payload = std::move(payload);
  return envelope;
}

FrameBytes frameOf(const ControllerWireEnvelope &envelope) {
  auto bytes = ControllerFrameCodec::encode(envelope);
  if (!bytes)
    std::abort();
  return std::move(*bytes);
}

// (a) A burst of small realtime envelopes, all in one receive buffer.
void decodeTenThousandSmallEnvelopes(benchmark::State &state) {
  FrameBytes stream;
  for (std::uint64_t sequence = 1; sequence <= 10'000; ++sequence) {
    domain::ClientRealtimeAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = "mac.joystick.pointer";
    action.interaction.type = domain::ClientInteractionType::joystickMove;
    action.interaction.x = 0.25;
    action.interaction.y = -0.5;
    FrameBytes frame = frameOf(envelopeWith(Payload::ClientRealtime{action}, sequence));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    FrameBytes buffer = stream;
    state.ResumeTiming();
    auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
    if (!envelopes || envelopes->size() != 10'000)
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(envelopes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(decodeTenThousandSmallEnvelopes)->Unit(benchmark::kMillisecond);

// An envelope carrying controller-recorded audio whose document is as close
// under the frame limit as Base64 allows.
const ControllerWireEnvelope &largeAudioEnvelope() {
  static const ControllerWireEnvelope envelope = [] {
    auto audio = [](std::size_t size) {
      std::vector<std::uint8_t> bytes(size);
      std::uint32_t noise = 0x12345678;
      for (auto &byte : bytes) {
        noise = noise * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(noise >> 24);
      }
      return Payload::DictationAction{
          domain::DictationAction(domain::DictationActionFinishFromController{core::Data(std::move(bytes)), "wav"})};
    };
    // The wire escapes every "/" of the Base64 text, so the size is found by
    // shrinking the audio until the document fits.
    auto sized = envelopeWith(audio(0), 1);
    std::size_t overhead = json::encode(sized, json::Style::wire)->size();
    std::size_t audioSize = (ControllerFrameCodec::maximumFrameLength - overhead) / 4 * 3;
    for (;;) {
      sized.payload = audio(audioSize);
      std::size_t size = json::encode(sized, json::Style::wire)->size();
      if (size <= ControllerFrameCodec::maximumFrameLength)
        return sized;
      audioSize -= (size - ControllerFrameCodec::maximumFrameLength) / 4 * 3 + 3;
    }
  }();
  return envelope;
}

const std::string &largeAudioDocument() {
  static const std::string document = *json::encode(largeAudioEnvelope(), json::Style::wire);
  return document;
}

// (b) The large envelope arrives in 64 KiB receives; every receive runs the
// decoder, which only looks at the header until the frame is whole.
void decodeLargeAudioEnvelopeArrivingInPieces(benchmark::State &state) {
  const FrameBytes frame = frameOf(largeAudioEnvelope());
  constexpr std::size_t piece = 64 * 1024;
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakMeter meter;
    FrameBytes buffer;
    std::size_t decoded = 0;
    for (std::size_t at = 0; at < frame.size(); at += piece) {
      std::size_t end = std::min(at + piece, frame.size());
      buffer.insert(buffer.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                    frame.begin() + static_cast<std::ptrdiff_t>(end));
      auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
      if (!envelopes) {
        state.SkipWithError("decoding failed");
        break;
      }
      decoded += envelopes->size();
      benchmark::DoNotOptimize(envelopes);
    }
    if (decoded != 1)
      state.SkipWithError("the envelope did not arrive");
    peak = std::max(peak, meter.peakAboveBaseline());
  }
  state.counters["frameBytes"] = static_cast<double>(frame.size());
  state.counters["peakBytes"] = static_cast<double>(peak);
  state.counters["peakPerFrame"] = static_cast<double>(peak) / static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(decodeLargeAudioEnvelopeArrivingInPieces)->Unit(benchmark::kMillisecond);

// The yardstick for (b): the JSON library's own parse of the same document.
void parseLargeAudioDocumentWithTheJSONLibrary(benchmark::State &state) {
  const std::string &document = largeAudioDocument();
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakMeter meter;
    auto value = nlohmann::json::parse(document);
    benchmark::DoNotOptimize(value);
    peak = std::max(peak, meter.peakAboveBaseline());
  }
  state.counters["peakBytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(parseLargeAudioDocumentWithTheJSONLibrary)->Unit(benchmark::kMillisecond);

// (c) A typical client state: six task slots and a dozen behaviours.
void encodeTypicalClientState(benchmark::State &state) {
  domain::ClientStateSnapshot snapshot;
  snapshot.clientID = domain::ClientID::codex();
  snapshot.servicePhase = domain::ClientServicePhase::ready;
  snapshot.detail = "Connected to the desktop app";
  snapshot.runtimeVersion = "0.42.0";
  for (int slot = 0; slot < 6; ++slot) {
    domain::ClientResource resource;
    resource.id = "019a6c1e-7b3f-7c52-9d1e-00000000000" + std::to_string(slot);
    resource.title = "Refactor the session store and fix the flaky tests " + std::to_string(slot);
    resource.subtitle = "/Users/someone/src/project-" + std::to_string(slot);
    resource.updatedAt = core::dateFromMillisecondsSince1970(1'767'225'600'000.0 + slot * 1000.0);
    resource.phase = slot == 0 ? domain::ClientResourcePhase::active : domain::ClientResourcePhase::idle;
    resource.source = "appServer";
    resource.metadata = {{"slot", std::to_string(slot)}, {"pinned", slot < 2 ? "true" : "false"}};
    snapshot.resources.push_back(std::move(resource));
  }
  snapshot.selectedResourceID = snapshot.resources.front().id;
  snapshot.mappingRevision = 118;
  for (const char *behavior :
       {"client.slot.0", "client.slot.1", "client.slot.2", "client.slot.3", "client.slot.4",
        "client.slot.5", "composer.submit", "approval.approve", "approval.decline",
        "task.new", "thread.model", "thread.fastMode"}) {
    domain::ClientBehaviorState behaviorState;
    behaviorState.behaviorID = behavior;
    behaviorState.isAvailable = true;
    behaviorState.displayValue = "Ready";
    snapshot.behaviorStates.emplace(behavior, std::move(behaviorState));
  }
  snapshot.sequence = 5021;
  const auto envelope = envelopeWith(Payload::ClientState{snapshot}, 77);
  std::size_t size = 0;
  for (auto _ : state) {
    auto frame = ControllerFrameCodec::encode(envelope);
    if (!frame)
      state.SkipWithError("encoding failed");
    size = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frameBytes"] = static_cast<double>(size);
}
BENCHMARK(encodeTypicalClientState)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vesk::wire
