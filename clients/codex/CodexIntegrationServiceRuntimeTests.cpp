// The Codex service over the real app-server client and the fake runtime
// as a real child, on virtual time: the service's timers and the client's
// time limits follow one manual clock, which the test moves only once the
// wait it means to end has been armed.

#include "clients/codex/CodexIntegrationService.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/ProcessEnded.h"
#include "test_support/Recorder.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::ClientValue;
using domain::CodexServicePhase;
using domain::CodexServiceStatus;

using vesk::testing::processHasEnded;

// Reads the process id out of one launch record. Nothing is checked first: the record must be an
// object with a numeric "pid", so call it only on entries of serverLaunches().
pid_t pidOf(const ClientValue &launch) { return static_cast<pid_t>(*launch.asObject()->at("pid").asNumber()); }

// Each test drives one service through a script that the fake runtime follows. The usual order is
// startWith, a wait for the state of interest with pumpUntil or settlesIn, then a move of the
// clock. Nothing advances by itself, so a test that forgets to advance sees no poll, no restart
// and no expired limit.
class CodexServiceRuntimeTest : public ::testing::Test {
protected:
  // Copying the runtime does not yet make the application findable. That takes bundle.install(),
  // which startWith calls and the missing-application test leaves out.
  void SetUp() override { bundle.copyFake(bundle.runtime()); }
  // Releases the objects in the reverse of the order build() made them, then drains the queue
  // while the fixture's members still exist. A test that has already reset its service skips the
  // stop.
  void TearDown() override {
    if (service)
      stopService();
    service.reset();
    connection.reset();
    client.reset();
    queue.sync();
  }

  // Can be called again within one test, and replaces the client, connection and service each
  // time. The event and status lists are not cleared, so they go on growing across the rebuilds.
  void build() {
    CodexAppServerClientDependencies clientDependencies(bundle.workspace(), queue, main);
    client = CodexAppServerClient::make(std::move(clientDependencies));
    connection = std::make_shared<CodexAppServerClientConnection>(client, queue);
    CodexServiceHarness harness(main, desktop, defaults, log);
    harness.dependencies.appServer = connection;
    harness.dependencies.threadOpener = std::make_shared<RefusingOpener>();
    // The callback holds its own shared pointer to the list rather than the fixture, so an event
    // delivered late still has somewhere to go.
    harness.environment.recordEvent = [events = events](const CodexIntegrationEvent &event) {
      events->push_back(event);
    };
    service = harness.make();
    // Keeps a status only when it differs from the last one kept. A snapshot that changes just the
    // catalogue or the slots adds nothing, so ready followed by ready with a catalogue leaves one
    // entry.
    service->onSnapshot = [statuses = statuses](const domain::CodexStateSnapshot &snapshot) {
      if (statuses->empty() || statuses->back() != snapshot.service)
        statuses->push_back(snapshot.service);
    };
  }
  // The script is written before the start because the runtime reads it when it is launched. A
  // script written later reaches the next launch, which is how the restart tests change the
  // runtime's behaviour.
  void startWith(const std::string &script) {
    bundle.writeScript(script);
    bundle.install();
    build();
    service->start();
  }
  // Stops the service and waits until its channels have stopped, so that
  // no task of this run is left holding the client.
  void stopService() { EXPECT_TRUE(stopServiceAndChannels(*service, main, log, queue)); }
  CodexServicePhase phase() const { return service->snapshot().service.phase; }
  bool settlesIn(CodexServicePhase expected) {
    return main.pumpUntil([&] { return phase() == expected; });
  }
  // Resolves symbolic links, so that a bundle under a linked temporary directory still compares
  // equal to the path the service reports.
  std::string runtimePath() const { return std::filesystem::canonical(bundle.runtime()).string(); }
  // Counts over everything the bundle has recorded, across all launches of the runtime, so a
  // second handshake makes count("initialize") 2. Records without a method are passed over.
  std::size_t count(const std::string &method) const {
    std::size_t found = 0;
    for (const auto &line : bundle.received())
      if (auto *object = line.asObject(); object && object->count("method") &&
                                          object->at("method") == ClientValue::string(method))
        ++found;
    return found;
  }

  // The declaration order matters: the desktop is built on the executor, and destruction in
  // reverse order lets go of the service, connection and client before the queue, the executor and
  // the bundle.
  FakeCodexBundle bundle;
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  core::SerialQueue queue{"codex service test"};
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<CodexIntegrationEvent>> events = std::make_shared<std::vector<CodexIntegrationEvent>>();
  std::shared_ptr<std::vector<CodexServiceStatus>> statuses = std::make_shared<std::vector<CodexServiceStatus>>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<CodexAppServerClientConnection> connection;
  std::shared_ptr<CodexIntegrationService> service;
};

