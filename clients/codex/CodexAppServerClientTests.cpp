/*
 * Drives the client against a fake Codex runtime, a real child process whose behaviour a test
 * scripts as JSON before the launch that needs it. The client works on a serial queue while the
 * test thread begins tasks, waits for their recorded outcomes, and compares them with the events,
 * the diagnostics and the lines the fake says it read. Time limits run on a virtual clock, so a
 * limit passes when a test advances it, while the child itself runs in real time and has to be
 * waited for. Request ids are counted from the handshake, which takes id 1 on a new client, and
 * several scripts and expectations depend on that count.
 */
#include "clients/codex/CodexAppServerClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "automation/testing/PumpedExecutor.h"
#include "automation/testing/AutomationTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/Recorder.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace std::chrono_literals;
using domain::ClientValue;
using vesk::clients::codex::testing::FakeCodexBundle;
using vesk::clients::codex::testing::jsonValue;

// The clock of the client's waits: virtual, advanced by the test, and
// telling the test when a wait has been armed.
using WatchedDeadlines = vesk::automation::testing::PumpedExecutor;

// Results come in two layers: the outer TaskResult says whether the task produced a value at all,
// and T, usually a CodexResult, says whether the client's operation succeeded.
template <class T>
using Outcome = vesk::testing::Recorder<core::TaskResult<T>>;

// Gives each test a fake bundle, a virtual clock, a queue and recorders. Nothing is launched until
// a test calls makeClient and then start, so scripts and the verifier can be set up first.
class CodexAppServerClientTest : public ::testing::Test {
protected:
  void SetUp() override { bundle.installFake(); }
  void TearDown() override {
    // Stopped before it is dropped, as its owner does: a request still
    // waiting when a test ended early holds the client, whose process would
    // go on posting to the queue after the fixture is gone.
    if (client)
      stop();
    // The order matters: the client is let go first, then sync waits for what is already on the
    // queue, so that work posted earlier has run before the members it may use are destroyed.
    client.reset();
    queue.sync();
  }

  // Reads `verify` at the moment of the call, so a test that wants another verifier must set it
  // before. A second call replaces the client but keeps the same recorders, which then hold
  // entries from both.
  void makeClient(std::size_t maximumLineBytes = CodexAppServerLineReader::defaultMaximumLineBytes) {
    CodexAppServerClientDependencies dependencies(bundle.workspace(), queue, deadlines);
    dependencies.verifyRuntime = verify;
    dependencies.maximumLineBytes = maximumLineBytes;
    // The callbacks copy the shared pointer instead of capturing `this`, so a late call still
    // finds a live recorder whatever has become of the fixture.
    dependencies.onDiagnostic = [diagnostics = diagnostics](const CodexAppServerDiagnostic &diagnostic) {
      diagnostics->add(diagnostic);
    };
    client = CodexAppServerClient::make(std::move(dependencies));
    // The handler is installed through the queue, ahead of any start posted later, so the first
    // event of a new process is already recorded.
    client->setOnEvent([events = events](const CodexAppServerEvent &event) { events->add(event); });
  }

  // Starts a task; its outcome is recorded when it ends.
  template <class T>
  std::shared_ptr<Outcome<T>> begin(core::Task<T> task) {
    // Shared with the completion, which may run after the test has returned early from a failed
    // assertion and must still have somewhere to put its result.
    auto outcome = std::make_shared<Outcome<T>>();
    core::start(queue, std::move(task), [outcome](core::TaskResult<T> result) { outcome->add(std::move(result)); });
    return outcome;
  }
  // Blocks the test thread until the task has ended. A task that gives no value becomes a
  // `terminated` error with the text "no outcome", so callers can inspect a result in every case;
  // T must therefore be constructible from an Unexpected error.
  template <class T>
  static T outcomeOf(const std::shared_ptr<Outcome<T>> &outcome) {
    EXPECT_TRUE(outcome->waitForCount(1));
    auto values = outcome->values();
    if (values.empty() || !values.front())
      return core::Unexpected(CodexAppServerError(CodexAppServerFailure::terminated, "no outcome"));
    // Removes only the outer layer. The value returned may still be an error of the client, which
    // the caller checks.
    return *values.front();
  }
  template <class T>
  T run(core::Task<T> task) {
    return outcomeOf(begin(std::move(task)));
  }

