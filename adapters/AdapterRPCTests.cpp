/*
 * Checks the adapter protocol at its edges: which lines decode and how they classify, the exact
 * method names, the JSON forms of the records, and the size and text of an outgoing line. Record
 * tests go through ClientValueCodec, so they compare ClientValue trees, while the line tests
 * compare actual bytes. Expected values are written out as literals so that a change in the wire
 * form shows up here.
 */
#include "adapters/AdapterRPCMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "adapters/AdapterRPCMethod.h"
#include "adapters/AdapterRPCRecords.h"
#include "adapters/ClientValueCodec.h"
#include "core/Time.h"

namespace {

using namespace vesk;
using adapters::AdapterMessageKind;
using adapters::AdapterRPCMessage;
using adapters::ClientValueCodec;
using domain::ClientValue;

// One received line and the outcome it must have. A line that fails to decode is kept apart from
// one that decodes but is malformed, since the two are reported by different functions.
struct ClassificationCase {
  const char *line;
  std::optional<AdapterMessageKind> kind; // none: the line does not decode
};

class MessageClassification : public ::testing::TestWithParam<ClassificationCase> {};

TEST_P(MessageClassification, FollowsTheEnvelopeRules) {
  const auto &c = GetParam();
  auto message = adapters::decodeAdapterMessage(c.line);
  // Returning here also keeps the code below from dereferencing an empty kind.
  if (!c.kind) {
    EXPECT_FALSE(message) << c.line;
    return;
  }
  ASSERT_TRUE(message) << c.line << ": " << message.error().message();
  EXPECT_EQ(adapters::classify(*message), *c.kind) << c.line;
}

// Each malformed case breaks one rule: a null result counts as absent, a result and an error
// exclude each other, a response needs an id and takes no params, and a method cannot come with a
// result. The last five cases fail earlier, in decoding: a numeric id, an error without its
// message, an unreadable trace context, an array at the top, and blank text. Names come from the
// position, case0 to case17, so a case inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Protocol, MessageClassification,
    ::testing::Values(ClassificationCase{R"({"id":"A","result":{}})", AdapterMessageKind::response},
                      ClassificationCase{R"({"id":"A","error":{"code":"x","message":"y"}})", AdapterMessageKind::response},
                      ClassificationCase{R"({"id":"A","result":null})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({"id":"A","result":{},"error":{"code":"x","message":"y"}})",
                                         AdapterMessageKind::malformed},
                      ClassificationCase{R"({"result":{}})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({"id":"A","params":{},"result":{}})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({"method":"adapter.log"})", AdapterMessageKind::notification},
                      ClassificationCase{R"({"method":"adapter.log","id":"1"})", AdapterMessageKind::request},
                      ClassificationCase{R"({"method":"x","id":"1","result":{}})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({"id":"A"})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({})", AdapterMessageKind::malformed},
                      ClassificationCase{R"({"method":"adapter.log","later":[1,2],"id":null})",
                                         AdapterMessageKind::notification},
                      ClassificationCase{"{\"id\":\"A\",\"result\":{}}\r", AdapterMessageKind::response},
                      ClassificationCase{R"({"id":1,"result":{}})", std::nullopt},
                      ClassificationCase{R"({"id":"A","error":{"code":"x"}})", std::nullopt},
                      ClassificationCase{R"({"method":"m","traceContext":{"traceID":"nope"}})", std::nullopt},
                      ClassificationCase{R"([{"id":"A"}])", std::nullopt},
                      ClassificationCase{"    ", std::nullopt}),
    [](const ::testing::TestParamInfo<ClassificationCase> &param) { return "case" + std::to_string(param.index); });