// The default model is deliberately the second entry and its default effort is not the first one
// listed. A selection made by position would give gpt-a, or gpt-b with medium, and be noticed.
constexpr const char *catalogueScript = R"({"methods":{
  "account/read":[{"result":{"requiresOpenaiAuth":true,"account":{"email":"a@example.com","type":"chatgpt"}}}],
  "model/list":[{"result":{"data":[
    {"id":"gpt-a","displayName":"GPT A","supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
    {"id":"gpt-b","displayName":"GPT B","isDefault":true,"defaultReasoningEffort":"high",
     "supportedReasoningEfforts":[{"reasoningEffort":"medium"},{"reasoningEffort":"high"}]}]}}]}})";

TEST_F(CodexServiceRuntimeTest, TheRoadPublishesEachStatusThenTheCatalogueAndItsDefaultSelection) {
  startWith(catalogueScript);
  // Waits for the catalogue and not for the ready phase, since ready is published before the
  // catalogue has been read.
  ASSERT_TRUE(main.pumpUntil([&] { return !service->snapshot().modelCatalog.empty(); }));
  const std::string path = runtimePath();
  EXPECT_EQ(*statuses, (std::vector<CodexServiceStatus>{
                           {CodexServicePhase::starting, std::nullopt, std::nullopt, std::nullopt,
                            "Starting the background task reader"},
                           {CodexServicePhase::starting, path, "codex-cli 0.0.0-fake", "a@example.com",
                            "Reading ChatGPT tasks"},
                           {CodexServicePhase::ready, path, "codex-cli 0.0.0-fake", "a@example.com",
                            "Observing ChatGPT tasks in the background"},
                       }));
  const auto &snapshot = service->snapshot();
  ASSERT_EQ(snapshot.modelCatalog.size(), 2u);
  EXPECT_EQ(snapshot.selectedModelID, "gpt-b");
  EXPECT_EQ(snapshot.selectedReasoningEffort, "high");
  EXPECT_TRUE(service->isPolling());

  // What the runtime was asked, exactly.
  std::vector<ClientValue> asked;
  // Requests carry an id and notifications do not, so this keeps the requests alone. The
  // handshake's initialize is left out of the comparison.
  for (const auto &line : bundle.received())
    if (line.asObject()->count("id") && line.asObject()->at("method") != ClientValue::string("initialize"))
      asked.push_back(ClientValue::object({{"method", line.asObject()->at("method")},
                                           {"params", line.asObject()->at("params")}}));
  // The comparison is exact, so it also shows that no thread refresh has been sent: the clock has
  // not moved, and the first poll is due only at 0.15 s.
  EXPECT_EQ(asked, (std::vector<ClientValue>{
                       jsonValue(R"({"method":"account/read","params":{"refreshToken":false}})"),
                       jsonValue(R"({"method":"model/list","params":{"limit":100,"includeHidden":false}})")}));
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].code, "startup.ready");
  EXPECT_EQ((*events)[1].code, "startup.modelCatalog.ready");
  EXPECT_EQ((*events)[1].outcome, observability::ObservabilityOutcome::succeeded);
}