  CodexResult<CodexRuntimeInfo> start() { return run(client->start()); }
  // The 20 s are virtual: they do not run out while the test merely waits, so a slow machine
  // cannot turn an answer into a timeout.
  CodexResult<ClientValue> request(const std::string &method, ClientValue params = ClientValue::object({}),
                                   bool discardResult = false) {
    return run(client->request(method, std::move(params), discardResult, 20s));
  }
  // Returns while the request is still waiting, for tests that go on to advance the clock, stop
  // the client or end the child before looking at the outcome.
  std::shared_ptr<Outcome<CodexResult<ClientValue>>> beginRequest(const std::string &method,
                                                                  core::Nanoseconds timeout = 20s,
                                                                  bool discardResult = false) {
    return begin(client->request(method, ClientValue::object({}), discardResult, timeout));
  }
  // Waits by itself because a task of void has no value that outcomeOf could return.
  void stop() {
    auto done = begin(client->stop());
    EXPECT_TRUE(done->waitForCount(1));
  }

  // Ids in the order the fake read them, over all its launches. Notifications carry no id and are
  // left out: after a handshake and one request there are three lines but two ids.
  std::vector<ClientValue> receivedIDs() {
    std::vector<ClientValue> ids;
    for (const auto &line : bundle.received())
      if (line.asObject()->contains("id"))
        ids.push_back(line.asObject()->at("id"));
    return ids;
  }

  // Members are destroyed in reverse order, so the bundle, the clock and the queue, which the
  // client uses by reference, are declared before `client` and outlive the fixture's hold on it.
  FakeCodexBundle bundle;
  WatchedDeadlines deadlines;
  core::SerialQueue queue{"codex client test"};
  CodexRuntimeVerifier verify = acceptEveryCodexRuntime;
  std::shared_ptr<vesk::testing::Recorder<CodexAppServerEvent>> events =
      std::make_shared<vesk::testing::Recorder<CodexAppServerEvent>>();
  std::shared_ptr<vesk::testing::Recorder<CodexAppServerDiagnostic>> diagnostics =
      std::make_shared<vesk::testing::Recorder<CodexAppServerDiagnostic>>();
  std::shared_ptr<CodexAppServerClient> client;
};

const ClientValue emptyObject = ClientValue::object({});

TEST_F(CodexAppServerClientTest, TheHandshakeSendsTheExactLinesAndIdsRiseAcrossRestarts) {
  makeClient();
  auto started = start();
  ASSERT_TRUE(started) << started.error().description();
  // The expected path is canonical, with links resolved, so the comparison holds even where the
  // temporary location is reached through a link.
  EXPECT_EQ(started->executablePath, std::filesystem::canonical(bundle.runtime()).string());
  EXPECT_EQ(started->version, "codex-cli 0.0.0-fake");

  auto launches = bundle.serverLaunches();
  ASSERT_EQ(launches.size(), 1u);
  const auto &launch = *launches[0].asObject();
  EXPECT_EQ(launch.at("arguments"), jsonValue(R"(["app-server","--stdio"])"));
  EXPECT_EQ(launch.at("environment"), jsonValue(R"(["PATH=/usr/bin:/bin"])")) << "nothing is inherited";
  EXPECT_EQ(*launch.at("workingDirectory").asString(), std::filesystem::current_path().string());

  // The fake records lines as it reads them; an answer shows it has read
  // everything sent before.
  ASSERT_TRUE(request("thread/list", jsonValue(R"({"limit":6})")));
  auto lines = bundle.received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], jsonValue(R"({"id":1,"method":"initialize","params":{
      "clientInfo":{"name":"vesk_nimbo_helper","title":"VESK Nimbo Helper","version":"0.3.0"},
      "capabilities":{"experimentalApi":false}}})"));
  // The notification has no id and uses none up, which is why the request after it has id 2.
  EXPECT_EQ(lines[1], jsonValue(R"({"method":"initialized","params":{}})"));
  EXPECT_EQ(lines[2], jsonValue(R"({"id":2,"method":"thread/list","params":{"limit":6}})"));

  // A second start finds the process running: a fresh version, no handshake.
  bundle.writeScript(R"({"version":{"stdout":"0.5.0\n"}})");
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->executablePath, started->executablePath);
  // The script printed "0.5.0" and a newline; the version is reported without the line ending.
  EXPECT_EQ(again->version, "0.5.0");
  ASSERT_TRUE(request("account/read"));
  // Reading the version runs the executable again, but not as a server, so the count of server
  // launches stays at 1.
  EXPECT_EQ(bundle.serverLaunches().size(), 1u);
  lines = bundle.received();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], jsonValue(R"({"id":3,"method":"account/read","params":{}})"));

  // Stopped, a request fails at once and uses no id; the ids carry on.
  stop();
  auto refused = request("model/list");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodexAppServerFailure::terminated);
  EXPECT_EQ(refused.error().description(), "Codex App Server stopped");
  ASSERT_TRUE(start());
  ASSERT_TRUE(request("model/list"));
  EXPECT_EQ(bundle.serverLaunches().size(), 2u);
  // 1 is the first initialize, 2 thread/list, 3 account/read, 4 the second initialize and 5 the
  // last model/list. Had the refused model/list taken an id, the restart would have begun at 5.
  EXPECT_EQ(receivedIDs(), (std::vector<ClientValue>{ClientValue::number(1), ClientValue::number(2),
                                                     ClientValue::number(3), ClientValue::number(4),
                                                     ClientValue::number(5)}));
}

