/*
 * Runs a broker against a simulated desktop and checks both halves of each request: the answer the
 * adapter would read and what the desktop was made to do or spared. Most tests hand a method name
 * and JSON params to the fixture, which serves them to the end, and compare the answer as text
 * through `describe`. State carries over between requests on one fixture, so tables that share a
 * fixture depend on their order, while tables of independent refusals build a new one for each
 * row. One test puts a real adapter process and real serial queues in front of the broker, and the
 * last two build it through the default factory with TMPDIR pointed at a folder of their own.
 */
#include "adapters/TechniqueBroker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "adapters/AdapterProcess.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"
#include "platform/paths/Paths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace technique_broker_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::TechniqueBroker;
using adapters::testing::ObservedTechnique;
using adapters::testing::SimulatedTechniqueBroker;
using automation::AutomationError;
using automation::AutomationFailure;
using domain::ClientTechnique;
using domain::ClientValue;
using platform::simulatedElement;

using Result = TechniqueBroker::Result;

// The decoded value is taken without a check, so params must be well-formed JSON. The pieces that
// tests paste in are digits, UUID text or handles, which need no escaping.
ClientValue jsonValue(std::string_view text) { return vesk::json::decode<ClientValue>(text).value(); }

AutomationError failure(AutomationFailure kind, std::string detail) { return AutomationError(kind, std::move(detail)); }

// A result as text, for comparing: the value's JSON, or the error's kind
// and detail.
std::string describe(const Result &result) {
  // A success and a failure cannot read alike: a failure starts with the bare name of its kind and
  // a colon, which is not JSON. An acknowledged act reads "true", which the keep-awake tests
  // compare with directly.
  if (result)
    return vesk::json::encode(*result, vesk::json::Style::plain).value_or("?");
  return std::string(core::enumName(result.error().kind)) + ": " + result.error().detail;
}

// What an act answers when it has nothing to report; the tables use it as the expected answer of
// an action, a set or a clear.
const ClientValue acknowledged = ClientValue::boolean(true);

