/*
 * Feeds literal lines of adapter output to the line reader and checks what each asks of the host,
 * then checks the quoting helpers, the fault builders and the readers of refresh, action and asset
 * results. Nothing is launched: the functions take text or values and return values, so the tests
 * share only the constant `client` and the `state` builder and can run in any order. Result values
 * are obtained by sending them through the line reader first, so a break there also shows in the
 * tests of results.
 */
#include "adapters/AdapterOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "domain/ClientValue.h"

namespace {

using namespace vesk;
using adapters::AdapterOutputFault;
using adapters::AdapterOutputLine;
using adapters::AdapterOutputLog;
using adapters::AdapterOutputResponse;
using adapters::AdapterOutputState;
using adapters::AdapterOutputTechniqueRequest;
using adapters::AdapterProcessFailure;

// The client whose adapter is taken to have written each line. A state or result that names
// another client, such as `com.other.tool`, must be turned down.
const domain::ClientID client("com.example.tool");

// A complete snapshot in which only the client varies, so a refusal can be put down to the client
// alone. The ID is pasted into the JSON unescaped and must hold no quote or backslash.
std::string state(const std::string &clientID) {
  return R"({"clientID":")" + clientID +
         R"(","servicePhase":"ready","detail":"","resources":[],"mappingRevision":0,"behaviorStates":{},"sequence":1})";
}

// Names the alternative held, so that a mismatch prints as a word. The last return covers whatever
// the four checks leave; an alternative added to the variant would be reported as "technique"
// until it gets its own check.
std::string kindOf(const AdapterOutputLine &line) {
  if (std::holds_alternative<AdapterOutputFault>(line.what))
    return "fault";
  if (std::holds_alternative<AdapterOutputState>(line.what))
    return "state";
  if (std::holds_alternative<AdapterOutputLog>(line.what))
    return "log";
  if (std::holds_alternative<AdapterOutputResponse>(line.what))
    return "response";
  return "technique";
}

