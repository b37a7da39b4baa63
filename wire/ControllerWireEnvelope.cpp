#include "wire/ControllerWireEnvelope.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <nlohmann/detail/conversions/to_chars.hpp>

#include "core/JsonCoding.h"
#include "wire/ResourceListText.h"
#include "wire/WireDocument.h"
#include "wire/WireReader.h"

namespace vesk::wire {

namespace {

using Payload = ControllerWirePayload;

template <class C>
constexpr bool carriesBody =
    !std::is_same_v<C, Payload::Unknown> && !std::is_same_v<C, Payload::ClientCatalogRequest>;

// Finds the known kind named `type` and builds it, reading its body with
// `readBody` when the kind carries one; `unknown` is never looked up by name.
template <std::size_t I = 0, class ReadBody>
bool readKnownCase(std::string_view type, Payload::Case &out, ReadBody &&readBody) {
  if constexpr (I < std::variant_size_v<Payload::Case>) {
    using C = std::variant_alternative_t<I, Payload::Case>;
    if constexpr (!std::is_same_v<C, Payload::Unknown>) {
      if (type == C::caseName) {
        C payloadCase{};
        // A body sent with a kind that carries none is ignored.
        if constexpr (carriesBody<C>)
          readBody(payloadCase);
        out = std::move(payloadCase);
        return true;
      }
    }
    return readKnownCase<I + 1>(type, out, readBody);
  }
  return false;
}

} // namespace

ControllerWirePayload::ControllerWirePayload() : value(Unknown{}) {}
ControllerWirePayload::ControllerWirePayload(const ControllerWirePayload &) = default;
ControllerWirePayload::ControllerWirePayload(ControllerWirePayload &&) noexcept(
    std::is_nothrow_move_constructible_v<Case>) = default;
ControllerWirePayload &ControllerWirePayload::operator=(const ControllerWirePayload &) = default;
ControllerWirePayload &ControllerWirePayload::operator=(ControllerWirePayload &&) noexcept(
    std::is_nothrow_move_assignable_v<Case>) = default;
ControllerWirePayload::~ControllerWirePayload() = default;
bool operator==(const ControllerWirePayload &, const ControllerWirePayload &) = default;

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
  if (!readKnownCase(type, value.value, [&](auto &payloadCase) { reader.field("body", payloadCase.body); }))
    value.value = Payload::Unknown{std::move(type)};
}

VESK_JSON_FIELDS(ControllerWireEnvelope, protocolMajor, protocolMinor, messageID, sentAt, sequence,
                 traceContext, payload)

namespace {

// Appends to a frame under construction, to its head until the resources'
// text is placed, then to its tail; every piece is written the way the JSON
// library dumps it.
struct FrameWriter {
  EnvelopeFrameParts &parts;
  FrameBytes *current = &parts.head;

