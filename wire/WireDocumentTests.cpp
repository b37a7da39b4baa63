#include "wire/WireDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "core/JsonCoding.h"

namespace vesk::wire {
namespace {

// The wire reader must accept exactly what the JSON library accepts and
// build the same tree, whether a literal goes through the library's lexer
// or is lifted out and decoded on its own.
void expectSameAsTheLibrary(const std::string &document) {
  std::optional<json::Value> expected;
  try {
    expected = json::Value::parse(document);
  } catch (const nlohmann::json::exception &) {
  }
  for (std::size_t longLength : {std::size_t{0}, std::size_t{3}, longStringLiteralLength}) {
    auto parsed = parseWireDocument(document, longLength);
    if (!expected) {
      ASSERT_FALSE(parsed) << document << " lifting from " << longLength;
      EXPECT_EQ(parsed.error().kind, json::CodingFailure::invalidJSON);
      continue;
    }
    ASSERT_TRUE(parsed) << document << " lifting from " << longLength << ": "
                        << parsed.error().message();
    EXPECT_EQ(*parsed, *expected) << document << " lifting from " << longLength;
  }
}

TEST(WireDocument, ReadsEveryStringAsTheJSONLibraryDoes) {
  const std::string documents[] = {
      R"({"a":"plain","":"","key with \"quotes\"":["x","\\",""]})",
      R"({"escapes":"\" \\ \/ / \b \f \n \r \t","dup":1,"dup":"last wins"})",
      R"(["\u0041\u00e9\u20AC","\uD83D\uDE00","\u0000 inside"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      R"("a top-level string")",
      R"({"nested":{"deeper":[{"k":"v"}]},"n":[1,-2,3.5,1e3,18446744073709551615,true,false,null]})",
  };
  for (const auto &document : documents)
    expectSameAsTheLibrary(document);
}

TEST(WireDocument, RefusesWhatTheJSONLibraryRefuses) {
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
  };
  for (const auto &document : documents)
    expectSameAsTheLibrary(document);
}

TEST(WireDocument, LongLiteralsKeepTheirPlaceAmongShortOnes) {
  std::string longText(longStringLiteralLength + 10, 'Q');
  longText[5] = '/';
  std::string document = R"({"a":"short","long":")" + longText + R"(","z":[")" + longText +
                         R"(","tail"],")" + longText + R"(":1})";
  auto parsed = parseWireDocument(document);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, json::Value::parse(document));
}

TEST(WireDocument, RefusesNestingDeeperThanTheKitAllows) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseWireDocument(nested(512)));
  auto tooDeep = parseWireDocument(nested(513));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().kind, json::CodingFailure::invalidJSON);
}

} // namespace
} // namespace vesk::wire
