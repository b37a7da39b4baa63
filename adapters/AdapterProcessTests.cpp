/*
 * Runs AdapterProcess against real child processes whose behaviour is scripted in JSON, and checks
 * what the host sends, accepts, refuses and reports. A test writes a scenario, which the fixture
 * turns into a bundle and a process; the bundle then tells what the child was launched with and
 * what it received. Results come back through recorders, as the process works on its own queue and
 * the tasks on another. Deadlines run on an executor that the test moves by hand, so a time-out
 * test first waits until the deadline is armed and then advances past it.
 */
#include "adapters/AdapterProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/testing/AutomationTestSupport.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EventLoop.h"
#include "test_support/Recorder.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::AdapterProcess;
using adapters::AdapterProcessResult;
using adapters::testing::RecordingTechniqueHandler;
using adapters::testing::TestAdapterBundle;
using domain::ClientValue;
using nlohmann::json;

// Holds the one result of a task, so that a test can begin several tasks and collect their
// outcomes later.
template <class T>
using TaskOutcome = vesk::testing::Recorder<core::TaskResult<T>>;

// These sentences are spelled out and not taken from describe(), so a change of the wording fails
// here.
constexpr const char *malformedProtocolText = "The adapter sent malformed protocol data";
constexpr const char *tooLarge = "The adapter sent a message larger than 1 MiB";
constexpr const char *terminated = "The adapter process terminated";
// 1024 times 1024 bytes, the 1 MiB that the sentence above names.
constexpr std::size_t messageLimit = 1'048'576;

// A state the host accepts as it stands, with no behaviours. Tests change the client or add one
// broken behaviour, so that a refusal can have only that cause.
json stateOf(const std::string &clientID) {
  return {{"clientID", clientID}, {"servicePhase", "ready"},       {"detail", ""},  {"resources", json::array()},
          {"mappingRevision", 0}, {"behaviorStates", json::object()}, {"sequence", 1}};
}

// It has no id, and that is what makes it a notification and not a request.
json notification(const std::string &method, const json &params) { return {{"method", method}, {"params", params}}; }

// A line of exactly `size` bytes that is a valid "adapter.log".
json logLineItems(std::size_t size, bool newline = true) {
  // Head and tail are 34 and 2 bytes, so a line of 1,048,576 bytes gets 1,048,540 times "x"
  // between them. The line feed comes on top of `size`. A size below 36 would wrap around, as the
  // subtraction is unsigned.
  const std::string head = R"({"method":"adapter.log","params":")";
  const std::string tail = R"("})";
  return json::array({{{"raw", head}},
                      {{"repeat", "x"}, {"count", size - head.size() - tail.size()}, {"newline", false}},
                      {{"raw", newline ? tail + "\n" : tail}}});
}

// Owns one bundle and one process at a time, with the queues and recorders around them. A test may
// call make() again for a fresh pair; the recorders carry on, so a loop that waits for an exit
// clears `exits` first.
class AdapterProcessTest : public ::testing::Test {
protected:
  // The process goes first, while the queues and the executor it was given still exist.
  void TearDown() override {
    process.reset();
    // Channels are released on the process's queue.
    queue.sync();
    // What ran before the first sync may have posted more work behind it; this waits for that too.
    queue.sync();
  }

  // Replaces the bundle as well as the process. Use makeProcess() alone to keep a bundle that the
  // test has altered.
  void make(const json &scenario, bool approved = true) {
    bundle = std::make_unique<TestAdapterBundle>(scenario);
    makeProcess(approved);
  }
  // Asks the bundle for its installed record anew, so the approval covers the files as they are at
  // this moment. Tests that change a file depend on whether they do so before or after this call.
  void makeProcess(bool approved = true) {
    process = AdapterProcess::make(bundle->installed(approved), bundle->dataDirectory(), handler,
                                   adapters::AdapterProcessDependencies(queue, main, deadlines));
    // The handlers hold the recorders by shared pointer and not the fixture, so a report that
    // arrives late still has somewhere to go.
    process->setStateHandler([states = states](const domain::ClientStateSnapshot &state) { states->add(state); });
    process->setExitHandler([exits = exits](std::uint64_t generation, const std::string &text) {
      // The launch's number is put before the text, which lets a test tell whose exit was
      // reported.
      exits->add(std::to_string(generation) + ": " + text);
    });
  }

