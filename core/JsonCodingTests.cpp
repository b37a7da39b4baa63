/*
 * Checks the JSON coding kit from both ends, through text and through value trees. The fixture
 * types give one record a field for nearly every coding rule, and the macros generate their coding
 * functions. A parameterized table edits one member of a valid document at a time and decodes the
 * result, looking at success and at the key path in the message. The standalone tests then compare
 * exact output text, error kinds, limits and round trips. Each test builds its own record or
 * document, so their order does not matter.
 */
#include "core/JsonCoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace fixture {

using vesk::core::EnumName;

// The second enumerator is written under a name that differs from its identifier, which lets the
// tests tell the two apart: requiresHost encodes as "requiresHelper", and the text "requiresHost"
// is refused on decoding.
enum class Availability { available, requiresHost };
constexpr auto enumNames(Availability) {
  return std::array{EnumName<Availability>{Availability::available, "available"},
                    EnumName<Availability>{Availability::requiresHost, "requiresHelper"}};
}

// Holds one required and one optional field, so {"name":"a"} decodes with count absent while
// {"count":2} fails at name.
struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  friend bool operator==(const Inner &, const Inner &) = default;
};
VESK_JSON_CODABLE(Inner);
// The macro turns each member name into its JSON key, so renaming a field changes the document.
// The functions it defines land in this namespace, where the unqualified encodeJson and decodeJson
// calls at the end of write and read find them by argument-dependent lookup.
VESK_JSON_FIELDS(Inner, name, count)

struct Launch {
  static constexpr std::string_view caseName = "launch";
  // The member name doubles as the key of a value without a label, giving {"launch":{"_0":"a/b"}}.
  std::string _0;
  friend bool operator==(const Launch &, const Launch &) = default;
};
VESK_JSON_CODABLE(Launch);
VESK_JSON_FIELDS(Launch, _0)

struct Stop {
  // With a caseName and no data members this type takes the empty-case branch of write and read:
  // it becomes {} and needs no coding functions of its own. Adding a field would send it to
  // encodeJson and decodeJson instead.
  static constexpr std::string_view caseName = "stop";
  friend bool operator==(const Stop &, const Stop &) = default;
};

// The zero initializers do not make x or y optional in JSON, because the reader fails on a missing
// key whatever the member held before.
struct Move {
  static constexpr std::string_view caseName = "move";
  double x = 0;
  double y = 0;
  friend bool operator==(const Move &, const Move &) = default;
};
VESK_JSON_CODABLE(Move);
VESK_JSON_FIELDS(Move, x, y)

using Action = std::variant<Launch, Stop, Move>;

// The initializers matter only for records built in code. A default record holds an action of the
// first alternative, Launch with empty text. The defaulted comparison covers every field, so the
// round-trip check notices a change in any of them.
struct Record {
  std::uint64_t sequence = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::set<Availability> availability;
  vesk::core::Date sentAt;
  vesk::core::Uuid id;
  vesk::core::Data blob;
  Action action;
  std::vector<Inner> inners;
  friend bool operator==(const Record &, const Record &) = default;
};
VESK_JSON_CODABLE(Record);
// Decoding follows this list and stops at the first failure, so an empty object is reported for
// sequence. The written order does not depend on it, since the keys come out sorted.
VESK_JSON_FIELDS(Record, sequence, delta, ratio, note, availability, sentAt, id, blob, action,
                 inners)

} // namespace fixture

namespace {

using fixture::Record;
using vesk::json::CodingFailure;
using vesk::json::Style;
namespace json = vesk::json;

constexpr const char *uuidUpper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// A valid record as text; each case below edits one member of it.
json::Value baseRecord() {
  // The optional note and count are left out here, so the document is valid without them and a
  // case can add note as a new member.
  return json::Value::parse(R"({
    "sequence": 1, "delta": -1, "ratio": 0.5,
    "availability": ["available"],
    "sentAt": 1500, "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
    "blob": "aGk=", "action": {"stop": {}},
    "inners": [{"name": "a"}]
  })");
}

// One row of the table. The key names a top-level member, which is replaced, or added if the base
// record lacks it. The fragment needs to be only part of the message, so a key path is enough;
// rows that succeed pass nullptr.
struct DecodeCase {
  const char *rule;
  const char *key;
  const char *valueJson; // nullptr removes the key
  bool succeeds;
  const char *errorFragment;
};

class DecodeRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, FollowTheCodingConventions) {
  const DecodeCase &c = GetParam();
  json::Value document = baseRecord();
  if (c.valueJson)
    document[c.key] = json::Value::parse(c.valueJson);
  else
    document.erase(c.key);
  // Starts from a tree rather than text, so a row tests the decoding rules and not the text
  // parser's entry point.
  auto decoded = json::fromValue<Record>(document);
  EXPECT_EQ(decoded.has_value(), c.succeeds) << c.rule;
  // The expectation above does not end the test, so the error is read only when there is one. A
  // row that wrongly succeeds has already been reported there.
  if (!decoded && c.errorFragment) {
    EXPECT_NE(decoded.error().message().find(c.errorFragment), std::string::npos)
        << c.rule << ": " << decoded.error().message();
  }
}

// Some rows sit on exact boundaries. 2^63 still fits an unsigned integer, so the signed range
// check has to refuse it, while 2^64 fits no 64-bit integer and reaches the reader as a double.
// For variants only known case names count: {"stop":{},"other":1} gives one, {"x":null} none, and
// stop with move two. {"stop":null} also counts one, because the key is present, and fails later
// under action.stop. Paths grow outward as the failure passes each level: name, then [1], then
// inners.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRules,
    ::testing::Values(
        DecodeCase{"unknown keys are ignored", "somethingNew", R"({"x":1})", true, nullptr},
        DecodeCase{"an optional null reads as absent", "note", "null", true, nullptr},
        DecodeCase{"a missing required key fails", "sequence", nullptr, false,
                   "sequence: No value associated with key"},
        DecodeCase{"a required null fails", "sequence", "null", false, "sequence"},
        DecodeCase{"unsigned max", "sequence", "18446744073709551615", true, nullptr},
        DecodeCase{"unsigned -1", "sequence", "-1", false, "sequence"},
        DecodeCase{"unsigned 1.5", "sequence", "1.5", false, "sequence"},
        DecodeCase{"unsigned 2^64", "sequence", "18446744073709551616", false, "sequence"},
        DecodeCase{"unsigned from text", "sequence", R"("1")", false, "sequence"},
        DecodeCase{"signed min", "delta", "-9223372036854775808", true, nullptr},
        DecodeCase{"signed 2^63", "delta", "9223372036854775808", false, "delta"},
        DecodeCase{"a bool is not a number", "ratio", "true", false, "ratio"},
        DecodeCase{"enum raw value", "availability", R"(["requiresHelper"])", true, nullptr},
        DecodeCase{"enum case name that is not the raw value", "availability",
                   R"(["requiresHost"])", false, "availability[0]"},
        DecodeCase{"date with a fraction", "sentAt", "1500.25", true, nullptr},
        DecodeCase{"date as text", "sentAt", R"("1500")", false, "sentAt"},
        DecodeCase{"lower-case UUID", "id", R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")", true, nullptr},
        DecodeCase{"UUID without dashes", "id", R"("E621E1F8C36C495A93FC0C247A3E6E5F")", false, "id"},
        DecodeCase{"empty Base64", "blob", R"("")", true, nullptr},
        DecodeCase{"Base64 without padding", "blob", R"("aGk")", false, "blob"},
        DecodeCase{"Base64 with a space", "blob", R"("aG k=")", false, "blob"},
        DecodeCase{"Base64 URL alphabet", "blob", R"("a-_=")", false, "blob"},
        DecodeCase{"case with labelled values", "action", R"({"move":{"x":1,"y":2}})", true, nullptr},
        DecodeCase{"case with an unlabelled value", "action", R"({"launch":{"_0":"Mail"}})", true, nullptr},
        DecodeCase{"unknown keys beside the case", "action", R"({"stop":{},"other":1})", true, nullptr},
        DecodeCase{"empty case needs an object", "action", R"({"stop":null})", false, "action.stop"},
        DecodeCase{"no case key", "action", R"({"x":null})", false,
                   "Invalid number of keys found, expected one."},
        DecodeCase{"two case keys", "action", R"({"stop":{},"move":{"x":1,"y":2}})", false,
                   "Invalid number of keys found, expected one."},
        DecodeCase{"a case value missing its label", "action", R"({"launch":{}})", false,
                   "action.launch._0"},
        DecodeCase{"a nested failure names its path", "inners", R"([{"name":"a"},{"count":2}])",
                   false, "inners[1].name"}));

