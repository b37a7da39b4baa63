/*
 * Checks three things: an identifier keeps an acceptable id unchanged and turns anything else into
 * "invalid", the search counters treat construction and decoding differently, and the enumerations
 * travel as their raw names. Values go in both through the constructors and through JSON, so the
 * two ways in are held to the same id rule. The round trip walks allCases, so a case added to
 * enumNames is covered without touching the helper, while the pinned sizes must be raised by hand.
 */
#include "observability/vocabulary/ObservabilityVocabulary.h"

#include <gtest/gtest.h>

#include <string>

#include "core/JsonCoding.h"

using namespace vesk::observability;
namespace json = vesk::json;

namespace {

TEST(ObservabilityIdentifier, AcceptsOnlyShortRunsOfLettersMarksNumbersAndFourPunctuationMarks) {
  struct Case {
    const char *story;
    std::string text;
    bool kept;
  };
  const std::string accentedE = "e\xCC\x81"; // "e" and a combining acute accent: two scalars
  const Case cases[] = {
      {"empty", "", false},
      {"96 letters", std::string(96, 'a'), true},
      {"97 letters", std::string(97, 'a'), false},
      {"dotted, coloned, hyphenated", "mac.applications:row_1-A9", true},
      {"space", "composer submit", false},
      {"slash", "codex/sidebar", false},
      {"backslash", "codex\\sidebar", false},
      {"line feed", "codex\nsidebar", false},
      {"trailing space", "codex ", false},
      {"Greek", "\xCE\xBB\xCE\xAD\xCE\xBE\xCE\xB7", true},
      {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
      {"letter and combining accent", accentedE, true},
      // 94 letters and a decomposed "é" are 96 scalars though 95 characters;
      // one more letter makes 97 scalars.
      {"96 scalars with a combining accent", std::string(94, 'a') + accentedE, true},
      {"97 scalars, 96 characters", std::string(95, 'a') + accentedE, false},
      // 96 two-byte letters: 192 bytes, still 96 scalars.
      {"96 two-byte letters",
       [] {
         // Built by a lambda called on the spot, because a table entry needs a single expression.
         // Its 192 bytes are under the early limit of 4 * 96 = 384, so the scalar count is what
         // decides here.
         std::string text;
         for (int i = 0; i < 96; ++i)
           text += "\xC3\xA9";
         return text;
       }(),
       true},
      {"emoji", "codex\xF0\x9F\x98\x80", false},
      {"invalid UTF-8", "codex\xFF", false},
      {"a symbol", "price$", false},
      {"the word invalid", "invalid", true},
  };
  for (const auto &c : cases) {
    // All rows share the same two expectations, so the row's story has to be added to a failure to
    // tell which one broke.
    SCOPED_TRACE(c.story);
    ObservabilityIdentifier id(c.text);
    // For the row "the word invalid" both branches give the same text: an id spelled that way
    // cannot be told from a refused one.
    EXPECT_EQ(id.rawValue(), c.kept ? c.text : "invalid");
    // Sanitising is idempotent.
    EXPECT_EQ(ObservabilityIdentifier(id.rawValue()), id);
  }
}

TEST(ObservabilityIdentifier, IsABareJsonStringThatDecodesBadTextAsInvalidButRefusesOtherTypes) {
  EXPECT_EQ(json::encode(ObservabilityIdentifier("codex.sidebar"), json::Style::plain).value(),
            "\"codex.sidebar\"");
  // The space is refused by the constructor that decodeJson calls, so decoding succeeds with
  // "invalid" and one bad id does not cost the rest of a record.
  EXPECT_EQ(json::decode<ObservabilityIdentifier>("\"codex sidebar\"").value().rawValue(),
            "invalid");
  EXPECT_EQ(json::decode<ObservabilityIdentifier>("\"codex.sidebar\"").value().rawValue(),
            "codex.sidebar");
  auto number = json::decode<ObservabilityIdentifier>("42");
  // Stops here if decoding succeeded, since there would be no error to read on the next line.
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, json::CodingFailure::typeMismatch);
}

TEST(ObservabilityAccessibilityMetrics, ConstructionClampsNegativeCountsButDecodingKeepsThem) {
  // Of the counts, -5 and -1 become 0 while 3 and 2 pass; "no match" holds a space and so turns
  // into "invalid".
  ObservabilityAccessibilityMetrics built("sidebar.row", "no match", -5, 3, -1, 2, true);
  EXPECT_EQ(built.visitedCount, 0);
  EXPECT_EQ(built.attributeReadCount, 3);
  EXPECT_EQ(built.attributeFailureCount, 0);
  EXPECT_EQ(built.selectorID.rawValue(), "sidebar.row");
  EXPECT_EQ(built.searchOutcome.rawValue(), "invalid");
  EXPECT_TRUE(built.budgetExhausted);

  // Every key is written, sorted.
  EXPECT_EQ(
      json::encode(built, json::Style::plain).value(),
      R"({"attempts":2,"attributeFailureCount":0,"attributeReadCount":3,"budgetExhausted":true,)"
      R"("searchOutcome":"invalid","selectorID":"sidebar.row","visitedCount":0})");

  // The decoder does not go through the clamping constructor, so -5 survives, but each id still
  // passes through its own decodeJson, which refuses "a b".
  auto decoded = json::decode<ObservabilityAccessibilityMetrics>(
      R"({"attempts":1,"attributeFailureCount":0,"attributeReadCount":0,"budgetExhausted":false,)"
      R"("searchOutcome":"noMatch","selectorID":"a b","visitedCount":-5})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->visitedCount, -5);
  EXPECT_EQ(decoded->selectorID.rawValue(), "invalid");

  // Here budgetExhausted is left out. The member has a default of false, yet an absent key is an
  // error and not a silent default.
  auto incomplete = json::decode<ObservabilityAccessibilityMetrics>(
      R"({"attempts":1,"attributeFailureCount":0,"attributeReadCount":0,)"
      R"("searchOutcome":"noMatch","selectorID":"a","visitedCount":1})");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().kind, json::CodingFailure::keyNotFound);
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. That ends only this
// helper, so the caller goes on to the next enumeration.
template <class E> void expectRawNamesRoundTrip() {
  for (E value : allCases<E>()) {
    auto text = json::encode(value, json::Style::plain);
    ASSERT_TRUE(text);
    auto back = json::decode<E>(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, value) << *text;
  }
}

TEST(ObservabilityVocabulary, EveryCaseIsItsCaseSensitiveRawName) {
  expectRawNamesRoundTrip<ObservabilityRole>();
  expectRawNamesRoundTrip<ObservabilitySeverity>();
  expectRawNamesRoundTrip<ObservabilityDomain>();
  expectRawNamesRoundTrip<ObservabilityEventName>();
  expectRawNamesRoundTrip<ObservabilityStage>();
  expectRawNamesRoundTrip<ObservabilityOutcome>();
  expectRawNamesRoundTrip<ObservabilityTechnique>();

  EXPECT_EQ(json::decode<ObservabilitySeverity>("\"error\"").value(), ObservabilitySeverity::error);
  // A string of the right type that names no case is dataCorrupted, unlike the number above, which
  // is a typeMismatch.
  auto capitalised = json::decode<ObservabilitySeverity>("\"Error\"");
  ASSERT_FALSE(capitalised);
  EXPECT_EQ(capitalised.error().kind, json::CodingFailure::dataCorrupted);
}

TEST(ObservabilityVocabulary, AllCasesListsTheSharedVocabularyInOrder) {
  // Being constexpr lets the size be checked while compiling, so a case added or removed stops the
  // build until the number is changed.
  constexpr auto names = allCases<ObservabilityEventName>();
  static_assert(names.size() == 22);
  EXPECT_EQ(names.front(), ObservabilityEventName::appStarted);
  EXPECT_EQ(names.back(), ObservabilityEventName::diagnostic);
  constexpr auto domains = allCases<ObservabilityDomain>();
  static_assert(domains.size() == 12);
  EXPECT_EQ(domains.front(), ObservabilityDomain::app);
  EXPECT_EQ(domains.back(), ObservabilityDomain::haptics);
  EXPECT_EQ(allCases<ObservabilityOutcome>().size(), 6u);
  EXPECT_EQ(allCases<ObservabilityTechnique>().size(), 8u);
}

} // namespace
