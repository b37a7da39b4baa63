#include "wire/ControllerWireEnvelope.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <nlohmann/detail/conversions/to_chars.hpp>

#include "core/JsonCoding.h"
#include "wire/WireDocument.h"

namespace vesk::wire {

namespace {

using Payload = ControllerWirePayload;

template <class C>
constexpr bool carriesBody =
    !std::is_same_v<C, Payload::Unknown> && !std::is_same_v<C, Payload::ClientCatalogRequest>;

// Finds the known kind named `type`; `unknown` is never looked up by name.
template <std::size_t I = 0>
bool readKnownCase(const json::ObjectReader &reader, std::string_view type, Payload::Case &out) {
  if constexpr (I < std::variant_size_v<Payload::Case>) {
    using C = std::variant_alternative_t<I, Payload::Case>;
    if constexpr (!std::is_same_v<C, Payload::Unknown>) {
      if (type == C::caseName) {
        C payloadCase{};
        // A body sent with a kind that carries none is ignored.
        if constexpr (carriesBody<C>)
          reader.field("body", payloadCase.body);
        out = std::move(payloadCase);
        return true;
      }
    }
    return readKnownCase<I + 1>(reader, type, out);
  }
  return false;
}

} // namespace

std::string_view ControllerWirePayload::type() const {
  return std::visit(
      [](const auto &payloadCase) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(payloadCase)>, Unknown>)
          return payloadCase.type;
        else
          return std::decay_t<decltype(payloadCase)>::caseName;
      },
      value);
}

void encodeJson(json::Value &out, const ControllerWirePayload &value) {
  json::ObjectWriter writer(out);
  std::visit(
      [&](const auto &payloadCase) {
        using C = std::decay_t<decltype(payloadCase)>;
        if constexpr (std::is_same_v<C, Payload::Unknown>) {
          writer.field("type", payloadCase.type);
        } else {
          writer.field("type", std::string(C::caseName));
          if constexpr (carriesBody<C>)
            writer.field("body", payloadCase.body);
        }
      },
      value.value);
}

void decodeJson(const json::Value &in, ControllerWirePayload &value) {
  json::ObjectReader reader(in);
  auto type = reader.get<std::string>("type");
  // Matching is exact: "Hello" is not "hello". An unknown kind keeps only
  // its name; its body is not read.
  if (!readKnownCase(reader, type, value.value))
    value.value = Payload::Unknown{std::move(type)};
}

VESK_JSON_FIELDS(ControllerWireEnvelope, protocolMajor, protocolMinor, messageID, sentAt, sequence,
                 traceContext, payload)

namespace {

// Appends to a frame under construction; every piece is written the way
// the JSON library dumps it.
struct FrameWriter {
  FrameBytes &bytes;

  void text(std::string_view piece) {
    auto *data = reinterpret_cast<const std::uint8_t *>(piece.data());
    bytes.insert(bytes.end(), data, data + piece.size());
  }
  template <class Integer>
  void integer(Integer value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // As the kit writes a date: a whole number as an integer, any other as
  // the library's shortest round-trip form.
  void number(double value) {
    constexpr double twoTo63 = 9223372036854775808.0;
    constexpr double twoTo64 = 18446744073709551616.0;
    if (value == std::trunc(value)) {
      if (value >= -twoTo63 && value < twoTo63)
        return integer(static_cast<std::int64_t>(value));
      if (value >= 0 && value < twoTo64)
        return integer(static_cast<std::uint64_t>(value));
    }
    char digits[64];
    char *end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // Upper-case canonical text: only hexadecimal digits and dashes, which
  // need no escaping.
  void uuid(const core::Uuid &id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char textForm[38];
    std::size_t at = 0;
    textForm[at++] = '"';
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10)
        textForm[at++] = '-';
      textForm[at++] = digits[id.bytes[i] >> 4];
      textForm[at++] = digits[id.bytes[i] & 0x0F];
    }
    textForm[at++] = '"';
    text(std::string_view(textForm, at));
  }
};

// Pings and pongs are most of the traffic, and their body is a UUID: they
// are written directly; every other payload through the kit.
core::Expected<void, json::CodingError> writePayload(FrameWriter &writer, const ControllerWirePayload &payload) {
  const core::Uuid *id = nullptr;
  std::string_view type;
  if (auto *ping = payload.get<Payload::Ping>()) {
    id = &ping->body;
    type = Payload::Ping::caseName;
  } else if (auto *pong = payload.get<Payload::Pong>()) {
    id = &pong->body;
    type = Payload::Pong::caseName;
  }
  if (id) {
    writer.text(R"({"body":)");
    writer.uuid(*id);
    writer.text(R"(,"type":")");
    writer.text(type);
    writer.text(R"("})");
    return {};
  }
  auto encoded = json::encode(payload, json::Style::wire);
  if (!encoded)
    return core::Unexpected(std::move(encoded).error());
  writer.text(*encoded);
  return {};
}