  // Runs the task on the `main` queue and returns at once. The test's own thread stays free to
  // advance deadlines or to block on the outcome; the completion shares ownership of the recorder,
  // so it may come after the caller has let go.
  template <class T>
  std::shared_ptr<TaskOutcome<T>> begin(core::Task<T> task) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    core::start(main, std::move(task), [outcome](core::TaskResult<T> result) { outcome->add(std::move(result)); });
    return outcome;
  }
  // Blocks until the task has ended. For a task without a value it only waits, as there is nothing
  // to return.
  template <class T>
  static T outcomeOf(const std::shared_ptr<TaskOutcome<T>> &outcome) {
    EXPECT_TRUE(outcome->waitForCount(1));
    if constexpr (!std::is_void_v<T>)
      return *outcome->values().at(0);
  }
  template <class T>
  T run(core::Task<T> task) {
    return outcomeOf(begin(std::move(task)));
  }
  // Puts success and failure into one string, so that a table of cases can hold either as its
  // expected text.
  template <class T>
  static std::string failureOf(const AdapterProcessResult<T> &result) {
    return result ? std::string("success") : result.error().description();
  }

  AdapterProcessResult<void> start() { return run(process->start()); }
  // Waits for the answer, so it suits only requests that end without the clock being moved. Where
  // the test has to advance a deadline or act in between, beginRequest() is the one to use.
  AdapterProcessResult<ClientValue> request(const std::string &method, core::Nanoseconds timeout = 5s) {
    return run(process->request(method, std::nullopt, timeout));
  }
  std::shared_ptr<TaskOutcome<AdapterProcessResult<ClientValue>>> beginRequest(const std::string &method,
                                                                           core::Nanoseconds timeout = 5s) {
    return begin(process->request(method, std::nullopt, timeout));
  }
  // The adapter has received a message of this method (count of them).
  bool adapterReceived(const std::string &method, std::size_t count = 1) {
    // What the child received is read again on each look, as it grows meanwhile. The is_object()
    // check comes first because value() throws on JSON that is no object.
    return deadlines.pumpUntil([&] {
      std::size_t seen = 0;
      for (const auto &message : bundle->received())
        if (message.is_object() && message.value("method", "") == method)
          ++seen;
      return seen >= count;
    });
  }
  // Messages with a method are left out: those are the host's own requests, which carry ids as
  // well. What remains are its answers to requests the adapter made.
  std::vector<json> repliesTo(const std::string &id) {
    std::vector<json> replies;
    for (const auto &message : bundle->received())
      if (message.is_object() && message.value("id", "") == id && !message.contains("method"))
        replies.push_back(message);
    return replies;
  }

  // Members are destroyed in reverse order, so the process and the bundle go before the executor
  // and the queues. Keep the process last.
  automation::testing::PumpedExecutor deadlines;
  core::SerialQueue queue{"adapter process"};
  core::SerialQueue main{"adapter process test main"};
  std::shared_ptr<RecordingTechniqueHandler> handler = std::make_shared<RecordingTechniqueHandler>();
  std::shared_ptr<vesk::testing::Recorder<domain::ClientStateSnapshot>> states =
      std::make_shared<vesk::testing::Recorder<domain::ClientStateSnapshot>>();
  std::shared_ptr<vesk::testing::Recorder<std::string>> exits = std::make_shared<vesk::testing::Recorder<std::string>>();
  std::unique_ptr<TestAdapterBundle> bundle;
  std::shared_ptr<AdapterProcess> process;
};

// Follows one whole life of an adapter: what the launch passes to the child, the two messages that
// start it, the refusal of a second start, and the stop.
TEST_F(AdapterProcessTest, TheAdapterRunsInItsBundleWithAFixedEnvironmentAndNoArguments) {
  make(json::object());
  ASSERT_EQ(failureOf(start()), "success");
  auto launches = bundle->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["arguments"], json::array());
  const char *tmp = std::getenv("TMPDIR");
  // The expected list is in sorted order, and the child's is sorted before the comparison, since
  // the order of an environment means nothing. An empty TMPDIR counts as unset and gives /tmp.
  json environment = json::array({"PATH=/usr/bin:/bin", std::string("TMPDIR=") + (tmp && *tmp ? tmp : "/tmp"),
                                  "VESK_NIMBO_ADAPTER_DATA_DIR=" + bundle->dataDirectory().string()});
  json seen = launches[0]["environment"];
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, environment);
  // The child reports its directory with symbolic links resolved, so the bundle's path is resolved
  // as well before they are compared.
  EXPECT_EQ(launches[0]["directory"], std::filesystem::canonical(bundle->bundle()).string());

  auto received = bundle->received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0]["method"], "adapter.initialize");
  EXPECT_EQ(received[0]["params"], json({{"adapterProtocolVersion", 1},
                                        {"clientID", "com.example.tool"},
                                        {"adapterVersion", "1.0.0"},
                                        {"dataDirectory", bundle->dataDirectory().string()}}));
  EXPECT_FALSE(received[0].contains("traceContext"));
  EXPECT_EQ(received[1]["method"], "adapter.start");
  EXPECT_FALSE(received[1].contains("params"));
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(received[1]["id"].get<std::string>().size(), 36u);

  EXPECT_EQ(failureOf(start()), "The adapter is already running");
  EXPECT_EQ(run(process->stop()), 1u) << "the launch it stopped";
  ASSERT_TRUE(exits->waitForCount(1));
  // A child ended by a signal is reported with the signal's number as its status; 15 is SIGTERM.
  EXPECT_EQ(exits->values()[0], "1: Adapter exited with status 15");
  EXPECT_EQ(bundle->received().back()["method"], "adapter.stop");
}