  void text(std::string_view piece) {
    auto *data = reinterpret_cast<const std::uint8_t *>(piece.data());
    current->insert(current->end(), data, data + piece.size());
  }
  void resources(std::shared_ptr<const std::string> kept) {
    parts.resources = std::move(kept);
    current = &parts.tail;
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

// Whether `value` has a member at `path` (object keys, outermost first).
bool hasMemberAt(const json::Value &value, std::span<const std::string_view> path) {
  const json::Value *at = &value;
  for (std::string_view key : path) {
    if (!at->is_object())
      return false;
    auto found = at->find(key);
    if (found == at->end())
      return false;
    at = &*found;
  }
  return true;
}

// Writes `value` as the kit writes it, but the member at `path`, which it
// has (hasMemberAt), as the kept resources' text. Objects are written
// member by member in the library's order (sorted keys); everything off
// the path through the kit.
core::Expected<void, json::CodingError> writeSpliced(FrameWriter &writer, const json::Value &value,
                                                     std::span<const std::string_view> path,
                                                     const std::shared_ptr<const std::string> &kept) {
  if (path.empty()) {
    writer.resources(kept);
    return {};
  }
  writer.text("{");
  bool first = true;
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (!std::exchange(first, false))
      writer.text(",");
    auto key = json::serialize(json::Value(member.key()), json::Style::wire);
    if (!key)
      return core::Unexpected(std::move(key).error());
    writer.text(*key);
    writer.text(":");
    if (member.key() == path.front()) {
      if (auto written = writeSpliced(writer, member.value(), path.subspan(1), kept); !written)
        return written;
      continue;
    }
    auto text = json::serialize(member.value(), json::Style::wire);
    if (!text)
      return core::Unexpected(std::move(text).error());
    writer.text(*text);
  }
  writer.text("}");
  return {};
}

// A payload that carries a client state (its own, or an action's resulting
// one) with resources: the rest through the kit, the resources as the text
// the link keeps of their list, so that a list sent again (the Mac's
// thousands of applications, with every volume step) is not encoded again.
// None for any other payload, and for one whose tree has no place for the
// resources (then the kit writes it whole, never an empty list for them).
std::optional<core::Expected<void, json::CodingError>> writeWithResources(FrameWriter &writer,
                                                                           const ControllerWirePayload &payload) {
  static constexpr std::string_view statePath[] = {"body", "resources"};
  static constexpr std::string_view resultPath[] = {"body", "resultingState", "resources"};
  const domain::ClientResourceList *resources = nullptr;
  std::span<const std::string_view> path;
  ControllerWirePayload rest;
  if (auto *state = payload.get<Payload::ClientState>(); state && !state->body.resources.empty()) {
    resources = &state->body.resources;
    path = statePath;
    auto without = *state;
    without.body.resources = {};
    rest = std::move(without);
  } else if (auto *result = payload.get<Payload::ClientActionResult>();
             result && result->body.resultingState && !result->body.resultingState->resources.empty()) {
    resources = &result->body.resultingState->resources;
    path = resultPath;
    auto without = *result;
    without.body.resultingState->resources = {};
    rest = std::move(without);
  } else {
    return std::nullopt;
  }
  auto tree = json::toValue(rest);
  if (!tree)
    return core::Unexpected(std::move(tree).error());
  if (!hasMemberAt(*tree, path))
    return std::nullopt;
  auto text = resourceListText(*resources);
  if (!text)
    return core::Unexpected(std::move(text).error());
  return writeSpliced(writer, *tree, path, *text);
}

// Pings and pongs are most of the traffic, and their body is a UUID: they
// are written directly; a client state's resources as their list's kept
// text; every other payload through the kit.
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
  if (auto written = writeWithResources(writer, payload))
    return std::move(*written);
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

} // namespace

const WireMemberFilter &envelopeMemberFilter() { return envelopeMembers; }

FrameBytes EnvelopeFrameParts::joined() const {
  FrameBytes bytes;
  bytes.reserve(size());
  bytes.insert(bytes.end(), head.begin(), head.end());
  if (resources)
    bytes.insert(bytes.end(), resources->begin(), resources->end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

core::Expected<EnvelopeFrameParts, ControllerFrameCodecError>
encodeEnvelopeFrameParts(const ControllerWireEnvelope &envelope) {
  EnvelopeFrameParts parts;
  parts.head.reserve(256);
  FrameWriter writer{parts};
  parts.head.resize(ControllerFrameCodec::headerLength);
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
  std::size_t length = parts.size() - ControllerFrameCodec::headerLength;
  if (length > ControllerFrameCodec::maximumFrameLength)
    return core::Unexpected(ControllerFrameCodecError(core::Error(ControllerFrameError::frameTooLarge)));
  parts.head[0] = static_cast<std::uint8_t>(length >> 24);
  parts.head[1] = static_cast<std::uint8_t>(length >> 16);
  parts.head[2] = static_cast<std::uint8_t>(length >> 8);
  parts.head[3] = static_cast<std::uint8_t>(length);
  return parts;
}

core::Expected<FrameBytes, ControllerFrameCodecError> encodeEnvelopeFrame(const ControllerWireEnvelope &envelope) {
  auto parts = encodeEnvelopeFrameParts(envelope);
  if (!parts)
    return core::Unexpected(std::move(parts).error());
  // Without resources the head is the frame.
  if (!parts->resources && parts->tail.empty())
    return std::move(parts->head);
  return parts->joined();
}

namespace {

// Reads checked text into records by the coding kit's rules, failing with
// the kit's own failures and key paths: the envelope, its header and the
// bodies of the frequent kinds straight from the bytes; anything else
// through a tree of its own part only, decoded by the kit.
class RecordReader {
public:
  using Kind = WireCursor::Kind;

  explicit RecordReader(const WireCursor &cursor) : cursor_(cursor) {}

  template <class T>
  void read(const char *at, T &out) const {
    Kind kind = WireCursor::kind(at);
    if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::string)
        return json::read(cursor_.scalar(at), out); // fails as the kit does
      out = WireCursor::decodeString(cursor_.rawString(at));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, core::Date>) {
      // The value the library's parser makes, read by the kit's rule.
      json::read(cursor_.scalar(at), out);
    } else if constexpr (std::is_same_v<T, core::Uuid>) {
      auto id = core::Uuid::parse(text(at, "a string"));
      if (!id)
        json::fail(json::CodingFailure::dataCorrupted, "Attempted to decode UUID from invalid UUID string");
      out = *id;
    } else if constexpr (core::NamedEnum<T>) {
      std::string_view name = text(at, "a string");
      auto parsed = core::enumFromName<T>(name);
      if (!parsed)
        json::fail(json::CodingFailure::dataCorrupted, "Cannot initialize from invalid value \"" + std::string(name) + "\"");
      out = *parsed;
    } else if constexpr (std::is_same_v<T, domain::ClientID>) {
      out.rawValue = text(at, "a string");
    } else if constexpr (std::is_same_v<T, observability::ObservabilityIdentifier>) {
      out = observability::ObservabilityIdentifier(text(at, "a string"));
    } else if constexpr (json::IsOptional<T>::value) {
      if (kind == Kind::null) {
        out.reset();
      } else {
        typename T::value_type inner{};
        read(at, inner);
        out = std::move(inner);
      }
    } else if constexpr (json::IsVector<T>::value || json::IsSet<T>::value) {
      if (kind != Kind::array)
        json::failTypeMismatch("an array", cursor_.scalar(at));
      out.clear();
      std::size_t index = 0;
      cursor_.forEachElement(at, [&](const char *item) {
        typename T::value_type element{};
        try {
          read(item, element);
        } catch (json::Failure &failure) {
          failure.prependIndex(index);
          throw;
        }
        if constexpr (json::IsVector<T>::value)
          out.push_back(std::move(element));
        else
          out.insert(std::move(element));
        ++index;
      });
    } else if constexpr (std::is_same_v<T, ControllerWirePayload>) {
      readPayload(at, out);
    } else if constexpr (requires(const RecordReader &reader) { reader.fields(at, out); }) {
      if (kind != Kind::object)
        json::failTypeMismatch("an object", cursor_.scalar(at));
      fields(at, out);
    } else {
      // A part that needs the kit: a tree of its own.
      json::Value tree;
      cursor_.build(at, tree);
      json::read(tree, out);
    }
  }

  // The records read straight from the bytes, with their fields in the
  // order their coding reads them (the first failure is the one reported).
  // The tests hold each to the kit's decoding of a record with every field
  // set.
  void fields(const char *at, ControllerWireEnvelope &out) const {
    using E = ControllerWireEnvelope;
    record(at, out, field("protocolMajor", &E::protocolMajor), field("protocolMinor", &E::protocolMinor),
           field("messageID", &E::messageID), field("sentAt", &E::sentAt), field("sequence", &E::sequence),
           field("traceContext", &E::traceContext), field("payload", &E::payload));
  }
  void fields(const char *at, observability::ObservabilityTraceContext &out) const {
    using T = observability::ObservabilityTraceContext;
    record(at, out, field("traceID", &T::traceID), field("interactionID", &T::interactionID),
           field("connectionID", &T::connectionID), field("clientID", &T::clientID),
           field("controlID", &T::controlID), field("behaviorID", &T::behaviorID), field("input", &T::input));
  }
  void fields(const char *at, domain::DeviceHello &out) const {
    using H = domain::DeviceHello;
    record(at, out, field("deviceID", &H::deviceID), field("deviceName", &H::deviceName),
           field("capabilities", &H::capabilities), field("softwareVersion", &H::softwareVersion),
           field("protocolSupport", &H::protocolSupport));
  }
  void fields(const char *at, domain::ControllerSoftwareVersion &out) const {
    using V = domain::ControllerSoftwareVersion;
    record(at, out, field("version", &V::version), field("build", &V::build));
  }
  void fields(const char *at, domain::ControllerProtocolSupport &out) const {
    using S = domain::ControllerProtocolSupport;
    record(at, out, field("minimumMajor", &S::minimumMajor), field("maximumMajor", &S::maximumMajor));
  }
  void fields(const char *at, domain::ClientInteraction &out) const {
    using I = domain::ClientInteraction;
    record(at, out, field("type", &I::type), field("delta", &I::delta), field("x", &I::x), field("y", &I::y),
           field("optionID", &I::optionID));
  }
  void fields(const char *at, domain::ClientAction &out) const {
    using A = domain::ClientAction;
    record(at, out, field("clientID", &A::clientID), field("behaviorID", &A::behaviorID),
           field("targetID", &A::targetID), field("expectedMappingRevision", &A::expectedMappingRevision),
           field("interaction", &A::interaction), field("value", &A::value));
  }
  void fields(const char *at, domain::ClientRealtimeAction &out) const {
    using A = domain::ClientRealtimeAction;
    record(at, out, field("clientID", &A::clientID), field("behaviorID", &A::behaviorID),
           field("targetID", &A::targetID), field("expectedMappingRevision", &A::expectedMappingRevision),
           field("interaction", &A::interaction));
  }

private:
  template <class Record, class T>
  struct Field {
    std::string_view key;
    T Record::*member;
  };
  template <class Record, class T>
  static constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
    return {key, member};
  }

  // Where each field's value starts (its last occurrence, as the library's
  // parser keeps it), then each field read in turn.
  template <class Record, class... Fields>
  void record(const char *at, Record &out, const Fields &...fields) const {
    const std::string_view keys[] = {fields.key...};
    std::array<const char *, sizeof...(Fields)> values{};
    cursor_.forEachMember(at, [&](const WireKey &key, const char *value) {
      for (std::size_t i = 0; i < values.size(); ++i)
        if (key.is(keys[i])) {
          values[i] = value;
          break;
        }
    });
    std::size_t index = 0;
    (readField(values[index++], fields, out), ...);
  }

  // A required field fails when missing or null; an optional one reads
  // both as absent.
  template <class Record, class T>
  void readField(const char *value, const Field<Record, T> &field, Record &out) const {
    bool absent = !value || WireCursor::kind(value) == Kind::null;
    if constexpr (json::IsOptional<T>::value) {
      if (absent) {
        (out.*field.member).reset();
        return;
      }
    } else if (absent) {
      missing(field.key, value != nullptr);
    }
    json::atKey(field.key, [&] { read(value, out.*field.member); });
  }

  [[noreturn]] static void missing(std::string_view key, bool null) {
    json::Failure failure(null ? json::CodingFailure::valueNotFound : json::CodingFailure::keyNotFound,
                          null ? "Expected a value but found null instead"
                               : "No value associated with key \"" + std::string(key) + "\"");
    failure.prependKey(key);
    throw failure;
  }

  // A string's text: in place when it holds no escape, else decoded into
  // text kept until the next call.
  std::string_view text(const char *at, std::string_view expected) const {
    if (WireCursor::kind(at) != Kind::string)
      json::failTypeMismatch(expected, cursor_.scalar(at));
    std::string_view raw = cursor_.rawString(at);
    if (raw.find('\\') == std::string_view::npos)
      return raw;
    decoded_ = WireCursor::decodeString(raw);
    return decoded_;
  }

  // {"type": ..., "body": ...}: the type is known before the body is read,
  // wherever it stands; an unknown kind's body is never read.
  void readPayload(const char *at, ControllerWirePayload &out) const {
    if (WireCursor::kind(at) != Kind::object)
      json::failTypeMismatch("an object", cursor_.scalar(at));
    const char *type = nullptr;
    const char *body = nullptr;
    cursor_.forEachMember(at, [&](const WireKey &key, const char *value) {
      if (key.is("type"))
        type = value;
      else if (key.is("body"))
        body = value;
    });
    if (!type || WireCursor::kind(type) == Kind::null)
      missing("type", type != nullptr);
    std::string_view name;
    json::atKey("type", [&] { name = text(type, "a string"); });
    // Matching is exact: "Hello" is not "hello".
    bool known = readKnownCase(name, out.value, [&](auto &payloadCase) {
      using C = std::remove_reference_t<decltype(payloadCase)>;
      readField(body, field("body", &C::body), payloadCase);
    });
    if (!known)
      out.value = Payload::Unknown{std::string(name)};
  }

  const WireCursor &cursor_;
  mutable std::string decoded_;
};

} // namespace

core::Expected<ControllerWireEnvelope, json::CodingError> decodeEnvelope(std::string_view document) {
  WireCheck check = checkWireDocument(document, maximumWireDocumentValues);
  if (!check)
    return core::Unexpected(wireDocumentError(check));
  WireCursor cursor(document.data() + document.size());
  try {
    ControllerWireEnvelope envelope;
    RecordReader(cursor).read(check.root, envelope);
    return envelope;
  } catch (const json::Failure &failure) {
    return core::Unexpected(failure.error());
  }
}

} // namespace vesk::wire
