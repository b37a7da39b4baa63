/*
 * Checks that controller envelopes survive encoding, framing and decoding, and that malformed ones
 * are refused with the expected kind of error. Small builders fill domain records, everyKnownKind
 * wraps them as payloads, and the round-trip tests send those through the codec and compare the
 * result with the original. Tests of the reading side start from JSON text made by document(),
 * which supplies a valid header so that a case spells out just the part it changes. The last test
 * decodes each text both with decodeEnvelope and with the kit's json::decode and requires the two
 * to agree.
 */
#include "wire/ControllerWireEnvelope.h"

#include <gtest/gtest.h>

#include <string>

#include "core/JsonCoding.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/WireDocument.h"
#include "wire/testing/WireTestSupport.h"

namespace vesk::wire {
namespace {

using testing::envelopeWith;
using testing::sampleDate;
using testing::sampleID;
using Payload = ControllerWirePayload;

// The parts refer to one another: the selected ID names the one listed resource, and mapping
// revision 7 is also what the sample action in everyKnownKind expects. Keep these in step when
// changing a value.
domain::ClientStateSnapshot sampleState() {
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID::codex();
  state.servicePhase = domain::ClientServicePhase::ready;
  state.detail = "Ready";
  state.runtimeVersion = "1.4.2";
  domain::ClientResource resource;
  resource.id = "thread-1";
  resource.title = "Fix the build";
  resource.subtitle = "~/src/app";
  resource.updatedAt = sampleDate();
  resource.phase = domain::ClientResourcePhase::active;
  resource.metadata = {{"slot", "0"}};
  state.resources = {resource};
  state.selectedResourceID = "thread-1";
  state.mappingRevision = 7;
  domain::ClientBehaviorState behavior;
  behavior.behaviorID = "composer.submit";
  behavior.isAvailable = true;
  state.behaviorStates = {{behavior.behaviorID, behavior}};
  state.sequence = 42;
  return state;
}

domain::ClientManifest sampleManifest() {
  domain::ClientManifest manifest;
  manifest.id = domain::ClientID::mac();
  manifest.displayName = "Mac";
  manifest.subtitle = "This computer";
  manifest.symbol = "desktopcomputer";
  return manifest;
}

// Both coordinates are exact binary fractions, 1/4 and -1/2, so comparing them with == after a
// trip through decimal text does not depend on rounding.
domain::ClientInteraction joystickMove() {
  domain::ClientInteraction interaction;
  interaction.type = domain::ClientInteractionType::joystickMove;
  interaction.x = 0.25;
  interaction.y = -0.5;
  return interaction;
}

// One typical payload of every kind that a peer can send.
std::vector<Payload> everyKnownKind() {
  domain::DeviceHello hello;
  hello.deviceID = "controller-1";
  hello.deviceName = "Pocket";
  hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
  hello.protocolSupport = domain::ControllerProtocolSupport{34, 35};

  domain::PairingRequest pairingRequest;
  pairingRequest.deviceID = "controller-1";
  pairingRequest.deviceName = "Pocket";
  pairingRequest.code = "042917";
  pairingRequest.persistentCredential = core::Data(std::vector<std::uint8_t>(32, 0x5A));

  domain::PairingResult pairingResult;
  pairingResult.helperID = "host-1";
  pairingResult.helperName = "Desk";
  pairingResult.failure = domain::ControllerActionFailure::pairingUnavailable;

  domain::ClientAction action;
  action.clientID = domain::ClientID::codex();
  action.behaviorID = "client.slot.2";
  action.targetID = "thread-1";
  action.expectedMappingRevision = 7;

  domain::ClientActionResult result;
  result.requestID = sampleID(9);
  result.clientID = domain::ClientID::codex();
  result.success = true;
  result.detail = "Opened";
  // A complete snapshot nested in the result, so the state record is tested as a member of another
  // record as well as on its own in ClientState.
  result.resultingState = sampleState();

  domain::ClientRealtimeAction realtime;
  realtime.clientID = domain::ClientID::mac();
  realtime.behaviorID = "mac.joystick.pointer";
  realtime.interaction = joystickMove();

  domain::DictationActionResult dictationResult;
  dictationResult.requestID = sampleID(10);
  dictationResult.detail = "Busy";
  dictationResult.failure = domain::DictationActionFailure::controllerBusy;

  // A new kind needs an entry here and a change to both counts of 18 in the round-trip test. That
  // test gives a trace context to the entries at even places, counted from one, so moving an entry
  // can change the form it is sent in.
  return {
      Payload::Hello{hello},
      Payload::PairingRequest{pairingRequest},
      Payload::PairingResult{pairingResult},
      Payload::ClientCatalogRequest{},
      Payload::ClientCatalog{{sampleManifest()}},
      Payload::ClientRefresh{domain::ClientID::claude()},
      Payload::ClientState{sampleState()},
      Payload::ClientAction{action},
      Payload::ClientActionResult{result},
      Payload::ClientAssetRequest{{domain::ClientID::mac(), "app:com.example.editor"}},
      Payload::ClientAsset{{domain::ClientID::mac(), "app:com.example.editor", "image/png",
                            core::Data::fromString("\x89PNG")}},
      Payload::ClientRealtime{realtime},
      Payload::ControllerBusy{{domain::ControllerInteractionResource::dictation, "Pocket"}},
      Payload::DictationState{domain::TranscriptionStateSnapshot::initial()},
      Payload::DictationAction{domain::DictationAction(domain::DictationActionFinishFromController{
          core::Data::fromString("RIFF....WAVE"), "wav"})},
      Payload::DictationActionResult{dictationResult},
      Payload::Ping{sampleID(11)},
      Payload::Pong{sampleID(11)},
  };
}

// Encodes and parses again, so that tests can ask for single keys without relying on the order of
// the text. The envelope has to be one that can be encoded, because the result is dereferenced
// whether or not the EXPECT holds.
json::Value documentOf(const ControllerWireEnvelope &envelope) {
  auto text = json::encode(envelope, json::Style::wire);
  EXPECT_TRUE(text) << text.error().message();
  return *json::parse(*text);
}

// Each kind is looked at twice: as a JSON tree, to see which keys were written, and as a frame, to
// see that decoding gives back an equal envelope. The ASSERT checks end the test at the first
// failing kind, because the lines after them dereference the results.
TEST(ControllerWireEnvelope, EveryKnownKindCrossesTheLinkUnchanged) {
  auto kinds = everyKnownKind();
  ASSERT_EQ(kinds.size(), 18u);
  std::set<std::string> typesSeen;
  std::uint64_t sequence = 0;
  for (const auto &payload : kinds) {
    auto envelope = envelopeWith(payload, ++sequence);
    // Sequences 2, 4 and so on to 18 carry a trace context and the odd ones do not, so nine
    // envelopes are sent in each form.
    if (sequence % 2 == 0)
      envelope.traceContext = observability::ObservabilityTraceContext(
          sampleID(99), sampleID(98), std::nullopt, "codex", "acrylic2", "client.slot.2");
    std::string type(payload.type());
    typesSeen.insert(type);

    auto document = documentOf(envelope);
    EXPECT_EQ(document["payload"]["type"], type);
    // The catalog request is the one kind without a body. Its key has to be missing altogether:
    // contains() looks for the key, so a body of null would fail here.
    EXPECT_EQ(document["payload"].contains("body"), type != "clientCatalogRequest") << type;

    auto frame = ControllerFrameCodec::encode(envelope);
    ASSERT_TRUE(frame) << type;
    auto decoded = ControllerFrameCodec::decodeFrames(*frame);
    ASSERT_TRUE(decoded) << type << ": " << message(decoded.error());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->front(), envelope) << type;
  }
  // The set drops duplicates, so 18 entries from 18 payloads mean that no two kinds share a type
  // name.
  EXPECT_EQ(typesSeen.size(), 18u) << "each kind is written with its own type";
}

// Comparing the whole text fixes the format byte for byte: keys sorted at both levels, no white
// space, IDs in upper case, and the time in whole milliseconds, here 1767225600123 for
// 1767225600.123 seconds after the start of 1970.
TEST(ControllerWireEnvelope, KeysAreSortedAndAbsentTraceContextIsLeftOut) {
  auto text = json::encode(envelopeWith(Payload::Ping{sampleID(1)}), json::Style::wire);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"messageID":"A0A0A0A0-A0A0-A0A0-A0A0-A0A0A0A0A001",)"
                   R"("payload":{"body":"A0A0A0A0-A0A0-A0A0-A0A0-A0A0A0A0A001","type":"ping"},)"
                   R"("protocolMajor":34,"protocolMinor":0,"sentAt":1767225600123,"sequence":1})");
}