// "first" is scripted to get no answer of its own; "second" then writes both answers in one piece.
// The literal ids 2 and 3 in the script hold because initialize took 1 and the two requests are
// begun in that order.
TEST_F(CodexAppServerClientTest, ResponsesCompleteTheirCallersInOrderHoweverTheyAreCut) {
  bundle.writeScript(R"({"methods":{
      "first":[],
      "second":[{"text":"{\"id\":2,\"result\":\"a\"}\n{\"id\":3,\"result\":\"b\"}\n"}],
      "split":[{"text":"{\"id\":$ID,\"result\":{\"list\":[1,2,3]}}\n","chunkBytes":11,"pauseMs":20}]}})");
  makeClient();
  ASSERT_TRUE(start());
  auto order = std::make_shared<vesk::testing::Recorder<std::string>>();
  auto named = [this, order](std::string method) {
    // The lambda captures nothing and takes what it needs as parameters. A coroutine copies its
    // parameters into its frame, whereas captures belong to the lambda object, which is gone once
    // `named` returns and the task is still running.
    auto task = [](std::shared_ptr<CodexAppServerClient> c, std::string m,
                   std::shared_ptr<vesk::testing::Recorder<std::string>> log) -> core::Task<CodexResult<ClientValue>> {
      auto result = co_await c->request(m, ClientValue::object({}), false, 20s);
      // Logged after the await, so the log shows the order in which callers were resumed, not the
      // order of sending.
      log->add(m);
      co_return result ? *result : core::Unexpected(CodexAppServerError(CodexAppServerFailure::terminated));
    };
    return begin(task(client, std::move(method), order));
  };
  auto first = named("first");
  auto second = named("second");
  EXPECT_EQ(*outcomeOf(first), ClientValue::string("a"));
  EXPECT_EQ(*outcomeOf(second), ClientValue::string("b"));
  EXPECT_EQ(order->values(), (std::vector<std::string>{"first", "second"}));

  // With id 4 the line is 35 bytes including its newline, so chunks of 11 arrive as 11, 11, 11 and
  // 2, and no chunk but the last completes it.
  auto split = request("split");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, jsonValue(R"({"list":[1,2,3]})"));
  // "split" is not logged, so a count of 2 also shows that neither earlier caller was resumed
  // again.
  EXPECT_EQ(order->count(), 2u) << "a split response completes once";
}