// Answers null both for a value that is no object and for a missing key. The pointer leads into
// `object`, so the object must outlive it; callers that dereference at once rely on the key being
// there.
const ClientValue *member(const ClientValue &object, const std::string &key) {
  const auto *members = object.asObject();
  if (!members)
    return nullptr;
  auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// Builds one pasteboard item with its types in the order given. Bytes come as std::string, which
// carries its length, so content with a zero byte inside can be passed whole.
platform::PasteboardItem item(std::vector<std::pair<std::string, std::string>> values) {
  platform::PasteboardItem made;
  for (auto &[type, bytes] : values)
    made.values.emplace_back(type, core::Data::fromString(bytes));
  return made;
}

// ---- Admission ----------------------------------------------------------------

TEST(TechniqueBrokerAdmission, UndeclaredAndUnknownMethodsAreRefusedBeforeTheObserverOrTheParams) {
  struct Case {
    const char *name;
    std::set<ClientTechnique> allowed;
    const char *method;
    const char *params;
  };
  // With every technique allowed, the rows that use this set can only be refused for their method
  // name, not for a missing declaration.
  const std::set<ClientTechnique> every = adapters::testing::everyTechnique();
  const Case cases[] = {
      {"cli from an input-only adapter",
       {ClientTechnique::inputInjection},
       "technique.cli",
       R"({"executable":"/bin/sh","arguments":["-c","touch ran"],"environment":{}})"},
      {"a method differing only in case", every, "technique.Input", "{}"},
      {"a method outside the table", every, "technique.clipboard", "{}"},
      {"the bare prefix", every, "technique.", "{}"},
      // Params that would fail to read show that they were never read.
      {"undeclared with unreadable params", {ClientTechnique::osAPIs}, "technique.input", R"({"button":-1})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker and desktop for each row, so that an observation or event left by one row
    // cannot hide in the next.
    SimulatedTechniqueBroker fixture({c.allowed, {}, nullptr});
    auto result = fixture.serve(c.method, jsonValue(c.params));
    ASSERT_FALSE(result);
    // An unknown method and an undeclared technique get the same kind and text, so the adapter
    // cannot tell from the answer which of the two it met.
    EXPECT_EQ(result.error(),
              failure(AutomationFailure::permissionDenied, "The adapter did not declare this automation technique"));
    EXPECT_TRUE(fixture.observed->empty());
    EXPECT_TRUE(fixture.desktop.postedEvents().empty());
  }
}

TEST(TechniqueBrokerAdmission, AnAdmittedRequestIsObservedWithItsContextBeforeItsParamsAreRead) {
  SimulatedTechniqueBroker fixture({{ClientTechnique::inputInjection, ClientTechnique::osAPIs}, {}, nullptr});
  // The key is in the wrong case, so the record's required "operation" is missing and the read
  // fails; the detail has to name that key for the adapter's author to find it. An operation whose
  // value is unknown is a different failure, "unsupported".
  auto unreadable = fixture.serve("technique.os", jsonValue(R"({"Operation":"audio.state"})"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, AutomationFailure::invalidRequest);
  EXPECT_NE(unreadable.error().detail.find("operation"), std::string::npos) << unreadable.error().detail;
  ASSERT_TRUE(fixture.serve("technique.input", jsonValue(R"({"operation":"scroll","vertical":2})")));
  // Equal to the context that the fixture serves its requests with; the comparison below fails if
  // the broker passes on anything else.
  const automation::AutomationContext context("com.example.tool");
  // The request whose params could not be read is listed too, and first: the observer hears of a
  // request once it is admitted, whatever becomes of it afterwards.
  EXPECT_EQ(*fixture.observed, (std::vector<ObservedTechnique>{{ClientTechnique::osAPIs, context},
                                                               {ClientTechnique::inputInjection, context}}));
}

TEST(TechniqueBrokerAdmission, TheMethodTableIsExact) {
  // Expected pairs are written out rather than taken from the broker's own table, so a renamed
  // method or two swapped techniques show here.
  const std::pair<const char *, ClientTechnique> methods[] = {
      {"technique.input", ClientTechnique::inputInjection},
      {"technique.accessibility", ClientTechnique::accessibilityAutomation},
      {"technique.os", ClientTechnique::osAPIs},
      {"technique.cli", ClientTechnique::cli},
      {"technique.url", ClientTechnique::URLs},
      {"technique.endpoint", ClientTechnique::localServers},
      {"technique.storage", ClientTechnique::storageInspection},
      {"technique.hooks", ClientTechnique::customHooks},
  };
  for (const auto &[method, technique] : methods)
    EXPECT_EQ(TechniqueBroker::technique(method), technique) << method;
  // Near misses for an exact comparison: another case in either part of the name, a trailing
  // space, a longer name, the name without its prefix, and nothing at all.
  for (const char *method : {"technique.Input", "technique.input ", "Technique.os", "technique.inputs", "input", ""})
    EXPECT_EQ(TechniqueBroker::technique(method), std::nullopt) << method;
}

// ---- "technique.input" --------------------------------------------------------

TEST(TechniqueBrokerInput, AbsentValuesReachTheInjectorWhichRefusesThemWithItsOwnTexts) {
  struct Case {
    const char *name;
    std::optional<ClientValue> params;
    AutomationError refusal;
  };
  // The answer to a request that names nothing: an absent operation is read as a key sequence, and
  // one without strokes has a length of 0, outside 1 to 64.
  const AutomationError noStrokes(AutomationFailure::invalidRequest,
                                  "A key sequence must contain between 1 and 64 strokes");
  // The first three rows are three ways of saying nothing (no params, null, an empty object) and
  // must end alike. In the others a value is missing or unknown, and the record is still read: the
  // refusal comes from carrying out the operation.
  const Case cases[] = {
      {"no params", std::nullopt, noStrokes},
      {"null params", ClientValue::null(), noStrokes},
      {"empty params", jsonValue("{}"), noStrokes},
      {"a pointer move without y",
       jsonValue(R"({"operation":"pointer.move","x":10})"),
       {AutomationFailure::invalidRequest, "The pointer destination is invalid"}},
      {"a media key without its key",
       jsonValue(R"({"operation":"mediaKey"})"),
       {AutomationFailure::invalidRequest, "The media key is invalid"}},
      {"an operation outside the table",
       jsonValue(R"({"operation":"Keys"})"),
       {AutomationFailure::unsupported, "Unsupported input operation"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTechniqueBroker fixture;
    auto result = fixture.serve("technique.input", c.params);
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error(), c.refusal);
    // A refused request must not have posted a part of its events first.
    EXPECT_TRUE(fixture.desktop.postedEvents().empty());
  }
}

TEST(TechniqueBrokerInput, EventsGoToTheNamedProcessOrElseToTheSystem) {
  SimulatedTechniqueBroker fixture;
  // A second running application, so that events meant for "Other" have somewhere wrong to go.
  auto &front = fixture.desktop.launch("com.example.front", "Front");
  auto &other = fixture.desktop.launch("com.example.other", "Other");
  const std::string stroke = R"({"keyCode":9,"command":true,"control":false,"option":false,"shift":false})";
  // No operation is named here and "keys" is named in the next request; both must type the stroke.
  // Only this one names a process.
  EXPECT_EQ(describe(fixture.serve("technique.input", jsonValue(R"({"strokes":[)" + stroke + R"(],"processIdentifier":)" +
                                                            std::to_string(other.processIdentifier()) + "}"))),
            describe(Result(acknowledged)));
  EXPECT_EQ(describe(fixture.serve("technique.input", jsonValue(R"({"operation":"keys","strokes":[)" + stroke + "]}"))),
            describe(Result(acknowledged)));
  EXPECT_EQ(describe(fixture.serve("technique.input", jsonValue(R"({"operation":"scroll","horizontal":-4})"))),
            describe(Result(acknowledged)));
  const auto &posted = fixture.desktop.postedEvents();
  // Two events for each of the two strokes and one for the scroll: 2 + 2 + 1 = 5. The first two
  // belong to the request that named a process, the last three to those that did not.
  ASSERT_EQ(posted.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(posted[i].process, std::optional<pid_t>(other.processIdentifier())) << i;
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(posted[i].process, std::nullopt) << i;
  // Were the two identifiers equal, the check of the first two events would prove nothing about
  // which process was chosen.
  EXPECT_NE(front.processIdentifier(), other.processIdentifier());
}

// ---- "technique.accessibility" ------------------------------------------------

class TechniqueBrokerAccessibility : public ::testing::Test {
protected:
  // A window holding a field and a button, under the application.
  pid_t launchEditor() {
    auto &app = fixture.desktop.launch("com.example.editor", "Editor");
    // Four elements with the application itself, at depths 0, 1, 2 and 2. Only the field's AXValue
    // can be set and only the button can be pressed, so each kind of operation has one element it
    // can succeed on.
    app.root()->child(
        simulatedElement("AXWindow")
            ->title("Draft")
            ->children({
                simulatedElement("AXTextField")->identifier("body")->value(std::string("hello"))->settable("AXValue"),
                simulatedElement("AXButton")->title("Send")->enabled(true)->actions({"AXPress"}),
            }));
    return app.processIdentifier();
  }
  std::string pid(pid_t process) { return std::to_string(process); }
  // The handle of the snapshot's node whose attribute has this text.
  static std::string handleOf(const ClientValue &snapshot, const std::string &attribute, const std::string &text) {
    // Handles are random, so a test finds an element by something it knows of it. Attributes that
    // are not text, such as a boolean, are passed over. Without a match the result is empty, and
    // callers check for that before building params from it.
    for (const auto &node : *member(snapshot, "nodes")->asArray()) {
      const ClientValue *found = member(*member(node, "attributes"), attribute);
      if (found && found->asString() && *found->asString() == text)
        return *member(node, "id")->asString();
    }
    return {};
  }

  // The test framework makes a new test object, and with it a new fixture, for each test, so
  // handles and recorded calls never pass from one test to another.
  SimulatedTechniqueBroker fixture;
};

TEST_F(TechniqueBrokerAccessibility, ASnapshotWithDefaultsReadsExactlyTheSevenNamesAndCodesEveryNode) {
  const pid_t editor = launchEditor();
  // Drops whatever calls were recorded before, so that the reads counted below are the snapshot's
  // own.
  fixture.desktop.clearAccessibilityCalls();
  auto snapshot = fixture.serve("technique.accessibility",
                                jsonValue(R"({"operation":"snapshot","processIdentifier":)" + pid(editor) + "}"));
  ASSERT_TRUE(snapshot) << describe(snapshot);

  std::vector<std::string> read;
  // Reads of AXChildren are how the walk goes down the tree, not attributes that were asked for,
  // so they are left out of the count.
  for (const auto &call : fixture.desktop.accessibilityCalls())
    if (call.kind == platform::AccessibilityCall::Kind::copyAttributeValue && call.names.at(0) != "AXChildren")
      read.push_back(call.names.at(0));
  const std::vector<std::string> seven{"AXRole",       "AXTitle",   "AXDescription", "AXValue",
                                       "AXIdentifier", "AXEnabled", "AXFocused"};
  // Four elements with seven names each make 28 reads.
  ASSERT_EQ(read.size(), 4 * seven.size()) << "four elements";
  // The modulus demands one element's names in full and in order before the next element's: read 6
  // is AXFocused, read 7 is AXRole again.
  for (std::size_t i = 0; i < read.size(); ++i)
    EXPECT_EQ(read[i], seven[i % seven.size()]) << i;

  EXPECT_EQ(*member(*snapshot, "visitedCount"), ClientValue::number(4));
  EXPECT_EQ(*member(*snapshot, "budgetExhausted"), ClientValue::boolean(false));
  // The two counts above and the nodes; another member would change what adapters receive.
  EXPECT_EQ(snapshot->asObject()->size(), 3u);
  const auto &nodes = *member(*snapshot, "nodes")->asArray();
  ASSERT_EQ(nodes.size(), 4u);
  // The nodes come as application, window, field, button, so index 2 is the field, at depth 2.
  const ClientValue &field = nodes[2];
  EXPECT_EQ(field.asObject()->size(), 3u) << "id, depth and attributes";
  EXPECT_EQ(*member(field, "depth"), ClientValue::number(2));
  const std::string &id = *member(field, "id")->asString();
  ASSERT_TRUE(core::Uuid::parse(id));
  // Parsing accepts either case and writing gives upper case, so the text survives the round trip
  // unchanged only if it was upper-case to begin with.
  EXPECT_EQ(core::Uuid::parse(id)->string(), id) << "handles travel upper-case";
  // The other four of the seven names have no value on this field and must be left out of the
  // object, not coded as null.
  EXPECT_EQ(*member(field, "attributes"), jsonValue(R"({"AXRole":"AXTextField","AXValue":"hello","AXIdentifier":"body"})"));
}

TEST_F(TechniqueBrokerAccessibility, DefaultBoundsAreDepthEightAndAThousandVisitsWhichTheServiceChecks) {
  // A chain ten levels deep beside five hundred buttons and a second window
  // of six hundred.
  auto &app = fixture.desktop.launch("com.example.deep", "Deep");
  auto chain = simulatedElement("AXGroup");
  auto deepest = chain;
  // Nine more groups below the first make ten. With the application at depth 0 they lie at depths
  // 1 to 10, two of them beyond the default limit of 8.
  for (int level = 0; level < 9; ++level) {
    auto next = simulatedElement("AXGroup");
    deepest->child(next);
    deepest = next;
  }
  app.root()->child(chain);
  // Two windows of 600 buttons are 1202 elements, so the limit of 1000 visits is met whatever part
  // of the chain is walked as well.
  for (int window = 0; window < 2; ++window) {
    auto holder = simulatedElement("AXWindow");
    for (int i = 0; i < 600; ++i)
      holder->child(simulatedElement("AXButton"));
    app.root()->child(holder);
  }
  const std::string process = pid(app.processIdentifier());

  // The attribute list is empty because only the shape of the tree matters here; neither bound is
  // named, so both defaults apply.
  auto shallow =
      fixture.serve("technique.accessibility",
                    jsonValue(R"({"operation":"snapshot","attributes":[],"processIdentifier":)" + process + "}"));
  ASSERT_TRUE(shallow) << describe(shallow);
  EXPECT_EQ(*member(*shallow, "visitedCount"), ClientValue::number(1000));
  // Running out of visits is not an error: the snapshot succeeds with what it has and says that it
  // stopped early.
  EXPECT_EQ(*member(*shallow, "budgetExhausted"), ClientValue::boolean(true));

  for (int window = 0; window < 2; ++window) {
    // The windows were added last, so taking the last child twice removes both and leaves the
    // chain. What remains is 11 elements, far below 1000, and depth alone can now cut the walk
    // short.
    auto last = app.root()->childElements().back();
    app.root()->removeChild(last);
  }
  auto deep = fixture.serve("technique.accessibility",
                            jsonValue(R"({"operation":"snapshot","attributes":[],"processIdentifier":)" + process + "}"));
  ASSERT_TRUE(deep) << describe(deep);
  double deepestSeen = 0;
  for (const auto &node : *member(*deep, "nodes")->asArray())
    deepestSeen = std::max(deepestSeen, *member(node, "depth")->asNumber());
  // The groups at depths 9 and 10 exist but are not reported; a limit that was off by one would
  // give 7 or 9.
  EXPECT_EQ(deepestSeen, 8);

  // A bound beyond what is permitted is refused, not lowered to the largest permitted one.
  auto tooDeep =
      fixture.serve("technique.accessibility",
                    jsonValue(R"({"operation":"snapshot","maximumDepth":40,"processIdentifier":)" + process + "}"));
  EXPECT_EQ(describe(tooDeep),
            describe(Result(core::Unexpected(
                failure(AutomationFailure::invalidRequest, "The Accessibility snapshot bounds are invalid")))));
}

TEST_F(TechniqueBrokerAccessibility, HandlesAreCheckedByTheBrokerOnlyForTheirForm) {
  const pid_t editor = launchEditor();
  auto snapshot = fixture.serve("technique.accessibility",
                                jsonValue(R"({"operation":"snapshot","processIdentifier":)" + pid(editor) + "}"));
  ASSERT_TRUE(snapshot) << describe(snapshot);
  const std::string field = handleOf(*snapshot, "AXIdentifier", "body");
  const std::string send = handleOf(*snapshot, "AXTitle", "Send");
  ASSERT_FALSE(field.empty());
  ASSERT_FALSE(send.empty());
  // The same handle in lower case must still find its element: handles are compared as UUIDs, not
  // as text.
  std::string lowerCase = send;
  for (auto &c : lowerCase)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Well formed but never handed out. It passes the broker's check of the form and is refused
  // further on as expired, while a malformed handle is refused as if it were missing.
  const std::string unknown = core::Uuid::random().string();

  const AutomationError actionRequired(AutomationFailure::invalidRequest,
                                       "An Accessibility handle and action are required");
  const AutomationError setRequired(AutomationFailure::invalidRequest,
                                    "An Accessibility handle, attribute, and value are required");
  const AutomationError expired(AutomationFailure::targetUnavailable, "The Accessibility handle has expired");
  struct Case {
    std::string params;
    Result answer;
  };
  // The rows share one snapshot and run in order. "clear" must stay next to last: it ends the
  // handles that the earlier rows use, and the last row shows that a press which worked before is
  // now refused as expired. For "set", a null value counts as no value, while a list is passed on
  // and fails when it is written.
  const Case cases[] = {
      {R"({"operation":"snapshot"})",
       core::Unexpected(failure(AutomationFailure::invalidRequest, "An Accessibility process ID is required"))},
      {R"({"operation":"action","handle":"not-a-handle","name":"AXPress"})", core::Unexpected(actionRequired)},
      {R"({"operation":"action","handle":")" + send + R"("})", core::Unexpected(actionRequired)},
      {R"({"operation":"action","name":"AXPress"})", core::Unexpected(actionRequired)},
      {R"({"operation":"action","handle":")" + unknown + R"(","name":"AXPress"})", core::Unexpected(expired)},
      {R"({"operation":"action","handle":")" + lowerCase + R"(","name":"AXPress"})", acknowledged},
      {R"({"operation":"set","handle":")" + field + R"(","name":"AXValue","value":null})",
       core::Unexpected(setRequired)},
      {R"({"operation":"set","handle":"","name":"AXValue","value":"x"})", core::Unexpected(setRequired)},
      {R"({"operation":"set","handle":")" + unknown + R"(","name":"AXValue","value":"x"})", core::Unexpected(expired)},
      {R"({"operation":"set","handle":")" + field + R"(","name":"AXValue","value":["a"]})",
       core::Unexpected(
           failure(AutomationFailure::verificationFailed, "Accessibility attribute AXValue could not be set"))},
      {R"({"operation":"set","handle":")" + field + R"(","name":"AXValue","value":"written"})", acknowledged},
      {R"({"operation":"Snapshot"})",
       core::Unexpected(failure(AutomationFailure::unsupported, "Unsupported Accessibility operation"))},
      {R"({"operation":"clear"})", acknowledged},
      {R"({"operation":"action","handle":")" + send + R"(","name":"AXPress"})", core::Unexpected(expired)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(describe(fixture.serve("technique.accessibility", jsonValue(c.params))), describe(c.answer)) << c.params;
  auto app = fixture.desktop.application(editor);
  // Clearing the handles does not undo what was written through them. The refused writes before it
  // left nothing behind either, as the text is that of the one accepted row.
  auto written = app->root()->find("body")->attributeValue("AXValue");
  ASSERT_TRUE(written && written->text());
  EXPECT_EQ(*written->text(), "written");
  // Only the press with the lower-case handle got as far as the application; the malformed,
  // unknown and cleared handles were stopped before it.
  EXPECT_EQ(fixture.desktop.accessibilityCallCount(platform::AccessibilityCall::Kind::performAction), 1u);
}

TEST_F(TechniqueBrokerAccessibility, AResultLargerThanTheReplyRoomIsRefusedWithTheMessageLimitText) {
  const pid_t editor = launchEditor();
  const std::string params = R"({"operation":"snapshot","processIdentifier":)" + pid(editor) + "}";
  auto whole = fixture.serve("technique.accessibility", jsonValue(params));
  ASSERT_TRUE(whole);
  // Measured in the wire style, as the reply's room is counted in the bytes that are sent.
  const std::size_t size = vesk::json::encode(*whole, vesk::json::Style::wire).value().size();
  // Handles differ between snapshots, never their length.
  EXPECT_TRUE(fixture.serve("technique.accessibility", jsonValue(params), size));
  // One byte less than the result needs. Together with the exact fit above, this fixes the bound
  // as inclusive.
  auto refused = fixture.serve("technique.accessibility", jsonValue(params), size - 1);
  // The text is fixed and speaks of 1 MiB whatever room the request was given, here a few hundred
  // bytes at most of the tree's JSON.
  EXPECT_EQ(describe(refused),
            describe(Result(core::Unexpected(failure(AutomationFailure::outputLimitExceeded,
                                                     "The technique result exceeds the 1 MiB message limit")))));
}

// ---- "technique.os" ------------------------------------------------------------

TEST(TechniqueBrokerOS, RunningApplicationsAreCodedWithoutAnAbsentVersion) {
  SimulatedTechniqueBroker fixture;
  // Launched without bundle information, so no version is known and the key must be missing from
  // both answers below.
  auto &tool = fixture.desktop.launch("com.example.tool", "Tool");
  const std::string pid = std::to_string(tool.processIdentifier());
  // An application that is not running is an ordinary answer, null, and not a failure.
  EXPECT_EQ(
      describe(fixture.serve("technique.os", jsonValue(R"({"operation":"application.running","bundleIdentifier":"x.y"})"))),
      describe(Result(ClientValue::null())));
  EXPECT_EQ(describe(fixture.serve(
                "technique.os", jsonValue(R"({"operation":"application.running","bundleIdentifier":"com.example.tool"})"))),
            describe(Result(jsonValue(R"({"bundleIdentifier":"com.example.tool","processIdentifier":)" + pid + "}"))));
  // Without a bundle identifier the answer is a list, even when it has a single entry; with one it
  // is the bare record.
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(R"({"operation":"application.running"})"))),
            describe(Result(jsonValue(R"([{"bundleIdentifier":"com.example.tool","processIdentifier":)" + pid + "}]"))));
}

TEST(TechniqueBrokerOS, ActivationFailuresCarryTheirTexts) {
  SimulatedTechniqueBroker fixture;
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(R"({"operation":"application.activate"})"))),
            describe(Result(
                core::Unexpected(failure(AutomationFailure::invalidRequest, "An application bundle ID is required")))));
  EXPECT_EQ(
      describe(fixture.serve(
          "technique.os", jsonValue(R"({"operation":"application.activate","bundleIdentifier":"com.example.missing"})"))),
      describe(Result(core::Unexpected(
          failure(AutomationFailure::targetUnavailable, "Application com.example.missing is not installed")))));
  // Both requests failed before the desktop was asked to open anything.
  EXPECT_TRUE(fixture.desktop.openRequests().empty());
}

TEST(TechniqueBrokerOS, OtherRequestsAreServedWhileAnActivationWaits) {
  SimulatedTechniqueBroker fixture;
  // Installed but not running, so activation has to launch it and wait, unlike the application
  // launched below.
  fixture.desktop.install("com.example.slow", "/Applications/Slow.app",
                          platform::BundleInfo::withStrings({{"CFBundleShortVersionString", "2.0"}}));
  // Five seconds of the simulated clock: they pass only when the test advances it.
  fixture.desktop.installedBundle("com.example.slow")->openDelay = 5s;
  auto &running = fixture.desktop.launch("com.example.running", "Running");

  // `begin` starts the request without waiting for its end; what it returns is filled in when the
  // answer comes, which lets two requests overlap.
  auto slow = fixture.begin("technique.os",
                            jsonValue(R"({"operation":"application.activate","bundleIdentifier":"com.example.slow"})"));
  auto quick = fixture.begin("technique.os",
                             jsonValue(R"({"operation":"application.running","bundleIdentifier":"com.example.running"})"));
  // Runs what is ready without moving the clock. The second request was made after the first, yet
  // finishes while the first still waits.
  fixture.main.runUntilIdle();
  EXPECT_FALSE(*slow) << "the activation waits";
  ASSERT_TRUE(*quick);
  EXPECT_EQ(describe(**quick),
            describe(Result(jsonValue(R"({"bundleIdentifier":"com.example.running","processIdentifier":)" +
                                  std::to_string(running.processIdentifier()) + "}"))));

  // Brings the simulated launch due and lets the suspended activation resume with its answer.
  fixture.main.advance(5s);
  ASSERT_TRUE(*slow);
  auto launched = fixture.desktop.application(std::string_view("com.example.slow"));
  ASSERT_NE(launched, nullptr);
  // Here the bundle information gives a version, so the record carries it; the process identifier
  // exists only since the launch and is read from the desktop.
  EXPECT_EQ(describe(**slow),
            describe(Result(jsonValue(R"({"bundleIdentifier":"com.example.slow","processIdentifier":)" +
                                  std::to_string(launched->processIdentifier()) + R"(,"version":"2.0"})"))));
}

TEST(TechniqueBrokerOS, APasteboardReplacementIsRestoredOnceWithEveryTypeOfEveryItem) {
  SimulatedTechniqueBroker fixture;
  // Two items, one with two types, so that a restore which kept only the first item or only plain
  // text would show. The length 6 keeps the zero byte and what follows it: without it the string
  // would end after the four bytes before the zero.
  const std::vector<platform::PasteboardItem> users{
      item({{"public.utf8-plain-text", "mine"}, {"public.html", "<b>mine</b>"}}),
      item({{"public.png", std::string("\x89PNG\0\1", 6)}})};
  fixture.desktop.copyFromOtherApplication(users);

  auto replaced = fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"paste me"})"));
  ASSERT_TRUE(replaced) << describe(replaced);
  ASSERT_EQ(replaced->asObject()->size(), 2u);
  const std::string id = *member(*replaced, "transactionID")->asString();
  ASSERT_TRUE(core::Uuid::parse(id));
  EXPECT_EQ(core::Uuid::parse(id)->string(), id) << "upper-case";
  // The count as it stands after the broker's own write, which is what an adapter passes back to
  // have later copies noticed.
  EXPECT_EQ(*member(*replaced, "changeCount"), ClientValue::number(static_cast<double>(fixture.desktop.changeCount())));
  EXPECT_EQ(fixture.desktop.pasteboardItems(),
            (std::vector<platform::PasteboardItem>{item({{"public.utf8-plain-text", "paste me"}})}));

  // No expected change count is given, which a restore allows.
  const std::string restore = R"({"operation":"pasteboard.restore","transactionID":")" + id + R"("})";
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(restore))), describe(Result(acknowledged)));
  EXPECT_EQ(fixture.desktop.pasteboardItems(), users);
  // A used transaction and a missing id get the same answer: neither names an open transaction.
  const Result expired =
      core::Unexpected(failure(AutomationFailure::targetUnavailable, "The pasteboard transaction has expired"));
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(restore))), describe(expired));
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.restore"})"))), describe(expired));
  EXPECT_EQ(
      describe(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace"})"))),
      describe(Result(core::Unexpected(failure(AutomationFailure::invalidRequest, "Pasteboard text is required")))));
}

