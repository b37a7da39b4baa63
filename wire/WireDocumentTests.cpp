/*
 * Holds the link's own JSON reader to the behaviour of the JSON library, then checks the limits
 * that the library does not have. For syntax, a shared helper parses each document with both and
 * compares verdict and tree, so the library supplies the expected result. The limits on nesting,
 * number of values and length of numbers are tested on both sides of their edge with generated
 * documents. The last tests cover the member filter, which leaves values unbuilt but not
 * unchecked, and the count of refused documents.
 */
#include "wire/WireDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/Executor.h"
#include "core/JsonCoding.h"

namespace vesk::wire {
namespace {

// The wire reader must accept exactly what the JSON library accepts and
// build the same tree.
void expectSameAsTheLibrary(const std::string &document) {
  // Stays empty when the library throws, which records a refusal as the expected result.
  std::optional<json::Value> expected;
  try {
    expected = json::Value::parse(document);
  } catch (const nlohmann::json::exception &) {
  }
  auto parsed = parseWireDocument(document);
  if (!expected) {
    // A fatal assertion here leaves just this helper, so the caller's loop goes on to its next
    // document. The document is printed because the loops give no other hint of which one failed.
    ASSERT_FALSE(parsed) << document;
    EXPECT_EQ(parsed.error().kind, json::CodingFailure::invalidJSON);
    return;
  }
  ASSERT_TRUE(parsed) << document << ": " << parsed.error().message();
  EXPECT_EQ(*parsed, *expected) << document;
}

TEST(WireDocument, ReadsEveryStringAsTheJSONLibraryDoes) {
  const std::string documents[] = {
      R"({"a":"plain","":"","key with \"quotes\"":["x","\\",""]})",
      R"({"escapes":"\" \\ \/ / \b \f \n \r \t","dup":1,"dup":"last wins"})",
      R"(["\u0041\u00e9\u20AC","\uD83D\uDE00","\u0000 inside"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      R"("a top-level string")",
      " \t\r\n[ 1 ,\n\n  \"  spaced  string \" , {  \"k\"  :  [ ]  } ]  \n ",
      R"({"nested":{"deeper":[{"k":"v"}]},"n":[1,-2,3.5,1e3,18446744073709551615,true,false,null]})",
  };
  for (const auto &document : documents)
    expectSameAsTheLibrary(document);
}

TEST(WireDocument, RefusesWhatTheJSONLibraryRefuses) {
  // The byte sequences are broken UTF-8 of different kinds: C0 AF is a two-byte form of '/', ED A0
  // 80 encodes the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code
  // point. Others put a string straight after a broken or finished token, where a reader that
  // jumps from quote to quote could miss the error.
  const std::string documents[] = {
      "",
      R"({"unterminated":"abc)",
      R"(["bad escape \x"])",
      R"(["truncated escape \u12"])",
      R"(["lone low surrogate \uDC00"])",
      R"(["high surrogate alone \uD800"])",
      R"(["high surrogate then letter \uD800x"])",
      R"(["high surrogate then non-low \uD800\u0041"])",
      "[\"raw tab \t\"]",
      "[\"raw newline \n\"]",
      "[\"overlong \xC0\xAF\"]",
      "[\"encoded surrogate \xED\xA0\x80\"]",
      "[\"above U+10FFFF \xF4\x90\x80\x80\"]",
      "[\"truncated \xE2\x82\"]",
      "[\"stray continuation \x80\"]",
      R"(tru"a string after a broken token")",
      R"(1"a string after a number")",
      R"({"a":"b"} "trailing")",
      R"({"a" "b"})",
      R"({"backslash at the end\)",
      "[1  2]",
      "[tr  ue]",
      "[\"a\"   \"b\"]",
      "[1,\t\n  ]",
  };
  for (const auto &document : documents)
    expectSameAsTheLibrary(document);
}

TEST(WireDocument, ANulByteAfterTheRootValueEndsTheDocumentAsForTheLibrary) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind a NUL, which a plain C string would cut off. In
  // "[1]\0garbage {" the root is complete before the NUL, so the rest is ignored; in "[1,\0]" the
  // NUL comes too early and the document is incomplete.
  for (const auto &document : {"[1]\0garbage {"s, "1 \0\0\0"s, "{\"a\":1}\0"s, "\0"s, "[1,\0]"s, "[1\0]"s,
                               "tr\0ue"s, "\"a\0\""s, " \0 1"s})
    expectSameAsTheLibrary(document);
}

// The text of 16,394 bytes appears as a member's value, as an array element and as a key, each
// time next to short strings. A string put in the wrong place or cut short would make the tree
// differ from the library's.
TEST(WireDocument, LongLiteralsKeepTheirPlaceAmongShortOnes) {
  std::string longText(16 * 1024 + 10, 'Q');
  longText[5] = '/';
  std::string document = R"({"a":"short","long":")" + longText + R"(","z":[")" + longText +
                         R"(","tail"],")" + longText + R"(":1})";
  auto parsed = parseWireDocument(document);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, json::Value::parse(document));
}