// Both refusals come before any child exists, which the empty list of launches proves; a refused
// start also leaves the process not running.
TEST_F(AdapterProcessTest, AnUnapprovedOrChangedBundleLaunchesNothing) {
  make(json::object(), false);
  EXPECT_EQ(failureOf(start()), "The adapter has not been approved");
  makeProcess(true);
  // A byte changed after the approval: the digest no longer matches.
  adapters::testing::writeBytes(bundle->bundle() / "scenario.json", "{ }");
  EXPECT_EQ(failureOf(start()), "The adapter has not been approved");
  EXPECT_TRUE(bundle->launches().empty());
  EXPECT_EQ(failureOf(request("x.y")), "The adapter is not running");
}

// The process is made again after the executable was replaced, so that the approval covers the
// junk bytes. Otherwise the start would stop at the digest and never try to launch. The second
// start gives the same text and not "already running": a failed launch leaves nothing behind.
TEST_F(AdapterProcessTest, AJunkExecutableCannotLaunch) {
  make(json::object());
  bundle->useExecutableBytes("this is no program\n");
  makeProcess();
  EXPECT_EQ(failureOf(start()), "The adapter could not launch: Exec format error");
  EXPECT_EQ(failureOf(start()), "The adapter could not launch: Exec format error") << "still idle";
}

TEST_F(AdapterProcessTest, AnUnansweredInitializeTimesOutAndEndsTheChild) {
  make({{"methods", {{"adapter.initialize", {{"none", true}}}}}});
  auto started = begin(process->start());
  // The order matters: advancing before the deadline is armed would let nothing expire, and the
  // test would then wait for an answer that never comes. Once the child has the message, only the
  // missing answer is left to blame.
  ASSERT_TRUE(deadlines.waitForArmed(5s));
  ASSERT_TRUE(adapterReceived("adapter.initialize"));
  deadlines.advance(5s);
  EXPECT_EQ(failureOf(outcomeOf(started)),
            "The adapter request timed out: adapter.initialize did not answer within 5 s");
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(exits->values()[0], "1: Adapter exited with status 15");
}

// An error answer is a valid message, so it fails the start alone. The child is kept, and the ping
// after it succeeds without another start.
TEST_F(AdapterProcessTest, AnErrorResponseLeavesTheAdapterRunning) {
  make({{"methods", {{"adapter.initialize", {{"error", {{"code", "busy"}, {"message", "Not now"}}}}}}}});
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, adapters::AdapterProcessFailure::remote);
  EXPECT_EQ(started.error().description(), "Not now");
  EXPECT_EQ(started.error().remote->code, "busy");
  EXPECT_EQ(failureOf(request("x.ping")), "success");
  EXPECT_EQ(exits->count(), 0u);
}

