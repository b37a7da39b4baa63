// Speed and memory of the controller link's frame codec: many small
// envelopes in one receive buffer, one envelope near the frame limit that
// arrives in 64 KiB pieces, frames near the limit made of small values (the
// shapes whose trees cost the most per byte), and the encoding of a typical
// client state. The memory goal: no frame makes the decoder hold more than
// three times the frame, receive buffer included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "AllocationCounter.h"
#include "core/JsonCoding.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::bench::wire_benchmarks {
namespace {

using namespace vesk::wire;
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
      return Payload::DictationAction{domain::DictationAction(
          domain::DictationActionFinishFromController{core::Data(std::move(bytes)), "wav"})};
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

constexpr double peakPerFrameGoal = 3.0;

// Feeds `frame` in 64 KiB receives and reports the most bytes held at once
// above what was held before; `refusalExpected` says whether the decoder must
// refuse the frame (a frame of small values past the value bound).
void measureFrameArrivingInPieces(benchmark::State &state, const FrameBytes &frame,
                                  bool refusalExpected) {
  constexpr std::size_t piece = 64 * 1024;
  std::size_t peak = 0;
  for (auto _ : state) {
    bench::CountedAllocations meter;
    FrameBytes buffer;
    std::size_t decoded = 0;
    bool refused = false;
    for (std::size_t at = 0; at < frame.size() && !refused; at += piece) {
      std::size_t end = std::min(at + piece, frame.size());
      buffer.insert(buffer.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                    frame.begin() + static_cast<std::ptrdiff_t>(end));
      auto envelopes = ControllerFrameCodec::decodeFrames(buffer);
      if (!envelopes) {
        refused = true;
        break;
      }
      decoded += envelopes->size();
      benchmark::DoNotOptimize(envelopes);
    }
    if (refused != refusalExpected || (!refused && decoded != 1)) {
      state.SkipWithError(refused ? "the frame was refused" : "the frame was not refused");
      break;
    }
    peak = std::max(peak, meter.peakAboveBaseline());
  }
  double perFrame = static_cast<double>(peak) / static_cast<double>(frame.size());
  state.counters["frameBytes"] = static_cast<double>(frame.size());
  state.counters["peakBytes"] = static_cast<double>(peak);
  state.counters["peakPerFrame"] = perFrame;
  if (perFrame > peakPerFrameGoal)
    state.SkipWithError(("the decoder held more than three times the frame: " + std::to_string(perFrame)).c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// (b) The large envelope arrives in 64 KiB receives; every receive runs the
// decoder, which only looks at the header until the frame is whole.
void decodeLargeAudioEnvelopeArrivingInPieces(benchmark::State &state) {
  measureFrameArrivingInPieces(state, frameOf(largeAudioEnvelope()), false);
}
BENCHMARK(decodeLargeAudioEnvelopeArrivingInPieces)->Unit(benchmark::kMillisecond);

// A document of the frame limit's size: `open`, then `item` repeated (with a
// number for "#" so that object keys differ), then `close`.
FrameBytes smallValuesFrame(std::string_view open, std::string_view item, std::string_view close) {
  std::string document(open);
  std::size_t limit = ControllerFrameCodec::maximumFrameLength;
  for (std::size_t n = 0;; ++n) {
    std::string next(item);
    if (auto mark = next.find('#'); mark != std::string::npos)
      next.replace(mark, 1, std::to_string(n));
    if (document.size() + 1 + next.size() + close.size() > limit)
      break;
    if (n > 0)
      document += ',';
    document += next;
  }
  document += close;
  auto frame = ControllerFrameCodec::frame(document);
  if (!frame)
    std::abort();
  return std::move(*frame);
}

// (d) Frames near the limit made of small values; each is refused once it
// passes the value bound, before it can build much.
void decodeFrameOfSmallValues(benchmark::State &state, const char *open, const char *item,
                              const char *close) {
  measureFrameArrivingInPieces(state, smallValuesFrame(open, item, close), true);
}
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, emptyObjects, "[", "{}", "]")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, zeros, "[", "0", "]")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, emptyStrings, "[", "\"\"", "]")
    ->Unit(benchmark::kMillisecond);
// Objects go inside an array: an object at the root is an envelope, whose
// unknown members are skipped without building anything.
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, members, "[{", "\"k#\":0", "}]")
    ->Unit(benchmark::kMillisecond);
