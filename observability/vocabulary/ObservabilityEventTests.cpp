/*
 * Pins down the JSON form of traces and events, which is also the form of a journal line, and the
 * cleaning of the text they carry. Values are built through the constructors, encoded, and
 * compared with literal text or decoded again and compared with the original. Hand-written JSON
 * covers what the constructors cannot produce, such as missing keys, unknown names and overlong
 * causes. The cleaning is checked on both roads, since an event may be made afresh or read back.
 */
#include "observability/vocabulary/ObservabilityEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/JsonCoding.h"

using namespace vesk::observability;
namespace json = vesk::json;
namespace core = vesk::core;

namespace {

core::Uuid uuid(const char *text) { return core::Uuid::parse(text).value(); }

// Returns the keys in the order the parsed document yields them, which the caller compares with an
// alphabetical list.
std::vector<std::string> keysOf(const std::string &text) {
  std::vector<std::string> keys;
  auto document = json::parse(text).value();
  for (const auto &[key, value] : document.items())
    keys.push_back(key);
  return keys;
}

// Fills in everything except the connection id and the failure cause. The ids and date are fixed
// so that the encoded line can be compared with a literal, and the half millisecond in the date
// shows that a fraction survives.
ObservabilityEvent fullEvent() {
  return ObservabilityEvent(
      uuid("0A1B2C3D-4E5F-4061-8728-394A5B6C7D8E"),
      core::dateFromMillisecondsSince1970(1767225600123.5), ObservabilityRole::host,
      ObservabilitySeverity::warning, ObservabilityDomain::codex,
      ObservabilityEventName::techniqueCompleted,
      ObservabilityTraceContext(uuid("11111111-2222-4333-8444-555555555555"),
                                uuid("66666666-7777-4888-8999-AAAAAAAAAAAA"), std::nullopt, "codex",
                                "acrylic0", "client.slot.0", "press"),
      ObservabilityStage::client, ObservabilityOutcome::failed,
      ObservabilityTechnique::accessibility, "accessibility.search.sidebar.row.noMatch", 42,
      ObservabilityAccessibilityMetrics("sidebar.row", "noMatch", 120, 300, 2, 3, false));
}

TEST(ObservabilityTraceContext, WritesOnlyThePresentFieldsAndSanitisesItsIds) {
  ObservabilityTraceContext bare(uuid("11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(json::encode(bare, json::Style::plain).value(),
            R"({"traceID":"11111111-2222-4333-8444-555555555555"})");

  ObservabilityTraceContext spaced(bare.traceID, std::nullopt, std::nullopt, std::nullopt,
                                   "acrylic 0");
  EXPECT_EQ(spaced.controlID->rawValue(), "invalid");
  EXPECT_FALSE(spaced.clientID);

  // Decoding applies the same rule as the constructor: the space makes the control id "invalid"
  // without failing the whole trace.
  auto decoded = json::decode<ObservabilityTraceContext>(
      R"({"traceID":"11111111-2222-4333-8444-555555555555","controlID":"acrylic 0","clientID":"codex"})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->controlID->rawValue(), "invalid");
  EXPECT_EQ(decoded->clientID->rawValue(), "codex");

  // The trace id is the one required key, and a malformed one is refused, not replaced as the
  // other ids are.
  EXPECT_FALSE(json::decode<ObservabilityTraceContext>(R"({"clientID":"codex"})"));
  EXPECT_FALSE(json::decode<ObservabilityTraceContext>(R"({"traceID":"not a uuid"})"));
}

TEST(ObservabilityTraceContext, ANewTraceHasAFreshTraceID) {
  auto first = ObservabilityTraceContext::newTrace("codex");
  auto second = ObservabilityTraceContext::newTrace("codex");
  EXPECT_NE(first.traceID, second.traceID);
  EXPECT_EQ(first.clientID->rawValue(), "codex");
}

TEST(ObservabilityEvent, AnEventWithoutOptionalFieldsWritesExactlyItsSixRequiredKeys) {
  ObservabilityEvent event(core::Uuid::random(), core::dateFromSecondsSince1970(1'767'225'600),
                           ObservabilityRole::host, ObservabilitySeverity::info,
                           ObservabilityDomain::host, ObservabilityEventName::commandReceived);
  auto text = json::encode(event, json::Style::plain);
  ASSERT_TRUE(text);
  // Absent optionals are left out altogether, not written as null, which keeps journal lines
  // short.
  EXPECT_EQ(keysOf(*text),
            (std::vector<std::string>{"date", "domain", "id", "name", "role", "severity"}));
}

TEST(ObservabilityEvent, AJournalLineHasSortedKeysNoSpacesAndMillisecondDates) {
  // Keys are alphabetical at both levels, whatever the order of the members in the structs, so
  // "accessibilityMetrics" comes before "date" and "id".
  EXPECT_EQ(
      json::encode(fullEvent(), json::Style::plain).value(),
      R"({"accessibilityMetrics":{"attempts":3,"attributeFailureCount":2,"attributeReadCount":300,)"
      R"("budgetExhausted":false,"searchOutcome":"noMatch","selectorID":"sidebar.row","visitedCount":120},)"
      R"("date":1767225600123.5,"domain":"codex","durationMilliseconds":42,)"
      R"("failureCode":"accessibility.search.sidebar.row.noMatch","id":"0A1B2C3D-4E5F-4061-8728-394A5B6C7D8E",)"
      R"("name":"techniqueCompleted","outcome":"failed","role":"host","severity":"warning","stage":"client",)"
      R"("technique":"accessibility","trace":{"behaviorID":"client.slot.0","clientID":"codex",)"
      R"("controlID":"acrylic0","input":"press","interactionID":"66666666-7777-4888-8999-AAAAAAAAAAAA",)"
      R"("traceID":"11111111-2222-4333-8444-555555555555"}})");
}

TEST(ObservabilityEvent, RoundTripsThroughJsonAndKeepsAZeroDurationApartFromNone) {
  auto event = fullEvent();
  auto back = json::decode<ObservabilityEvent>(json::encode(event, json::Style::plain).value());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, event);

  // Zero is a measured duration and must come back as a value; a test for truth instead of
  // presence would lose it.
  event.durationMilliseconds = 0;
  auto zero = json::decode<ObservabilityEvent>(json::encode(event, json::Style::plain).value());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->durationMilliseconds, 0);
  event.durationMilliseconds.reset();
  auto none = json::decode<ObservabilityEvent>(json::encode(event, json::Style::plain).value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->durationMilliseconds);
}

// The two lengths sit on either side of the limit: 96 characters are kept whole, and 97 turn the
// entire code into "invalid", with no shortening.
TEST(ObservabilityEvent, SanitisesItsFailureCode) {
  auto event = fullEvent();
  EXPECT_EQ(ObservabilityEvent(event.id, event.date, event.role, event.severity, event.domain,
                               event.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::string(97, 'x'))
                .failureCode->rawValue(),
            "invalid");
  EXPECT_EQ(ObservabilityEvent(event.id, event.date, event.role, event.severity, event.domain,
                               event.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::string(96, 'x'))
                .failureCode->rawValue(),
            std::string(96, 'x'));
}

// Why a step failed is kept beside its code as one bounded line, the same
// whether it is made by the host or read back from a journal: a line an
// event written before it holds none of, and one no longer than its bound,
// valid UTF-8 whatever another program put in the refusal it quotes.
TEST(ObservabilityEvent, AFailureCauseIsOneBoundedLineBesideTheCodeMadeOrReadBack) {
  const auto base = fullEvent();
  auto withCause = [&](const std::optional<std::string> &cause) {
    return ObservabilityEvent(base.id, base.date, base.role, base.severity, base.domain, base.name, base.trace,
                              base.stage, base.outcome, base.technique, "internalFailure", base.durationMilliseconds,
                              std::nullopt, cause);
  };
  const std::string longWord(ObservabilityFailureCause::maximumBytes + 50, 'x');
  struct Case {
    const char *story;
    std::optional<std::string> given;
    std::optional<std::string> kept;
  };
  // Leading blank lines are passed over and later lines dropped, so only "Lock failed: busy" is
  // left of the fourth case. An overlong cause keeps its first maximumBytes bytes and gains an
  // ellipsis on top of them. Each of the two bad bytes becomes a replacement character of its own.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"a sentence", "The screensaver refused to lock the screen: not now",
       "The screensaver refused to lock the screen: not now"},
      {"no words", " \n\t", std::nullopt},
      {"its first line with words, trimmed", "\n  Lock failed: busy \nat frame 3\n", "Lock failed: busy"},
      {"past the bound", longWord, longWord.substr(0, ObservabilityFailureCause::maximumBytes) + "\u2026"},
      {"not UTF-8", std::string("refused: \xff\xfe!"), "refused: \uFFFD\uFFFD!"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    const auto made = withCause(c.given);
    ASSERT_EQ(made.failureCause.has_value(), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(made.failureCause->text(), *c.kept);
    }
    const auto line = json::encode(made, json::Style::plain);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->find("failureCause") != std::string::npos, c.kept.has_value()) << *line;
    const auto back = json::decode<ObservabilityEvent>(*line);
    ASSERT_TRUE(back) << back.error().message();
    // In the overlong case the kept text, ellipsis included, is three bytes longer than
    // maximumBytes. Equality here means that reading it back must not cut it a second time, or an
    // event would change on its way through the journal.
    EXPECT_EQ(*back, made);
  }