// Each case starts an adapter with one request left waiting, provokes a single violation with a
// second request, and expects both to fail with the same text and the child to end.
TEST_F(AdapterProcessTest, ProtocolViolationsEndTheAdapterAndFailEveryWaiter) {
  struct Case {
    const char *name;
    json plan; // for "x.trigger", which another request waits beside
    std::string detail; // after the sentence and ": "; a prefix for a coder's text
  };
  // Sends the message before the place of an answer that never comes, so the trigger can end only
  // through the violation.
  auto before = [](const json &message) {
    return json{{"none", true}, {"before", json::array({{{"json", message}}})}};
  };
  // One behaviour whose options are absent, so the expected text must name the path down to that
  // key.
  json stampless = stateOf("com.example.tool");
  stampless["behaviorStates"] = {{"stamp", {{"behaviorID", "stamp"}, {"isAvailable", true}, {"isActive", false}}}};
  // A quoted line is cut after 40 characters and ends in an ellipsis: "Loading the tool's settings
  // from /home/s" is exactly 40. Tabs and bells appear as U+FFFD. The nested case has 600 open
  // brackets, which is valid JSON but too deep to be taken.
  const Case cases[] = {
      {"a response with an unknown id", before({{"id", "NOPE"}, {"result", json::object()}}),
       "a response: its id 'NOPE' names no request waiting"},
      {"another client's state", before(notification("adapter.state", stateOf("com.other.tool"))),
       "adapter.state: the state is of client 'com.other.tool'"},
      {"a state without params", before({{"method", "adapter.state"}}), "adapter.state: it has no params"},
      {"a behaviour state without its options", before(notification("adapter.state", stampless)),
       "adapter.state: behaviorStates.stamp.options: "},
      {"adapter.log with an id", before({{"method", "adapter.log"}, {"id", "7"}}),
       "adapter.log: sent as a request, with an id"},
      {"a technique request without an id", before({{"method", "technique.input"}}),
       "technique.input: sent as a notification, without an id"},
      {"a host method from the adapter", before({{"method", "adapter.refresh"}, {"id", "8"}}),
       "adapter.refresh: not a method the host serves"},
      {"a response with both", before({{"id", "9"}, {"result", 1}, {"error", {{"code", "x"}, {"message", "y"}}}}),
       "a response: it carries both a result and an error"},
      // A line that is not JSON is quoted from its start, which finds a
      // stray print; JSON of another shape says what was wrong.
      {"a line that is no JSON", {{"none", true}, {"before", json::array({{{"line", "{oops"}}})}},
       R"(a line that is not JSON: "{oops")"},
      {"a line of blanks", {{"none", true}, {"before", json::array({{{"line", "   "}}})}},
       R"(a line that is not JSON: "   ")"},
      {"a long stray print", {{"none", true}, {"before", json::array({{{"line", "Loading the tool's settings from /home/someone/.config/tool.ini\ttoo"}}})}},
       "a line that is not JSON: \"Loading the tool's settings from /home/s\u2026\""},
      {"a print with a tab and a bell", {{"none", true}, {"before", json::array({{{"line", "ok\tdone\a"}}})}},
       "a line that is not JSON: \"ok\uFFFDdone\uFFFD\""},
      {"JSON that is no message", {{"none", true}, {"before", json::array({{{"line", "42"}}})}},
       R"(a line that is not a protocol message: "42": Expected an object but found a number instead)"},
      {"a message whose id is a number", {{"none", true}, {"before", json::array({{{"line", R"({"id":5,"result":{}})"}}})}},
       R"(a line that is not a protocol message: "{"id":5,"result":{}}": id: )"},
      {"JSON nested past the coder's depth",
       {{"none", true}, {"before", json::array({{{"line", std::string(600, '[') + std::string(600, ']')}}})}},
       "a line that is not a protocol message: \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\u2026\": The document is "
       "nested too deeply"},
  };
  for (const auto &c : cases) {
    exits->clear();
    make({{"methods", {{"x.wait", {{"none", true}}}, {"x.trigger", c.plan}}}});
    ASSERT_EQ(failureOf(start()), "success") << c.name;
    auto waiting = beginRequest("x.wait", 15s);
    // The first request must have reached the child before the trigger goes out, or the case would
    // not show that a request already under way fails too.
    ASSERT_TRUE(adapterReceived("x.wait")) << c.name;
    const std::string expected = std::string(malformedProtocolText) + ": " + c.detail;
    const std::string trigger = failureOf(request("x.trigger", 15s));
    // Only the start is compared, as some details go on with the coder's own text. The other
    // waiter must then match the whole of what the trigger got.
    EXPECT_TRUE(trigger.starts_with(expected)) << c.name << ": " << trigger;
    EXPECT_EQ(failureOf(outcomeOf(waiting)), trigger) << c.name;
    ASSERT_TRUE(exits->waitForCount(1)) << c.name;
    EXPECT_EQ(failureOf(request("x.after")), "The adapter is not running") << c.name;
  }
}

TEST_F(AdapterProcessTest, TheAdaptersOwnStateReachesTheCallbackAndALogIsIgnored) {
  // Begins with an empty line, which is skipped and not taken for malformed JSON. The log's params
  // are of no particular shape, and that is no fault either.
  json atStart = json::array({{{"line", ""}},
                              {{"json", notification("adapter.log", {{"anything", 1}})}},
                              {{"json", notification("adapter.state", stateOf("com.example.tool"))}}});
  make({{"atStart", atStart}});
  ASSERT_EQ(failureOf(start()), "success");
  ASSERT_TRUE(states->waitForCount(1));
  EXPECT_EQ(states->values()[0].clientID, domain::ClientID("com.example.tool"));
  EXPECT_EQ(failureOf(request("x.ping")), "success");
  // The ping made a full round trip after the state, and neither it nor the log added a second
  // one.
  EXPECT_EQ(states->count(), 1u);
}

TEST_F(AdapterProcessTest, LinesAreFramedAndBoundedAtOneMebibyte) {
  struct Case {
    const char *name;
    json items; // written before "x.trigger" is answered
    const char *failure;
  };
  // Two complete lines in one write: the reader must take both from what a single read may return.
  json two = json::array({{{"raw", notification("adapter.log", 1).dump() + "\n" + notification("adapter.log", 2).dump() + "\n"}}});
  std::string split = notification("adapter.log", "split").dump() + "\n";
  // Cut after 4 and after 13 bytes: the pieces are {"me then thod":"ad and then the rest with its
  // line feed. The two line feeds in front are empty lines.
  json three = json::array({{{"raw", "\n\n" + split.substr(0, 4)}}, {{"raw", split.substr(4, 9)}}, {{"raw", split.substr(13)}}});
  // The bound counts the line without its line feed, so exactly 1,048,576 bytes pass and one more
  // fails. The last case never ends its line: the host gives up once the bound is passed and does
  // not go on collecting until a line feed comes.
  const Case cases[] = {
      {"two line feeds, then a message split in three", three, "success"},
      {"two messages in one write", two, "success"},
      {"a line of exactly 1 MiB", logLineItems(messageLimit), "success"},
      {"a line of 1 MiB and one byte", logLineItems(messageLimit + 1), tooLarge},
      {"1 MiB and one byte without a line feed", logLineItems(messageLimit + 1, false), tooLarge},
  };
  for (const auto &c : cases) {
    json plan = {{"before", c.items}};
    // Where the case should fail, the trigger stays unanswered, so that an answer cannot hide a
    // line that was wrongly accepted.
    if (std::string(c.failure) != "success")
      plan["none"] = true;
    make({{"methods", {{"x.trigger", plan}}}});
    ASSERT_EQ(failureOf(start()), "success") << c.name;
    EXPECT_EQ(failureOf(request("x.trigger", 15s)), c.failure) << c.name;
  }
}

// Served as they are read, from the launch on: one the adapter asks while
// it starts, before it answers the start, too.
TEST_F(AdapterProcessTest, TechniqueRequestsAreServedAndTheirFailuresReportedToTheAdapter) {
  json requests = json::array({{{"json", {{"id", "T1"}, {"method", "technique.nope"}, {"params", json::object()}}}},
                               {{"json", {{"id", "T2"}, {"method", "technique.big"}}}},
                               {{"json", {{"id", "T3"}, {"method", "technique.fine"}, {"params", {{"a", "b/c"}}}}}},
                               {{"json", {{"id", "T4"}, {"method", "technique.loud"}}}}});
  // One asked while the adapter starts, before its answer to the start.
  json early = json::array({{{"json", {{"id", "T0"}, {"method", "technique.fine"}, {"params", {{"early", true}}}}}}});
  make({{"methods", {{"adapter.start", {{"before", early}, {"after", requests}}}}}});
  // Chooses the outcome by method: a refusal, a result just too large, an error too large, and an
  // echo.
  handler->answer = [](const RecordingTechniqueHandler::Call &call) -> RecordingTechniqueHandler::Result {
    if (call.method == "technique.nope")
      return core::Unexpected(automation::AutomationError(automation::AutomationFailure::unsupported,
                                                          "The adapter did not declare this automation technique"));
    // The text alone fills the allowance and its two quotation marks exceed it, so this result is
    // 2 bytes too long once encoded.
    if (call.method == "technique.big")
      return ClientValue::string(std::string(call.maximumResultBytes, 'x'));
    // An error that repeats what the adapter sent can be as long as a line.
    if (call.method == "technique.loud")
      return core::Unexpected(
          automation::AutomationError(automation::AutomationFailure::unsupported, std::string(messageLimit, 'o')));
    // Only the two "technique.fine" requests get this far, and both have params; the dereference
    // depends on that.
    return ClientValue::object({{"echo", *call.params}});
  };
  ASSERT_EQ(failureOf(start()), "success");
  // Waits for all five, as each answer is a write of its own and the start may return before the
  // later requests are served.
  ASSERT_TRUE(deadlines.pumpUntil([&] {
    return !repliesTo("T0").empty() && !repliesTo("T1").empty() && !repliesTo("T2").empty() &&
           !repliesTo("T3").empty() && !repliesTo("T4").empty();
  }));
  EXPECT_EQ(repliesTo("T0")[0], json({{"id", "T0"}, {"result", {{"echo", {{"early", true}}}}}}));
  EXPECT_EQ(repliesTo("T1")[0], json({{"id", "T1"},
                                      {"error", {{"code", "technique_failed"},
                                                 {"message", "The adapter did not declare this automation technique"}}}}));
  EXPECT_EQ(repliesTo("T2")[0]["error"], json({{"code", "technique_failed"}, {"message", tooLarge}}));
  EXPECT_EQ(repliesTo("T3")[0], json({{"id", "T3"}, {"result", {{"echo", {{"a", "b/c"}}}}}}));
  // The error text could not be sent either, so a short one takes its place and the adapter still
  // gets an answer to T4.
  EXPECT_EQ(repliesTo("T4")[0], json({{"id", "T4"},
                                      {"error",
                                       {{"code", "technique_failed"},
                                        {"message", "The technique failed, and its error exceeds the 1 MiB message limit"}}}}));

  auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].context.adapterID, "com.example.tool");
  EXPECT_FALSE(calls[0].context.traceContext);
  // {"id":"T2","result":} around the result.
  EXPECT_EQ(calls[2].maximumResultBytes, messageLimit - 21);
  EXPECT_EQ(failureOf(request("x.ping")), "success") << "no technique outcome ends the adapter";
}

