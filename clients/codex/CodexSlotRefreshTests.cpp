// The slot refresh over real components: the fake runtime as a child
// process, the global state file and the thread database in a temporary
// home folder, the state reader, resolver and settings reader, and the
// Accessibility reader on the fake ChatGPT window. The session observer and
// the attention client are recording doubles, so that the ids they are
// handed can be compared, as is what the refresh never calls. The service's
// clock is virtual; the child answers from its own thread.

#include "clients/codex/CodexIntegrationService.h"

#include <gtest/gtest.h>

#include <fstream>


#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceRefreshProbe.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexSlotSourcesTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "clients/codex/CodexThreadListing.h"
#include "core/EventLoop.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace codex_slot_refresh {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::ClientValue;
using domain::CodexServicePhase;
using domain::CodexThreadPhase;
using observability::ObservabilityOutcome;
using observability::ObservabilityTechnique;

// Runs slot refreshes one at a time and checks what each leaves behind: the snapshot, the stored
// selection, the mapping revision, the recorded events and the ids passed to the doubles. A test
// prepares files, rows and defaults, calls startReady with a script, and then calls refresh as
// often as it needs. The scripted thread lists are used up one per request, so the number and
// order of refreshes in a test must fit its list of answers. Mapping and phase events share one
// vector and are told apart by the prefix of their code. The last two tests replace the child with
// a recording server on a hand-driven executor.
const core::Date clockNow = core::dateFromSecondsSince1970(1'767'225'600.0);

// Keeps each call as an entry of its own, even when the ids are the same as before, so a test can
// check both the order of the ids and how often the refresh reported them.
class RecordingObserver final : public CodexSessionObserving {
public:
  // The callback is dropped, so no phase ever arrives from here; tests write observed phases into
  // the service through the probe.
  void setCallback(Callback) override {}
  void observe(std::vector<std::string> threadIDs) override { observed.push_back(std::move(threadIDs)); }
  void stopAll() override {}
  std::vector<std::vector<std::string>> observed;
};

// The attention client: records the followed sets; fails when told to.
class FollowingIPC final : public CodexDesktopIPCConnection {
public:
  explicit FollowingIPC(CallLog log) : log_(std::move(log)) {}
  // The handlers are dropped as well, so attention changes come from the tests, which write to the
  // service's map.
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers) override { co_return; }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string> threadIDs) override {
    followed.push_back(std::move(threadIDs));
    if (fails)
      co_return core::Unexpected(ChatGPTIPCError(ChatGPTIPCFailure::socketUnavailable));
    co_return ChatGPTIPCResult<void>{};
  }
  core::Task<void> disconnect(ChatGPTIPCError) override {
    log_->push_back("desktopAttentionIPC.disconnect:connectionClosed");
    co_return;
  }
  // Each entry is a set, so the slot order is lost here; the observer's lists are what prove the
  // order.
  std::vector<std::set<std::string>> followed;
  bool fails = false;

private:
  CallLog log_;
};

using vesk::testing::executeSQL;

// Seven threads, newest first as the runtime sorts them; the sidebar pins
// t7 and shows six of them.
constexpr const char *sevenThreads = R"([
  {"id":"t6","name":"Review  the PR","recencyAt":60,"cwd":"/src/web"},
  {"id":"t5","name":"Speed up the build","recencyAt":50,"cwd":"/src/web"},
  {"id":"t4","name":"Fix the header","recencyAt":40,"cwd":"/src/web"},
  {"id":"t3","preview":"Plan the week","recencyAt":30,"cwd":" \n"},
  {"id":"t2","name":"Answer the mail","recencyAt":20,"cwd":"/src/mail"},
  {"id":"t1","name":"Write the notes","recencyAt":10,"cwd":"/tmp","status":{"type":"idle"}},
  {"id":"t7","name":"Pinned chores","recencyAt":1,"cwd":"/tmp"}])";
// The row titles from top to bottom, paired by index with shownIDs. Two differ from a plain name
// on purpose: t6 has two spaces in its name and one here, and t3 has no name, so its preview is
// the title. t5 is missing although it is the second newest.
const std::vector<std::string> shownTitles = {"Pinned chores",   "Answer the mail", "Review the PR",
                                              "Write the notes", "Fix the header",  "Plan the week"};
// By recency the order would be t6, t5, t4, t3, t2, t1, t7. This one differs from it at each place
// but the fourth and fifth or so few that a refresh by recency could not pass for it.
const std::vector<std::string> shownIDs = {"t7", "t2", "t6", "t1", "t4", "t3"};

// Wraps a thread array as the answer to one request: page("[]") gives a result with no threads.
// That is not the same as a bare "[]" answer, which sends nothing at all.
std::string page(const std::string &threads) { return R"([{"result":{"data":)" + threads + "}}]"; }

// The runtime's answers: signed in, two models, one profile list, and the
// given thread-list answers, one per request (the last one repeats).
std::string joined(const std::vector<std::string> &answers) {
  // Builds a JSON array from ready-made JSON texts: A and B give [A,B], and no answers give [].
  // The comma is left out while the list is still empty.
  std::string list;
  for (const auto &answer : answers)
    list += (list.empty() ? "" : ",") + answer;
  return "[" + list + "]";
}

// `profileAnswers`, when given, answer the profile requests one by one.
std::string scriptWith(const std::vector<std::string> &threadListAnswers,
                       const std::vector<std::string> &profileAnswers = {}) {
  // Entries under methods answer each request alike, while those under calls are taken one per
  // request. When profile answers are given, they are used in place of the standing profile list.
  std::string calls = R"("thread/list":)" + joined(threadListAnswers);
  if (!profileAnswers.empty())
    calls += R"(,"permissionProfile/list":)" + joined(profileAnswers);
  // gpt-b with high is the catalogue's default, while the database rows in SetUp name gpt-a. The
  // selected model therefore tells a test whether the settings came from a row or from the
  // default.
  return R"({"methods":{
    "account/read":[{"result":{"requiresOpenaiAuth":true,"account":{"email":"a@example.com"}}}],
    "model/list":[{"result":{"data":[
      {"id":"gpt-a","displayName":"GPT A","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}]},
      {"id":"gpt-b","displayName":"GPT B","isDefault":true,"defaultReasoningEffort":"high",
       "supportedReasoningEfforts":[{"reasoningEffort":"medium"},{"reasoningEffort":"high"}]}]}}],
    "permissionProfile/list":[{"result":{"data":[
      {"id":"workspace-write","allowed":true,"description":"Edit files in the folder"},
      {"id":"full-access","allowed":false}]}}]},
    "calls":{)" +
         calls + "}}";
}