TEST_F(CodexServiceRuntimeTest, SignInIsNeededOnlyForTheBooleanTrueWithoutAnAccount) {
  // The account is the description expected in the status. An account without an email is
  // described by its type, so {"type":"apiKey"} gives "apiKey", while the other rows here expect
  // none. The string "true" and a result that is no object both count as no demand to sign in.
  struct Case {
    const char *result;
    CodexServicePhase phase;
    const char *detail;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {R"({"requiresOpenaiAuth":true,"account":null})", CodexServicePhase::authenticationRequired,
       "Sign in to ChatGPT", std::nullopt},
      {R"({"requiresOpenaiAuth":true})", CodexServicePhase::authenticationRequired, "Sign in to ChatGPT",
       std::nullopt},
      {R"({"requiresOpenaiAuth":"true"})", CodexServicePhase::ready, "Observing ChatGPT tasks in the background",
       std::nullopt},
      {R"({"requiresOpenaiAuth":false,"account":{"type":"apiKey"}})", CodexServicePhase::ready,
       "Observing ChatGPT tasks in the background", "apiKey"},
      {R"([true])", CodexServicePhase::ready, "Observing ChatGPT tasks in the background", std::nullopt},
  };
  std::size_t catalogueReads = 0; // the fake's records span the cases
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.result);
    startWith(std::string(R"({"methods":{"account/read":[{"result":)") + entry.result + "}]}}");
    ASSERT_TRUE(settlesIn(entry.phase));
    EXPECT_EQ(service->snapshot().service.detail, entry.detail);
    EXPECT_EQ(service->snapshot().service.accountDescription, entry.account);
    EXPECT_EQ(service->snapshot().service.runtimePath, runtimePath());
    bool signIn = entry.phase == CodexServicePhase::authenticationRequired;
    // The catalogue is asked for only when no sign-in is needed. Waiting for that request brings
    // the start-up to its last step before the clock moves; the expected count goes 1, 2, 3 over
    // the last three cases.
    if (!signIn) {
      ++catalogueReads;
      ASSERT_TRUE(main.pumpUntil([&] { return count("model/list") == catalogueReads; }));
    }
    EXPECT_EQ(service->isPolling(), !signIn);
    // The refreshes ask the child for its threads: each step waits for the
    // answer before the clock moves on, as the poll's next sleep begins
    // only after it.
    const std::pair<core::Nanoseconds, std::uint64_t> steps[] = {{150ms, 1}, {3850ms, 2}, {4s, 3}, {2s, 3}};
    // The steps add up to 0.15 s, 4 s, 8 s and 10 s. The first three each bring one refresh, and
    // the last shows that none comes between the beats. Without a sign-in the count stays at 0
    // throughout.
    for (const auto &[step, refreshes] : steps) {
      main.advance(step);
      EXPECT_TRUE(main.pumpUntil([&] { return !service->isRefreshing(); }));
      EXPECT_EQ(service->slotRefreshCount(), signIn ? 0u : refreshes) << "0.15 s, 4 s and 8 s";
    }
    // The service is stopped and dropped inside the loop because the next startWith builds another
    // one in its place. After the last case TearDown finds no service left to stop.
    stopService();
    service.reset();
  }
}

TEST_F(CodexServiceRuntimeTest, AFailedCatalogueLeavesTheServiceReadyAndThePreviousCatalogue) {
  startWith(catalogueScript);
  ASSERT_TRUE(main.pumpUntil([&] { return service->snapshot().modelCatalog.size() == 2; }));
  // A copy, since the snapshot is published anew during the failure and the restart, and the
  // comparison below needs the catalogue from before the kill.
  auto catalogue = service->snapshot().modelCatalog;

  // The next runtime refuses the catalogue; the current one is killed.
  bundle.writeScript(R"({"methods":{"model/list":[{"error":{"code":-32000,"message":"no models"}}]}})");
  ::kill(pidOf(bundle.serverLaunches().at(0)), SIGKILL);
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  // The second argument is how many waits of this length have been armed since the test began, not
  // how many are pending. Moving the clock before the restart's wait exists would use up the time
  // and leave the restart waiting.
  ASSERT_TRUE(main.pumpUntilArmed(2s, 1));
  main.advance(2s);
  // Two events come from the first start and two from the second: startup.ready again, then the
  // catalogue's failure at index 3. The failure is a warning and leaves the phase at ready.
  ASSERT_TRUE(main.pumpUntil([&] { return events->size() == 4; }));
  EXPECT_EQ(phase(), CodexServicePhase::ready);
  EXPECT_EQ(service->snapshot().modelCatalog, catalogue);
  EXPECT_EQ(service->snapshot().selectedModelID, "gpt-b");
  EXPECT_EQ((*events)[3].code, "startup.modelCatalog.unavailable");
  EXPECT_EQ((*events)[3].severity, observability::ObservabilitySeverity::warning);
  EXPECT_EQ((*events)[3].outcome, observability::ObservabilityOutcome::failed);
}

TEST_F(CodexServiceRuntimeTest, AMissingApplicationIsUnavailableAndNeverRestarted) {
  // Set up before the service starts, so that the diagnostic of the failed search is caught.
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  build(); // nothing installed
  service->start();
  ASSERT_TRUE(settlesIn(CodexServicePhase::unavailable));
  EXPECT_EQ(service->snapshot().service.detail, "Task slots need the ChatGPT desktop application, which has no Linux build");
  EXPECT_FALSE(service->hasPendingRestart());
  // A minute is twice the longest back-off of 30 s, so a restart armed by mistake would have come
  // due by now.
  main.advance(60s);
  EXPECT_EQ(bundle.runs(), 0u);
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"codex.integration.line518.error"});
}

