/*
 * Table-driven checks of the JSON value type's looser equality, its one-line encoding and the
 * blank-text filter. The equality table mixes values built through the factories with values
 * decoded from JSON text, so decoding and comparison are exercised together. Rows carry the
 * expected outcome, and a single loop judges them, so a new case needs only a new row.
 */
#include "domain/ClientValue.h"

#include <gtest/gtest.h>

#include "core/JsonCoding.h"

namespace {

using vesk::domain::ClientValue;
using vesk::domain::jsonValuesEqual;
using vesk::domain::nonBlankString;
namespace json = vesk::json;

// A decoding failure is recorded with the offending text and null is returned in its place, so the
// table that calls this can still be built without dereferencing an empty result.
ClientValue parsed(const char *text) {
  auto value = json::decode<ClientValue>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : ClientValue::null();
}

TEST(JsonValueEquality, ComparesCasesStructurallyWithCanonicalTextAndNumericNumbers) {
  struct Case {
    const char *name;
    ClientValue a;
    ClientValue b;
    bool equal;
  };
  // The two spellings differ in bytes, five against six, so `operator==` would call them unequal;
  // only canonical equivalence makes them match.
  const std::string composed = "caf\xC3\xA9";     // é as one scalar
  const std::string decomposed = "cafe\xCC\x81";  // e and a combining acute accent
  const Case cases[] = {
      {"canonically equivalent strings", ClientValue::string(composed), ClientValue::string(decomposed), true},
      {"a compatibility form stays distinct", ClientValue::string("\xEF\xAC\x81"), ClientValue::string("fi"),
       false},
      {"case is kept", ClientValue::string("A"), ClientValue::string("a"), false},
      {"1 and 1.0", parsed("1"), parsed("1.0"), true},
      {"0 and -0", ClientValue::number(0.0), ClientValue::number(-0.0), true},
      {"true is never 1", ClientValue::boolean(true), ClientValue::number(1), false},
      {"false is never 0", ClientValue::boolean(false), ClientValue::number(0), false},
      {"1 unlike \"1\"", ClientValue::number(1), ClientValue::string("1"), false},
      {"{} unlike []", ClientValue::object({}), ClientValue::array({}), false},
      {"null unlike {}", ClientValue::null(), ClientValue::object({}), false},
      {"null equals null", parsed("null"), ClientValue::null(), true},
      {"nested arrays of objects", parsed(R"([{"a":[1,{"b":null}]},{"c":"x"}])"),
       parsed(R"([{"a":[1.0,{"b":null}]},{"c":"x"}])"), true},
      {"arrays compare by position", parsed("[1,2]"), parsed("[2,1]"), false},
      {"arrays of different length", parsed("[1]"), parsed("[1,1]"), false},
      {"a missing member", parsed(R"({"a":1,"b":null})"), parsed(R"({"a":1})"), false},
      {"a different member value", parsed(R"({"a":1})"), parsed(R"({"a":2})"), false},
      {"keys under canonical equivalence",
       ClientValue::object({{composed, ClientValue::number(1)}}),
       ClientValue::object({{decomposed, ClientValue::number(1)}}), true},
      {"equivalent keys with different values",
       ClientValue::object({{composed, ClientValue::number(1)}}),
       ClientValue::object({{decomposed, ClientValue::number(2)}}), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(jsonValuesEqual(c.a, c.b), c.equal) << c.name;
    // Swapping the operands catches a comparison that walks only the first object's keys: {"a":1}
    // checked against {"a":1,"b":null} would find every key it looks for.
    EXPECT_EQ(jsonValuesEqual(c.b, c.a), c.equal) << c.name << " (reversed)";
  }
}

TEST(JsonValueEquality, AnObjectWithAnIdIsWrittenOnOneLineAndReadsBackEqual) {
  // The line break inside the string is the point: it has to come out escaped for the output to
  // stay on one line.
  auto value = ClientValue::object(
      {{"id", ClientValue::number(3)},
       {"params", ClientValue::object({{"text", ClientValue::string("two\nlines")},
                                       {"list", ClientValue::array({ClientValue::object({})})}})}});
  auto text = json::encode(value, json::Style::plain);
  // Fatal, because the following lines dereference the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_NE(text->find("\"id\":3"), std::string::npos) << *text;
  auto back = json::decode<ClientValue>(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(jsonValuesEqual(*back, value));
}

TEST(NonBlankString, KeepsTextWithAnythingBesidesWhiteSpace) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"", false},           {" \t\r\n", false}, {"\xC2\xA0\xE2\x80\xA8", false}, // no-break space, line separator
      {" exit 1 \n", true},  {"x", true},
  };
  for (const auto &c : cases) {
    auto result = nonBlankString(c.text);
    // A mismatch ends the whole test here, so later rows are not tried.
    ASSERT_EQ(result.has_value(), c.kept) << c.text;
    if (result) {
      EXPECT_EQ(*result, c.text) << "the text is returned unchanged";
    }
  }
}

} // namespace