// The list is kept by hand and nothing here walks the enum, so a new method needs its text added
// and the count below raised.
TEST(AdapterRPCMethod, EveryRawValueIsExactAndNoOtherTextIsAMethod) {
  const char *raws[] = {"adapter.initialize", "adapter.start", "adapter.refresh", "adapter.execute",
                        "adapter.realtime", "adapter.asset", "adapter.dictation.capture",
                        "adapter.dictation.prepare", "adapter.dictation.deliver", "adapter.stop", "adapter.state",
                        "technique.input", "technique.accessibility", "technique.os", "technique.cli",
                        "technique.url", "technique.endpoint", "technique.storage", "technique.hooks", "adapter.log"};
  // Collects the enumerators found; if two texts led to the same one, the set would end up smaller
  // than 20.
  std::set<adapters::AdapterRPCMethod> seen;
  for (const char *raw : raws) {
    auto method = adapters::adapterRPCMethod(raw);
    ASSERT_TRUE(method) << raw;
    EXPECT_EQ(adapters::rawValue(*method), raw);
    seen.insert(*method);
  }
  EXPECT_EQ(seen.size(), 20u);
  // "technique.keychain" has the prefix of the adapter's requests yet no enumerator, so an empty
  // result does not by itself mean that the host refuses the name.
  for (const char *other : {"Adapter.Initialize", "adapter.INITIALIZE", "technique.keychain", "", "adapter."})
    EXPECT_FALSE(adapters::adapterRPCMethod(other)) << other;
}

TEST(AdapterRPCRecords, DeliveryPreparationIsLeftOutOnlyWhenAbsent) {
  adapters::AdapterTranscriptDeliveryRequest request;
  // Given in lower case on purpose, so that the upper-case text expected below can only come from
  // the encoder.
  request.requestID = *core::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  request.transcript = "hello";
  request.target = ClientValue::null();

  auto absent = ClientValueCodec::encode(request);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->asObject()->contains("preparation"));
  EXPECT_EQ(absent->asObject()->at("requestID"), ClientValue::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"))
      << "written in upper case";
  EXPECT_EQ(absent->asObject()->at("target"), ClientValue::null());

  // The optional now holds a value, and that value is null, which differs from the empty optional
  // encoded above.
  request.preparation = ClientValue::null();
  auto nullPreparation = ClientValueCodec::encode(request);
  ASSERT_TRUE(nullPreparation);
  ASSERT_TRUE(nullPreparation->asObject()->contains("preparation"));
  EXPECT_EQ(nullPreparation->asObject()->at("preparation"), ClientValue::null());
  auto back = ClientValueCodec::decode<adapters::AdapterTranscriptDeliveryRequest>(*nullPreparation);
  ASSERT_TRUE(back);
  // Were null read as absent here, the decoded preparation would be an empty optional and the
  // records would differ.
  EXPECT_EQ(*back, request);

  request.preparation = ClientValue::object({{"slot", ClientValue::number(2)}});
  auto present = ClientValueCodec::encode(request);
  ASSERT_TRUE(present);
  EXPECT_EQ(*ClientValueCodec::decode<adapters::AdapterTranscriptDeliveryRequest>(*present), request);
}