// The handler holds its answers, so H0 to H31 fill the 32 places and H32 is one too many. It is
// refused while the others still wait, and never reaches the handler.
TEST_F(AdapterProcessTest, AThirtyThirdConcurrentTechniqueRequestIsRefusedAtOnce) {
  json requests = json::array();
  for (int i = 0; i < 33; ++i)
    requests.push_back({{"json", {{"id", "H" + std::to_string(i)}, {"method", "technique.slow"}}}});
  make({{"methods", {{"adapter.start", {{"after", requests}}}}}});
  handler->holding = true;
  ASSERT_EQ(failureOf(start()), "success");
  ASSERT_TRUE(handler->methods.waitForCount(32));
  ASSERT_TRUE(deadlines.pumpUntil([&] { return !repliesTo("H32").empty(); }));
  EXPECT_EQ(repliesTo("H32")[0]["error"],
            json({{"code", "technique_failed"}, {"message", "The adapter has too many technique requests waiting"}}));
  EXPECT_EQ(handler->calls().size(), 32u);
  handler->release();
  // H31 is the last of those held, so its answer shows that the release got through to the end of
  // them.
  ASSERT_TRUE(deadlines.pumpUntil([&] { return !repliesTo("H31").empty(); }));
  EXPECT_EQ(repliesTo("H0")[0], json({{"id", "H0"}, {"result", json::object()}}));
}