TEST(TechniqueBrokerOS, ARestoreAfterAnotherCopyWritesNothingAnswersTrueAndForgetsTheTransaction) {
  SimulatedTechniqueBroker fixture;
  fixture.desktop.copyFromOtherApplication({item({{"public.utf8-plain-text", "mine"}})});
  auto replaced = fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"paste me"})"));
  ASSERT_TRUE(replaced);
  const std::vector<platform::PasteboardItem> theirs{item({{"public.utf8-plain-text", "theirs"}})};
  // The copy raises the change count past the one that the replacement returned, and the restore
  // below gives that older count as expected.
  fixture.desktop.copyFromOtherApplication(theirs);
  const std::string restore = R"({"operation":"pasteboard.restore","transactionID":")" +
                              *member(*replaced, "transactionID")->asString() + R"(","expectedChangeCount":)" +
                              vesk::json::encode(*member(*replaced, "changeCount"), vesk::json::Style::plain).value() + "}";
  // Leaving a newer copy alone counts as success: the adapter has nothing more to do.
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(restore))), describe(Result(acknowledged)));
  EXPECT_EQ(fixture.desktop.pasteboardItems(), theirs);
  // The transaction was used up although nothing was written back, so a second attempt cannot
  // overwrite the newer copy later.
  EXPECT_FALSE(fixture.serve("technique.os", jsonValue(restore)));
}