// Changes the first occurrence only. The text must contain it: otherwise find gives npos and
// replace throws out_of_range, so a pattern that no longer fits ends the test and does not pass
// the text through unchanged.
std::string replacedOnce(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The pin of t7 exists only in this file, as the thread list has no such field; a slot marked as
// pinned shows that the file was read.
constexpr const char *sidebarState =
    R"({"pinned-thread-ids":["t7"],"projectless-thread-ids":["t1","t2","t3","t4","t5","t6","t7"]})";

std::vector<std::string> idsOf(const std::vector<domain::CodexThreadDescriptor> &slots) {
  std::vector<std::string> ids;
  for (const auto &slot : slots)
    ids.push_back(slot.id);
  return ids;
}

// Owns the files, the child, the window and the service of one test. The files and the rows are
// ready after SetUp, but the service is built later, by build or startReady, so that a test can
// first change the script, the defaults or the database.
class CodexSlotRefreshTest : public ::testing::Test {
protected:
  void SetUp() override {
    bundle.copyFake(bundle.runtime());
    std::filesystem::create_directories(home / ".codex");
    writeState(sidebarState);
    // Rows exist for t2 and t7 alone. A selection of t3 therefore shows what happens when a thread
    // has no stored settings.
    executeSQL(home / ".codex" / "state_5.sqlite", R"(
        CREATE TABLE threads (id TEXT PRIMARY KEY, model TEXT, reasoning_effort TEXT);
        INSERT INTO threads VALUES ('t2', 'gpt-a', 'low');
        INSERT INTO threads VALUES ('t7', 'gpt-a', 'high');)");
    // The rows are kept so that tests can retitle them by index. They lie 32 apart: the first is
    // at 60, the sixth at 60 + 5 * 32 = 220.
    auto list = window.addList(window.addGroup(0, 280));
    for (std::size_t index = 0; index < shownTitles.size(); ++index)
      rows.push_back(window.addRow(list, shownTitles[index], 60 + 32.0 * static_cast<double>(index)));
  }
  // Some tests also call this themselves to start over with another script. The pointers are empty
  // afterwards, so the closing call by the framework finds no service and has nothing to stop. The
  // defaults, files, recorded events and published snapshots are kept across such a restart.
  void TearDown() override {
    if (service) {
      EXPECT_TRUE(stopServiceAndChannels(*service, main, log, queue));
    }
    service.reset();
    connection.reset();
    client.reset();
    queue.sync();
  }

  std::filesystem::path statePath() const { return home / ".codex" / ".codex-global-state.json"; }
  // Truncates, so a shorter text leaves nothing of the old one behind, and closes the stream
  // before returning, so the next refresh reads a complete file.
  void writeState(const std::string &text) { std::ofstream(statePath(), std::ios::trunc) << text; }

  // The real sources on the temporary home and the window, the child, and
  // doubles for what the refresh does not use.
  void build() {
    client = CodexAppServerClient::make(CodexAppServerClientDependencies(bundle.workspace(), queue, main));
    connection = std::make_shared<CodexAppServerClientConnection>(client, queue);
    CodexServiceHarness harness(main, desktop, defaults, log);
    auto &dependencies = harness.dependencies;
    dependencies.appServer = connection;
    dependencies.desktopAttentionIPC = attention;
    dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateReader>(statePath());
    // Reads the titles of the rows that SetUp put into the window; a test changes the order or the
    // match by changing those rows.
    dependencies.sidebarAccessibilityReader = simulatedSidebarRows(desktop, main, desktop);
    dependencies.resolver = CodexAcrylicSlotResolver::resolve;
    dependencies.threadOpener = std::make_shared<RefusingOpener>();
    dependencies.sessionObserver = observer;
    dependencies.threadSettingsReader =
        std::make_shared<CodexQueuedThreadSettingsReader>(
            std::make_unique<core::SerialQueue>(CodexQueuedThreadSettingsReader::queueLabel),
            home / ".codex" / "state_5.sqlite");
    dependencies.transcription = transcription;
    // Holds the shared vector and not the fixture, as does the snapshot callback below, so both
    // remain valid while the service is being stopped.
    harness.environment.recordEvent = [events = events](const CodexIntegrationEvent &event) {
      events->push_back(event);
    };
    // A fixed time makes the date of a thread without a recency predictable, which the test of
    // quiet refreshes compares exactly.
    harness.environment.wallClock = [] { return clockNow; };
    service = harness.make();
    service->onSnapshot = [published = published](const domain::CodexStateSnapshot &snapshot) {
      published->push_back(snapshot);
    };
  }
  // Ready, with the model catalogue loaded; no refresh has run (the clock
  // has not moved to the delayed one).
  void startReady(const std::string &script) {
    // The script is in place before the service starts, because starting it sends the first
    // requests. A failed wait in here ends only this helper and marks the test as failed.
    bundle.writeScript(script);
    bundle.install();
    build();
    service->start();
    ASSERT_TRUE(main.pumpUntil([&] {
      return service->snapshot().service.phase == CodexServicePhase::ready && !service->snapshot().modelCatalog.empty();
    }));
    // Drops the events of the start, so what is recorded later belongs to refreshes. The published
    // snapshots are not dropped, so tests compare their number with one taken beforehand.
    events->clear();
  }
  // Runs one refresh to its end. The result is ignored, because a refresh that fails or is turned
  // away also completes; callers look at the phase, the requests or the slots to see what
  // happened.
  void refresh() {
    bool done = false;
    core::start(main, service->refreshNow(), [&done](core::TaskResult<void>) { done = true; });
    ASSERT_TRUE(main.pumpUntil([&] { return done; }));
  }
  // Counts over everything the bundle reports as received, so tests that care about a single
  // refresh take the count before it too.
  std::size_t requests(const std::string &method) const {
    std::size_t found = 0;
    for (const auto &line : bundle.received())
      if (auto *object = line.asObject(); object && object->count("id") &&
                                          object->at("method") == ClientValue::string(method))
        ++found;
    return found;
  }
  // Everything that is not a phase event. A mapping event without trouble has an empty code, so it
  // can be recognised only by the missing prefix. Searching backwards from position 0 can match at
  // the start alone, which makes this a prefix test.
  std::vector<CodexIntegrationEvent> mappingEvents() const {
    std::vector<CodexIntegrationEvent> found;
    for (const auto &event : *events)
      if (event.code.rfind("phase.", 0) != 0)
        found.push_back(event);
    return found;
  }
  // The other half of the events, reduced to their codes and kept in the order of recording.
  std::vector<std::string> phaseCodes() const {
    std::vector<std::string> codes;
    for (const auto &event : *events)
      if (event.code.rfind("phase.", 0) == 0)
        codes.push_back(event.code);
    return codes;
  }
  // Refers to the service's current snapshot, so a test that compares before and after has to copy
  // the part it needs.
  const domain::CodexStateSnapshot &snapshot() const { return service->snapshot(); }

  vesk::testing::TemporaryDirectory home;
  FakeCodexBundle bundle;
  // Stands before desktop and the service, which use it; members are destroyed in reverse order,
  // so the executor outlives them.
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeChatGPTWindow window{desktop, {0, 25, 1440, 875}};
  std::vector<platform::SimulatedElementRef> rows;
  platform::MemoryUserDefaults defaults;
  core::SerialQueue queue{"codex slot refresh test"};
  // Has to be declared before attention, whose initialiser takes it.
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FollowingIPC> attention = std::make_shared<FollowingIPC>(log);
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<std::vector<CodexIntegrationEvent>> events = std::make_shared<std::vector<CodexIntegrationEvent>>();
  std::shared_ptr<std::vector<domain::CodexStateSnapshot>> published =
      std::make_shared<std::vector<domain::CodexStateSnapshot>>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<CodexAppServerClientConnection> connection;
  std::shared_ptr<CodexIntegrationService> service;
};

TEST_F(CodexSlotRefreshTest, SixSlotsComeInSidebarOrderWithTheKeptSelectionAndItsSettings) {
  // Stored before the start, as if left by an earlier run. t2 still has a slot, so the refresh
  // keeps it and does not fall back to t7 in the first place.
  defaults.setString(CodexIntegrationService::selectedThreadKey, "t2");
  startReady(scriptWith({page(sevenThreads)}));
  // The entry for t6 belongs to a thread that is not selected, so it must not show up as the
  // selected permission.
  CodexServiceRefreshProbe::permissions(*service) = {{"t2", "workspace-write"}, {"t6", "full-access"}};
  CodexServiceRefreshProbe::serviceTiers(*service) = {{"t2", "flex"}};
  auto before = published->size();

  refresh();

  // One snapshot carries the slots, the selection and its settings together, so a listener never
  // sees the new slots with the old selection.
  ASSERT_EQ(published->size(), before + 1);
  EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs) << "the rows' order, not the state's";
  EXPECT_TRUE(snapshot().agentSlots[0].isPinned);
  EXPECT_EQ(snapshot().agentSlots[2].title, "Review  the PR") << "kept as the runtime gave it";
  EXPECT_TRUE(service->usesAccessibilityAcrylicOrder());
  // t5 has no row and so no slot, but it is known because the runtime listed it.
  EXPECT_EQ(service->knownThreadIDs(), (std::set<std::string>{"t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
  EXPECT_EQ(snapshot().mappingRevision, 1u);
  EXPECT_EQ(snapshot().selectedThreadID, "t2");
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t2");
  EXPECT_EQ(snapshot().selectedModelID, "gpt-a") << "from the database";
  EXPECT_EQ(snapshot().selectedReasoningEffort, "low");
  EXPECT_EQ(snapshot().selectedServiceTierID, "flex");
  // full-access is missing because the script marks it as not allowed. The script gives no display
  // name either: Workspace Write is made from the id workspace-write.
  EXPECT_EQ(snapshot().permissionCatalog,
            (std::vector<domain::AgentPermissionDescriptor>{
                {"workspace-write", "Workspace Write", "Edit files in the folder"}}));
  EXPECT_EQ(snapshot().selectedPermissionID, "workspace-write");
  EXPECT_EQ(transcription->calls(), std::vector<std::string>{"refreshInputDevices"});

  // The runtime was asked for the list and for the selected folder's
  // profiles, in that order and with these parameters exactly.
  std::vector<ClientValue> asked;
  // Lines without a method or without an id are passed over, as they are not requests. What
  // remains keeps the order in which the child received it.
  for (const auto &line : bundle.received())
    if (auto method = line.asObject()->find("method");
        method != line.asObject()->end() && line.asObject()->count("id") &&
        (method->second == ClientValue::string("thread/list") ||
         method->second == ClientValue::string("permissionProfile/list")))
      asked.push_back(ClientValue::object({{"method", method->second}, {"params", line.asObject()->at("params")}}));
  // The folder /src/mail is the one of t2, so the profiles were asked for the selected thread and
  // not for the first slot.
  EXPECT_EQ(asked, (std::vector<ClientValue>{
                       ClientValue::object({{"method", ClientValue::string("thread/list")},
                                            {"params", codexThreadListParameters(std::nullopt)}}),
                       jsonValue(R"({"method":"permissionProfile/list","params":{"cwd":"/src/mail","limit":100}})")}));

  // The ids come in slot order and without t5: only threads with a slot are observed and followed.
  EXPECT_EQ(observer->observed, std::vector<std::vector<std::string>>{shownIDs});
  EXPECT_EQ(attention->followed,
            (std::vector<std::set<std::string>>{std::set<std::string>(shownIDs.begin(), shownIDs.end())}));
  // One mapping event for the whole refresh. The empty code and the accessibility technique say
  // that the rows gave the order and that no slot was ambiguous.
  EXPECT_EQ(mappingEvents(), (std::vector<CodexIntegrationEvent>{
                                 {observability::ObservabilityEventName::clientStateChanged,
                                  observability::ObservabilitySeverity::info, ObservabilityOutcome::succeeded, "", 0,
                                  ObservabilityTechnique::accessibility, false}}));
  // The fourth code belongs to t1, the one thread with a status in the list. The others have none
  // and count as not loaded.
  EXPECT_EQ(phaseCodes(), (std::vector<std::string>{"phase.notLoaded", "phase.notLoaded", "phase.notLoaded",
                                                    "phase.idle", "phase.notLoaded", "phase.notLoaded"}))
      << "one per slot, in slot order";
  EXPECT_FALSE(service->isRefreshing());
}

TEST_F(CodexSlotRefreshTest, OnlyAChangeControllersSeePublishesAndOnlyANewMappingStepsTheRevision) {
  // t6 goes from 60 to 160 and t7 from 1 to 99. The comma in the second pattern matters: without
  // it the pattern would first match the new 160 of t6 and leave t7 alone.
  std::string newerRecency = replacedOnce(replacedOnce(sevenThreads, R"("recencyAt":60)", R"("recencyAt":160)"),
                                          R"("recencyAt":1,)", R"("recencyAt":99,)");
  // t8 takes the place of t4 with the same recency and folder, so the id and the title are the
  // only differences.
  std::string replaced =
      replacedOnce(sevenThreads, R"("id":"t4","name":"Fix the header")", R"("id":"t8","name":"Fix the footer")");
  startReady(scriptWith({page(sevenThreads), page(newerRecency), page(replaced)}));

  refresh();
  // Taken after the first refresh, which does publish, so the comparisons below count from a
  // settled state.
  auto publications = published->size();
  events->clear();

  refresh(); // the same slots, newer times
  EXPECT_EQ(published->size(), publications) << "recency alone is not published";
  EXPECT_EQ(service->mappingRevision(), 1u);
  EXPECT_TRUE(events->empty()) << "no mapping change and no phase change";
  EXPECT_EQ(observer->observed.size(), 2u) << "the observer is told every time";

  // Row 4 belonged to t4. It has to be retitled along with the list, since a row that matches no
  // thread would send the order back to the state file.
  FakeChatGPTWindow::setText(rows[4], "Fix the footer");
  refresh();
  EXPECT_EQ(published->size(), publications + 1);
  // t8 stands where t4 was, and the other five keep their places; one exchanged id is enough for a
  // new revision.
  EXPECT_EQ(idsOf(snapshot().agentSlots), (std::vector<std::string>{"t7", "t2", "t6", "t1", "t8", "t3"}));
  EXPECT_EQ(service->mappingRevision(), 2u);
  EXPECT_EQ(snapshot().mappingRevision, 2u);
  EXPECT_EQ(mappingEvents().size(), 1u);
  EXPECT_EQ(phaseCodes(), std::vector<std::string>{"phase.notLoaded"}) << "only the thread seen first";
}

TEST_F(CodexSlotRefreshTest, TheMappingEventNamesWhereTheOrderCameFromAndAnyAmbiguousSlot) {
  // t8 shares t1's title, so the row "Write the notes" matches both.
  std::string twins = replacedOnce(sevenThreads, "[", R"([{"id":"t8","name":"Write the notes","recencyAt":5},)");
  // The single page also answers the second refresh, because the last answer repeats.
  startReady(scriptWith({page(twins)}));
  refresh();
  // Slots count from 0, so 3 is the fourth row, Write the notes. The order still comes from the
  // rows; the ambiguity is recorded beside it and turns the event's outcome to failed.
  EXPECT_EQ(service->ambiguousAccessibilitySlots(), (std::set<std::int64_t>{3}));
  EXPECT_EQ(mappingEvents(), (std::vector<CodexIntegrationEvent>{
                                 {observability::ObservabilityEventName::clientStateChanged,
                                  observability::ObservabilitySeverity::info, ObservabilityOutcome::failed,
                                  "slotMapping.ambiguous", 0, ObservabilityTechnique::accessibility, false}}));

  // A row the host does not know: the state file's order, with nothing
  // ambiguous; the event records the change of source.
  events->clear();
  // One row without a thread is enough to give up the order of the rows as a whole, and with it
  // the ambiguity found there.
  FakeChatGPTWindow::setText(rows[5], "A task the host never heard of");
  refresh();
  EXPECT_FALSE(service->usesAccessibilityAcrylicOrder());
  EXPECT_TRUE(service->ambiguousAccessibilitySlots().empty());
  // The technique changes from accessibility to persistedState, which is how a reader of the
  // events learns that the source has changed.
  EXPECT_EQ(mappingEvents(), (std::vector<CodexIntegrationEvent>{
                                 {observability::ObservabilityEventName::clientStateChanged,
                                  observability::ObservabilitySeverity::info, ObservabilityOutcome::succeeded, "", 0,
                                  ObservabilityTechnique::persistedState, false}}));
}

TEST_F(CodexSlotRefreshTest, TheSelectionFallsBackToTheFirstSlotAndIsForgottenWithNoSlots) {
  // No thread has this id, so the refresh has to choose another selection and store it in place of
  // this one.
  defaults.setString(CodexIntegrationService::selectedThreadKey, "gone");
  startReady(scriptWith({page(sevenThreads), page("[]")}));
  CodexServiceRefreshProbe::serviceTiers(*service) = {{"t7", "flex"}};

  // The fallback is t7, the first row. It is also the oldest thread, so a choice by recency would
  // have given t6. Its tier and database row are read in the same refresh.
  refresh();
  EXPECT_EQ(snapshot().selectedThreadID, "t7");
  EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), "t7");
  EXPECT_EQ(snapshot().selectedModelID, "gpt-a");
  EXPECT_EQ(snapshot().selectedReasoningEffort, "high");
  EXPECT_EQ(snapshot().selectedServiceTierID, "flex");

  // The second answer has no threads. The selection goes from the snapshot and the stored key is
  // removed, not set to an empty text.
  refresh();
  EXPECT_TRUE(snapshot().agentSlots.empty());
  EXPECT_EQ(snapshot().selectedThreadID, std::nullopt);
  EXPECT_FALSE(defaults.value(CodexIntegrationService::selectedThreadKey).has_value());
  EXPECT_EQ(snapshot().selectedModelID, "gpt-b") << "the catalogue's default";
  // The effort is the same as that of t7 before, but now it is gpt-b's default; the model in the
  // line above shows the difference.
  EXPECT_EQ(snapshot().selectedReasoningEffort, "high");
  EXPECT_EQ(snapshot().selectedServiceTierID, std::nullopt);
  // The first mapping made it 1, and losing the slots counts as a new mapping and makes it 2.
  EXPECT_EQ(service->mappingRevision(), 2u);
  // The observer is given an empty list and is not left out, so it learns that no thread is to be
  // followed any longer.
  EXPECT_EQ(observer->observed.back(), std::vector<std::string>{});
}

TEST_F(CodexSlotRefreshTest, ADraftOrABlankFolderLeavesTheSelectionsSettingsAtTheirDefaults) {
  // One round of the loop. A stored selection has to be present, as the loop reads it without
  // asking; an empty selection means that none is expected.
  struct Case {
    const char *name;
    bool draft;
    std::optional<std::string> stored;
    std::optional<std::string> selection;
    const char *model;
    const char *effort;
  };
  const Case cases[] = {
      // The draft is where the user is: no selection, the catalogue's
      // default model, no tier, and the stored selection goes.
      {"a new-task draft", true, "t2", std::nullopt, "gpt-b", "high"},
      // A folder of white space gets no profile request and no permission,
      // even one known for the thread; t3 has no database row.
      {"a blank folder", false, "t3", "t3", "gpt-b", "high"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // From the second round on, the service of the round before is stopped and released first. The
    // defaults outlive it, so both keys are written again for each round.
    if (service)
      TearDown();
    defaults.setBool(CodexIntegrationService::pendingNewTaskDraftKey, entry.draft);
    defaults.setString(CodexIntegrationService::selectedThreadKey, *entry.stored);
    startReady(scriptWith({page(sevenThreads)}));
    // t7 gets a tier too, so a draft that wrongly fell back to the first slot would show it.
    CodexServiceRefreshProbe::serviceTiers(*service) = {{"t2", "flex"}, {"t3", "flex"}, {"t7", "flex"}};
    CodexServiceRefreshProbe::permissions(*service) = {{"t2", "workspace-write"}, {"t3", "workspace-write"}};
    // Taken after the start, so the comparison below covers this round's refresh alone.
    auto profileRequests = requests("permissionProfile/list");

    refresh();

    EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs);
    EXPECT_EQ(snapshot().selectedThreadID, entry.selection);
    EXPECT_EQ(defaults.string(CodexIntegrationService::selectedThreadKey), entry.selection);
    EXPECT_EQ(snapshot().selectedModelID, entry.model);
    EXPECT_EQ(snapshot().selectedReasoningEffort, entry.effort);
    // The blank folder costs t3 its permission but not its tier, which does not depend on a
    // folder.
    EXPECT_EQ(snapshot().selectedServiceTierID, entry.draft ? std::nullopt : std::optional<std::string>("flex"));
    // The script does offer a profile. The catalogue is empty because no request was made for it.
    EXPECT_TRUE(snapshot().permissionCatalog.empty());
    EXPECT_EQ(snapshot().selectedPermissionID, std::nullopt);
    EXPECT_EQ(requests("permissionProfile/list"), profileRequests);
  }
}

TEST_F(CodexSlotRefreshTest, AThreadDatabaseThatNeverAnswersLeavesTheSelectionAtItsDefaultsAndIsLoggedOnce) {
  // The runtime's database with `threads` as a view that recurses without
  // end: the look-up by id never finds its row.
  std::filesystem::remove(home / ".codex" / "state_5.sqlite");
  // The view yields the ids x1, x2, x3 and so on, never t2, so the look-up has to be cut off from
  // outside. The file from SetUp is removed first because it already has a table of this name.
  executeSQL(home / ".codex" / "state_5.sqlite", R"(
      CREATE VIEW threads AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)
        SELECT 'x' || n AS id, 'gpt-a' AS model, 'low' AS reasoning_effort FROM r;)");
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  defaults.setString(CodexIntegrationService::selectedThreadKey, "t2");
  startReady(scriptWith({page(sevenThreads)}));

  // The second round shows that the reading is cut off again without a second record, and that the
  // refresh around it still succeeds.
  for (int round = 0; round < 2; ++round) {
    refresh();
    EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs);
    EXPECT_EQ(snapshot().selectedThreadID, "t2");
    // t2 had gpt-a and low in the database that was replaced, so the default is proof that nothing
    // was read.
    EXPECT_EQ(snapshot().selectedModelID, "gpt-b") << "the catalogue's default, as with no row";
    EXPECT_EQ(snapshot().selectedReasoningEffort, "high");
    EXPECT_EQ(snapshot().service.phase, CodexServicePhase::ready);
  }
  // Lets what is still queued on the executor run before the codes are counted.
  main.runUntilIdle();
  auto codes = diagnostics.codes();
  ASSERT_EQ(codes.size(), 1u) << "once, however often the read runs over";
  // Compares the beginning alone, so the part after it is free to change.
  EXPECT_EQ(codes[0].rfind("codex.threadSettings.line", 0), 0u) << codes[0];
}