// 512 levels are allowed and 513 are not. The expected refusal is stated here directly and not
// taken from the library, which would accept the deeper document.
TEST(WireDocument, RefusesNestingDeeperThanTheKitAllows) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseWireDocument(nested(512)));
  auto tooDeep = parseWireDocument(nested(513));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().kind, json::CodingFailure::invalidJSON);
}

// Documents of exactly `values` values, in the shapes that cost the most
// memory per byte of text.
struct ValueShape {
  const char *name;
  // Must return a document that counts exactly `values`, the root included, because the tests use
  // it at a limit and one above it. The shapes below need at least 3 for that.
  std::function<std::string(std::size_t values)> document;
};

// Puts a comma between items but not before the first, so a count of 0 gives just `open` and
// `close`.
std::string repeated(std::string_view open, std::string_view item, std::size_t count,
                     std::string_view close) {
  std::string text(open);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ',';
    text += item;
  }
  return text += close;
}

const ValueShape valueShapes[] = {
    {"empty objects", [](std::size_t n) { return repeated("[", "{}", n - 1, "]"); }},
    {"zeros", [](std::size_t n) { return repeated("[", "0", n - 1, "]"); }},
    {"empty strings", [](std::size_t n) { return repeated("[", "\"\"", n - 1, "]"); }},
    {"members", // each member counts with its value; an odd one holds [0]
     [](std::size_t n) {
       std::string text = "{";
       // The root takes one value and each member with its 0 takes two. For n = 5 that is two
       // members, 1 + 4. For n = 4 one value is left over, so the last member holds [0] instead:
       // root, member, array and zero make 4.
       std::size_t members = (n - 1) / 2;
       for (std::size_t i = 0; i < members; ++i)
         text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
                 (i + 1 == members && (n - 1) % 2 == 1 ? "[0]" : "0");
       return text + "}";
     }},
    {"nested arrays", [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }},
};