  // A journal's line is read through the same bound, and one written
  // before causes were kept reads as it did.
  auto document = json::parse(json::encode(withCause(std::nullopt), json::Style::plain).value()).value();
  const auto before = json::decode<ObservabilityEvent>(json::serialize(document, json::Style::plain).value());
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->failureCause);
  // The first line is chosen before the length is looked at, so the long second line adds no
  // ellipsis to "first".
  document["failureCause"] = "first\n" + longWord;
  const auto read = json::decode<ObservabilityEvent>(json::serialize(document, json::Style::plain).value());
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->failureCause);
  EXPECT_EQ(read->failureCause->text(), "first");
  document["failureCause"] = longWord;
  EXPECT_EQ(json::decode<ObservabilityEvent>(json::serialize(document, json::Style::plain).value())
                ->failureCause->text()
                .size(),
            ObservabilityFailureCause::maximumBytes + std::string("\u2026").size());
}

TEST(ObservabilityEvent, DecodingRefusesUnknownNamesAndMissingKeysButIgnoresUnknownKeys) {
  // Left without its closing brace, so that each case can add the remaining keys and close the
  // object itself.
  const std::string base = R"({"id":"0A1B2C3D-4E5F-4061-8728-394A5B6C7D8E","date":1767225600000,)"
                           R"("role":"host","severity":"info","domain":"host")";
  struct Case {
    const char *story;
    std::string text;
    bool decodes;
  };
  // A null optional counts as absent and an unknown key is passed over. An unknown value is
  // stricter: even in the optional stage it fails the whole event, and the text "5" is not turned
  // into a number. A journal line like that is one that load skips.
  const Case cases[] = {
      {"complete", base + R"(,"name":"resultSent"})", true},
      {"an unknown key", base + R"(,"name":"resultSent","colour":"blue"})", true},
      {"a null optional", base + R"(,"name":"resultSent","stage":null})", true},
      {"an unknown name", base + R"(,"name":"resultLost"})", false},
      {"no name", base + "}", false},
      {"a text duration", base + R"(,"name":"resultSent","durationMilliseconds":"5"})", false},
      {"an unknown stage", base + R"(,"name":"resultSent","stage":"kitchen"})", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    EXPECT_EQ(json::decode<ObservabilityEvent>(c.text).has_value(), c.decodes);
  }
}

} // namespace