// The presence of a `result` decides, not its value: null and false are successes, and a result
// wins over an error beside it. An error without a message of its own gets the general text.
TEST_F(CodexAppServerClientTest, AResultOfAnyKindOrAnErrorAnswersTheRequest) {
  bundle.writeScript(R"({"methods":{
      "null":[{"result":null}],
      "rpc":[{"error":{"message":"no such thread","code":-32600}}],
      "stringError":[{"error":"broken"}],
      "resultAndError":[{"text":"{\"id\":$ID,\"result\":false,\"error\":{\"message\":\"x\"}}\n"}]}})");
  makeClient();
  ASSERT_TRUE(start());
  struct Case {
    const char *method;
    // Empty when the request must fail, in which case `errorText` is compared instead.
    std::optional<ClientValue> result;
    std::string errorText;
  };
  const Case cases[] = {
      {"null", ClientValue::null(), ""},
      {"resultAndError", ClientValue::boolean(false), ""},
      {"unscripted", emptyObject, ""},
      {"rpc", std::nullopt, "no such thread"},
      {"stringError", std::nullopt, "Codex App Server request failed"},
  };
  for (const auto &c : cases) {
    auto answer = request(c.method);
    if (c.result) {
      ASSERT_TRUE(answer) << c.method;
      EXPECT_EQ(*answer, *c.result) << c.method;
    } else {
      ASSERT_FALSE(answer) << c.method;
      EXPECT_EQ(answer.error().kind, CodexAppServerFailure::rpc) << c.method;
      EXPECT_EQ(answer.error().description(), c.errorText) << c.method;
    }
  }
}

TEST_F(CodexAppServerClientTest, ARequestThatCannotBeWrittenFailsAloneAndTheProcessGoesOn) {
  makeClient();
  ASSERT_TRUE(start());
  // The byte 0xFF cannot occur in UTF-8, so the message has no valid JSON form and is refused
  // before anything reaches the child.
  auto refused = request("thread/list", ClientValue::object({{"cursor", ClientValue::string("\xFF")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodexAppServerFailure::processFailed);
  auto next = request("thread/list");
  ASSERT_TRUE(next);
  EXPECT_EQ(bundle.received().back(), jsonValue(R"({"id":3,"method":"thread/list","params":{}})"))
      << "the refused request used id 2, and sent nothing";
  // initialize, initialized and the second thread/list. The child had read everything before its
  // answer, so a partly sent line would have shown up here.
  EXPECT_EQ(bundle.received().size(), 3u);
}

TEST_F(CodexAppServerClientTest, ALateAnswerAfterTheTimeLimitIsDropped) {
  bundle.writeScript(R"({"methods":{
      "slow":[{"hold":"release"},{"result":"late"}],
      "release":[{"result":"done"}]}})");
  makeClient();
  ASSERT_TRUE(start());
  auto slow = beginRequest("slow", 1s);
  // The clock may move only once the wait is armed. Advanced earlier, it would leave a limit
  // counted from the new time, and the request would never time out.
  ASSERT_TRUE(deadlines.waitForArmed(1s));
  deadlines.advance(1s);
  auto timedOut = outcomeOf(slow);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind, CodexAppServerFailure::timeout);
  EXPECT_EQ(timedOut.error().description(), "Codex App Server request timed out");

  // The fake answers "slow" just before "release".
  auto released = request("release");
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, ClientValue::string("done"));
  // The late answer was written before the answer to "release", so by now the client has read it;
  // the count still being 1 shows that it resumed nobody.
  EXPECT_EQ(slow->count(), 1u);
  EXPECT_EQ(receivedIDs().size(), 3u);
}

// The script mixes lines to drop with lines to pass on: text that is not JSON, an array, an empty
// object, answers to ids that nobody waits for and a method that is not a string produce nothing,
// and the caller's own answer still gets through after them.
TEST_F(CodexAppServerClientTest, ServerRequestsAndNotificationsBecomeEventsAndOtherLinesAreDropped) {
  bundle.writeScript(R"({"methods":{"poke":[{"text":
      "not json\n[1]\n{}\n{\"id\":\"r\",\"result\":{}}\n{\"id\":99,\"result\":{}}\n{\"method\":7}\n{\"id\":\"u1\",\"method\":\"item/tool/requestUserInput\",\"params\":{\"questions\":[]}}\n{\"method\":\"turn/completed\"}\n"},
      {"result":"poked"}]}})");
  makeClient();
  ASSERT_TRUE(start());
  auto poked = request("poke");
  ASSERT_TRUE(poked);
  EXPECT_EQ(*poked, ClientValue::string("poked"));
  ASSERT_TRUE(events->waitForCount(2));
  // A method with an id becomes a request that keeps its id as sent, here a string; one without an
  // id becomes a notification. Missing params are delivered as an empty object.
  EXPECT_EQ(events->values(),
            (std::vector<CodexAppServerEvent>{
                CodexAppServerEventRequest{ClientValue::string("u1"), "item/tool/requestUserInput",
                                           jsonValue(R"({"questions":[]})")},
                CodexAppServerEventNotification{"turn/completed", emptyObject}}));
}