TEST_F(CodexSlotRefreshTest, ARefreshRunsOnlyWhenReadyAloneAndWithNoTaskSelectionUnderWay) {
  // Built but not started: the service is starting.
  bundle.writeScript(scriptWith({page(sevenThreads)}));
  bundle.install();
  build();
  refresh();
  // The count includes calls that are turned away: one call here, although nothing was asked or
  // published.
  EXPECT_EQ(service->slotRefreshCount(), 1u);
  EXPECT_TRUE(published->empty());
  TearDown();

  // Signed out.
  bundle.writeScript(R"({"methods":{"account/read":[{"result":{"requiresOpenaiAuth":true,"account":null}}]}})");
  // Builds a second service on the same fixture; TearDown has emptied the pointers, so nothing of
  // the first one is reused.
  build();
  service->start();
  // Sign-in is required and there is no account, so the start ends in this phase and never reaches
  // ready.
  ASSERT_TRUE(main.pumpUntil([&] { return snapshot().service.phase == CodexServicePhase::authenticationRequired; }));
  refresh();
  EXPECT_EQ(requests("thread/list"), 0u);
  TearDown();

  startReady(scriptWith({page(sevenThreads)}));
  // Failed by anything but a refresh.
  service->setServiceStatus(CodexServicePhase::failed, "exit 1");
  // A failure set from outside keeps refreshes away. One that a refresh caused itself does not, as
  // the tests of failed refreshes below show.
  refresh();
  EXPECT_EQ(requests("thread/list"), 0u);
  // Puts the service back to ready by hand, so that the next part tests the task selection and not
  // the phase.
  service->setServiceStatus(CodexServicePhase::ready, "Observing ChatGPT tasks in the background");

  // A task selection queued or running.
  CodexServiceRefreshProbe::latencySensitiveActions(*service) = 1;
  refresh();
  EXPECT_EQ(requests("thread/list"), 0u);
  // The gate opens again at zero; otherwise the two refreshes below would both be turned away and
  // the count of one request would fail.
  CodexServiceRefreshProbe::latencySensitiveActions(*service) = 0;

  // One already running: the second returns at once, and the first still
  // publishes. Both start before either runs.
  bool first = false;
  bool second = false;
  core::start(main, service->refreshNow(), [&first](core::TaskResult<void>) { first = true; });
  core::start(main, service->refreshNow(), [&second](core::TaskResult<void>) { second = true; });
  // Both tasks complete, the refused one as well, so waiting for the two cannot hang.
  ASSERT_TRUE(main.pumpUntil([&] { return first && second; }));
  // The refused calls earlier in this test sent nothing, so one request is the total for both
  // refreshes.
  EXPECT_EQ(requests("thread/list"), 1u);
  EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs);
  EXPECT_FALSE(service->isRefreshing());
}