constexpr std::string_view payloadKeys[] = {"body", "type"};
constexpr WireMemberFilter payloadMembers{payloadKeys};
constexpr std::string_view envelopeKeys[] = {"messageID", "payload",  "protocolMajor", "protocolMinor",
                                             "sentAt",    "sequence", "traceContext"};
constexpr const WireMemberFilter *envelopeNested[] = {nullptr, &payloadMembers};
constexpr WireMemberFilter envelopeMembers{envelopeKeys, envelopeNested};

// Below this, skipping would save a few bytes at the price of a look-up per
// key on the path of every small envelope (pings, realtime input).
constexpr std::size_t skipUnreadMembersFrom = 64 * 1024;

} // namespace

const WireMemberFilter &envelopeMemberFilter() { return envelopeMembers; }

core::Expected<FrameBytes, ControllerFrameCodecError> encodeEnvelopeFrame(const ControllerWireEnvelope &envelope) {
  FrameBytes bytes;
  bytes.reserve(256);
  FrameWriter writer{bytes};
  bytes.resize(ControllerFrameCodec::headerLength);
  // Keys in the order the library sorts them.
  writer.text(R"({"messageID":)");
  writer.uuid(envelope.messageID);
  writer.text(R"(,"payload":)");
  if (auto written = writePayload(writer, envelope.payload); !written)
    return core::Unexpected(ControllerFrameCodecError(std::move(written).error()));
  writer.text(R"(,"protocolMajor":)");
  writer.integer(envelope.protocolMajor);
  writer.text(R"(,"protocolMinor":)");
  writer.integer(envelope.protocolMinor);
  writer.text(R"(,"sentAt":)");
  double sentAt = core::millisecondsSince1970(envelope.sentAt);
  if (!std::isfinite(sentAt))
    return core::Unexpected(ControllerFrameCodecError(
        json::CodingError(json::CodingFailure::invalidValue, "Unable to encode a non-finite number")));
  writer.number(sentAt);
  writer.text(R"(,"sequence":)");
  writer.integer(envelope.sequence);
  if (envelope.traceContext) {
    auto trace = json::encode(*envelope.traceContext, json::Style::wire);
    if (!trace)
      return core::Unexpected(ControllerFrameCodecError(std::move(trace).error()));
    writer.text(R"(,"traceContext":)");
    writer.text(*trace);
  }
  writer.text("}");
  std::size_t length = bytes.size() - ControllerFrameCodec::headerLength;
  if (length > ControllerFrameCodec::maximumFrameLength)
    return core::Unexpected(ControllerFrameCodecError(core::Error(ControllerFrameError::frameTooLarge)));
  bytes[0] = static_cast<std::uint8_t>(length >> 24);
  bytes[1] = static_cast<std::uint8_t>(length >> 16);
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  return bytes;
}

core::Expected<ControllerWireEnvelope, json::CodingError>
decodeEnvelope(std::string_view document) {
  WireDocumentOptions options;
  if (document.size() >= skipUnreadMembersFrom)
    options.rootMembers = &envelopeMembers;
  auto tree = parseWireDocument(document, options);
  if (!tree)
    return core::Unexpected(std::move(tree).error());
  return json::fromValue<ControllerWireEnvelope>(*tree);
}

} // namespace vesk::wire