// The detail is the child's standard error without its final newline, or the exit status when it
// wrote nothing there. The same detail reaches each waiting caller and the one terminated event.
TEST_F(CodexAppServerClientTest, AnExitFailsTheWaitingCallersAndIsReportedOnce) {
  struct Case {
    const char *exit;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"exit":1})", "exit 1"},
      {R"({"exit":3,"stderr":"panic: lost the thread\n"})", "panic: lost the thread"},
  };
  for (const auto &c : cases) {
    bundle.writeScript(std::string(R"({"methods":{"first":[],"die":[)") + c.exit + "]}}");
    makeClient();
    // Both rounds share the recorder, so the first round's event must not count towards the
    // second.
    events->clear();
    ASSERT_TRUE(start());
    // Never answered, so it is still waiting when "die" ends the process and must fail along with
    // it.
    auto first = beginRequest("first");
    auto die = beginRequest("die");
    for (const auto &outcome : {first, die}) {
      auto failed = outcomeOf(outcome);
      ASSERT_FALSE(failed) << c.detail;
      EXPECT_EQ(failed.error().kind, CodexAppServerFailure::processFailed);
      EXPECT_EQ(failed.error().description(), "Codex App Server failed: " + c.detail);
    }
    ASSERT_TRUE(events->waitForCount(1));
    EXPECT_EQ(events->values(), std::vector<CodexAppServerEvent>{CodexAppServerEventTerminated{c.detail}});
    auto afterwards = request("first");
    ASSERT_FALSE(afterwards);
    // The callers caught by the exit got `processFailed`; one that comes later finds no process
    // and gets `terminated`, without a second event.
    EXPECT_EQ(afterwards.error().kind, CodexAppServerFailure::terminated);
    EXPECT_EQ(events->count(), 1u);
    client.reset();
    queue.sync();
  }
}

TEST_F(CodexAppServerClientTest, StopFailsTheWaitingCallersAndTheExitThatFollowsIsSilent) {
  bundle.writeScript(R"({"methods":{"first":[]}})");
  makeClient();
  ASSERT_TRUE(start());
  auto first = beginRequest("first");
  // Two waits of 20 s, because the handshake's limit has the same length: the second shows that
  // "first" has really been sent and is waiting.
  ASSERT_TRUE(deadlines.waitForArmed(20s, 2));
  stop();
  auto stopped = outcomeOf(first);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, CodexAppServerFailure::terminated);
  // The diagnostic marks the moment the old process's exit was handled. Checking for events before
  // it would prove nothing, as the exit might still be on its way.
  ASSERT_TRUE(diagnostics->waitForCount(1));
  EXPECT_EQ(diagnostics->values().front().kind, CodexAppServerDiagnostic::Kind::staleExitReport);
  queue.sync();
  EXPECT_EQ(events->count(), 0u);
}

TEST_F(CodexAppServerClientTest, ADiscardedResultIsSkippedFromItsHeadWhileAnyOtherSpellingIsDecoded) {
  // The limit is below the long lines: a line that were held whole would
  // be skipped and its request would time out.
  bundle.writeScript(R"({"methods":{
      "big":[{"text":"{\"id\":$ID,\"result\":{\"blob\":\"$FILL\"}}\n","fill":300000,"chunkBytes":4096}],
      "spaced":[{"text":"{\"id\": $ID,\"result\":\"$FILL\"}\n","fill":50000,"chunkBytes":4096}]}})");
  makeClient(64 * 1024);
  ASSERT_TRUE(start());
  // Ten requests take ids 2 to 11, so "big" gets 12 and the quick test of the head has to cope
  // with an id of two digits.
  for (int filler = 2; filler < 12; ++filler)
    ASSERT_TRUE(request("noop"));
  // The body of 300,000 bytes is far over the limit of 65,536, so this succeeds only if the result
  // is passed over as it arrives and not held.
  auto big = request("big", emptyObject, true);
  ASSERT_TRUE(big) << big.error().description();
  EXPECT_EQ(*big, emptyObject);
  EXPECT_EQ(receivedIDs().back(), ClientValue::number(12));

  // The space after the colon makes the head fail the quick test. The line is then held and
  // decoded, which its 50,000 bytes allow, and the caller gets the real value although it asked
  // for a discarded one.
  auto spaced = request("spaced", emptyObject, true);
  ASSERT_TRUE(spaced) << spaced.error().description();
  EXPECT_EQ(*spaced, ClientValue::string(std::string(50000, 'x')));
  queue.sync();
  EXPECT_EQ(diagnostics->count(), 0u);
}