TEST_F(CodexSlotRefreshTest, ATimeoutKeepsTheServiceReady) {
  startReady(scriptWith({"[]"})); // the list never comes
  auto publications = published->size();
  // Waits of this length may already be armed, so the refresh's own wait is recognised as one more
  // than this count.
  auto armed = main.armedCount(CodexIntegrationService::requestTimeout);
  bool done = false;
  core::start(main, service->refreshNow(), [&done](core::TaskResult<void>) { done = true; });
  // The clock may move only after the request has armed its wait. Advanced too early, the time
  // would pass before the wait began and the refresh would not end.
  ASSERT_TRUE(main.pumpUntilArmed(CodexIntegrationService::requestTimeout, armed + 1));
  main.advance(CodexIntegrationService::requestTimeout); // the polls meanwhile find it running
  ASSERT_TRUE(main.pumpUntil([&] { return done; }));
  // A late answer does not prove that the process is gone, so the phase stays ready and nothing is
  // published.
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_EQ(published->size(), publications);
}

TEST_F(CodexSlotRefreshTest, AnyOtherListErrorFailsTheServiceWithItsText) {
  startReady(scriptWith({R"([{"error":{"code":-32000,"message":"state database is locked"}}])"}));
  refresh();
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::failed);
  // The message of the runtime's error becomes the detail word for word; the code is not part of
  // it.
  EXPECT_EQ(snapshot().service.detail, "state database is locked");
  EXPECT_EQ(snapshot().service.accountDescription, "a@example.com") << "only phase and detail change";
  EXPECT_TRUE(snapshot().agentSlots.empty());
  // The mark for a running refresh is cleared on failure too. If it stayed, later refreshes would
  // be turned away as doubles.
  EXPECT_FALSE(service->isRefreshing());
}