// An envelope document around `payload` (JSON text), with `changes`
// applied to its header keys: a null change removes the key.
std::string document(std::string_view payload, const json::Value &changes = json::Value::object()) {
  // A complete, valid header, with lower case IDs where the encoder writes upper case. The payload
  // must be valid JSON by itself: it is parsed and then dumped with the rest, so the result has
  // the library's spelling and not the caller's. A test that depends on exact bytes has to edit
  // the returned text.
  json::Value envelope = {{"messageID", "a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a001"},
                          {"protocolMajor", 34},
                          {"protocolMinor", 0},
                          {"sentAt", 1500},
                          {"sequence", 5},
                          {"payload", json::Value::parse(payload)}};
  // Existing keys are replaced and new ones added. Since null means removal, a header member that
  // is really null cannot be made this way.
  for (const auto &[key, value] : changes.items()) {
    if (value.is_null())
      envelope.erase(key);
    else
      envelope[key] = value;
  }
  return envelope.dump();
}

// Reading is more lenient than writing. Lower case IDs equal the upper case ones, 1500
// milliseconds become 1.5 seconds, and unknown keys are passed over both in the header (future)
// and in the payload (extra).
TEST(ControllerWireEnvelope, ReadsLowerCaseIdsMillisecondDatesAndIgnoresUnknownKeys) {
  std::string text =
      document(R"({"type":"ping","body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b","extra":1})",
               {{"future", {{"x", {1}}}}});
  // A null trace context reads like an absent one. It is spliced in right after the opening brace
  // because document() would take a null change as a removal.
  text.insert(1, R"("traceContext":null,)");
  auto envelope = decodeEnvelope(text);
  ASSERT_TRUE(envelope) << envelope.error().message();
  EXPECT_EQ(envelope->messageID, sampleID(1));
  EXPECT_EQ(envelope->sentAt, core::dateFromSecondsSince1970(1.5));
  EXPECT_EQ(envelope->sequence, 5u);
  EXPECT_EQ(envelope->traceContext, std::nullopt);
  EXPECT_EQ(envelope->payload, Payload(Payload::Ping{sampleID(11)}));
}