TEST(JsonCoding, EncodesWithSortedKeysAndLeavesAbsentOptionalsOut) {
  Record record;
  // The largest unsigned 64-bit value has no exact double, so the full digits in the expected text
  // show that it stayed an integer.
  record.sequence = 18446744073709551615ull;
  record.delta = -2;
  record.ratio = 1.0;
  record.availability = {fixture::Availability::requiresHost};
  record.sentAt = vesk::core::dateFromMillisecondsSince1970(1500);
  record.id = *vesk::core::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  record.action = fixture::Launch{"a/b"};
  record.inners = {{"x", std::nullopt}};

  auto text = json::encode(record, Style::plain);
  // A failed ASSERT leaves the test, which the dereference below relies on; EXPECT would carry on
  // into a result without a value.
  ASSERT_TRUE(text) << text.error().message();
  // Comparing the whole text also checks what is missing: there is no note key, and no count in
  // the inner record. The identifier was parsed from lower case and comes out in upper case.
  EXPECT_EQ(*text, std::string(R"({"action":{"launch":{"_0":"a/b"}},"availability":["requiresHelper"],)") +
                       R"("blob":"","delta":-2,"id":")" + uuidUpper +
                       R"(","inners":[{"name":"x"}],"ratio":1,"sentAt":1500,"sequence":18446744073709551615})");

  auto wire = json::encode(record, Style::wire);
  ASSERT_TRUE(wire);
  // The wire style writes a slash as \/, which JSON reads back as a plain slash, so the decoded
  // record still equals the original.
  EXPECT_NE(wire->find(R"("a\/b")"), std::string::npos);
  auto back = json::decode<Record>(*wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
}

TEST(JsonCoding, PrettyStyleIndentsTwoSpacesAndLeavesSlashesAlone) {
  auto value = json::parse(R"({"b":[],"a":[{"z":"x/y","c":1.0},{}],"n":null})");
  ASSERT_TRUE(value);
  // Serializing a parsed tree directly skips write and its number normalization, so 1.0 keeps its
  // fraction here; the same tree passed to encode would give 1.
  auto text = json::serialize(*value, Style::pretty);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\n"
                   "  \"a\": [\n"
                   "    {\n"
                   "      \"c\": 1.0,\n"
                   "      \"z\": \"x/y\"\n"
                   "    },\n"
                   "    {}\n"
                   "  ],\n"
                   "  \"b\": [],\n"
                   "  \"n\": null\n"
                   "}");
  EXPECT_EQ(*json::encode(std::vector<int>{}, Style::pretty), "[]");
}

TEST(JsonCoding, PrettyEscapedStyleIsPrettyWithEverySlashEscaped) {
  // Slashes appear in both a key and values, since the style has to escape them in either place.
  auto value = json::parse(R"({"path":"/a/b","list":["x/y",{"k/ey":"/"}]})");
  ASSERT_TRUE(value);
  auto text = json::serialize(*value, Style::prettyEscaped);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\n"
                   "  \"list\": [\n"
                   "    \"x\\/y\",\n"
                   "    {\n"
                   "      \"k\\/ey\": \"\\/\"\n"
                   "    }\n"
                   "  ],\n"
                   "  \"path\": \"\\/a\\/b\"\n"
                   "}");
  auto back = json::parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *value);
}

TEST(JsonCoding, RepeatedSetMembersCollapse) {
  json::Value document = baseRecord();
  // Three entries hold two distinct names, and the second "available" is dropped when it is
  // inserted into the set.
  document["availability"] = json::Value::parse(R"(["available","available","requiresHelper"])");
  auto record = json::fromValue<Record>(document);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->availability.size(), 2u);
}

TEST(JsonCoding, DatesAreMillisecondsSince1970) {
  auto record = json::fromValue<Record>(baseRecord());
  ASSERT_TRUE(record);
  EXPECT_DOUBLE_EQ(vesk::core::secondsSince1970(record->sentAt), 1.5);
}

TEST(JsonCoding, TheDateFormIsChosenPerCallAndTheDefaultStaysMilliseconds) {
  using json::DateForm;
  // 1500 read as seconds since 2001 lands 978,307,200 s later than as
  // milliseconds since 1970.
  auto adapterDated = json::fromValue<Record>(baseRecord(), DateForm::secondsSince2001);
  ASSERT_TRUE(adapterDated);
  EXPECT_DOUBLE_EQ(vesk::core::secondsSince1970(adapterDated->sentAt), 978'307'200.0 + 1500);
  auto written = json::encode(*adapterDated, Style::wire, DateForm::secondsSince2001);
  ASSERT_TRUE(written);
  // The comma after 1500 is part of the search, so neither further digits nor a fraction would
  // match.
  EXPECT_NE(written->find(R"("sentAt":1500,)"), std::string::npos) << *written;

  // A call without a form, also right after one with it, is unchanged.
  auto linkDated = json::fromValue<Record>(baseRecord());
  // Each entry point holds its date form in a scope that restores the earlier one on return, so
  // the calls above must leave no trace on this thread.
  ASSERT_TRUE(linkDated);
  EXPECT_DOUBLE_EQ(vesk::core::secondsSince1970(linkDated->sentAt), 1.5);
  auto linkText = json::encode(*adapterDated, Style::wire);
  ASSERT_TRUE(linkText);
  // 978,307,200 s plus 1,500 s is 978,308,700 s since 1970, times 1000 for milliseconds.
  EXPECT_NE(linkText->find(R"("sentAt":978308700000,)"), std::string::npos) << *linkText;

  // Fractions of a second survive the adapters' form.
  Record fractional = *adapterDated;
  // A quarter is exact in binary, so the value can be compared for equality rather than closeness.
  fractional.sentAt = vesk::core::dateFromSecondsSinceReferenceDate(0.25);
  auto tree = json::toValue(fractional, DateForm::secondsSince2001);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["sentAt"], json::Value(0.25));
  EXPECT_EQ(json::fromValue<Record>(*tree, DateForm::secondsSince2001)->sentAt, fractional.sentAt);
}