// Strings just short enough that the bound is met near the end of the
// frame, and just long enough to fill the frame below it, each past a power
// of two: the costliest trees the bound allows.
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, strings200, "[",
                  ("\"" + std::string(200, 'x') + "\"").c_str(), "]")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, strings260, "[",
                  ("\"" + std::string(260, 'x') + "\"").c_str(), "]")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, emptyObjectsUnderLongKeys, "[{",
                  ("\"#" + std::string(400, 'k') + "\":{}").c_str(), "}]")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, membersWithLongerKeys, "[{",
                  "\"key-past-the-short-string-size-#\":\"a value past the short size\"", "}]")
    ->Unit(benchmark::kMillisecond);

// An envelope's start, up to a member it never reads.
constexpr const char *envelopeUpToAnUnknownKey =
    R"({"messageID":"A0A0A0A0-A0A0-A0A0-A0A0-A0A0A0A0A001","payload":{"type":"ping","body":)"
    R"("A0A0A0A0-A0A0-A0A0-A0A0-A0A0A0A0A001"},"protocolMajor":34,"protocolMinor":0,)"
    R"("sentAt":1500,"sequence":1,"zfuture":)";

// Values under a member the envelope never reads are skipped unbuilt, but
// count towards the bound all the same.
BENCHMARK_CAPTURE(decodeFrameOfSmallValues, underAnUnknownKey,
                  (std::string(envelopeUpToAnUnknownKey) + "[").c_str(), "{}", "]}")
    ->Unit(benchmark::kMillisecond);

// A frame that is white space but for two values: the lexer keeps every byte
// between two scalars, unless runs are shortened before it.
void decodeFrameOfWhiteSpace(benchmark::State &state) {
  std::string document = "[0" + std::string(ControllerFrameCodec::maximumFrameLength - 4, ' ') + "0]";
  auto frame = ControllerFrameCodec::frame(document);
  measureFrameArrivingInPieces(state, *frame, true); // an array is no envelope
}
BENCHMARK(decodeFrameOfWhiteSpace)->Unit(benchmark::kMillisecond);

// A frame that is one number: "0." and digits. The lexer keeps a number's
// text twice over while it reads it.
void decodeFrameOfOneLongNumber(benchmark::State &state) {
  std::string document = "[0." + std::string(ControllerFrameCodec::maximumFrameLength - 5, '0') + "1]";
  auto frame = ControllerFrameCodec::frame(document);
  measureFrameArrivingInPieces(state, *frame, true);
}
BENCHMARK(decodeFrameOfOneLongNumber)->Unit(benchmark::kMillisecond);

// (e) One long string under a member the envelope never reads: checked,
// never built, and the envelope decodes.
void decodeEnvelopeWithALongStringUnderAnUnknownKey(benchmark::State &state) {
  std::string document = envelopeUpToAnUnknownKey;
  document += '"';
  document.append(ControllerFrameCodec::maximumFrameLength - document.size() - 2, 'x');
  document += "\"}";
  auto frame = ControllerFrameCodec::frame(document);
  measureFrameArrivingInPieces(state, *frame, false);
}
BENCHMARK(decodeEnvelopeWithALongStringUnderAnUnknownKey)->Unit(benchmark::kMillisecond);

// The same with the long string as the unknown key itself.
void decodeEnvelopeWithALongUnknownKey(benchmark::State &state) {
  std::string document = envelopeUpToAnUnknownKey;
  document += R"(0,")";
  document.append(ControllerFrameCodec::maximumFrameLength - document.size() - 4, 'x');
  document += R"(":0})";
  auto frame = ControllerFrameCodec::frame(document);
  measureFrameArrivingInPieces(state, *frame, false);
}
BENCHMARK(decodeEnvelopeWithALongUnknownKey)->Unit(benchmark::kMillisecond);

// The yardstick for (b): the JSON library's own parse of the same document.
void parseLargeAudioDocumentWithTheJSONLibrary(benchmark::State &state) {
  const std::string &document = largeAudioDocument();
  std::size_t peak = 0;
  for (auto _ : state) {
    bench::CountedAllocations meter;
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
    resource.phase =
        slot == 0 ? domain::ClientResourcePhase::active : domain::ClientResourcePhase::idle;
    resource.source = "appServer";
    resource.metadata = {{"slot", std::to_string(slot)}, {"pinned", slot < 2 ? "true" : "false"}};
    snapshot.resources.edit().push_back(std::move(resource));
  }
  snapshot.selectedResourceID = snapshot.resources.front().id;
  snapshot.mappingRevision = 118;
  for (const char *behavior :
       {"client.slot.0", "client.slot.1", "client.slot.2", "client.slot.3", "client.slot.4",
        "client.slot.5", "composer.submit", "approval.approve", "approval.decline", "task.new",
        "thread.model", "thread.fastMode"}) {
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
} // namespace vesk::bench::wire_benchmarks