TEST_F(AdapterProcessTest, ResultsAreCheckedAgainstTheRequestAndTheAdapter) {
  const std::string otherID = "11111111-2222-3333-4444-555555555555";
  struct Case {
    const char *name;
    json result;
    std::string failure;
  };
  // The "$params." values are filled in by the scripted adapter from the request it received,
  // which is how a fixed script can repeat a random id.
  json good = {{"requestID", "$params.requestID"}, {"clientID", "com.example.tool"}, {"success", true}};
  // Changes one key in a copy, so every case made with it differs from the good result in that key
  // alone.
  auto with = [&](const char *key, const json &value) {
    json changed = good;
    changed[key] = value;
    return changed;
  };
  // Each failure names the method and what was wrong (its start, where the
  // rest names a random id or is the coder's text).
  const std::string fault = std::string(malformedProtocolText) + ": adapter.execute: the result";
  const Case cases[] = {
      {"the request's own result", good, "success"},
      {"another request id", with("requestID", otherID), fault + " answers request " + core::Uuid::parse(otherID)->string()},
      {"another client id", with("clientID", "com.other.tool"), fault + " is of client 'com.other.tool'"},
      {"another client's resulting state", with("resultingState", stateOf("com.other.tool")),
       fault + " has a resulting state of client 'com.other.tool'"},
      {"its own resulting state", with("resultingState", stateOf("com.example.tool")), "success"},
      {"no record at all", json::array(), fault + ": "},
      {"no success", with("success", nullptr), fault + ": success: "},
  };
  // One action serves all cases; the request's id is drawn anew for each, so an answer cannot
  // match by accident.
  domain::ClientAction action;
  action.clientID = domain::ClientID("com.example.tool");
  action.behaviorID = "tool.open";
  for (const auto &c : cases) {
    exits->clear();
    make({{"methods", {{"adapter.execute", {{"result", c.result}}}}}});
    ASSERT_EQ(failureOf(start()), "success") << c.name;
    auto requestID = core::Uuid::random();
    auto trace = observability::ObservabilityTraceContext::newTrace();
    auto executed = run(process->execute(action, requestID, trace));
    EXPECT_TRUE(failureOf(executed).starts_with(c.failure)) << c.name << ": " << failureOf(executed);
    if (executed)
      EXPECT_EQ(executed->requestID, requestID) << c.name;
    else
      ASSERT_TRUE(exits->waitForCount(1)) << c.name << ": the adapter is ended";
    auto sent = bundle->received();
    // The trace given to execute() travels with the message, while a start without one sends no
    // such key.
    ASSERT_TRUE(sent.back().contains("traceContext")) << c.name;
  }
}