TEST(WireDocument, BuildsAtMostTheAllowedNumberOfValues) {
  for (const auto &shape : valueShapes) {
    SCOPED_TRACE(shape.name);
    // 3 and 4 reach both the odd and the even form of the members shape. 300 stays below the
    // nesting limit of 512, so the nested arrays are refused for their count and not for their
    // depth.
    for (std::size_t limit : {std::size_t{3}, std::size_t{4}, std::size_t{300}}) {
      WireDocumentOptions options;
      options.maximumValues = limit;
      auto atTheLimit = parseWireDocument(shape.document(limit), options);
      ASSERT_TRUE(atTheLimit) << limit << ": " << atTheLimit.error().message();
      EXPECT_EQ(*atTheLimit, json::Value::parse(shape.document(limit)));
      auto past = parseWireDocument(shape.document(limit + 1), options);
      ASSERT_FALSE(past) << limit;
      EXPECT_EQ(past.error().kind, json::CodingFailure::invalidJSON);
      EXPECT_EQ(past.error().detail, tooManyValuesDetail);
    }
  }
  // The default allows the largest real documents and refuses one past it.
  EXPECT_TRUE(parseWireDocument(valueShapes[1].document(maximumWireDocumentValues)));
  // Index 1 is the flat list of zeros, so the order of the table matters: nested arrays of this
  // size would be refused for their depth first.
  auto past = parseWireDocument(valueShapes[1].document(maximumWireDocumentValues + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail, tooManyValuesDetail);
}

// Every scalar, array, object and object member of a tree.
std::size_t valueCount(const json::Value &value) {
  // The value itself is the 1; a member adds one more on top of its value. {"a":[0]} gives 4: the
  // object, the member, the array and the zero. It counts the parsed tree, in which repeated keys
  // have already merged into one.
  std::size_t count = 1;
  if (value.is_structured())
    for (const auto &item : value)
      count += valueCount(item) + (value.is_object() ? 1 : 0);
  return count;
}

TEST(WireDocument, RefusesANumberLongerThanTheLinkAllows) {
  // "0." and the final "1" take 3 bytes and zeros fill the rest, so the text is exactly `length`
  // bytes long.
  auto number = [](std::size_t length) { return "0." + std::string(length - 3, '0') + "1"; };
  for (const auto &document : {"[" + number(maximumWireNumberLength) + "]", number(maximumWireNumberLength),
                               "-" + std::string(maximumWireNumberLength - 3, '0') + "e-1"})
    expectSameAsTheLibrary(document);
  const std::string refused[] = {
      "[" + number(maximumWireNumberLength + 1) + "]",
      number(maximumWireNumberLength + 1),
      R"({"a":)" + number(maximumWireNumberLength + 1) + "}",
      // Cut at the number, what is left would parse.
      "{} " + number(maximumWireNumberLength + 1),
  };
  for (const auto &document : refused) {
    auto parsed = parseWireDocument(document);
    // Prints just the first 10 characters, since each of these documents is over a thousand bytes
    // long.
    ASSERT_FALSE(parsed) << document.substr(0, 10);
    EXPECT_EQ(parsed.error().detail, tooLongNumberDetail);
  }
}

TEST(WireDocument, MembersOutsideTheFilterAreSkippedUnbuiltButStillChecked) {
  // The filters hold spans and pointers into these arrays and do not own them, so the arrays have
  // to live as long as the filters are in use.
  static constexpr std::string_view innerKeys[] = {"in"};
  static constexpr WireMemberFilter inner{innerKeys};
  static constexpr std::string_view rootKeys[] = {"keep", "nested", "whole"};
  // Lined up by index with the root keys: "keep" has a null entry and "whole" has none at all, and
  // both are kept whole. "nested" alone is filtered further, down to its member "in".
  static constexpr const WireMemberFilter *rootNested[] = {nullptr, &inner};
  static constexpr WireMemberFilter root{rootKeys, rootNested};
  WireDocumentOptions options;
  options.rootMembers = &root;

  std::string manyValues = repeated("[", "{}", 1000, "]");
  std::string document = R"({"skip":)" + manyValues + R"(,"keep":[1,{"skip":2}],)" +
                         R"("nested":{"out":{"deep":[1,"long text"]},"in":"long kept text"},)" +
                         R"("whole":{"any":{"thing":true}},"long skipped key":"x","tail":null})";
  // Skipped values count as well as kept ones.
  options.maximumValues = valueCount(json::Value::parse(document));
  auto parsed = parseWireDocument(document, options);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // "out" is gone from inside "nested", but the "skip" inside the array under "keep" remains: a
  // filter reaches just the object it is given for, not objects deeper down with the same key.
  EXPECT_EQ(*parsed, json::Value::parse(R"({"keep":[1,{"skip":2}],"nested":{"in":"long kept text"},)"
                                        R"("whole":{"any":{"thing":true}}})"));
  // One value less must be refused, although the tree that would be built is tiny. This shows that
  // the 1000 empty objects under "skip" are part of the count.
  --options.maximumValues;
  auto past = parseWireDocument(document, options);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail, tooManyValuesDetail);

  // A kept key written with escapes is still found; a long unknown one is
  // skipped, and still checked.
  options.maximumValues = maximumWireDocumentValues;
  std::string longKey(48 * 1024, 'k');
  // The escapes spell "keep" and "in", so keys have to be compared after decoding, in the root and
  // in the nested object alike. The unknown key between them is 48 KiB long.
  auto escaped = parseWireDocument(
      R"({"\u006b\u0065\u0065\u0070":1,")" + longKey + R"(":[1],"nested":{"\u0069\u006e":2}})", options);
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ(*escaped, json::Value::parse(R"({"keep":1,"nested":{"in":2}})"));
  EXPECT_FALSE(parseWireDocument(R"({")" + longKey + R"(\x":1,"keep":1})", options));

  // Skipping changes nothing of what is refused.
  options.maximumValues = maximumWireDocumentValues;
  // The faults sit inside members that the filter drops: a bad escape, a lone surrogate in a key,
  // a trailing comma, 600 levels of nesting and a raw tab. Each must still refuse the whole
  // document.
  const std::string refused[] = {
      R"({"skip":["bad escape \x"],"keep":1})",
      R"({"skip":{"lone surrogate \uDC00":1},"keep":1})",
      R"({"skip":[1,],"keep":1})",
      R"({"skip":)" + std::string(600, '[') + std::string(600, ']') + "}",
      R"({"nested":{"out":"raw tab 	"}})",
  };
  for (const auto &text : refused)
    EXPECT_FALSE(parseWireDocument(text, options)) << text;
  // Only the root object is filtered: an array root is kept whole.
  EXPECT_EQ(*parseWireDocument(R"([{"skip":1}])", options), json::Value::parse(R"([{"skip":1}])"));
}

TEST(WireDocument, RefusalsForABoundAreCounted) {
  // The counter belongs to the process and earlier tests have already raised it, so this test
  // compares against its value at the start.
  std::uint64_t before = refusedWireDocumentCount();
  WireDocumentOptions options;
  options.maximumValues = 3;
  // Counts as 5 values, the array and its four elements, which is past the limit of 3. "[0,0]"
  // below is exactly 3 and passes.
  std::string secret = R"(["pairing code 123456",0,0,0])";
  auto refused = parseWireDocument(secret, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, tooManyValuesDetail);
  EXPECT_EQ(refused.error().message().find("123456"), std::string::npos) << "the refusal never quotes the document";
  EXPECT_FALSE(parseWireDocument(secret, options));
  EXPECT_TRUE(parseWireDocument("[0,0]", options));
  auto longNumber = parseWireDocument("[0." + std::string(maximumWireNumberLength, '0') + "]", options);
  ASSERT_FALSE(longNumber);
  EXPECT_EQ(longNumber.error().detail, tooLongNumberDetail);
  EXPECT_FALSE(parseWireDocument("[0,", options)) << "a syntax error";
  // The three are the two attempts with the first document and the number of 1026 bytes. The
  // unfinished "[0," is refused as well, but as a syntax error, which leaves the counter alone.
  EXPECT_EQ(refusedWireDocumentCount(), before + 3) << "only refusals for a bound count";
}

} // namespace
} // namespace vesk::wire
