#pragma once

// Fakes for the host's tests: a connection that keeps what is sent on it,
// and the controllers' keys in memory.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/HostSession.h"
#include "VESK_Nimbo_Helper/PairingController.h"
#include "link/ControllerKeychain.h"
#include "platform/secrets/MemoryKeychain.h"

namespace vesk::host::testing {

class FakeConnection final : public HostConnection {
public:
  struct Sent {
    wire::ControllerWirePayload payload;
    core::Uuid messageID;
    std::optional<observability::ObservabilityTraceContext> trace;
    std::uint64_t sequence;
  };

  explicit FakeConnection(std::optional<std::string> identity = std::nullopt) : identity(std::move(identity)) {}

  void setOnStateChange(StateCallback callback) override { onState = std::move(callback); }
  void setOnEnvelope(EnvelopeCallback callback) override { onEnvelope = std::move(callback); }
  void setOnDiagnostic(DiagnosticCallback callback) override { onDiagnostic = std::move(callback); }
  void start() override { started = true; }
  void send(wire::ControllerWirePayload payload, core::Uuid messageID,
            std::optional<observability::ObservabilityTraceContext> trace) override {
    sent.push_back({std::move(payload), messageID, std::move(trace), ++lastSequence});
    if (onSend)
      onSend(sent.back());
  }
  void setOutboundProtocol(std::int64_t major, std::int64_t minor) override {
    outbound = {major, minor};
    ++outboundChanges;
  }
  void cancel() override { ++cancelCount; }
  std::optional<std::string> presharedKeyIdentity() const override { return identity; }

  // The type names of what was sent, in order.
  std::vector<std::string> sentTypes() const {
    std::vector<std::string> types;
    for (const auto &message : sent)
      types.emplace_back(message.payload.type());
    return types;
  }
  template <class C>
  const C *last() const {
    return sent.empty() ? nullptr : sent.back().payload.get<C>();
  }

  std::optional<std::string> identity;
  // Told of each send as it is kept, for a test that orders the sends of
  // several connections.
  std::function<void(const Sent &)> onSend;
  StateCallback onState;
  EnvelopeCallback onEnvelope;
  DiagnosticCallback onDiagnostic;
  bool started = false;
  std::vector<Sent> sent;
  std::uint64_t lastSequence = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> outbound;
  int outboundChanges = 0;
  int cancelCount = 0;
};

// The controllers' keys as the program keeps them, over the simulated store.
struct MemoryControllerKeys {
  static constexpr std::string_view service = "com.tarnel.vesknimbo.pairing";
  platform::MemoryKeychain store;
  link::ControllerKeychain keys{store};
  bool holds(std::string_view account) const { return store.read(service, account).has_value(); }
};

inline core::Data key32(std::uint8_t fill = 7) { return core::Data(std::vector<std::uint8_t>(32, fill)); }

inline domain::PairingRequest pairingRequest(std::string id, std::string code, std::string name = "Phone") {
  return {std::move(id), std::move(name), std::move(code), key32()};
}

} // namespace vesk::host::testing