TEST_F(CodexServiceRuntimeTest, AnExitWithStandardErrorFailsWithThatTextAndRestartsTwoSecondsLater) {
  startWith(R"({"methods":{"model/list":[{"exit":3,"stderr":"codex crashed: out of memory"}]}})");
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  EXPECT_EQ(service->snapshot().service.detail, "codex crashed: out of memory");
  EXPECT_EQ(service->snapshot().service.runtimePath, runtimePath());
  ASSERT_TRUE(main.pumpUntilArmed(2s, 1));
  // Checks both sides of the limit: at 1999 ms there is still one launch, and the remaining
  // millisecond brings the second.
  main.advance(1999ms);
  main.runUntilIdle();
  EXPECT_EQ(bundle.serverLaunches().size(), 1u);
  main.advance(1ms);
  ASSERT_TRUE(main.pumpUntil([&] { return bundle.serverLaunches().size() == 2; }));
}

TEST_F(CodexServiceRuntimeTest, TheBackOffDoublesToThirtySecondsAndStartsOverAfterAMinuteReady) {
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  startWith(R"({"onStart":[{"exit":1,"stderr":"cannot start"}]})");
  // Doubling would give 32 s at the fifth failure, which is cut to 30 s and stays there.
  const core::Nanoseconds expected[] = {2s, 4s, 8s, 16s, 30s, 30s};
  // Armed counts are cumulative for each length, so a repeated delay must wait for a higher count.
  // The 30 s at the fifth failure expects 1 and the one at the sixth expects 2.
  std::map<core::Nanoseconds, std::size_t> armedBefore;
  for (std::size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    SCOPED_TRACE(attempt);
    core::Nanoseconds delay = expected[attempt];
    std::size_t armed = ++armedBefore[delay];
    // The wait may be armed while the failed start is still finishing, so both conditions are
    // needed before the phase and the attempt are read.
    ASSERT_TRUE(main.pumpUntil([&] { return main.armedCount(delay) >= armed && !service->isStartupRoadRunning(); }));
    EXPECT_EQ(phase(), CodexServicePhase::failed);
    EXPECT_EQ(service->restartAttempt(), static_cast<std::int64_t>(attempt + 1));
    main.advance(delay);
    // The first launch is not a restart, hence the 2: after attempt 0 there are two launches, and
    // after the sixth delay seven.
    ASSERT_TRUE(main.pumpUntil([&] { return bundle.serverLaunches().size() == attempt + 2; }));
  }

  // The eighth run reaches ready and dies 0.2 s later: it waits 30 s too.
  bundle.writeScript("{}");
  // The third 30 s wait belongs to the seventh run, which still failed. Its end launches the
  // eighth run with the empty script.
  ASSERT_TRUE(main.pumpUntilArmed(30s, 3));
  main.advance(30s);
  ASSERT_TRUE(settlesIn(CodexServicePhase::ready));
  main.advance(200ms);
  ::kill(pidOf(bundle.serverLaunches().back()), SIGKILL);
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  ASSERT_TRUE(main.pumpUntilArmed(30s, 4));
  // A ready phase of 0.2 s does not clear the count: seven failures came before, and this is the
  // eighth.
  EXPECT_EQ(service->restartAttempt(), 8);

  // The ninth stays ready for a minute; its end waits 2 s again.
  main.advance(30s);
  ASSERT_TRUE(settlesIn(CodexServicePhase::ready));
  main.advance(60s);
  ::kill(pidOf(bundle.serverLaunches().back()), SIGKILL);
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  // The first 2 s wait was the one after the very first failure, so the second shows that the
  // back-off has begun again, with the attempt back at 1.
  ASSERT_TRUE(main.pumpUntilArmed(2s, 2));
  EXPECT_EQ(service->restartAttempt(), 1);
  EXPECT_FALSE(diagnostics.codes().empty());
  for (const auto &code : diagnostics.codes())
    EXPECT_EQ(code, "codex.integration.line521.error");
}

TEST_F(CodexServiceRuntimeTest, StopDuringTheWaitMeansNoRestart) {
  startWith(R"({"onStart":[{"exit":1,"stderr":"cannot start"}]})");
  ASSERT_TRUE(main.pumpUntilArmed(2s, 1));
  service->stop();
  main.runUntilIdle();
  main.advance(60s);
  main.runUntilIdle();
  EXPECT_EQ(bundle.serverLaunches().size(), 1u);
  EXPECT_FALSE(service->hasPendingRestart());
  // Stopping must leave no timer behind at all, neither the restart's nor one for polling.
  EXPECT_EQ(main.pendingTimers(), 0u);

  bundle.writeScript("{}");
  service->start();
  ASSERT_TRUE(settlesIn(CodexServicePhase::ready)) << "a later start begins from a clean slot";
  EXPECT_EQ(service->restartAttempt(), 0);
}