TEST_F(CodexSlotRefreshTest, AFailedRefreshIsRetriedByThePollUntilItSucceedsButAnEndedProcessIsRestarted) {
  // Four answers for four tries: an error, the list, another error, and the end of the process.
  // Each advance of the clock below uses up one of them.
  startReady(scriptWith({R"([{"error":{"code":-32000,"message":"state database is locked"}}])", page(sevenThreads),
                         R"([{"error":{"code":-32000,"message":"busy"}}])", R"([{"exit":3,"stderr":"crashed"}])"}));
  main.advance(CodexIntegrationService::refreshDelay); // the road's own refresh
  ASSERT_TRUE(main.pumpUntil([&] { return snapshot().service.phase == CodexServicePhase::failed; }));
  EXPECT_EQ(snapshot().service.detail, "state database is locked");
  // An error answer leaves the process running, so there is nothing to restart and the poll may
  // try again.
  EXPECT_FALSE(service->hasPendingRestart());

  // The poll, 4 s after the road reached ready, tries again and succeeds.
  main.advance(CodexIntegrationService::idlePollInterval - CodexIntegrationService::refreshDelay);
  // The two advances add up to one poll interval after ready. The answer still comes in real time
  // from the child, hence the pumping.
  ASSERT_TRUE(main.pumpUntil([&] { return !snapshot().agentSlots.empty(); }));
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_EQ(snapshot().service.detail, "Observing ChatGPT tasks in the background");
  EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs);
  EXPECT_EQ(requests("thread/list"), 2u);

  // Failed again; then the process ends under the next try: that is the
  // restart's to handle, and polling stops refreshing.
  main.advance(CodexIntegrationService::idlePollInterval);
  // Waits for the detail and not for the phase: the text busy shows that the third answer has been
  // applied, before the clock moves to the fourth.
  ASSERT_TRUE(main.pumpUntil([&] { return snapshot().service.detail == "busy"; }));
  main.advance(CodexIntegrationService::idlePollInterval);
  ASSERT_TRUE(main.pumpUntil([&] { return service->hasPendingRestart(); }));
  // The pending restart and the end of the refresh need not be seen at the same moment, so each
  // gets its own wait.
  ASSERT_TRUE(main.pumpUntil([&] { return !service->isRefreshing(); }));
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::failed);
  EXPECT_EQ(service->restartAttempt(), 1);
  // The four requests are the four scripted answers; the refresh that follows must not add a
  // fifth.
  EXPECT_EQ(requests("thread/list"), 4u);
  refresh();
  EXPECT_EQ(requests("thread/list"), 4u) << "the gate is closed until the restart";
  EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs) << "the slots stay as they were";
}

