#pragma once

// Every message between a controller and the host: a small header around
// one payload of eighteen known kinds. The payload is written as
// {"type": <case name>, "body": <the case's record>}; a type this build does
// not know reads as `unknown` and its body is dropped, so newer peers can
// add kinds without breaking older ones.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientID.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControllerActionResult.h"
#include "domain/DeviceHello.h"
#include "domain/DictationAction.h"
#include "domain/TranscriptionStateSnapshot.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "wire/ControllerFrameCodec.h"

namespace vesk::wire {

// A case name usable as a template argument.
template <std::size_t N>
struct PayloadCaseName {
  char text[N]{};
  constexpr PayloadCaseName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i)
      text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A payload kind that carries one record as its body.
template <PayloadCaseName Name, class Body>
struct PayloadCase {
  static constexpr std::string_view caseName = Name.view();
  Body body;

  friend bool operator==(const PayloadCase &, const PayloadCase &) = default;
};

struct ControllerWirePayload {
  using Hello = PayloadCase<"hello", domain::DeviceHello>;
  using PairingRequest = PayloadCase<"pairingRequest", domain::PairingRequest>;
  using PairingResult = PayloadCase<"pairingResult", domain::PairingResult>;
  using ClientCatalog = PayloadCase<"clientCatalog", std::vector<domain::ClientManifest>>;
  using ClientRefresh = PayloadCase<"clientRefresh", domain::ClientID>;
  using ClientState = PayloadCase<"clientState", domain::ClientStateSnapshot>;
  using ClientAction = PayloadCase<"clientAction", domain::ClientAction>;
  using ClientActionResult = PayloadCase<"clientActionResult", domain::ClientActionResult>;
  using ClientAssetRequest = PayloadCase<"clientAssetRequest", domain::ClientAssetRequest>;
  using ClientAsset = PayloadCase<"clientAsset", domain::ClientAsset>;
  using ClientRealtime = PayloadCase<"clientRealtime", domain::ClientRealtimeAction>;
  using ControllerBusy = PayloadCase<"controllerBusy", domain::ControllerBusyNotice>;
  using DictationState = PayloadCase<"dictationState", domain::TranscriptionStateSnapshot>;
  using DictationAction = PayloadCase<"dictationAction", domain::DictationAction>;
  using DictationActionResult = PayloadCase<"dictationActionResult", domain::DictationActionResult>;
  using Ping = PayloadCase<"ping", core::Uuid>;
  // Carries the id of the ping it answers.
  using Pong = PayloadCase<"pong", core::Uuid>;

  // A kind this build does not know: only its "type" text survives.
  struct Unknown {
    static constexpr std::string_view caseName = "unknown";
    std::string type;
    friend bool operator==(const Unknown &, const Unknown &) = default;
  };

  struct ClientCatalogRequest {
    static constexpr std::string_view caseName = "clientCatalogRequest";
    friend bool operator==(const ClientCatalogRequest &, const ClientCatalogRequest &) = default;
  };

  using Case =
      std::variant<Hello, PairingRequest, PairingResult, ClientCatalog, ClientRefresh, ClientState,
                   ClientAction, ClientActionResult, ClientAssetRequest, ClientAsset,
                   ClientRealtime, ControllerBusy, DictationState, DictationAction,
                   DictationActionResult, Ping, Pong, Unknown, ClientCatalogRequest>;

  Case value;

  // A payload never set is no request: it reads as an unknown kind, which
  // every router drops.
  ControllerWirePayload();
  template <class C>
    requires std::is_constructible_v<Case, C &&>
  ControllerWirePayload(C &&payloadCase) : value(std::forward<C>(payloadCase)) {}

  // Copying, moving, destroying and comparing a payload visit all of its
  // kinds; they are defined once in the source file rather than in every
  // unit that holds an envelope (some thirty of them).
  ControllerWirePayload(const ControllerWirePayload &other);
  ControllerWirePayload(ControllerWirePayload &&other) noexcept(std::is_nothrow_move_constructible_v<Case>);
  ControllerWirePayload &operator=(const ControllerWirePayload &other);
  ControllerWirePayload &operator=(ControllerWirePayload &&other) noexcept(std::is_nothrow_move_assignable_v<Case>);
  ~ControllerWirePayload();

  // The "type" text it is written with.
  std::string_view type() const;

  template <class C>
  const C *get() const {
    return std::get_if<C>(&value);
  }

  friend bool operator==(const ControllerWirePayload &, const ControllerWirePayload &);
};
VESK_JSON_CODABLE(ControllerWirePayload);

struct ControllerWireEnvelope {
  std::int64_t protocolMajor = 0;
  std::int64_t protocolMinor = 0;
  core::Uuid messageID;
  core::Date sentAt;
  std::uint64_t sequence = 0;
  std::optional<observability::ObservabilityTraceContext> traceContext;
  ControllerWirePayload payload;

  friend bool operator==(const ControllerWireEnvelope &, const ControllerWireEnvelope &) = default;
};
VESK_JSON_CODABLE(ControllerWireEnvelope);

// A frame in the parts it is written in: the header and the document up to
// a client state's resources, their text as the link keeps it
// (wire/ResourceListText.h), shared rather than copied, and the rest. A
// frame without resources to splice is all head.
struct EnvelopeFrameParts {
  FrameBytes head;
  std::shared_ptr<const std::string> resources;
  FrameBytes tail;

  std::size_t size() const { return head.size() + (resources ? resources->size() : 0) + tail.size(); }
  // The frame's bytes in one piece (the resources' text copied).
  FrameBytes joined() const;
};

// The frame of one envelope, header and document, written directly around
// the payload's own encoding instead of building the whole document as a
// tree first. The bytes are those of ControllerFrameCodec::encode: keys
// sorted, "/" escaped, whole numbers without a fraction.
core::Expected<EnvelopeFrameParts, ControllerFrameCodecError>
encodeEnvelopeFrameParts(const ControllerWireEnvelope &envelope);
// The same frame in one piece.
core::Expected<FrameBytes, ControllerFrameCodecError> encodeEnvelopeFrame(const ControllerWireEnvelope &envelope);

// One envelope from one JSON document, with the wire's settings. In a
// document of 64 KiB or more, the members no envelope reads (unknown keys of
// the envelope and of its payload) are skipped without being built.
core::Expected<ControllerWireEnvelope, json::CodingError> decodeEnvelope(std::string_view document);

struct WireMemberFilter;
// The members an envelope reads: its own keys, and "type" and "body" of its
// payload.
const WireMemberFilter &envelopeMemberFilter();

} // namespace vesk::wire
