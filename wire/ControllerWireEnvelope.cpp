#include "wire/ControllerWireEnvelope.h"

#include <type_traits>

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