// Every kind of line, whether an earlier state goes before it, and what a
// fault says and where it was found.
TEST(AdapterOutput, EachLineIsReadAsWhatItAsksAndAStateGoesBeforeWhatFollowsIt) {
  struct Case {
    std::string line;
    const char *kind;
    // `AdapterProcess::handleLine` looks at this flag before the kind of line, so a fault with
    // true still lets a waiting state out before it ends the child.
    bool afterEarlierState;
    // Compared only for faults, and as a prefix: an empty string here would accept whatever detail
    // the fault has.
    std::string detail; // a fault's; a prefix where the rest is a coder's text
    // Compared whole, unlike the detail. The default serves rows that are not faults, and the
    // lines that are no message, whose fault must have an empty `where` because there is no method
    // to name.
    std::string where = {};
  };
  const Case cases[] = {
      {R"({"method":"adapter.state","params":)" + state("com.example.tool") + "}", "state", false, ""},
      {R"({"method":"adapter.log","params":{"anything":1}})", "log", false, ""},
      {R"({"id":"A","result":{"x":1}})", "response", true, ""},
      {R"({"id":"A","error":{"code":"busy","message":"Not now"}})", "response", true, ""},
      {R"({"id":"T","method":"technique.input","params":{}})", "technique", true, ""},
      // Faults of a state or a log line: nothing the adapter wrote is acted
      // on, so an earlier state keeps its place.
      {R"({"method":"adapter.state","params":)" + state("com.other.tool") + "}", "fault", false,
       "adapter.state: the state is of client 'com.other.tool'", "adapter.state"},
      {R"({"method":"adapter.state"})", "fault", false, "adapter.state: it has no params", "adapter.state"},
      {R"({"id":"1","method":"adapter.state","params":{}})", "fault", false,
       "adapter.state: sent as a request, with an id", "adapter.state"},
      {R"({"method":"adapter.state","params":{"clientID":"com.example.tool"}})", "fault", false,
       "adapter.state: servicePhase: ", "adapter.state.servicePhase"},
      {R"({"id":"7","method":"adapter.log"})", "fault", false, "adapter.log: sent as a request, with an id",
       "adapter.log"},
      // Faults of a message that would have been acted on come after it.
      {R"({"method":"technique.input"})", "fault", true, "technique.input: sent as a notification, without an id",
       "technique.input"},
      {R"({"id":"8","method":"adapter.refresh"})", "fault", true, "adapter.refresh: not a method the host serves",
       "adapter.refresh"},
      // A message of no kind at all, and lines that are no message.
      {R"({"id":"9","result":1,"error":{"code":"x","message":"y"}})", "fault", false,
       "a response: it carries both a result and an error", "a response"},
      {R"({"result":1})", "fault", false, "a response: it has no id", "a response"},
      {R"({"id":"9","result":1,"params":{}})", "fault", false, "a response: it carries params", "a response"},
      {R"({"params":{}})", "fault", false, "a message: it has neither a method nor a result or an error",
       "a message"},
      {R"({"method":"technique.x","result":1})", "fault", false,
       "technique.x: a request or notification that carries a result or an error", "technique.x"},
      {"{oops", "fault", false, R"(a line that is not JSON: "{oops")"},
      {"42", "fault", false, R"(a line that is not a protocol message: "42": )"},
  };
  for (const auto &c : cases) {
    AdapterOutputLine read = adapters::readAdapterOutputLine(c.line, client);
    EXPECT_EQ(kindOf(read), c.kind) << c.line;
    EXPECT_EQ(read.afterEarlierState, c.afterEarlierState) << c.line;
    // Null for the other kinds, which skips the fault checks. A fault row read as something else
    // is caught by the kind comparison above.
    if (auto *fault = std::get_if<AdapterOutputFault>(&read.what)) {
      EXPECT_EQ(fault->error.kind, AdapterProcessFailure::malformedMessage) << c.line;
      // A prefix is enough because rows such as the missing `servicePhase` end in the decoder's
      // own words, which the table leaves open.
      EXPECT_TRUE(fault->error.detail.starts_with(c.detail)) << c.line << ": " << fault->error.detail;
      EXPECT_EQ(fault->error.where, c.where) << c.line;
    }
  }
}

TEST(AdapterOutput, ResponsesAndTechniqueRequestsCarryWhatTheAdapterWrote) {
  auto answered = adapters::readAdapterOutputLine(R"({"id":"A","result":{"x":1}})", client);
  // `std::get` throws when the line was read as another kind, which fails the test. The reference
  // points into `answered`, which must outlive it.
  auto &response = std::get<AdapterOutputResponse>(answered.what);
  EXPECT_EQ(response.id, "A");
  ASSERT_TRUE(response.answer);

  // An error response is still a response, not a fault: it fails the one request and leaves the
  // adapter running. The adapter's message becomes the whole description, while its code is kept
  // apart in `remote`.
  auto refused = adapters::readAdapterOutputLine(R"({"id":"B","error":{"code":"busy","message":"Not now"}})", client);
  auto &error = std::get<AdapterOutputResponse>(refused.what);
  // Asserted rather than expected, since the lines below read the error, which exists only when
  // the answer failed.
  ASSERT_FALSE(error.answer);
  EXPECT_EQ(error.answer.error().kind, AdapterProcessFailure::remote);
  EXPECT_EQ(error.answer.error().description(), "Not now");
  ASSERT_TRUE(error.answer.error().remote);
  EXPECT_EQ(error.answer.error().remote->code, "busy");

  auto asked = adapters::readAdapterOutputLine(
      R"({"id":"T","method":"technique.cli","params":{"a":1},"traceContext":{"traceID":"11111111-2222-3333-4444-555555555555"}})",
      client);
  auto &technique = std::get<AdapterOutputTechniqueRequest>(asked.what);
  EXPECT_EQ(technique.id, "T");
  EXPECT_EQ(technique.method, "technique.cli");
  EXPECT_TRUE(technique.params);
  // Stops the test here if the trace was dropped, before the optional is dereferenced.
  ASSERT_TRUE(technique.trace);
  EXPECT_EQ(technique.trace->traceID.string(), "11111111-2222-3333-4444-555555555555");
}

TEST(AdapterOutput, WhatTheAdapterWroteIsQuotedShortAndNeverSplitInACharacter) {
  EXPECT_EQ(adapters::quotedAdapterText("short"), "short");
  // 159 bytes, then a two-byte character across the cut: cut before it.
  const std::string across = std::string(159, 'a') + "\u00e9" + "tail";
  // The two-byte character takes bytes 160 and 161, so a cut at 160 would keep half of it. The
  // text falls back to 159 bytes, and the ellipsis is added without counting towards the limit.
  EXPECT_EQ(adapters::quotedAdapterText(across), std::string(159, 'a') + "\u2026");
  // The limit is inclusive: exactly 160 bytes pass whole, with no ellipsis.
  EXPECT_EQ(adapters::quotedAdapterText(std::string(160, 'b')), std::string(160, 'b'));

  // The tab and the bell are replaced one for one, so the quoted line keeps its length in
  // characters.
  EXPECT_EQ(adapters::quotedAdapterLineStart("ok\tdone\a"), "\"ok\uFFFDdone\uFFFD\"");
  // One character over the limit of 40: the first 40 stay, and the ellipsis stands inside the
  // closing quote.
  EXPECT_EQ(adapters::quotedAdapterLineStart(std::string(41, 'x')), "\"" + std::string(40, 'x') + "\u2026\"");
  // A byte that is not UTF-8 is a replacement character.
  EXPECT_EQ(adapters::quotedAdapterLineStart("a\xff"), "\"a\uFFFD\"");

  // The method is cut before the key is joined to it. Cutting the joined text instead would lose
  // the key behind a 300-byte method.
  auto longMethod = adapters::adapterProtocolFault(std::string(300, 'm'), "what", "key");
  EXPECT_EQ(longMethod.where, std::string(160, 'm') + "\u2026.key");

  auto timedOut =
      adapters::adapterUnanswered("adapter.refresh", std::chrono::seconds(5), AdapterProcessFailure::timeout);
  EXPECT_EQ(timedOut.description(), "The adapter request timed out: adapter.refresh did not answer within 5 s");
  // With `terminated` the description says nothing of the unanswered request, because
  // `AdapterProcess::stop` ends the other waiters with this error too. The request is still found
  // in `where`.
  auto stopped =
      adapters::adapterUnanswered("adapter.stop", std::chrono::seconds(2), AdapterProcessFailure::terminated);
  EXPECT_EQ(stopped.description(), "The adapter process terminated");
  EXPECT_EQ(stopped.where, "adapter.stop");
}

TEST(AdapterOutput, AResultIsReadAsTheRecordItsRequestExpects) {
  // Wraps the JSON in a response line and returns the decoded value as a copy, since `read` ends
  // with the call. The JSON must be valid: a faulty line makes `std::get` throw.
  auto value = [](const std::string &json) {
    auto read = adapters::readAdapterOutputLine(R"({"id":"A","result":)" + json + "}", client);
    return *std::get<AdapterOutputResponse>(read.what).answer;
  };
  auto own = adapters::readAdapterRefreshResult(value(state("com.example.tool")), client);
  EXPECT_TRUE(own);
  auto other = adapters::readAdapterRefreshResult(value(state("com.other.tool")), client);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail, "adapter.refresh: the result is a state of client 'com.other.tool'");
  EXPECT_EQ(other.error().where, "adapter.refresh");
  // An array is valid JSON and a valid response, so it passes the line reader and is refused only
  // when read as a snapshot.
  auto none = adapters::readAdapterRefreshResult(value("[]"), client);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().detail.starts_with("adapter.refresh: the result: ")) << none.error().detail;

  const auto requestID = *core::Uuid::parse("11111111-2222-3333-4444-555555555555");
  const std::string action = R"({"requestID":"11111111-2222-3333-4444-555555555555","clientID":"com.example.tool",)"
                             R"("success":true})";
  EXPECT_TRUE(adapters::readAdapterActionResult(value(action), client, requestID));
  // The same result is refused once the host asked under another ID. The message quotes the ID
  // found in the result, hence the 11111111, not the random one expected.
  auto another = adapters::readAdapterActionResult(value(action), client, core::Uuid::random());
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().detail.starts_with("adapter.execute: the result answers request 11111111"))
      << another.error().detail;

  const std::string asset = R"({"clientID":"com.example.tool","token":"icon","mediaType":"image/png","data":"YWJj"})";
  EXPECT_TRUE(adapters::readAdapterAssetResult(value(asset), client, "icon"));
  // The asset itself is unchanged and was accepted for "icon" above; only the token asked for
  // differs.
  auto wrongToken = adapters::readAdapterAssetResult(value(asset), client, "other");
  ASSERT_FALSE(wrongToken);
  EXPECT_EQ(wrongToken.error().detail, "adapter.asset: the result has another token");
}

} // namespace