TEST_F(CodexSlotRefreshTest, AnUnreadableStateFileFailsTheRefreshUntilItCanBeReadAgain) {
  startReady(scriptWith({page(sevenThreads)}));
  // Cut off in the middle of an object, so parsing fails although the file exists and can be
  // opened.
  writeState("{not json");
  refresh();
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::failed);
  EXPECT_EQ(requests("thread/list"), 0u) << "the state comes first";
  auto failedDetail = snapshot().service.detail;
  // The text is not fixed here; it only has to say something.
  EXPECT_FALSE(failedDetail.empty());

  writeState(sidebarState);
  // The earlier failure came from a refresh, so this one is let through and brings the service
  // back to ready without a restart.
  refresh();
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::ready);
  EXPECT_EQ(snapshot().agentSlots.size(), 6u);
}

TEST_F(CodexSlotRefreshTest, AProfileFailureStepsTheRevisionUnpublishedAndTheNextSuccessCarriesIt) {
  const std::string noProfiles = R"([{"result":{"data":[]}}])";
  // The second refresh has no selection and asks for no profiles, so the second profile answer,
  // the error, meets the third refresh.
  startReady(scriptWith({page(sevenThreads), page("[]"), page(sevenThreads)},
                        {noProfiles, R"([{"error":{"code":1,"message":"no profiles"}}])", noProfiles}));
  refresh();
  refresh(); // no slots: no selection, no profiles
  // 1 for the first mapping and 2 for the empty one; both were published.
  ASSERT_EQ(snapshot().mappingRevision, 2u);
  // The slots come back, and the profiles of the first one fail after the
  // mapping moved.
  refresh();
  EXPECT_EQ(snapshot().service.detail, "no profiles");
  // The mapping moved to 3 before the profiles were asked for. The error then ended the refresh
  // without taking the step back, so the service is one ahead of its snapshot.
  EXPECT_EQ(service->mappingRevision(), 3u);
  EXPECT_EQ(snapshot().mappingRevision, 2u) << "nothing published";
  EXPECT_TRUE(snapshot().agentSlots.empty());

  refresh();
  EXPECT_EQ(snapshot().service.phase, CodexServicePhase::ready);
  // The published slots were still the empty ones, so this mapping moved
  // again: the published revision jumps by two.
  EXPECT_EQ(snapshot().mappingRevision, 4u);
  // Four refreshes, but the one without slots asked for no profiles.
  EXPECT_EQ(requests("permissionProfile/list"), 3u);
}