// The line of over 100,000 bytes passes the limit of 65,536 and arrives in many chunks, yet gives
// one diagnostic. The notification right behind it shows that reading resumes at the next line.
TEST_F(CodexAppServerClientTest, ALineOverTheLimitIsSkippedOnceAndItsRequestTimesOutOnVirtualTime) {
  bundle.writeScript(R"({"methods":{
      "huge":[{"text":"{\"id\":$ID,\"result\":\"$FILL\"}\n{\"method\":\"after/long\"}\n","fill":100000,"chunkBytes":4096}]}})");
  makeClient(64 * 1024);
  ASSERT_TRUE(start());
  auto huge = beginRequest("huge");
  ASSERT_TRUE(events->waitForCount(1));
  EXPECT_EQ(events->values().front(), CodexAppServerEvent(CodexAppServerEventNotification{"after/long", emptyObject}));
  // No wait is needed: the skipped line came before the notification, whose event has already been
  // recorded.
  ASSERT_EQ(diagnostics->count(), 1u);
  EXPECT_EQ(diagnostics->values().front().kind, CodexAppServerDiagnostic::Kind::lineTooLong);

  deadlines.advance(19s);
  ASSERT_TRUE(queue.isCurrent() == false);
  // Lets a timeout that fired too early reach the recorder before the count is read; without it
  // the check could pass by luck.
  queue.sync();
  EXPECT_EQ(huge->count(), 0u) << "19 s is within the limit";
  deadlines.advance(1s);
  auto timedOut = outcomeOf(huge);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind, CodexAppServerFailure::timeout);
}

// Waits for a process to end through a pidfd, which becomes readable when the process exits, even
// before it is reaped. The wait is bounded in real time because the kernel knows nothing of the
// virtual clock.
bool processEnds(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    return errno == ESRCH; // already reaped
  pollfd entry{pidfd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(vesk::testing::eventBound).count()));
  ::close(pidfd);
  // Zero means the bound ran out and -1 that poll failed; both count as not ended.
  return ready == 1;
}

TEST_F(CodexAppServerClientTest, AHandshakeThatTimesOutStopsItsProcessAndTheNextStartLaunchesAnew) {
  // The first runtime ignores SIGTERM, so it ends only at the kill after
  // the grace: its exit report then arrives while its successor runs.
  bundle.writeScript(R"({"ignoreTerm":true,"methods":{"initialize":[]},
      "onStart":[{"text":"{\"method\":\"fake/ready\"}\n"}]})");
  makeClient();
  // Begun without waiting, since initialize is never answered and the start cannot finish until
  // the clock is advanced below.
  auto first = begin(client->start());
  // Ready: it has recorded its launch and ignores SIGTERM.
  ASSERT_TRUE(events->waitForCount(1));
  ASSERT_TRUE(deadlines.waitForArmed(20s));
  deadlines.advance(20s);
  auto failed = outcomeOf(first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CodexAppServerFailure::timeout);
  ASSERT_EQ(bundle.serverLaunches().size(), 1u);
  auto oldPid = static_cast<pid_t>(*bundle.serverLaunches()[0].asObject()->at("pid").asNumber());

  // Written before the second start so that the new process answers its handshake; the old one is
  // still alive at this point.
  bundle.writeScript("{}");
  auto second = start();
  ASSERT_TRUE(second) << second.error().description();
  auto launches = bundle.serverLaunches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(*launches[1].asObject()->at("pid").asNumber(), oldPid);
  EXPECT_EQ(receivedIDs(), (std::vector<ClientValue>{ClientValue::number(1), ClientValue::number(2)}))
      << "the new process got its own initialize";

  deadlines.advance(1s); // the grace after stop: the old process is killed
  EXPECT_TRUE(processEnds(oldPid));
  ASSERT_TRUE(diagnostics->waitForCount(1));
  EXPECT_EQ(diagnostics->values().front().kind, CodexAppServerDiagnostic::Kind::staleExitReport);
  // The old process's exit has just been reported, so an answer now shows that the report did not
  // clear the new channel.
  auto alive = request("ping");
  ASSERT_TRUE(alive) << alive.error().description();
  const std::vector<CodexAppServerEvent> onlyReady = {CodexAppServerEventNotification{"fake/ready", emptyObject}};
  EXPECT_EQ(events->values(), onlyReady) << "no terminated event";
}