TEST_F(CodexServiceRuntimeTest, ARuntimeThatStopsReadingIsRestartedOnceARequestItNeverTookReachesItsLimit) {
  // The runtime reads its script when it starts: the one that goes deaf
  // is started with it.
  std::string deafScript = catalogueScript;
  // Replaces the opening of the catalogue script with the same opening plus one more method, so
  // the other answers stay as they are. This works only while catalogueScript begins with exactly
  // those characters.
  deafScript.replace(0, std::string_view(R"({"methods":{)").size(),
                     R"({"methods":{"hang/up":[{"stopReading":true}],)");
  startWith(deafScript);
  ASSERT_TRUE(main.pumpUntil([&] { return service->snapshot().modelCatalog.size() == 2; }));
  pid_t deaf = pidOf(bundle.serverLaunches().at(0));

  // The runtime stops reading its input; what is written to it next is more
  // than its pipe holds.
  vesk::testing::Recorder<bool> answered;
  // Sends straight through the client, past the service. The recorder is a local held by
  // reference, so the test must see both answers before it ends. A failure of the task and a
  // failure of the request are both recorded as false.
  auto send = [&](std::string method, ClientValue params) {
    core::start(queue, client->request(std::move(method), std::move(params), false, 20s),
                [&answered](core::TaskResult<CodexResult<ClientValue>> result) { answered.add(result && *result); });
  };
  send("hang/up", ClientValue::object({}));
  ASSERT_TRUE(main.pumpUntil([&] { return count("hang/up") == 1; }));
  // The 300,000 characters far exceed the 65,536 bytes a Linux pipe holds by default, so the write
  // cannot finish while nobody reads.
  send("big", ClientValue::object({{"text", ClientValue::string(std::string(300'000, 'x'))}}));
  // The count includes the three start-up requests that were answered long ago; the fifth wait of
  // 20 s is the big request's own limit.
  ASSERT_TRUE(main.pumpUntilArmed(20s, 5)) << "initialize, account/read, model/list, hang/up, big";
  // A write that is stuck does not fail the service by itself. Only the limit running out does.
  EXPECT_EQ(phase(), CodexServicePhase::ready);

  main.advance(20s);
  ASSERT_TRUE(answered.waitForCount(2));
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  // Said by the end of the process, or by the refresh that it failed.
  EXPECT_NE(service->snapshot().service.detail.find(CodexAppServerClient::stoppedReadingDetail), std::string::npos)
      << service->snapshot().service.detail;
  ASSERT_TRUE(main.pumpUntil([&] { return processHasEnded(deaf); })) << "the deaf process is stopped";

  // The restarted runtime gets the plain catalogue script, so it starts as an ordinary one.
  bundle.writeScript(catalogueScript);
  ASSERT_TRUE(main.pumpUntilArmed(2s, 1));
  main.advance(2s);
  ASSERT_TRUE(main.pumpUntil([&] { return bundle.serverLaunches().size() == 2; }));
  ASSERT_TRUE(settlesIn(CodexServicePhase::ready));
}

TEST_F(CodexServiceRuntimeTest, AHungAccountReadKillsItsProcessAndTheRestartHandshakesWithANewOne) {
  startWith(R"({"methods":{"account/read":[{"hold":"never/sent"}]}})");
  ASSERT_TRUE(main.pumpUntil([&] { return count("account/read") == 1; }));
  // The handshake arms a 20 s limit as well, so waiting for just one would let the clock move
  // before the account read has its own.
  ASSERT_TRUE(main.pumpUntilArmed(20s, 2)) << "the handshake's limit, then the account read's";
  pid_t hung = pidOf(bundle.serverLaunches().at(0));
  EXPECT_FALSE(processHasEnded(hung));

  main.advance(20s);
  ASSERT_TRUE(settlesIn(CodexServicePhase::failed));
  // The status carries the timeout's own text, so the kill that follows does not replace the
  // reason with one about the process ending.
  EXPECT_EQ(service->snapshot().service.detail, CodexAppServerError(CodexAppServerFailure::timeout).description());
  ASSERT_TRUE(main.pumpUntil([&] { return processHasEnded(hung); })) << "the hung process is stopped";

  ASSERT_TRUE(main.pumpUntilArmed(2s, 1));
  main.advance(2s);
  // A new process has to be greeted again: a second initialize shows that the client did not carry
  // the old handshake over.
  ASSERT_TRUE(main.pumpUntil([&] { return count("initialize") == 2; }));
  auto launches = bundle.serverLaunches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(pidOf(launches[1]), hung);
}

} // namespace