TEST_F(CodexSlotRefreshTest, ASlotPhaseFollowsItsSignalsAndEachChangeIsRecordedOnce) {
  startReady(scriptWith({page(sevenThreads)}));
  refresh();
  // t1 is the fourth slot and starts as idle from the list's status, which the first step relies
  // on.
  ASSERT_EQ(snapshot().agentSlots[3].phase, CodexThreadPhase::idle);
  events->clear();
  // These refer to the service's own maps, so a change made by a step is what the next phase
  // update reads. They hold as long as this service does.
  auto &observed = CodexServiceRefreshProbe::observedPhases(*service);
  auto &attentionMap = CodexServiceRefreshProbe::attention(*service);
  auto &helperUnread = CodexServiceRefreshProbe::helperUnread(*service);
  auto &latestTurns = CodexServiceRefreshProbe::latestTurnIDs(*service);

  // One signal and its effect. A step changes its input, names the thread to update, and gives the
  // phase and codes expected from it.
  struct Step {
    const char *name;
    std::function<void()> change;
    std::string threadID;
    std::optional<CodexThreadPhase> phase; // none: nothing published
    std::vector<std::string> codes;
  };
  // The steps build on one another: t1 goes from idle to notLoaded, then to active, then to
  // waitingForApproval while its active observation is still in place. That is what shows
  // attention winning over the log.
  const Step steps[] = {
      // The thread list said idle; an idle observation falls back past it.
      {"observed idle", [&] { observed["t1"] = CodexObservedPhase{}; }, "t1", CodexThreadPhase::notLoaded,
       {"phase.notLoaded"}},
      {"nothing new", [] {}, "t1", std::nullopt, {}},
      {"observed active, with a turn",
       [&] {
         observed["t1"] = CodexObservedPhase::active("u1");
         latestTurns["t1"] = "u1";
       },
       "t1",
       CodexThreadPhase::active, {"phase.active"}},
      {"attention beats the log",
       [&] { attentionMap["t1"] = ChatGPTThreadAttention::waitingForApproval; }, "t1",
       CodexThreadPhase::waitingForApproval, {"phase.waitingForApproval"}},
      {"the host's unread set", [&] { helperUnread.insert("t4"); }, "t4", CodexThreadPhase::completedUnread,
       {"phase.completedUnread"}},
      {"the state file's unread set, read now",
       [&] {
         writeState(R"({"electron-persisted-atom-state":{"unread-thread-ids-by-host-v1":{"local":["t6"]}}})");
       },
       "t6", CodexThreadPhase::completedUnread, {"phase.completedUnread"}},
      {"an unreadable state file is not unread", [&] { writeState("]"); }, "t3", std::nullopt, {}},
      {"a thread with no slot", [&] { observed["t5"] = CodexObservedPhase::active("u5"); }, "t5", std::nullopt,
       {}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    events->clear();
    auto publications = published->size();
    // A copy, because the update replaces the slots that the snapshot refers to.
    auto before = snapshot().agentSlots;
    step.change();
    // Works at once and without a refresh, so there is nothing to pump for.
    service->updateSlotPhase(step.threadID);
    EXPECT_EQ(phaseCodes(), step.codes);
    // Without an expected phase the slots must not be published again. That covers an unchanged
    // phase, an unreadable file and a thread without a slot.
    if (!step.phase) {
      EXPECT_EQ(published->size(), publications);
      continue;
    }
    ASSERT_EQ(published->size(), publications + 1);
    // Finds the slot by the known order: t6 is 2, t1 is 3 and t4 is 4. The steps that reach this
    // line name threads that have a slot.
    auto index = static_cast<std::size_t>(
        std::find(shownIDs.begin(), shownIDs.end(), step.threadID) - shownIDs.begin());
    // Starts from the old slots and changes one phase, so the comparison also catches a change to
    // a neighbour. t1 gets the turn u1 as well, since the update takes over the latest turn.
    auto expected = before;
    expected[index].phase = *step.phase;
    if (auto turn = service->latestTurnIDsByThread().find(step.threadID); turn != service->latestTurnIDsByThread().end())
      expected[index].latestTurnID = turn->second;
    EXPECT_EQ(snapshot().agentSlots, expected) << "that slot's phase alone";
  }
}

TEST_F(CodexSlotRefreshTest, AQuietRefreshReusesTheLastSlotsAndAnyChangedInputIsSeenAtTheNext) {
  std::string otherFolder = replacedOnce(sevenThreads, R"("recencyAt":60,"cwd":"/src/web")",
                                         R"("recencyAt":60,"cwd":"/src/www")");
  // Takes the recency from t5 and keeps the changed folder, so the missing date is the only
  // difference from the page before it.
  std::string undated = replacedOnce(otherFolder, R"("recencyAt":50,)", "");
  // Gives a copy of the slot. An unknown id fails the test but still returns an empty descriptor,
  // so the checks after it can run.
  auto slotOf = [this](const std::string &id) {
    for (const auto &slot : snapshot().agentSlots)
      if (slot.id == id)
        return slot;
    ADD_FAILURE() << id << " has no slot";
    return domain::CodexThreadDescriptor{};
  };
  // One input of the refresh: how to change it, how to see the change in the slots, and the list
  // that the runtime gives from then on.
  struct Step {
    const char *input;
    std::function<void()> change;
    std::function<void()> expectSeen;
    std::string threads = sevenThreads; // the list's answer from this step on
  };
  // The changes add up. The state file makes t6 unread at first; later its acknowledged recency is
  // set to 60, exactly its recency in the list, and it is no longer unread. The unknown row comes
  // late because it gives up the order of the rows for the steps after it.
  const std::vector<Step> steps{
      {"the state file",
       [&] {
         const std::string unread =
             R"("electron-persisted-atom-state":{"unread-thread-ids-by-host-v1":{"local":["t6"]}})";
         // Puts the unread set in front and keeps the pins behind it, so the phase of t6 changes
         // but the other contents of the file do not.
         writeState(replacedOnce(sidebarState, "{", "{" + unread + ","));
       },
       [&] { EXPECT_EQ(slotOf("t6").phase, CodexThreadPhase::completedUnread); }},
      {"the desktop application's attention",
       [&] { CodexServiceRefreshProbe::attention(*service)["t1"] = ChatGPTThreadAttention::waitingForApproval; },
       [&] { EXPECT_EQ(slotOf("t1").phase, CodexThreadPhase::waitingForApproval); }},
      {"the session log's phase",
       [&] { CodexServiceRefreshProbe::observedPhases(*service)["t2"] = CodexObservedPhase::active("u2"); },
       [&] { EXPECT_EQ(slotOf("t2").phase, CodexThreadPhase::active); }},
      {"the host's unread set", [&] { CodexServiceRefreshProbe::helperUnread(*service).insert("t4"); },
       [&] { EXPECT_EQ(slotOf("t4").phase, CodexThreadPhase::completedUnread); }},
      {"the acknowledged recency", [&] { CodexServiceRefreshProbe::acknowledgedRecency(*service)["t6"] = 60; },
       [&] { EXPECT_EQ(slotOf("t6").phase, CodexThreadPhase::notLoaded); }},
      {"the latest turn", [&] { CodexServiceRefreshProbe::latestTurnIDs(*service)["t3"] = "u3"; },
       [&] { EXPECT_EQ(slotOf("t3").latestTurnID, "u3"); }},
      {"the visible rows", [&] { FakeChatGPTWindow::setText(rows[5], "A task the host never heard of"); },
       [&] { EXPECT_FALSE(service->usesAccessibilityAcrylicOrder()); }},
      {"the thread list", [] {}, [&] { EXPECT_EQ(slotOf("t6").cwd, "/src/www"); }, otherFolder},
  };
  // Each step's change is refreshed, then refreshed again unchanged.
  std::vector<std::string> answers{page(sevenThreads), page(sevenThreads)};
  // Two answers for the first pair of refreshes, two for each of the eight steps and one undated
  // page make 19. The undated one repeats for the second poll. An extra refresh anywhere would
  // shift the answers for the steps after it.
  for (const auto &step : steps)
    answers.insert(answers.end(), 2, page(step.threads));
  answers.push_back(page(undated));
  startReady(scriptWith(answers));

  refresh();
  ASSERT_EQ(service->slotResolutionCount(), 1u);
  // Takes the counts and slots, refreshes with unchanged inputs and expects the same again. The
  // resolution count is the real proof, as equal slots could also come from resolving them anew.
  auto quietRefreshChangesNothing = [&] {
    auto resolutions = service->slotResolutionCount();
    auto publications = published->size();
    auto revision = service->mappingRevision();
    auto slots = snapshot().agentSlots;
    events->clear();
    refresh();
    EXPECT_EQ(service->slotResolutionCount(), resolutions) << "nothing parsed";
    EXPECT_EQ(published->size(), publications);
    EXPECT_EQ(service->mappingRevision(), revision);
    EXPECT_EQ(snapshot().agentSlots, slots);
    EXPECT_TRUE(events->empty());
  };
  quietRefreshChangesNothing();
  EXPECT_EQ(idsOf(snapshot().agentSlots), shownIDs);

  for (const auto &step : steps) {
    SCOPED_TRACE(step.input);
    auto resolutions = service->slotResolutionCount();
    step.change();
    refresh();
    // Exactly one more: the change is noticed at the next refresh and resolved once.
    EXPECT_EQ(service->slotResolutionCount(), resolutions + 1);
    step.expectSeen();
    // Repeated after each step, so the slots resolved from the changed input are themselves
    // reused.
    quietRefreshChangesNothing();
  }

  // A thread without a recency takes the time now, so its list is parsed
  // at every refresh.
  for (int poll = 0; poll < 2; ++poll) {
    auto resolutions = service->slotResolutionCount();
    refresh();
    // The page is the same at both polls and the clock stands still, yet the slots are resolved
    // each time.
    EXPECT_EQ(service->slotResolutionCount(), resolutions + 1);
  }
  // t5 has no row in the window. It has a slot here because the unknown row sent the order back to
  // the state file.
  EXPECT_EQ(slotOf("t5").updatedAt, clockNow);
}

// The service over the recording doubles of the service tests, for
// answers the fake child cannot give and for the shared center's records.
struct DoublesRig {
  // Wires the recording server in place of the child and leaves the other dependencies to the
  // harness, apart from the opener. The recorder may be null for tests that do not look at events.
  std::shared_ptr<CodexIntegrationService> make(CodexIntegrationService::EventRecorder recordEvent) {
    CodexServiceHarness harness(main, desktop, defaults, log);
    harness.dependencies.appServer = appServer;
    harness.dependencies.threadOpener = std::make_shared<RefusingOpener>();
    harness.environment.recordEvent = std::move(recordEvent);
    return harness.make();
  }

  // No second thread is involved here, so running until idle and advancing the clock are enough,
  // without the pumping of the fixture above.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  // Uses the log above, so it is declared after it. Requests are written there by name, which lets
  // a test count them.
  std::shared_ptr<RecordingAppServer> appServer = std::make_shared<RecordingAppServer>(log);
};

TEST(CodexSlotRefreshOverDoubles, TheSharedCenterGetsTheMappingAndPhaseEventsWithoutCodeOrDuration) {
  DoublesRig rig;
  // In place before the service is made, so nothing recorded during the start is missed; those
  // events are filtered out by their code below.
  vesk::clients::testing::ScopedDiagnostics diagnostics(rig.main);
  rig.appServer->requestAnswers["thread/list"] = {jsonValue(R"({"data":[{"id":"t1","name":"One"}]})")};
  auto service = rig.make(CodexIntegrationService::sharedCenterRecorder());
  service->start();
  rig.main.runUntilIdle();
  // The test does not call refreshNow: the delayed refresh after the start is the one that records
  // the events.
  rig.main.advance(CodexIntegrationService::refreshDelay);
  ASSERT_EQ(service->snapshot().agentSlots.size(), 1u);

  std::vector<observability::ObservabilityEvent> refreshEvents;
  for (const auto &event : diagnostics.events())
    if (!event.failureCode || event.failureCode->rawValue().rfind("startup.", 0) != 0)
      refreshEvents.push_back(event);
  // One event for the mapping and then one for the single slot's phase, in this order.
  ASSERT_EQ(refreshEvents.size(), 2u);
  EXPECT_EQ(refreshEvents[0].name, observability::ObservabilityEventName::clientStateChanged);
  EXPECT_EQ(refreshEvents[0].technique, ObservabilityTechnique::persistedState);
  EXPECT_EQ(refreshEvents[0].outcome, ObservabilityOutcome::succeeded);
  // In the tests above the service's own event has an empty code and a duration of 0. In the
  // center these are absent values.
  EXPECT_FALSE(refreshEvents[0].failureCode.has_value());
  EXPECT_FALSE(refreshEvents[0].durationMilliseconds.has_value());
  EXPECT_EQ(refreshEvents[1].technique, ObservabilityTechnique::processObservation);
  ASSERT_TRUE(refreshEvents[1].failureCode.has_value());
  EXPECT_EQ(refreshEvents[1].failureCode->rawValue(), "phase.notLoaded");
  EXPECT_FALSE(refreshEvents[1].durationMilliseconds.has_value());

  // Stopping queues work, so the executor runs once while the service exists and once more after
  // its release, before the rig goes.
  service->stop();
  rig.main.runUntilIdle();
  service.reset();
  rig.main.runUntilIdle();
}

// Which failures the poll retries, over recording doubles: the child
// cannot be made to fail a request as ended without its termination
// event, which would clear the mark whatever the refresh did.
TEST(CodexSlotRefreshOverDoubles, ThePollRetriesEveryFailureButAnEndedProcessAndATimeout) {
  // A kind of failure, the phase right after it, and whether the poll at the next interval asks
  // again.
  struct Case {
    CodexAppServerFailure failure;
    CodexServicePhase phaseAfterFailure;
    bool retried;
  };
  const Case cases[] = {
      {CodexAppServerFailure::rpc, CodexServicePhase::failed, true},
      {CodexAppServerFailure::invalidResponse, CodexServicePhase::failed, true},
      {CodexAppServerFailure::terminated, CodexServicePhase::failed, false},
      {CodexAppServerFailure::processFailed, CodexServicePhase::failed, false},
      {CodexAppServerFailure::timeout, CodexServicePhase::ready, true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(std::string(describe(entry.failure)));
    // A new rig for each kind, so the log and the request counts start empty.
    DoublesRig rig;
    // The first request fails and a second would succeed, so a retry shows both in the log and as
    // a slot.
    rig.appServer->requestAnswers["thread/list"] = {
        core::Unexpected(CodexAppServerError(entry.failure, "the detail")),
        jsonValue(R"({"data":[{"id":"t1","name":"One"}]})")};
    auto service = rig.make(nullptr);
    auto &main = rig.main;
    auto &log = rig.log;
    service->start();
    main.runUntilIdle();
    ASSERT_EQ(service->snapshot().service.phase, CodexServicePhase::ready);

    // Reaches the refresh that follows the start and meets the failure.
    main.advance(CodexIntegrationService::refreshDelay);
    EXPECT_EQ(service->snapshot().service.phase, entry.phaseAfterFailure);
    // Completes one poll interval after ready, the moment at which the poll decides whether to try
    // again.
    main.advance(CodexIntegrationService::idlePollInterval - CodexIntegrationService::refreshDelay);
    // Two requests mean that the poll tried again. After an ended process it stays at one, since
    // asking again is left until a restart.
    EXPECT_EQ(std::count(log->begin(), log->end(), "appServer.request:thread/list"), entry.retried ? 2 : 1);
    EXPECT_EQ(service->snapshot().agentSlots.size(), entry.retried ? 1u : 0u);
    // A timeout ends as ready too, but it never left that phase; rpc and invalidResponse return to
    // it through the second try.
    EXPECT_EQ(service->snapshot().service.phase,
              entry.retried ? CodexServicePhase::ready : CodexServicePhase::failed);

    service->stop();
    main.runUntilIdle();
    service.reset();
    main.runUntilIdle();
  }
}

} // namespace codex_slot_refresh