// Two requests reach the same limit with different outcomes. The child read "hang/up" whole, so
// that caller merely times out; "big" is still partly unwritten, which condemns the process and
// fails its caller with the reason.
TEST_F(CodexAppServerClientTest, AChildThatStopsReadingIsGivenUpWhenARequestItNeverTookReachesItsLimit) {
  bundle.writeScript(R"({"methods":{"hang/up":[{"stopReading":true}]}})");
  makeClient();
  ASSERT_TRUE(start());
  const auto pid = static_cast<pid_t>(*bundle.serverLaunches().at(0).asObject()->at("pid").asNumber());
  auto hung = beginRequest("hang/up");
  // Waits until the fake has recorded "hang/up", so that its bytes count as taken before the large
  // request begins to fill the pipe.
  ASSERT_TRUE(vesk::automation::testing::eventually([&] { return !receivedIDs().empty() && bundle.received().size() == 3; }))
      << "initialize, initialized, hang/up";
  // More than a pipe holds: the child never takes it whole, and the client
  // goes on meanwhile.
  auto big = begin(client->request("big", ClientValue::object({{"text", ClientValue::string(std::string(300'000, 'x'))}}),
                                   false, 20s));
  ASSERT_TRUE(deadlines.waitForArmed(20s, 3)) << "initialize, hang/up, big";

  deadlines.advance(20s);
  auto slow = outcomeOf(hung);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, CodexAppServerFailure::timeout) << "taken, but never answered";
  auto refused = outcomeOf(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodexAppServerFailure::processFailed);
  EXPECT_EQ(refused.error().description(), "Codex App Server failed: The Codex App Server stopped reading its input");
  ASSERT_TRUE(events->waitForCount(1));
  EXPECT_EQ(events->values(), (std::vector<CodexAppServerEvent>{
                                  CodexAppServerEventTerminated{CodexAppServerClient::stoppedReadingDetail}}));
  deadlines.advance(1s); // past the grace after the stop
  EXPECT_TRUE(processEnds(pid));
  auto afterwards = request("ping");
  ASSERT_FALSE(afterwards);
  EXPECT_EQ(afterwards.error().kind, CodexAppServerFailure::terminated);

  bundle.writeScript("{}");
  ASSERT_TRUE(start()) << "the next start launches a new process";
  EXPECT_TRUE(request("ping"));
}

TEST_F(CodexAppServerClientTest, AFloodOfOutputWaitsInTheChildsPipeWhileTheClientIsBusy) {
  constexpr int lines = 40'000; // some 2.4 MB: over twice what the channel and the pipe hold
  // Each line is 62 bytes with its newline, so 40,000 of them make 2,480,000 bytes. The real
  // answer comes after the last one.
  bundle.writeScript(std::string(R"({"methods":{"flood":[{"text":"{\"method\":\"thread/status/changed\",)") +
                     R"(\"params\":{\"threadId\":\"t1\"}}\n","repeat":)" + std::to_string(lines) +
                     R"(},{"result":"flooded"}]}})");
  makeClient();
  auto started = start();
  ASSERT_TRUE(started) << started.error().description();
  const auto pid = static_cast<pid_t>(*bundle.serverLaunches().at(0).asObject()->at("pid").asNumber());
  // The first event holds the client's queue until the test lets go. The
  // handler shares the gate, so that events still on the client's queue
  // after a failed assertion find it rather than this finished frame.
  struct Gate {
    vesk::testing::ChangeSignal signal;
    // Read and written through `signal`, since the handler runs on the client's queue and the test
    // on its own thread.
    bool open = false;
    int seen = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Replaces the fixture's recording handler before the flood begins. Once the gate is open the
  // wait returns at once, and the remaining events are simply counted.
  client->setOnEvent([gate](const CodexAppServerEvent &) {
    gate->signal.change([&] { ++gate->seen; });
    gate->signal.waitUntil([&] { return gate->open; });
  });
  // Whatever fails below, the gate opens before the client goes, so that a
  // failure is reported rather than the held queue hanging the test.
  struct OpenAtEnd {
    Gate &gate;
    // Runs at every exit from the test body, and so before TearDown, whose stop needs the queue
    // that the handler is holding.
    ~OpenAtEnd() {
      gate.signal.change([&] { gate.open = true; });
    }
  } openAtEnd{*gate};
  auto flood = beginRequest("flood");
  // Exactly 1: the handler has not returned from the first event, so the queue cannot deliver a
  // second.
  ASSERT_TRUE(gate->signal.waitUntil([&] { return gate->seen == 1; }));
  // The client reads no further than its bound: the child waits on its
  // pipe with most of its output unwritten.
  ASSERT_TRUE(vesk::automation::testing::eventually([&] {
    return vesk::automation::testing::blockedWritingItsOutput(pid);
  }));

  gate->signal.change([&] { gate->open = true; });
  // A loaded machine takes its time over the flood: the test waits while
  // the events keep coming, and fails only when they stop.
  for (int reached = 1; reached < lines;) {
    const int before = reached;
    // The predicate stores the latest count in `reached` as it tests it, so each round demands
    // progress beyond `before` instead of the whole flood within one wait.
    ASSERT_TRUE(gate->signal.waitUntil([&] { return (reached = gate->seen) > before; }))
        << "the events stopped after " << before;
  }
  auto flooded = outcomeOf(flood);
  ASSERT_TRUE(flooded) << flooded.error().description();
  EXPECT_EQ(*flooded, ClientValue::string("flooded"));
  // Equality, not a minimum: no event was lost while the child was blocked, and none was delivered
  // twice.
  gate->signal.read([&] { EXPECT_EQ(gate->seen, lines); });
}

TEST_F(CodexAppServerClientTest, StartFailsBeforeLaunchingWhenTheRuntimeIsMissingRefusedOrUnreadable) {
  struct Case {
    const char *name;
    std::function<void(FakeCodexBundle &, CodexRuntimeVerifier &)> arrange;
    CodexAppServerFailure failure;
    // How often the executable was run for any purpose: 0 when the verifier refuses it first, 1
    // when the version read fails and no server follows.
    std::size_t runs;
  };
  const Case cases[] = {
      {"refused by the verifier",
       [](FakeCodexBundle &, CodexRuntimeVerifier &v) { v = [](const std::filesystem::path &) { return false; }; },
       CodexAppServerFailure::executableMissing, 0},
      {"the version exits 2",
       [](FakeCodexBundle &b, CodexRuntimeVerifier &) { b.writeScript(R"({"version":{"status":2}})"); },
       CodexAppServerFailure::processFailed, 1},
  };
  for (const auto &c : cases) {
    // A bundle for each case, so the count of runs starts from zero.
    FakeCodexBundle local;
    local.installFake();
    // Undoes the refusing verifier of the case before, which would otherwise stop the next one
    // ahead of its version read.
    verify = acceptEveryCodexRuntime;
    c.arrange(local, verify);
    CodexAppServerClientDependencies dependencies(local.workspace(), queue, deadlines);
    dependencies.verifyRuntime = verify;
    auto localClient = CodexAppServerClient::make(std::move(dependencies));
    auto started = run(localClient->start());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind, c.failure) << c.name;
    EXPECT_EQ(local.runs(), c.runs) << c.name << ": nothing but the version ran";
    // The client refers to the workspace inside `local`, so it is released and the queue emptied
    // before `local` goes out of scope.
    localClient.reset();
    queue.sync();
  }
}

} // namespace