// A kind that is not known is no error. Names are matched exactly: Hello and PING differ from
// hello and ping, and even an empty name is kept. The body is lost for good, so writing the
// envelope again gives the type alone.
TEST(ControllerWireEnvelope, UnknownTypeKeepsOnlyItsNameAndDropsItsBody) {
  for (const char *type : {"Hello", "PING", "unknown", "futureKind", ""}) {
    auto envelope = decodeEnvelope(
        document(std::string(R"({"type":")") + type + R"(","body":{"anything":[1,2]}})"));
    ASSERT_TRUE(envelope) << type;
    EXPECT_EQ(envelope->payload, Payload(Payload::Unknown{type}));
    EXPECT_EQ(envelope->payload.type(), type);
    EXPECT_EQ(documentOf(*envelope)["payload"], json::Value({{"type", type}})) << type;
  }
}

// The number 42 is no sensible body, yet decoding succeeds, so the body of this kind is not
// decoded.
TEST(ControllerWireEnvelope, CatalogRequestIgnoresABodyAndWritesNone) {
  auto envelope = decodeEnvelope(document(R"({"type":"clientCatalogRequest","body":42})"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->payload, Payload(Payload::ClientCatalogRequest{}));
  EXPECT_EQ(documentOf(*envelope)["payload"], json::Value({{"type", "clientCatalogRequest"}}));
}

// One row of the table below. It holds a whole document and not just a payload, so a row can also
// be text that is no envelope at all, such as [1,2,3].
struct BadEnvelopeCase {
  const char *story;
  std::string document;
  json::CodingFailure failure;
};

TEST(ControllerWireEnvelope, MalformedEnvelopesFailToDecode) {
  using F = json::CodingFailure;
  // The failures follow a pattern: a missing key gives keyNotFound, a null where a value is needed
  // valueNotFound, another JSON type typeMismatch, and the right type with unusable content
  // dataCorrupted. So the sequences -1 and 1.5, being numbers, are corrupted and not mismatched,
  // as is 18446744073709551616, one more than 64 bits can hold. The catalog request in the header
  // rows needs no body that could fail first.
  const BadEnvelopeCase cases[] = {
      {"ping without a body", document(R"({"type":"ping"})"), F::keyNotFound},
      {"ping with a null body", document(R"({"type":"ping","body":null})"), F::valueNotFound},
      {"ping with a malformed id", document(R"({"type":"ping","body":"not-a-uuid"})"),
       F::dataCorrupted},
      {"a body of the wrong shape", document(R"({"type":"clientRefresh","body":{"id":"mac"}})"),
       F::typeMismatch},
      {"no type", document(R"({"body":"x"})"), F::keyNotFound},
      {"a type that is not text", document(R"({"type":7})"), F::typeMismatch},
      {"a payload that is not an object", document(R"("ping")"), F::typeMismatch},
      {"a negative sequence", document(R"({"type":"clientCatalogRequest"})", {{"sequence", -1}}),
       F::dataCorrupted},
      {"a fractional sequence", document(R"({"type":"clientCatalogRequest"})", {{"sequence", 1.5}}),
       F::dataCorrupted},
      {"a sequence beyond 64 bits",
       document(R"({"type":"clientCatalogRequest"})", {{"sequence", 18446744073709551616.0}}),
       F::dataCorrupted},
      {"no sequence", document(R"({"type":"clientCatalogRequest"})", {{"sequence", nullptr}}),
       F::keyNotFound},
      {"a malformed message id",
       document(R"({"type":"clientCatalogRequest"})", {{"messageID", "A0A0"}}), F::dataCorrupted},
      {"text as the send time", document(R"({"type":"clientCatalogRequest"})", {{"sentAt", "now"}}),
       F::typeMismatch},
      {"no payload", document(R"({"type":"ping"})", {{"payload", nullptr}}), F::keyNotFound},
      {"no protocol major",
       document(R"({"type":"clientCatalogRequest"})", {{"protocolMajor", nullptr}}),
       F::keyNotFound},
      {"a trace context that is not an object",
       document(R"({"type":"clientCatalogRequest"})", {{"traceContext", "abc"}}), F::typeMismatch},
      {"not an object at all", "[1,2,3]", F::typeMismatch},
      {"not JSON", "{\"sequence\":", F::invalidJSON},
  };
  for (const auto &c : cases) {
    auto envelope = decodeEnvelope(c.document);
    ASSERT_FALSE(envelope) << c.story;
    // Just the kind is compared; the message is printed for help, so its wording can change
    // without touching the table.
    EXPECT_EQ(envelope.error().kind, c.failure) << c.story << ": " << envelope.error().message();
  }
}

// JSON lets a slash be written plain or as \/, and both mean the same character. The encoder uses
// the escaped form, while the decoder has to take either.
TEST(ControllerWireEnvelope, SlashIsWrittenEscapedAndReadsBackUnchanged) {
  auto envelope = envelopeWith(Payload::ClientRefresh{domain::ClientID("com.example/tool")});
  auto frame = ControllerFrameCodec::encode(envelope);
  ASSERT_TRUE(frame);
  // The first four bytes of the frame are not part of the JSON text, so they are left out of the
  // search.
  std::string text(frame->begin() + 4, frame->end());
  EXPECT_NE(text.find(R"("body":"com.example\/tool")"), std::string::npos) << text;
  auto decoded = ControllerFrameCodec::decodeFrames(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->front(), envelope);

  auto unescaped =
      decodeEnvelope(document(R"({"type":"clientRefresh","body":"com.example/tool"})"));
  ASSERT_TRUE(unescaped);
  EXPECT_EQ(unescaped->payload, envelope.payload);
}

// A double near 1.77e12 has steps of about 0.0002, so 1767225600123.456 keeps its part below a
// millisecond when read. Writing may round that part away, so the time is compared within a bound
// and the payload exactly.
TEST(ControllerWireEnvelope, FractionalSendTimeSurvivesWithinAMillisecond) {
  auto envelope = decodeEnvelope(
      document(R"({"type":"clientCatalogRequest"})", {{"sentAt", 1767225600123.456}}));
  ASSERT_TRUE(envelope);
  auto again = decodeEnvelope(*json::encode(*envelope, json::Style::wire));
  ASSERT_TRUE(again);
  EXPECT_LT(std::abs((again->sentAt - envelope->sentAt).count()), 0.001);
  EXPECT_EQ(again->payload, envelope->payload);
}

// Members the envelope never reads are skipped without being built, but
// their values count towards the document's bound like any other.
TEST(ControllerWireEnvelope, EveryValueCountsTowardsTheBoundReadOrSkipped) {
  // The array alone is over the bound. With a bound of 3 the text would be [0,{},{},{}], which
  // holds four elements and counts as five values with the array itself. The leading 0 lets every
  // later element begin with a comma.
  std::string manyValues = "[0";
  for (std::size_t i = 0; i < maximumWireDocumentValues; ++i)
    manyValues += ",{}";
  manyValues += "]";
  const std::string ping = R"("type":"ping","body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b")";
  // The member is spliced into the finished text right after the opening brace, so its value
  // reaches the reader as spelled and not as the library would dump it.
  auto withUnknownKey = [&](const std::string &value) {
    std::string text = document("{" + ping + "}");
    return text.insert(1, R"("future":)" + value + ",");
  };

  // Four places for the same array: an unknown header key, an unknown payload key, a body that is
  // decoded and the body of an unknown kind. In the third, the element 0 is no manifest either,
  // yet the count has to win over that mismatch.
  const std::string refused[] = {
      withUnknownKey(manyValues),
      document("{" + ping + R"(,"extra":)" + manyValues + "}"),
      document(R"({"type":"clientCatalog","body":)" + manyValues + "}"),
      document(R"({"type":"futureKind","body":)" + manyValues + "}"),
  };
  for (const auto &text : refused) {
    auto envelope = decodeEnvelope(text);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().detail, tooManyValuesDetail);
  }

  // The bound concerns the number of values and not their size. The spliced object has two texts
  // of 48 KiB, one as a value and one as a key, but makes just six values with its two keys, so it
  // passes.
  std::string longText(48 * 1024, 'x');
  auto envelope = decodeEnvelope(withUnknownKey(R"({"a":[")" + longText + R"("],")" + longText + R"(":1})"));
  ASSERT_TRUE(envelope) << envelope.error().message();
  EXPECT_EQ(envelope->payload, Payload(Payload::Ping{sampleID(11)}));
}

// The reader takes the envelope and the frequent bodies straight from the
// bytes; it must decode what the kit decodes from the library's tree, and
// fail where it fails, with the same error.
void expectSameAsTheKit(const std::string &text) {
  // Where both fail and the kit reports invalid JSON, the comparison stops at the fact of failure;
  // for other failures the kind and the detail text must be the same. The ASSERT comes first
  // because the lines below it dereference both results or read both errors.
  auto direct = decodeEnvelope(text);
  auto kit = json::decode<ControllerWireEnvelope>(text);
  ASSERT_EQ(direct.has_value(), kit.has_value())
      << text << "\n" << (direct ? kit.error().message() : direct.error().message());
  if (direct) {
    EXPECT_EQ(*direct, *kit) << text;
  } else if (kit.error().kind != json::CodingFailure::invalidJSON) {
    EXPECT_EQ(direct.error().kind, kit.error().kind) << text;
    EXPECT_EQ(direct.error().detail, kit.error().detail) << text;
  }
}

TEST(ControllerWireEnvelope, TheFrequentKindsReadStraightFromTheBytesAsTheKitReadsThem) {
  // Every field of every record read straight from the bytes is set.
  domain::DeviceHello hello;
  hello.deviceID = "controller-1";
  // The quote must be escaped on the wire and the accented letter takes two UTF-8 bytes, so this
  // name is no plain run of ASCII.
  hello.deviceName = "Pocket \"\xC3\xA9\"";
  hello.capabilities = {domain::HelperCapability::appIcons, domain::HelperCapability::keepAwake};
  hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
  hello.protocolSupport = domain::ControllerProtocolSupport{34, 35};
  domain::ClientInteraction interaction;
  interaction.type = domain::ClientInteractionType::select;
  interaction.delta = -3;
  interaction.x = 0.125;
  interaction.y = -1;
  interaction.optionID = "option/1";
  domain::ClientAction action;
  action.clientID = domain::ClientID::codex();
  action.behaviorID = "client.slot.2";
  action.targetID = "thread-1";
  action.expectedMappingRevision = 7;
  action.interaction = interaction;
  action.value = domain::ClientValue::string("text");
  domain::ClientRealtimeAction realtime;
  realtime.clientID = domain::ClientID::mac();
  realtime.behaviorID = "mac.joystick.pointer";
  // Empty text and, below, a revision of zero: values that are present but easily mistaken for
  // absent ones.
  realtime.targetID = "";
  realtime.expectedMappingRevision = 0;
  realtime.interaction = interaction;
  auto envelope = envelopeWith(Payload::Hello{hello});
  envelope.traceContext = observability::ObservabilityTraceContext(sampleID(2), sampleID(3), sampleID(4), "codex",
                                                                   "slot", "client.slot.2", "button");
  auto payloads = everyKnownKind();
  payloads.push_back(Payload::Hello{hello});
  payloads.push_back(Payload::ClientAction{action});
  payloads.push_back(Payload::ClientRealtime{realtime});
  // One envelope is reused and just its payload changes, so each round carries the full trace
  // context. The text is first checked against the original, which catches an error shared by both
  // decoders, and then against the kit.
  for (const auto &payload : payloads) {
    envelope.payload = payload;
    auto text = json::encode(envelope, json::Style::wire);
    ASSERT_TRUE(text);
    auto decoded = decodeEnvelope(*text);
    ASSERT_TRUE(decoded) << *text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, envelope) << *text;
    expectSameAsTheKit(*text);
  }

  const std::string ping = R"({"type":"ping","body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b"})";
  const std::string realtimeBody =
      R"({"clientID":"mac","behaviorID":"volume","interaction":{"type":"dial","delta":1}})";
  // Puts a member ahead of the ones document() wrote. For a repeated key the good value therefore
  // comes last: with "sequence":"not a number" in front, the later "sequence":5 is the one to
  // count.
  auto withFirst = [](std::string text, const std::string &member) { return text.insert(1, member + ","); };
  // The rows state no expected result, because the kit's decoder serves as the reference. Valid
  // and invalid texts can stand side by side, and a new row needs no verdict of its own.
  const std::string documents[] = {
      // A repeated key keeps its last value, whatever the earlier ones held.
      withFirst(document(ping), R"("sequence":"not a number")"),
      withFirst(document(ping), R"("payload":7)"),
      document(R"({"type":"pong","body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b","type":"ping","body":7,)"
               R"("body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00c"})"),
      document(R"({"type":"clientRealtime","body":{"clientID":1,"clientID":"mac","behaviorID":"b",)"
               R"("interaction":{"type":"nope","type":"press"}}})"),
      // Keys and texts written with escapes; white space everywhere.
      document(R"({"\u0074ype":"p\u0069ng","b\u006fdy":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b"})"),
      " \n\t{ \"messageID\" : \"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a001\" , \"payload\" : { \"body\" : "
      "\"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b\" , \"type\" : \"ping\" } , \"protocolMajor\" : 34 , "
      "\"protocolMinor\" : 0 , \"sentAt\" : 1.5e3 , \"sequence\" : 5.0 }\r\n",
      "\xEF\xBB\xBF" + document(ping),
      // Numbers in every form the kit reads or refuses.
      document(ping, {{"protocolMajor", 34.0}, {"sequence", 18446744073709551615ULL}}),
      document(ping, {{"protocolMajor", -9223372036854775807LL - 1}}),
      withFirst(document(ping), R"("sentAt":-0.0)"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v",)"
               R"("interaction":{"type":"dial","delta":2.0,"x":1,"y":-0}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v",)"
               R"("interaction":{"type":"dial","delta":1.5}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v",)"
               R"("expectedMappingRevision":-1,"interaction":{"type":"dial"}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v",)"
               R"("interaction":{"type":"dial","delta":9223372036854775808}}})"),
      // Absent, null and mistyped fields.
      document(R"({"type":"clientRealtime","body":)" + realtimeBody + "}"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":null,"interaction":{"type":"dial"}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","interaction":{"type":"dial"}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":["mac"],"behaviorID":"v","interaction":{"type":"dial"}}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v","interaction":[]}})"),
      document(R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"v","targetID":null,)"
               R"("interaction":{"type":"dial","x":null,"optionID":7}}})"),
      document(R"({"type":"clientAction","body":{"clientID":"codex","behaviorID":"b","interaction":{"type":"press"},)"
               R"("value":{"list":[1,"two",null,{"deep":true}]},"unknown":{"a":[1]}}})"),
      document(R"({"type":"clientAction","body":{"clientID":"codex","behaviorID":"b","interaction":{"type":"press"},)"
               R"("value":null}})"),
      document(R"({"type":"hello","body":{"deviceID":"d","deviceName":"n","capabilities":["appIcons","appIcons"]}})"),
      document(R"({"type":"hello","body":{"deviceID":"d","deviceName":"n","capabilities":["appIcons",1]}})"),
      document(R"({"type":"hello","body":{"deviceID":"d","deviceName":"n","capabilities":["wings"]}})"),
      document(R"({"type":"hello","body":{"deviceID":"d","deviceName":"n","capabilities":{}}})"),
      document(R"({"type":"hello","body":{"deviceID":"d","deviceName":"n","capabilities":[],)"
               R"("softwareVersion":{"version":"1"},"protocolSupport":{"minimumMajor":1,"maximumMajor":"2"}}})"),
      document(ping, {{"traceContext", {{"traceID", "a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00c"},
                                        {"clientID", "bad id with spaces"},
                                        {"interactionID", nullptr}}}}),
      document(ping, {{"traceContext", {{"clientID", "codex"}}}}),
      document(ping, {{"messageID", 5}}),
      document(R"({"type":"ping","body":"a0a0a0a0-a0a0-a0a0-a0a0-a0a0a0a0a00b"})", {{"sentAt", true}}),
      document(R"({"type":"clientCatalog","body":[{"id":"mac"}]})"),
      document(R"({"type":"futureKind","body":{"anything":[1,2]}})"),
      document(R"({"type":null})"),
      document(R"([])"),
      "[]",
      "7",
  };
  // A row that differs does not stop the loop: the ASSERT in expectSameAsTheKit returns from that
  // helper alone, so the remaining rows are still compared.
  for (const auto &text : documents)
    expectSameAsTheKit(text);
}

} // namespace
} // namespace vesk::wire