TEST(JsonCoding, NonFiniteNumbersAndInvalidUtf8RefuseToEncode) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Record record;
    record.ratio = bad;
    auto text = json::encode(record, Style::wire);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, CodingFailure::invalidValue);
    // The path comes from the writer, which prepends the key to a failure raised while writing
    // that field.
    EXPECT_NE(text.error().message().find("ratio"), std::string::npos);
  }
  Record record;
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Writing a string into the
  // tree does not check it, so this refusal comes from serialization.
  record.note = std::string("\xC3\x28");
  auto text = json::encode(record, Style::plain);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, CodingFailure::invalidValue);
}

TEST(JsonCoding, WholeDoublesAreWrittenWithoutAFraction) {
  struct Case {
    double value;
    const char *text;
  };
  // 1e19 lies above the signed 64-bit maximum but below 2^64, so it is still written digit by
  // digit; 1e300 fits neither and keeps its exponent.
  for (auto [value, expected] : {Case{1.0, "1"}, Case{-3.0, "-3"}, Case{0.25, "0.25"},
                                 Case{1e19, "10000000000000000000"}, Case{1e300, "1e+300"}}) {
    auto text = json::encode(value, Style::plain);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
  }
  auto raw = json::parse("[1.0, 2.5]");
  ASSERT_TRUE(raw);
  // A raw tree is normalized too when it goes through encode, so 1.0 becomes 1 while 2.5 stays.
  EXPECT_EQ(*json::encode(*raw, Style::plain), "[1,2.5]");
}

TEST(JsonCoding, ParseRefusesBrokenAndDeeplyNestedDocuments) {
  EXPECT_EQ(json::parse("").error().kind, CodingFailure::invalidJSON);
  EXPECT_EQ(json::parse("{\"a\":").error().kind, CodingFailure::invalidJSON);
  EXPECT_EQ(json::parse("\"\xC3\x28\"").error().kind, CodingFailure::invalidJSON);
  // 512 levels are the deepest accepted nesting; one more is refused even though the brackets
  // balance.
  EXPECT_TRUE(json::parse(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(json::parse(std::string(513, '[') + std::string(513, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(json::parse("\"" + std::string(2000, '[') + "\""));
}

TEST(JsonCoding, ABoundedParseCountsEveryValueMemberAndContainer) {
  // An object, its member, the array and two numbers.
  const std::string document = R"({"a":[1,2]})";
  // The limit is inclusive: the document's five values pass with 5 and fail with 4.
  EXPECT_TRUE(json::parse(document, 5));
  auto refused = json::parse(document, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodingFailure::invalidJSON);
  EXPECT_EQ(refused.error().detail, json::tooManyValuesDetail);
  // Nesting is refused before any counting, and broken text as before.
  EXPECT_EQ(json::parse(std::string(513, '[') + std::string(513, ']'), 1'000'000).error().detail,
            "The document is nested too deeply");
  // Only one number and its array come before the text breaks off, far below the limit of 10, so
  // this refusal is about syntax and not the count.
  EXPECT_FALSE(json::parse("[1,", 10));
  // The count stops the parse: a document of a million empty objects is
  // refused after the first few, whatever follows.
  std::string many = "[";
  for (int index = 0; index < 1'000'000; ++index)
    many += "{},";
  // Closing with an object rather than a comma keeps the text valid JSON, so only the count can be
  // the reason to refuse it.
  many += "{}]";
  EXPECT_EQ(json::parse(many, 10).error().detail, json::tooManyValuesDetail);
}

TEST(JsonCoding, TopLevelDecodeReportsTheKindOfFailure) {
  // The three texts fail at different stages: the first parses but is not an object, the second is
  // an object without its required keys, and the third never becomes a tree.
  EXPECT_EQ(json::decode<Record>("[]").error().kind, CodingFailure::typeMismatch);
  EXPECT_EQ(json::decode<Record>("{}").error().kind, CodingFailure::keyNotFound);
  EXPECT_EQ(json::decode<Record>("nope").error().kind, CodingFailure::invalidJSON);
}

} // namespace