// The host compares the token in the answer with the one it asked for. The data is base64, and
// YWJj decodes to "abc".
TEST_F(AdapterProcessTest, AnAssetMustBeTheOneAskedFor) {
  json asset = {{"clientID", "com.example.tool"}, {"token", "$params.token"}, {"mediaType", "image/png"},
                {"data", "YWJj"}};
  make({{"methods", {{"adapter.asset", {{"result", asset}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  auto fetched = run(process->asset(domain::ClientAssetRequest{domain::ClientID("com.example.tool"), "icon"}));
  ASSERT_TRUE(fetched) << failureOf(fetched);
  EXPECT_EQ(fetched->data, core::Data::fromString("abc"));

  // Only the token differs now; client, type and data stay valid, so the refusal can come from
  // nothing else.
  asset["token"] = "another";
  make({{"methods", {{"adapter.asset", {{"result", asset}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  auto wrong = run(process->asset(domain::ClientAssetRequest{domain::ClientID("com.example.tool"), "icon"}));
  EXPECT_EQ(failureOf(wrong), std::string(malformedProtocolText) + ": adapter.asset: the result has another token");
}

TEST_F(AdapterProcessTest, StopFailsTheWaitersAndReturnsWhenStopIsIgnored) {
  make({{"methods", {{"x.a", {{"none", true}}}, {"x.b", {{"none", true}}}, {"adapter.stop", {{"none", true}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  auto a = beginRequest("x.a", 15s);
  auto b = beginRequest("x.b", 15s);
  // Requests are written in order, so once the second has arrived the first has too.
  ASSERT_TRUE(adapterReceived("x.b"));
  auto stopped = begin(process->stop());
  ASSERT_TRUE(adapterReceived("adapter.stop"));
  // The stop must not hang on an adapter that ignores it: it returns after its own deadline. Both
  // waiters report the termination and not a time-out of theirs.
  ASSERT_TRUE(deadlines.waitForArmed(AdapterProcess::stopTimeout));
  deadlines.advance(AdapterProcess::stopTimeout);
  ASSERT_TRUE(stopped->waitForCount(1));
  EXPECT_EQ(failureOf(outcomeOf(a)), terminated);
  EXPECT_EQ(failureOf(outcomeOf(b)), terminated);
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(failureOf(request("x.after")), "The adapter is not running");
}

TEST_F(AdapterProcessTest, AChildThatExitsReportsItsStatusAndKeepsTheHeadOfItsStandardError) {
  make({{"methods", {{"x.wait", {{"none", true}}}, {"x.exit", {{"none", true}, {"before", json::array({{{"stderr", 70'000}}, {{"exit", 3}}})}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  auto waiting = beginRequest("x.wait", 15s);
  ASSERT_TRUE(adapterReceived("x.wait"));
  EXPECT_EQ(failureOf(request("x.exit", 15s)), terminated);
  EXPECT_EQ(failureOf(outcomeOf(waiting)), terminated);
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(exits->values()[0], "1: Adapter exited with status 3");
  // The child writes 70,000 bytes to its standard error; the first 65,536 are kept and 4,464 are
  // dropped. The text can still be read after the child has exited.
  EXPECT_EQ(run(process->standardErrorText()), std::string(65'536, 'e'));
}

TEST_F(AdapterProcessTest, AChildThatIgnoresSigtermIsKilledAndReaped) {
  make({{"ignoreSigterm", true}});
  ASSERT_EQ(failureOf(start()), "success");
  pid_t pid = bundle->launches().at(0)["pid"].get<pid_t>();
  auto stopped = begin(process->stop());
  // The stop returns before the child is gone. The kill waits for the grace period, which passes
  // only when the test advances it.
  ASSERT_TRUE(stopped->waitForCount(1));
  ASSERT_TRUE(deadlines.waitForArmed(automation::StdioProcessChannel::killGrace));
  deadlines.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(exits->waitForCount(1));
  // 9 is SIGKILL, so the child did not leave by itself.
  EXPECT_EQ(exits->values()[0], "1: Adapter exited with status 9");
  // Signal 0 only asks whether the process exists. An unreaped zombie would still answer, so the
  // failure also proves that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "no process, and no zombie";
}

TEST_F(AdapterProcessTest, AnOlderLaunchsLateExitAndOutputLeaveTheNewRunUntouched) {
  // The first child lingers after its stop and writes, as its input ends, a
  // partial line and another client's state.
  json atEnd = json::array({{{"json", notification("adapter.state", stateOf("com.other.tool"))}}, {{"raw", "{\"id\":"}}});
  make({{"ignoreSigterm", true}, {"atEnd", atEnd}});
  ASSERT_EQ(failureOf(start()), "success");
  run(process->stop());
  // The second launch begins while the first child is still alive, which makes its late output and
  // exit possible.
  ASSERT_EQ(failureOf(start()), "success");
  ASSERT_EQ(bundle->launches().size(), 2u);
  // Both children ignore SIGTERM: the kill of each comes with its grace.
  // The first one's end reaches the process once it has been reaped.
  pid_t first = bundle->launches().at(0)["pid"].get<pid_t>();
  // Only the first child has been stopped so far, so only its grace runs out here.
  deadlines.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(automation::testing::eventually([&] { return ::kill(first, 0) != 0; }));
  // Lets the process handle the first child's end before the checks that nothing came of it.
  queue.sync();
  EXPECT_EQ(failureOf(request("x.ping")), "success");
  EXPECT_EQ(states->count(), 0u);
  EXPECT_EQ(exits->count(), 0u) << "the first child's exit is not reported once a second runs";
  run(process->stop());
  // The count of 2 takes in the first child's grace as well; waiting for one could return before
  // the second was armed.
  ASSERT_TRUE(deadlines.waitForArmed(automation::StdioProcessChannel::killGrace, 2));
  deadlines.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(exits->values(), std::vector<std::string>{"2: Adapter exited with status 9"});
}

TEST_F(AdapterProcessTest, AWriteToAClosedInputFailsThatRequestAlone) {
  make({{"methods", {{"adapter.start", {{"after", json::array({{{"closeInput", true}}})}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  // Waits for the child's own record that it closed its input. A ping sent earlier could still be
  // taken, and would not fail.
  ASSERT_TRUE(deadlines.pumpUntil([&] {
    for (const auto &entry : bundle->log())
      if (entry.contains("closedInput"))
        return true;
    return false;
  }));
  auto refused = request("x.ping");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, adapters::AdapterProcessFailure::failed);
  // The system's text for EPIPE, a write with no reader left. It arrives as the detail of a
  // `failed` error, and the child runs on.
  EXPECT_NE(refused.error().description().find("Broken pipe"), std::string::npos) << refused.error().description();
  EXPECT_EQ(exits->count(), 0u);
}

// Unlike a closed input, a child that merely stops reading makes no small write fail, as the pipe
// still has room. Only the unanswered deadline tells, and it ends the child.
TEST_F(AdapterProcessTest, AChildThatStopsReadingTimesOutAndIsEnded) {
  make({{"methods", {{"adapter.start", {{"after", json::array({{{"stopReading", true}}})}}}}}});
  ASSERT_EQ(failureOf(start()), "success");
  auto waiting = beginRequest("x.ping", 10s);
  ASSERT_TRUE(deadlines.waitForArmed(10s));
  deadlines.advance(10s);
  EXPECT_EQ(failureOf(outcomeOf(waiting)), "The adapter request timed out: x.ping did not answer within 10 s");
  ASSERT_TRUE(exits->waitForCount(1));
  EXPECT_EQ(exits->values()[0], "1: Adapter exited with status 15");
}

} // namespace