TEST(ClientValueCodec, RecordsMeetTheProtocolsForms) {
  // A lower-case UUID reads as the same id.
  auto capture = ClientValueCodec::decode<adapters::AdapterDictationCaptureRequest>(
      ClientValue::object({{"requestID", ClientValue::string("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")}}));
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->requestID.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

  // Base64 "YWJj" is the three bytes of "abc".
  auto asset = ClientValueCodec::decode<domain::ClientAsset>(
      ClientValue::object({{"clientID", ClientValue::string("com.example.tool")},
                           {"token", ClientValue::string("t")},
                           {"mediaType", ClientValue::string("text/plain")},
                           {"data", ClientValue::string("YWJj")}}));
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->data, core::Data::fromString("abc"));

  // Dates are seconds since 2001: updatedAt 0 is 2001-01-01T00:00:00Z.
  ClientValue resource = ClientValue::object({{"id", ClientValue::string("r")},
                                              {"title", ClientValue::string("R")},
                                              {"subtitle", ClientValue::string("")},
                                              {"updatedAt", ClientValue::number(0)},
                                              {"phase", ClientValue::string("idle")},
                                              {"metadata", ClientValue::object({})}});
  ClientValue snapshot = ClientValue::object({{"clientID", ClientValue::string("com.example.tool")},
                                              {"servicePhase", ClientValue::string("ready")},
                                              {"detail", ClientValue::string("")},
                                              {"resources", ClientValue::array({resource})},
                                              {"mappingRevision", ClientValue::number(9007199254740992.0)},
                                              {"behaviorStates", ClientValue::object({})},
                                              {"sequence", ClientValue::number(3)}});
  auto state = ClientValueCodec::decode<domain::ClientStateSnapshot>(snapshot);
  ASSERT_TRUE(state) << state.error().message();
  // From 1970 to 2001 there are 31 years with 8 leap days: 11,323 days of 86,400 seconds, or
  // 978,307,200.
  EXPECT_DOUBLE_EQ(core::secondsSince1970(state->resources.at(0).updatedAt), 978'307'200.0);
  EXPECT_EQ(state->mappingRevision, 9'007'199'254'740'992u) << "whole doubles are exact up to 2^53";
  auto again = ClientValueCodec::encode(*state);
  ASSERT_TRUE(again);
  // Comparing the whole tree also shows that empty texts and empty objects are written rather than
  // dropped, and that the date returns to 0.
  EXPECT_EQ(*again, snapshot);

  // An integer field refuses a fraction.
  auto fractional = snapshot;
  // Works on a copy of members already known to decode, so the changed sequence, 3 to 1.5, is the
  // only possible cause of the refusal.
  auto members = *fractional.asObject();
  members["sequence"] = ClientValue::number(1.5);
  EXPECT_FALSE(ClientValueCodec::decode<domain::ClientStateSnapshot>(ClientValue::object(members)));
}

TEST(AdapterLine, IsCompactEscapesSlashesAndHoldsAtMostOneMebibyte) {
  AdapterRPCMessage message;
  message.id = "A";
  message.method = "adapter.execute";
  message.params = ClientValue::object({{"path", ClientValue::string("a/b")}});
  auto line = adapters::encodeAdapterLine(message);
  ASSERT_TRUE(line);
  // The full text pins the compact form, the escaped slash, the omission of absent keys and the
  // closing line feed in one comparison.
  EXPECT_EQ(*line, "{\"id\":\"A\",\"method\":\"adapter.execute\",\"params\":{\"path\":\"a\\/b\"}}\n");
  // The decoder takes a line without its line feed, hence the last byte is cut off.
  EXPECT_EQ(*adapters::decodeAdapterMessage(std::string_view(*line).substr(0, line->size() - 1)), message);

  // {"id":"A","result":"…"} is 22 bytes around the text.
  constexpr std::size_t limit = 1'048'576;
  AdapterRPCMessage large;
  large.id = "A";
  // 1,048,554 letters plus the 22 bytes make exactly 1,048,576. The letter x needs no escape, so
  // each one takes a single byte.
  large.result = ClientValue::string(std::string(limit - 22, 'x'));
  auto fits = adapters::encodeAdapterLine(large);
  ASSERT_TRUE(fits);
  // The extra byte is the line feed, which does not count towards the limit.
  EXPECT_EQ(fits->size(), limit + 1);
  EXPECT_EQ(fits->back(), '\n');
  // One letter more gives 1,048,577 bytes of JSON, the smallest size that is refused.
  large.result = ClientValue::string(std::string(limit - 21, 'x'));
  auto refused = adapters::encodeAdapterLine(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, adapters::AdapterLineFailure::messageTooLarge);
}

TEST(AdapterLine, RequestIDsAreFreshUpperCaseUUIDs) {
  auto first = adapters::newAdapterRequestID();
  auto second = adapters::newAdapterRequestID();
  EXPECT_NE(first, second);
  // 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(first.size(), 36u);
  // Parsing accepts either case but string() writes upper case, so the texts match only if the id
  // was upper-case from the start.
  EXPECT_EQ(core::Uuid::parse(first)->string(), first);
}

} // namespace
