#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Executor.h"
#include "link/ControllerWireConnection.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace {

using vesk::wire::ControllerFrameCodec;
using vesk::wire::ControllerWireEnvelope;

// Hands the fuzzer's bytes to the wire connection as the network would:
// ready at once, then one receive at a time.
class ScriptedConnection final : public vesk::platform::NetworkConnection {
public:
  void start(StateHandler handler) override { handler({vesk::platform::NetworkState::Kind::ready, {}}); }
  void receive(std::size_t, std::size_t, ReceiveCompletion completion) override { pending = std::move(completion); }
  void send(vesk::platform::OutgoingBytes, SendCompletion) override {}
  void cancel() override { ended = true; }
  void fail(std::string) override { ended = true; }
  void post(std::function<void()> work) override { work(); }
  std::optional<std::string> presharedKeyIdentity() const override { return std::nullopt; }
  std::size_t queuedSendBytes() const override { return 0; }

  ReceiveCompletion pending;
  bool ended = false;
};

// Every whole frame of the stream decoded on its own, in order, up to the
// first one that fails; `failed` when one does.
std::vector<ControllerWireEnvelope> framesOneByOne(const std::uint8_t *data, std::size_t size, bool &failed) {
  std::vector<ControllerWireEnvelope> envelopes;
  failed = false;
  std::size_t at = 0;
  while (size - at >= ControllerFrameCodec::headerLength) {
    auto length = ControllerFrameCodec::announcedLength(
        std::span<const std::uint8_t, ControllerFrameCodec::headerLength>(data + at, 4));
    if (length > ControllerFrameCodec::maximumFrameLength) {
      failed = true;
      break;
    }
    if (size - at - ControllerFrameCodec::headerLength < length)
      break;
    auto envelope = vesk::wire::decodeEnvelope(std::string_view(
        reinterpret_cast<const char *>(data + at + ControllerFrameCodec::headerLength), length));
    if (!envelope) {
      failed = true;
      break;
    }
    envelopes.push_back(std::move(*envelope));
    at += ControllerFrameCodec::headerLength + length;
  }
  return envelopes;
}

} // namespace

// The first byte sets the size of the pieces in which the rest arrives. The
// connection decodes whole frames straight from each piece and assembles
// the others in its own buffer; either way it must deliver the frames the
// stream holds, in order, and fail exactly when one of them is broken.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t piece = std::size_t{data[0]} + 1;
  vesk::core::ManualExecutor timers;
  auto network = std::make_shared<ScriptedConnection>();
  std::vector<ControllerWireEnvelope> delivered;
  bool reportedFailure = false;
  {
    vesk::link::ControllerWireConnection connection(network, timers);
    connection.setOnEnvelope([&](ControllerWireEnvelope envelope) { delivered.push_back(std::move(envelope)); });
    connection.setOnStateChange([&](const vesk::link::ControllerWireState &state) {
      reportedFailure |= state.kind == vesk::link::ControllerWireState::Kind::failed;
    });
    connection.start();
    for (std::size_t at = 1; at < size && network->pending && !reportedFailure; at += piece) {
      std::size_t end = at + piece < size ? at + piece : size;
      auto completion = std::move(network->pending);
      network->pending = nullptr;
      completion(std::span<const std::uint8_t>(data + at, end - at), false, std::nullopt);
    }
  }
  bool failed = false;
  auto expected = framesOneByOne(data + 1, size - 1, failed);
  if (reportedFailure != failed)
    __builtin_trap();
  // Frames before a broken one in the same piece may be dropped with it.
  if (delivered.size() > expected.size() || (!failed && delivered.size() != expected.size()))
    __builtin_trap();
  for (std::size_t index = 0; index < delivered.size(); ++index)
    if (!(delivered[index] == expected[index]))
      __builtin_trap();
  return 0;
}