TEST(TechniqueBrokerOS, SixteenTransactionsStayOpenAndASeventeenthChangesNothing) {
  SimulatedTechniqueBroker fixture;
  // The replacements are nested without a restore, so each holds an open transaction, up to the
  // limit of 16.
  for (int i = 1; i <= 16; ++i)
    ASSERT_TRUE(fixture.serve(
        "technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"text )" + std::to_string(i) + R"("})")))
        << i;
  // Taken before the refused request. An unchanged count proves that the pasteboard was not
  // written at all, not even written and put back.
  const auto count = fixture.desktop.changeCount();
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"text 17"})"))),
            describe(Result(core::Unexpected(
                failure(AutomationFailure::invalidRequest, "Too many pasteboard transactions are open")))));
  EXPECT_EQ(fixture.desktop.changeCount(), count);
  EXPECT_EQ(fixture.desktop.pasteboardItems(),
            (std::vector<platform::PasteboardItem>{item({{"public.utf8-plain-text", "text 16"}})}));
}

TEST(TechniqueBrokerOS, ARefusedTextWriteFailsAndPutsTheUsersItemsBack) {
  SimulatedTechniqueBroker fixture;
  const std::vector<platform::PasteboardItem> users{item({{"public.utf8-plain-text", "mine"}})};
  fixture.desktop.copyFromOtherApplication(users);
  // Only writes of text fail; whole items can still be written, which is what putting the user's
  // content back takes.
  fixture.desktop.failStringWrites(true);
  EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"paste me"})"))),
            describe(Result(
                core::Unexpected(failure(AutomationFailure::ioFailure, "The pasteboard text could not be written")))));
  EXPECT_EQ(fixture.desktop.pasteboardItems(), users);
  fixture.desktop.failStringWrites(false);
  // The limit is 16, so had the failed replacement kept an entry, the last of these would be the
  // seventeenth and be refused.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"t"})")))
        << "the refused one holds no room " << i;
}

TEST(TechniqueBrokerOS, AudioAndKeepAwakeValuesGoToTheServicesWhichRefuseTheDefaults) {
  SimulatedTechniqueBroker fixture;
  platform::SimulatedAudioDevice device;
  // 0.25, and 0.5 further down, are exact in binary, so they pass from float to JSON without a
  // rounding tail and can be compared as text.
  device.volume = 0.25f;
  device.mute = 0;
  fixture.desktop.setAudioDevice(device);
  struct Case {
    const char *params;
    Result answer;
  };
  // The rows share one device and run in order: the first audio.state shows that the refused
  // requests before it changed nothing, the last one that the volume and mute set just before it
  // took effect.
  const Case cases[] = {
      {R"({"operation":"audio.volume"})",
       core::Unexpected(
           failure(AutomationFailure::unsupported, "The default output device does not expose writable volume"))},
      {R"({"operation":"audio.mute"})",
       core::Unexpected(failure(AutomationFailure::invalidRequest, "A mute value is required"))},
      {R"({"operation":"keepAwake.enable"})",
       core::Unexpected(
           failure(AutomationFailure::invalidRequest, "Keep Awake must be between 1 second and 24 hours"))},
      {R"({"operation":"app.Quit"})",
       core::Unexpected(failure(AutomationFailure::unsupported, "Unsupported OS operation app.Quit"))},
      {R"({"operation":"audio.State"})",
       core::Unexpected(failure(AutomationFailure::unsupported, "Unsupported OS operation audio.State"))},
      {R"({"operation":"audio.state"})",
       jsonValue(R"({"volume":0.25,"muted":false,"canSetVolume":true,"canSetMute":true})")},
      {R"({"operation":"audio.volume","number":0.5})", acknowledged},
      {R"({"operation":"audio.mute","flag":true})", acknowledged},
      {R"({"operation":"audio.state"})", jsonValue(R"({"volume":0.5,"muted":true,"canSetVolume":true,"canSetMute":true})")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(describe(fixture.serve("technique.os", jsonValue(c.params))), describe(c.answer)) << c.params;
  // The refused keep-awake request, whose absent period lies outside 1 second to 24 hours, must
  // not leave an assertion behind.
  EXPECT_TRUE(fixture.desktop.powerAssertions().empty());
}

TEST(TechniqueBrokerOS, EachBrokerHoldsItsOwnKeepAwakeAssertionUntilItIsReleased) {
  SimulatedTechniqueBroker fixture;
  // A second broker on the same desktop. The null keep-awake service makes it create its own,
  // which is what keeps the two assertions apart.
  auto other = TechniqueBroker::make(
      adapters::testing::simulatedTechniquePrimitives(fixture.desktop), adapters::testing::everyTechnique(), {},
      nullptr, fixture.hooks.path(),
      adapters::TechniqueBrokerDependencies(fixture.main, fixture.work, fixture.desktop, fixture.desktop));
  const ClientValue enable = jsonValue(R"({"operation":"keepAwake.enable","seconds":600})");
  ASSERT_EQ(describe(fixture.serve("technique.os", enable)), "true");
  // Reads the desktop's assertions afresh at each call and checks their name on the way, so
  // brokers are told apart by assertion id alone.
  auto held = [&] {
    std::vector<platform::PowerAssertionID> ids;
    for (const auto &[id, assertion] : fixture.desktop.powerAssertions()) {
      EXPECT_EQ(assertion.name, "VESK Nimbo adapter Keep Awake");
      ids.push_back(id);
    }
    return ids;
  };
  ASSERT_EQ(held().size(), 1u);
  // Only the fixture's broker has asked so far, so this id is known to be its own.
  const auto first = held()[0];

  auto otherAnswer = std::make_shared<std::optional<Result>>();
  // The fixture serves only its own broker, so this request is started by hand. 1 << 20 is 1048576
  // bytes, the 1 MiB room for a result.
  core::start(fixture.main, other->handle("technique.os", enable, automation::AutomationContext("other"), 1 << 20),
              [otherAnswer](core::TaskResult<Result> result) { otherAnswer->emplace(std::move(*result)); });
  fixture.main.runUntilIdle();
  ASSERT_TRUE(*otherAnswer);
  ASSERT_EQ(describe(**otherAnswer), "true");
  ASSERT_EQ(held().size(), 2u);

  // A new period replaces this broker's assertion only.
  ASSERT_EQ(describe(fixture.serve("technique.os", enable)), "true");
  EXPECT_EQ(held().size(), 2u);
  // Enabling again took a new assertion and released the old one: the count stays at 2, and the
  // one released id is the first broker's, not the other's.
  EXPECT_EQ(fixture.desktop.releasedPowerAssertions(), std::vector<platform::PowerAssertionID>{first});

  // This is the last reference, as the request it served has finished; the assertion goes with the
  // broker and the fixture's own stays.
  other.reset();
  EXPECT_EQ(held().size(), 1u);
  fixture.broker.reset();
  EXPECT_TRUE(held().empty());
  // The one replaced, the other broker's and the replacement: three taken, three released.
  EXPECT_EQ(fixture.desktop.releasedPowerAssertions().size(), 3u);
}

TEST(TechniqueBrokerOS, TransactionsAndAssertionsEndWithTheBrokerUnrestored) {
  SimulatedTechniqueBroker fixture;
  fixture.desktop.copyFromOtherApplication({item({{"public.utf8-plain-text", "mine"}})});
  ASSERT_TRUE(fixture.serve("technique.os", jsonValue(R"({"operation":"pasteboard.replace","text":"paste me"})")));
  ASSERT_TRUE(fixture.serve("technique.os", jsonValue(R"({"operation":"keepAwake.enable","seconds":60})")));
  fixture.broker.reset();
  // Runs anything the ending broker may have left on the main executor, so that a late restore
  // would be seen by the check below.
  fixture.main.runUntilIdle();
  EXPECT_TRUE(fixture.desktop.powerAssertions().empty());
  EXPECT_EQ(fixture.desktop.pasteboardItems(),
            (std::vector<platform::PasteboardItem>{item({{"public.utf8-plain-text", "paste me"}})}));
}

// ---- Through the adapter's process -----------------------------------------------

TEST(TechniqueBrokerRoad, AnAdapterAsksThroughItsProcessAndReadsEachAnswer) {
  using nlohmann::json;
  // Four requests that the child sends once started, one for each kind of end: an undeclared
  // technique, a null result, params that cannot be read and a success.
  json requests = json::array(
      {{{"json", {{"id", "T1"}, {"method", "technique.cli"}, {"params", {{"executable", "/bin/true"}}}}}},
       {{"json",
         {{"id", "T2"},
          {"method", "technique.os"},
          {"params", {{"operation", "application.running"}, {"bundleIdentifier", "com.example.absent"}}}}}},
       {{"json", {{"id", "T3"}, {"method", "technique.os"}, {"params", {{"Operation", "audio.state"}}}}}},
       {{"json", {{"id", "T4"}, {"method", "technique.input"}, {"params", {{"operation", "scroll"}, {"vertical", 3}}}}}}});
  const json scenario = {{"methods", {{"adapter.start", {{"after", requests}}}}}};
  adapters::testing::TestAdapterBundle bundle(scenario);
  // Deadlines run on the test's own thread, which pumps this executor while it waits for the
  // replies; the process and the broker run on real queues.
  automation::testing::PumpedExecutor deadlines;
  core::SerialQueue queue{"adapter process"};
  core::SerialQueue main{"technique broker main"};
  vesk::testing::TemporaryDirectory hooks;
  platform::SimulatedDesktop desktop(main);
  // "technique.cli" is left out of the declared set, so T1 must be refused although a command
  // runner is there to serve it.
  auto broker = TechniqueBroker::make(adapters::testing::simulatedTechniquePrimitives(desktop),
                                      {ClientTechnique::inputInjection, ClientTechnique::osAPIs}, {}, nullptr,
                                      hooks / "Hook Inboxes",
                                      adapters::TechniqueBrokerDependencies(main, queue, desktop, desktop));
  auto process = adapters::AdapterProcess::make(bundle.installed(), bundle.dataDirectory(), broker,
                                                adapters::AdapterProcessDependencies(queue, main, deadlines));
  vesk::testing::Recorder<bool> started;
  core::start(main, process->start(), [&started](auto result) { started.add(result && *result); });
  ASSERT_TRUE(started.waitForCount(1));
  ASSERT_TRUE(started.values()[0]);

  // Messages with a method are the host's own requests to the child and could share an id, so they
  // are skipped. It answers nothing until the reply has arrived, which lets the wait below poll
  // it.
  auto replyTo = [&](const std::string &id) -> std::optional<json> {
    for (const auto &message : bundle.received())
      if (message.is_object() && message.value("id", "") == id && !message.contains("method"))
        return message;
    return std::nullopt;
  };
  // Waits for all four together, since the replies are looked up by id and no order between them
  // is assumed.
  ASSERT_TRUE(deadlines.pumpUntil([&] { return replyTo("T1") && replyTo("T2") && replyTo("T3") && replyTo("T4"); }));
  // On the wire a failure has one code, "technique_failed", and the error's detail as its message;
  // the kind of the failure is not sent.
  EXPECT_EQ(*replyTo("T1"), json({{"id", "T1"},
                                  {"error",
                                   {{"code", "technique_failed"},
                                    {"message", "The adapter did not declare this automation technique"}}}}));
  // A null result is still sent as a member of the reply, so the child can tell "not running" from
  // an answer without a result.
  EXPECT_EQ(*replyTo("T2"), json({{"id", "T2"}, {"result", nullptr}}));
  const json failed = (*replyTo("T3"))["error"];
  EXPECT_EQ(failed["code"], "technique_failed");
  EXPECT_NE(failed["message"].get<std::string>().find("operation"), std::string::npos) << failed;
  EXPECT_EQ(*replyTo("T4"), json({{"id", "T4"}, {"result", true}}));

  // The recorder is used again, so the stop is its second entry and the wait asks for a count of
  // 2.
  core::start(main, process->stop(), [&started](auto) { started.add(true); });
  ASSERT_TRUE(started.waitForCount(2));
  process.reset();
  // Blocks already on the queues may still hold the broker. Each sync waits until those have run,
  // and the order lets the process's queue finish before the main one, so the count below is not
  // read too early.
  queue.sync();
  queue.sync();
  main.sync();
  EXPECT_EQ(broker.use_count(), 1) << "nothing else holds the broker";
  // Only T4 was admitted and readable, so exactly one scroll may have reached the desktop.
  std::size_t scrolls = 0;
  for (const auto &posted : desktop.postedEvents())
    scrolls += std::holds_alternative<platform::ScrollWheelEvent>(posted.event.body) ? 1 : 0;
  EXPECT_EQ(scrolls, 1u);
}

// ---- The default factory -------------------------------------------------------

TEST(TechniqueBrokerDefault, HookInboxesLiveInThePrivateTemporaryFolderAndEveryTechniqueIsAllowed) {
  vesk::testing::TemporaryDirectory temporary;
  // Moves the private temporary folder into the test's own for as long as the variable is in
  // scope, so the user's real one is not touched.
  vesk::testing::ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
  core::ManualExecutor main;
  core::ManualExecutor work;
  platform::SimulatedDesktop desktop(main);
  // One simulated desktop stands in for all six required services; the two optional ones stay
  // null.
  auto broker = TechniqueBroker::makeDefault({desktop, desktop, desktop, desktop, desktop, desktop}, main, work);
  ASSERT_TRUE(broker);
  const auto root = (*broker)->hookRoot();
  EXPECT_EQ(root.filename(), "VESK Nimbo Hook Inboxes");
  EXPECT_EQ(root.parent_path(), platform::privateTemporaryDirectory().value());
  EXPECT_EQ(root.parent_path().parent_path(), temporary.path());
  struct stat info {};
  // lstat does not follow a link, so a link to a folder would fail the directory check below
  // instead of passing for one.
  ASSERT_EQ(::lstat(root.parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only the owner may enter: hook events dropped into the inboxes are not readable by other
  // users.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ((*broker)->allowedTechniques(), adapters::testing::everyTechnique());
}

TEST(TechniqueBrokerDefault, AFolderThatIsNotPrivateIsRefused) {
  vesk::testing::TemporaryDirectory temporary;
  vesk::testing::ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
  // Someone else's folder under the predictable name.
  std::filesystem::create_directory_symlink(temporary.path(), temporary / ("vesk-nimbo-" + std::to_string(::getuid())));
  core::ManualExecutor main;
  core::ManualExecutor work;
  platform::SimulatedDesktop desktop(main);
  auto broker = TechniqueBroker::makeDefault({desktop, desktop, desktop, desktop, desktop, desktop}, main, work);
  ASSERT_FALSE(broker);
  // The link leads to the test's own folder, yet the name is refused: it is a link and not a
  // private folder, and the factory returns the failure instead of falling back to another place.
  EXPECT_EQ(broker.error().kind, platform::FileFailure::notPrivate);
}

} // namespace
} // namespace technique_broker_tests
