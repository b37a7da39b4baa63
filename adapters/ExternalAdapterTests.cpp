/*
 * Exercises the runtime of one adapter against a real child process. A JSON scenario tells the
 * child how to answer each method, and the tests compare what the runtime reports through its
 * callbacks and state with what the child logged. Process work runs on `queue`, while callbacks
 * and time limits go through `main`, whose clock is virtual. A test therefore writes a scenario,
 * makes the adapter, pumps `main` until a condition holds and advances the clock to reach a limit.
 * The fixture stops the adapter and drains both sides before its members go. A derived fixture
 * adds a technique broker on a simulated desktop.
 */
#include "adapters/ExternalAdapter.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/AdapterInputWrites.h"
#include "adapters/AdapterLimits.h"
#include "adapters/AdapterProcess.h"
#include "adapters/AdapterRealtimeInputs.h"
#include "adapters/TechniqueBroker.h"
#include "adapters/testing/RecordingTechniqueHandler.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "adapters/testing/TestAdapterBundle.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "core/Base64.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "core/Time.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace external_adapter_tests {
namespace {

using namespace vesk;
using namespace std::chrono_literals;
using adapters::AdapterProcessError;
using adapters::AdapterProcessFailure;
using adapters::AdapterProcessResult;
using adapters::ExternalAdapter;
using adapters::testing::TestAdapterBundle;
using domain::ClientActionFailure;
using domain::ClientActionResult;
using domain::ClientServicePhase;
using domain::ClientStateSnapshot;
using domain::ClientValue;
using nlohmann::json;

// Has to equal the client id that TestAdapterBundle takes when it is given a scenario alone,
// because the fixture makes its bundles that way and the expected snapshots are built from this
// constant.
constexpr const char *ownID = "com.example.tool";
constexpr const char *notRunning = "The adapter is not running";
// A prefix in most uses: a protocol fault appends a colon and the place of the fault, as in
// "...malformed protocol data: adapter.state: ...". `notRunning` above is compared as a whole
// text.
constexpr const char *malformed = "The adapter sent malformed protocol data";

// A snapshot the adapter might publish, with something in every field a
// failure keeps.
ClientStateSnapshot adapterSnapshot(std::uint64_t sequence, std::string detail = "Ready") {
  // The reported version differs on purpose from the "1.0.0" that the runtime's own snapshots
  // carry, so a comparison shows which side made a snapshot. The resource, the selection, the
  // mapping revision and the behaviour state are there to prove that a failure snapshot carries
  // them over.
  ClientStateSnapshot snapshot;
  snapshot.clientID = domain::ClientID(ownID);
  snapshot.servicePhase = ClientServicePhase::ready;
  snapshot.detail = std::move(detail);
  snapshot.runtimeVersion = "9.9-reported";
  domain::ClientResource resource;
  resource.id = "doc-1";
  resource.title = "Document";
  resource.subtitle = "Open";
  resource.updatedAt = core::dateFromSecondsSince1970(1'700'000'000.0);
  snapshot.resources = {resource};
  snapshot.selectedResourceID = "doc-1";
  snapshot.mappingRevision = 4;
  domain::ClientBehaviorState open;
  open.behaviorID = "tool.open";
  open.isAvailable = true;
  snapshot.behaviorStates = {{"tool.open", open}};
  snapshot.sequence = sequence;
  return snapshot;
}

// As an adapter writes it: dates in seconds since 2001.
json asJSON(const ClientStateSnapshot &snapshot) {
  // Encoding and parsing again gives a JSON value that can be placed inside a scenario. The date
  // form is part of the protocol: the resource's 1'700'000'000 seconds since 1970 are written as
  // 721'692'800, since 2001 began 978'307'200 seconds after 1970.
  return json::parse(
      vesk::json::encode(snapshot, vesk::json::Style::plain, vesk::json::DateForm::secondsSince2001).value());
}

// The outer "json" key belongs to the scenario and names a step that writes its value as one
// message. The message has a method and no id, so it is a notification that the host does not
// answer.
json stateNotification(const ClientStateSnapshot &snapshot) {
  return {{"json", {{"method", "adapter.state"}, {"params", asJSON(snapshot)}}}};
}

// The answer to "adapter.execute" for whatever request it is.
json actionResult(const std::string &detail, bool success = true) {
  // The child replaces "$params.requestID" with the value at that path in the request it is
  // answering, which is how a fixed scenario can answer ids the tests draw at random. No resulting
  // state is included; a test that wants one adds the key.
  return {{"requestID", "$params.requestID"}, {"clientID", ownID}, {"success", success}, {"detail", detail}};
}

domain::ClientAction action(std::string clientID = ownID) {
  domain::ClientAction made;
  made.clientID = domain::ClientID(std::move(clientID));
  made.behaviorID = "tool.open";
  return made;
}

// Used where a snapshot has been through the child and back: the two sides are compared in their
// encoded form, and a mismatch prints as JSON.
std::string text(const ClientStateSnapshot &state) { return asJSON(state).dump(); }

// Joins both halves of what a user would see, so one comparison covers them: "failed The adapter
// is not running" is the phase `failed` and then the detail.
std::string phaseText(const ClientStateSnapshot &state) {
  return std::string(core::enumName(state.servicePhase)) + " " + state.detail;
}

// Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
// has not been waited for still exists for this check, so true means that its parent has collected
// it, not merely that it exited.
bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Counts the closures posted to the executor it forwards to that have not
// run yet, and the most ever waiting at once.
class WaitingClosureCounter final : public core::Executor {
public:
  // Keeps a reference, so the target must outlive the counter; the fixture declares `main` before
  // it for that reason.
  explicit WaitingClosureCounter(core::Executor &target) : target_(target) {}
  void post(core::Work task) override {
    // Counted before forwarding, since the target may run the closure on another thread before
    // `post` returns. The loop raises the maximum without a lock: with 3 waiting and 2 recorded it
    // stores 3, and when another thread has stored 4 meanwhile the failed exchange reloads `seen`
    // as 4 and the loop ends.
    const int now = ++waiting_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    // The count drops before the task runs, so a task that posts its own successor counts as one
    // waiting closure and not two. The bounds the flood tests set on `most()` depend on this
    // order.
    target_.post([this, task = std::move(task)] {
      --waiting_;
      task();
    });
  }
  // Timers are forwarded without being counted, so `most()` speaks of posted closures alone.
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    return target_.postAfter(delay, std::move(task));
  }
  bool isCurrent() const override { return target_.isCurrent(); }
  core::Instant now() const override { return target_.now(); }
  int most() const { return most_; }

private:
  core::Executor &target_;
  std::atomic<int> waiting_{0};
  std::atomic<int> most_{0};
};

// The clock of every time limit, forwarded to `target`. Once asked to, it
// holds the thread that arms a realtime write's stall limit (the process's
// queue, between handing the write to the channel and the channel's trying
// it) until let go: a queue that a busy machine leaves behind the clock.
class HoldingDeadlines final : public core::Executor {
public:
  explicit HoldingDeadlines(core::Executor &target) : target_(target) {}
  ~HoldingDeadlines() override { letGo(); }
  HoldingDeadlines(const HoldingDeadlines &) = delete;
  HoldingDeadlines &operator=(const HoldingDeadlines &) = delete;

  void post(core::Work task) override { target_.post(std::move(task)); }
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    // The timer is armed before the thread is held. A test can then advance the clock during the
    // hold and have this very limit run out, which is the situation the hold exists to create. The
    // mutex is not yet taken here, so the target is called without it.
    auto handle = target_.postAfter(delay, std::move(task));
    // The stall limit is recognised by its length alone; a timer of another length passes straight
    // through. A hold is taken once per request, because `holdNext_` is cleared on entry. The wait
    // gives up the mutex, which lets `letGo` take it from the test's thread.
    if (delay == adapters::realtimeStallLimit) {
      std::unique_lock lock(mutex_);
      if (holdNext_) {
        holdNext_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
      }
    }
    return handle;
  }
  bool isCurrent() const override { return target_.isCurrent(); }
  core::Instant now() const override { return target_.now(); }

  // Call this before the input is sent. The flag is looked at when a stall limit is armed, so a
  // limit armed earlier is not held.
  void holdNextStallLimit() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  // Whether a thread is held, once one is or the fixtures' bound passes.
  bool waitUntilHolding() {
    // Blocks the calling thread in real time and does not pump `main`. It returns false when the
    // bound passes without a hold, and the caller must still call `letGo` then, as the request for
    // a hold is pending.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vesk::testing::eventBound, [this] { return holding_; });
  }
  void letGo() {
    {
      // Clears the request as well as the hold: if no thread has arrived yet, the next stall limit
      // passes freely instead of stopping a thread that nobody would release.
      std::lock_guard lock(mutex_);
      holdNext_ = false;
      holding_ = false;
    }
    changed_.notify_all();
  }

private:
  core::Executor &target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool holding_ = false;
};

// Order of declaration matters here. The executors come first, then the queue that posts to them,
// then the bundle and the adapter that use both, so destruction runs the other way round. The
// recording vectors collect over a whole test, across several adapters too, so a test that makes
// more than one compares with an earlier size or clears them.
class ExternalAdapterTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Waiting for the use count to fall to one proves that no coroutine or callback of the runtime
    // still holds the adapter; the reset below then really destroys it. A test that made no
    // adapter skips this step.
    if (adapter) {
      adapter->stop();
      EXPECT_TRUE(allTasksEnded());
    }
    // A child that ignores SIGTERM is killed after the grace.
    main.advance(automation::StdioProcessChannel::killGrace);
    adapter.reset();
    // The first sync waits for work already on the queue, and the second for work which that work
    // put back on the queue. What either of them posted to `main` runs last, while the fixture's
    // members are still alive.
    queue.sync();
    queue.sync();
    main.runUntilIdle();
  }

  // Calling this again in one test replaces the bundle first and the adapter afterwards.
  // `bundle->launches()`, `bundle->received()` and `firstPid()` then speak of the new bundle and
  // no longer of the earlier one.
  void make(const json &scenario, bool approved = true) {
    bundle = std::make_unique<TestAdapterBundle>(scenario);
    makeAdapter(approved);
  }
  void makeAdapter(bool approved = true, std::shared_ptr<adapters::TechniqueHandler> broker = nullptr) {
    // The dependencies are, in order, the process's queue, the executor the runtime reports on and
    // the clock of the time limits. `main` serves as the last two here; the flood tests put
    // `counted` in the second place, and the stall test puts `deadlines` in the third. Without a
    // broker, technique requests go to the recording handler.
    adapter = ExternalAdapter::make(bundle->installed(approved), bundle->dataDirectory(),
                                    broker ? std::move(broker) : handler,
                                    adapters::AdapterProcessDependencies(queue, main, main));
    // `changes` holds the state as read back at each change, while `told` holds the snapshots
    // handed to the state callback. They are kept apart because they can differ: a restart shows a
    // new state but tells no snapshot. `statesAtResults` freezes the state at the moment a result
    // arrives, which lets a test prove that the state was updated before the result.
    adapter->onChange = [this] { changes.push_back(adapter->state()); };
    adapter->onState = [this](const ClientStateSnapshot &snapshot) { told.push_back(snapshot); };
    adapter->onActionResult = [this](const ClientActionResult &result) {
      results.push_back(result);
      statesAtResults.push_back(adapter->state());
    };
  }

  bool pumpUntil(const std::function<bool()> &condition) { return main.pumpUntil(condition); }
  // Every task of the runtime has ended once nothing else holds it.
  bool allTasksEnded() { return pumpUntil([&] { return adapter.use_count() == 1; }); }
  ::testing::AssertionResult becomes(const std::string &phaseAndDetail) {
    // Returns an AssertionResult rather than a bool, so that a failed wait prints the phase and
    // detail the adapter was left in.
    if (pumpUntil([&] { return phaseText(adapter->state()) == phaseAndDetail; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the adapter is " << phaseText(adapter->state());
  }
  bool startReady() {
    // Ready comes from the child, through its answer to the refresh that follows the launch. A
    // scenario whose refresh gives no ready snapshot therefore makes this return false once the
    // wait is over.
    adapter->start();
    return pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::ready; });
  }
  bool resultsArrive(std::size_t count) {
    // The count is the total since the fixture was built, not the number of new results; a test
    // waiting for its second result asks for 2.
    return pumpUntil([&] { return results.size() >= count; });
  }
  template <class T>
  T run(core::Task<T> task) {
    // The outcome is shared with the completion closure, so a task that ends after the wait gave
    // up still has somewhere to write. The optional tells "not ended yet" apart from an ended
    // task, and the two stars at the end open first the optional and then the task's result.
    auto outcome = std::make_shared<std::optional<core::TaskResult<T>>>();
    core::start(main, std::move(task), [outcome](core::TaskResult<T> result) { outcome->emplace(std::move(result)); });
    EXPECT_TRUE(pumpUntil([&] { return outcome->has_value(); }));
    return **std::move(*outcome);
  }
  std::vector<json> receivedWith(const std::string &method) {
    // Reads what the child logged as received, so the matches come in the order of that log. Lines
    // that are not objects and messages without a method, such as replies, are passed over.
    std::vector<json> found;
    for (const auto &message : bundle->received())
      if (message.is_object() && message.value("method", "") == method)
        found.push_back(message);
    return found;
  }
  // Stays the pid of the bundle's first launch after a restart, which is how the restart tests
  // name the old child. With no launch logged, `at` throws.
  int firstPid() { return bundle->launches().at(0)["pid"].get<int>(); }
  // The end of a child has been through the process and the runtime.
  bool exitReported(int pid) {
    // Reaping shows that the process has gone, not that the runtime has heard of it. The two syncs
    // and the idle run carry the exit from the queue to `main`, so afterwards a test may assert
    // that the exit changed nothing.
    if (!pumpUntil([&] { return reaped(pid); }))
      return false;
    queue.sync();
    queue.sync();
    main.runUntilIdle();
    return true;
  }
  bool everFailed() const {
    // Looks through the recorded changes and not at the current state, so a failure that a later
    // snapshot covered is still found. A test that provoked a failure on purpose must clear
    // `changes` before relying on this.
    for (const auto &state : changes)
      if (state.servicePhase == ClientServicePhase::failed)
        return true;
    return false;
  }

  automation::testing::PumpedExecutor main; // also the clock of every time limit
  // The main executor of a test that bounds what is posted to it; it
  // outlives the queue, whose last tasks may still post.
  WaitingClosureCounter counted{main};
  HoldingDeadlines deadlines{main};
  core::SerialQueue queue{"external adapter"};
  std::shared_ptr<adapters::testing::RecordingTechniqueHandler> handler =
      std::make_shared<adapters::testing::RecordingTechniqueHandler>();
  std::unique_ptr<TestAdapterBundle> bundle;
  std::shared_ptr<ExternalAdapter> adapter;
  std::vector<ClientStateSnapshot> changes;
  std::vector<ClientStateSnapshot> told;
  std::vector<ClientActionResult> results;
  std::vector<ClientStateSnapshot> statesAtResults;
};

json readyScenario() {
  // The base most tests start from: a refresh that makes the adapter ready at sequence 1, and an
  // action that succeeds. Tests overwrite single methods. Where a method holds an array, its plans
  // are used one per call, in order.
  return {{"methods",
           {{"adapter.refresh", {{"result", asJSON(adapterSnapshot(1))}}},
            {"adapter.execute", {{"result", actionResult("Done")}}}}}};
}

// ---- Snapshots the runtime makes ---------------------------------------------

TEST_F(ExternalAdapterTest, TheFirstSnapshotSaysWhetherTheAdapterMayStartAndAnUnapprovedOneLaunchesNothing) {
  // The loop covers the first snapshot for both approvals before anything is started. Its last
  // round leaves the unapproved adapter in place, and that is the one started below, so the order
  // of the cases matters.
  struct Case {
    bool approved;
    ClientServicePhase phase;
    const char *detail;
  };
  for (const Case &c : {Case{true, ClientServicePhase::starting, "Starting adapter"},
                        Case{false, ClientServicePhase::permissionRequired, "Full-trust approval required"}}) {
    make(readyScenario(), c.approved);
    ClientStateSnapshot expected;
    expected.clientID = domain::ClientID(ownID);
    expected.servicePhase = c.phase;
    expected.detail = c.detail;
    expected.runtimeVersion = "1.0.0";
    EXPECT_EQ(adapter->state(), expected) << c.detail;
    EXPECT_EQ(adapter->failureDetail(), std::nullopt);
    EXPECT_EQ(adapter->manifest(), bundle->manifest().client);
  }
  adapter->start();
  // Nothing is expected to happen, so the test first waits until the start has run to its end.
  // Checking for no launch and no change straight after `start` would pass even if one were still
  // on its way.
  ASSERT_TRUE(allTasksEnded());
  main.runUntilIdle();
  EXPECT_TRUE(bundle->launches().empty());
  EXPECT_EQ(phaseText(adapter->state()), "permissionRequired Full-trust approval required");
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(told.empty());
}

// Feeds snapshots straight in, without a process. `fail` makes a snapshot numbered one above the
// held sequence, here 0 + 1 = 1, and the adapter's own snapshot with sequence 0 still replaces it
// and clears the failure. Sequence numbers do not filter anything here; the client id does. `told`
// ends with two entries because the foreign snapshot added none.
TEST_F(ExternalAdapterTest, ASnapshotOfAnotherClientIsDroppedAndOneOfItsOwnIsTakenAsSent) {
  make(readyScenario());
  ClientStateSnapshot other = adapterSnapshot(5);
  other.clientID = domain::ClientID("com.example.other");
  adapter->applySnapshot(other);
  EXPECT_EQ(phaseText(adapter->state()), "starting Starting adapter");
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(told.empty());

  adapter->fail("Broken");
  EXPECT_EQ(adapter->state().sequence, 1u);
  adapter->applySnapshot(adapterSnapshot(0));
  EXPECT_EQ(adapter->state(), adapterSnapshot(0)) << "a lower sequence is taken too";
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], adapterSnapshot(0));
}

// ---- Failure codes -------------------------------------------------------------

TEST(ExternalAdapterActionFailure, AnErrorReplyKeepsOnlyAnExactFailureCode) {
  // Pairs an error with both things derived from it: the failure code of an action's result and
  // the text shown.
  struct Case {
    AdapterProcessError error;
    ClientActionFailure failure;
    const char *text;
  };
  auto remote = [](std::string code) {
    return AdapterProcessError::fromRemote(adapters::AdapterRPCError{std::move(code), "Said the adapter"});
  };
  // Codes from the adapter count only when they match a known name exactly, including case:
  // "targetNotFound" is kept, and "TargetNotFound" falls back to `internalFailure`. Errors of the
  // host's own making are grouped by what they mean for the action: no process to ask gives
  // `unavailable`, unusable data gives `verificationFailed`. A launch failure adds its detail
  // after a colon, while `failed` shows its detail alone.
  const std::vector<Case> cases = {
      {AdapterProcessError(AdapterProcessFailure::launchFailed, "No such file"), ClientActionFailure::unavailable,
       "The adapter could not launch: No such file"},
      {remote("targetNotFound"), ClientActionFailure::targetNotFound, "Said the adapter"},
      {remote("TargetNotFound"), ClientActionFailure::internalFailure, "Said the adapter"},
      {remote("nope"), ClientActionFailure::internalFailure, "Said the adapter"},
      {remote(""), ClientActionFailure::internalFailure, "Said the adapter"},
      {AdapterProcessError(AdapterProcessFailure::notApproved), ClientActionFailure::permissionDenied,
       "The adapter has not been approved"},
      {AdapterProcessError(AdapterProcessFailure::alreadyRunning), ClientActionFailure::internalFailure,
       "The adapter is already running"},
      {AdapterProcessError(AdapterProcessFailure::notRunning), ClientActionFailure::unavailable, notRunning},
      {AdapterProcessError(AdapterProcessFailure::timeout), ClientActionFailure::timeout,
       "The adapter request timed out"},
      {AdapterProcessError(AdapterProcessFailure::malformedMessage), ClientActionFailure::verificationFailed, malformed},
      {AdapterProcessError(AdapterProcessFailure::messageTooLarge), ClientActionFailure::verificationFailed,
       "The adapter sent a message larger than 1 MiB"},
      {AdapterProcessError(AdapterProcessFailure::terminated), ClientActionFailure::unavailable,
       "The adapter process terminated"},
      {AdapterProcessError(AdapterProcessFailure::cancelled), ClientActionFailure::internalFailure,
       "The adapter request was cancelled"},
      {AdapterProcessError(AdapterProcessFailure::failed, "Broken pipe"), ClientActionFailure::internalFailure,
       "Broken pipe"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ExternalAdapter::actionFailure(c.error), c.failure) << c.text;
    EXPECT_EQ(c.error.description(), c.text);
  }
  // Goes through the enum's own list of names, so a failure added later is checked without
  // touching this test.
  for (const auto &[failure, name] : domain::enumNames(ClientActionFailure{}))
    EXPECT_EQ(ExternalAdapter::actionFailure(remote(std::string(name))), failure) << name;
}

// ---- Requests while no process runs ------------------------------------------------

TEST_F(ExternalAdapterTest, RequestsWhileNoProcessRunsFailTheAdapterOrReachTheCaller) {
  // The adapter is made but not started. An action or a realtime input then fails the adapter
  // itself, whereas asset and dictation requests only return the error to whoever asked.
  make(readyScenario());
  const core::Uuid requestID = core::Uuid::random();
  adapter->perform(action(), requestID);
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_EQ(results[0].requestID, requestID);
  EXPECT_EQ(results[0].clientID.rawValue, ownID);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].detail, notRunning);
  EXPECT_EQ(results[0].failure, ClientActionFailure::unavailable);
  EXPECT_EQ(results[0].resultingState, std::nullopt);
  EXPECT_EQ(phaseText(statesAtResults[0]), std::string("failed ") + notRunning) << "recorded before the result";
  EXPECT_EQ(adapter->failureDetail(), notRunning);
  EXPECT_EQ(adapter->state().sequence, 1u);

  // The failure snapshot is kept as is: the asset and dictation steps only
  // tell their caller.
  const ClientStateSnapshot failed = adapter->state();
  auto asset = run(adapter->asset({domain::ClientID(ownID), "icon"}));
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().kind, AdapterProcessFailure::notRunning);
  auto target = run(adapter->captureDictationTarget(core::Uuid::random()));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().kind, AdapterProcessFailure::notRunning);
  auto prepared = run(adapter->prepareTranscript(core::Uuid::random(), "hello", ClientValue::null()));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, AdapterProcessFailure::notRunning);
  auto delivered = run(adapter->deliverTranscript(core::Uuid::random(), "hello", ClientValue::null(), std::nullopt));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind, AdapterProcessFailure::notRunning);
  EXPECT_EQ(adapter->state(), failed);

  // The action names another client, and still the missing process is what gets reported. The wait
  // is on sequence 2 and not on the text, because the text is the same as that of the first
  // failure and would match at once.
  adapter->sendRealtime({domain::ClientID("com.example.other"), "tool.open", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(pumpUntil([&] { return adapter->state().sequence == 2; }));
  EXPECT_EQ(phaseText(adapter->state()), std::string("failed ") + notRunning);
  EXPECT_TRUE(bundle->launches().empty());
}

// ---- Actions ---------------------------------------------------------------------

TEST_F(ExternalAdapterTest, AnActionOrAssetForAnotherClientIsRefusedWithoutAWord) {
  make(readyScenario());
  ASSERT_TRUE(startReady());
  const ClientStateSnapshot ready = adapter->state();
  // Taken after the launch's own traffic, so that the later comparison shows whether the refused
  // requests wrote anything.
  const std::size_t linesBefore = bundle->received().size();

  const core::Uuid requestID = core::Uuid::random();
  adapter->perform(action("com.example.other"), requestID);
  ASSERT_EQ(results.size(), 1u) << "answered within the call";
  ClientActionResult expected;
  expected.requestID = requestID;
  expected.clientID = domain::ClientID("com.example.other");
  expected.success = false;
  expected.detail = "Wrong adapter";
  expected.failure = ClientActionFailure::unknownClient;
  EXPECT_EQ(results[0], expected);

  auto asset = run(adapter->asset({domain::ClientID("com.example.other"), "icon"}));
  // For an asset the wrong client shows up as `malformedMessage`, although a process is running
  // and nothing was sent to it. An action in the same position gets `unknownClient`.
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().kind, AdapterProcessFailure::malformedMessage);

  // The refusal is answered inside `perform`, so it has to cope with a result callback that is not
  // set.
  adapter->onActionResult = nullptr;
  adapter->perform(action("com.example.other"), core::Uuid::random());
  ASSERT_TRUE(allTasksEnded());
  queue.sync();
  EXPECT_EQ(bundle->received().size(), linesBefore) << "nothing written to the child";
  EXPECT_EQ(adapter->state(), ready);
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
}

TEST_F(ExternalAdapterTest, AnErrorReplyIsTheActionsResultAndTheAdapterRunsOnInItsPhase) {
  json scenario = readyScenario();
  const std::vector<std::pair<std::string, ClientActionFailure>> codes = {
      {"targetNotFound", ClientActionFailure::targetNotFound},
      {"TargetNotFound", ClientActionFailure::internalFailure},
      {"nope", ClientActionFailure::internalFailure},
  };
  // One plan for each action, used in turn. The loop below waits for each result before it sends
  // the next action, which keeps `codes[i]`, the plan and `results[i]` in step.
  json plans = json::array();
  for (const auto &[code, failure] : codes)
    plans.push_back({{"error", {{"code", code}, {"message", "No " + code + " here"}}}});
  scenario["methods"]["adapter.execute"] = plans;
  make(scenario);
  ASSERT_TRUE(startReady());
  const ClientStateSnapshot ready = adapter->state();

  for (std::size_t i = 0; i < codes.size(); ++i) {
    const core::Uuid requestID = core::Uuid::random();
    adapter->perform(action(), requestID);
    ASSERT_TRUE(resultsArrive(i + 1));
    EXPECT_EQ(results[i].requestID, requestID);
    EXPECT_EQ(results[i].clientID.rawValue, ownID);
    EXPECT_FALSE(results[i].success);
    EXPECT_EQ(results[i].failure, codes[i].second) << codes[i].first;
    EXPECT_EQ(results[i].detail, "No " + codes[i].first + " here");
  }
  // Compares the whole snapshot, sequence included: an error reply belongs to the action and makes
  // no new state.
  EXPECT_EQ(adapter->state(), ready);
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  EXPECT_EQ(bundle->launches().size(), 1u);
}

TEST_F(ExternalAdapterTest, AnUnansweredActionTimesOutAndTheEndedChildsExitIsRecorded) {
  json scenario = readyScenario();
  // With "none" the child reads the request and sends no answer, so the time limit is the only way
  // for this action to end.
  scenario["methods"]["adapter.execute"] = {{"none", true}};
  make(scenario);
  ASSERT_TRUE(startReady());
  adapter->perform(action(), core::Uuid::random());
  // The limit is armed by work still under way when `perform` returns. Advancing the clock before
  // it is armed would start the 15 seconds at the later time, and the action would never time out
  // in this test.
  ASSERT_TRUE(main.pumpUntilArmed(15s, 1));
  main.advance(15s);
  ASSERT_TRUE(resultsArrive(1));
  const std::string timedOut = "The adapter request timed out: adapter.execute did not answer within 15 s";
  EXPECT_EQ(results[0].failure, ClientActionFailure::timeout);
  EXPECT_EQ(results[0].detail, timedOut);
  EXPECT_EQ(phaseText(statesAtResults[0]), "failed " + timedOut);
  // The exit that follows (the host's SIGTERM) does not replace the cause.
  ASSERT_TRUE(exitReported(firstPid()));
  EXPECT_EQ(phaseText(adapter->state()), "failed " + timedOut);
  EXPECT_EQ(adapter->failureDetail(), timedOut);
}

// The reply says success and answers the right request, yet one foreign client id inside it turns
// the whole result into `verificationFailed`. The state is already failed when the result is
// delivered.
TEST_F(ExternalAdapterTest, AResultingStateOfAnotherClientEndsTheAdapter) {
  json scenario = readyScenario();
  ClientStateSnapshot other = adapterSnapshot(9);
  other.clientID = domain::ClientID("com.example.other");
  json result = actionResult("Done");
  result["resultingState"] = asJSON(other);
  scenario["methods"]["adapter.execute"] = {{"result", result}};
  make(scenario);
  ASSERT_TRUE(startReady());
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  const std::string fault =
      std::string(malformed) + ": adapter.execute: the result has a resulting state of client 'com.example.other'";
  EXPECT_EQ(results[0].failure, ClientActionFailure::verificationFailed);
  EXPECT_EQ(results[0].detail, fault);
  EXPECT_EQ(phaseText(statesAtResults[0]), "failed " + fault);
  ASSERT_TRUE(exitReported(firstPid())) << "the process layer ended the child";
  EXPECT_EQ(phaseText(adapter->state()), "failed " + fault);
}

TEST_F(ExternalAdapterTest, AProtocolFaultOrATimeOutIsShownAndJournalledByItsCauseNotByTheExitThatFollows) {
  // The page shows `failureDetail`, a controller the failed state's detail
  // and an action's result; the journal keeps the code and where.
  json stampless = asJSON(adapterSnapshot(2));
  // Leaves out the behaviour's options and is complete otherwise, so the fault is found deep
  // inside the message, and both the detail and the journal's code must name the path to it.
  stampless["behaviorStates"]["stamp"] = {{"behaviorID", "stamp"}, {"isAvailable", true}, {"isActive", false}};
  struct Case {
    const char *name;
    json scenario;
    bool advance;             // past the refresh's time limit
    std::string detail;       // the start of it
    std::string journalled;   // the start of the journal's code
  };
  json base = readyScenario();
  // Works on a copy of the base scenario, so one case's plan cannot leak into the next.
  auto with = [&](const char *method, const json &plan) {
    json changed = base;
    changed["methods"][method] = plan;
    return changed;
  };
  // Where a case pairs "before" steps with "none", the child sends the bad line and withholds its
  // answer, leaving the fault as the only thing that can fail the adapter. Details and codes are
  // compared by their beginnings, because the end of a decoding error may say more.
  const Case cases[] = {
      {"a state without a behaviour's options",
       with("adapter.refresh", {{"none", true}, {"before", json::array({{{"json", {{"method", "adapter.state"}, {"params", stampless}}}}})}}),
       false, std::string(malformed) + ": adapter.state: behaviorStates.stamp.options: ",
       "com.example.tool:adapter.malformedMessage:adapter.state.behaviorStates.stamp.options"},
      {"an unanswered refresh", with("adapter.refresh", {{"none", true}}), true,
       "The adapter request timed out: adapter.refresh did not answer within 10 s",
       "com.example.tool:adapter.timeout:adapter.refresh"},
      {"a refresh of another client", with("adapter.refresh", {{"result", asJSON([] {
                                             auto other = adapterSnapshot(1);
                                             other.clientID = domain::ClientID("com.other.tool");
                                             return other;
                                           }())}}),
       false, std::string(malformed) + ": adapter.refresh: the result is a state of client 'com.other.tool'",
       "com.example.tool:adapter.malformedMessage:adapter.refresh"},
      {"a method the host does not serve",
       with("adapter.refresh", {{"none", true}, {"before", json::array({{{"json", {{"method", "host.shutdown"}}}}})}}),
       false, std::string(malformed) + ": host.shutdown: not a method the host serves",
       "com.example.tool:adapter.malformedMessage:host.shutdown"},
      {"a line that is no message", with("adapter.refresh", {{"none", true}, {"before", json::array({{{"line", "{oops"}}})}}),
       false, std::string(malformed) + R"(: a line that is not JSON: "{oops")",
       "com.example.tool:adapter.malformedMessage"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (adapter)
      adapter->stop();
    main.runUntilIdle();
    // A new recorder for each case, made after the previous adapter was stopped and `main` ran
    // idle, so events left over from one case are not read as the next one's.
    vesk::clients::testing::ScopedDiagnostics diagnostics(main);
    make(c.scenario);
    // `main` lives through all the cases, so refresh limits armed by earlier ones are already in
    // the count. Waiting for one more than before makes sure that the clock is moved for this
    // launch's refresh.
    const std::size_t armedBefore = main.armedCount(adapters::AdapterLimits::refreshTimeout);
    adapter->start();
    if (c.advance) {
      ASSERT_TRUE(main.pumpUntilArmed(adapters::AdapterLimits::refreshTimeout, armedBefore + 1));
      main.advance(adapters::AdapterLimits::refreshTimeout);
    }
    ASSERT_TRUE(pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::failed; }));
    // The failure ends the child, and its exit is reported later. Waiting for that exit gives it
    // the chance to replace the cause or reach the journal, which the checks below rule out.
    ASSERT_TRUE(exitReported(firstPid()));
    EXPECT_TRUE(adapter->state().detail.starts_with(c.detail)) << adapter->state().detail;
    EXPECT_EQ(adapter->failureDetail(), adapter->state().detail) << "the page's text";
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().detail, adapter->state().detail) << "the controllers' state";
    std::vector<std::string> codes;
    main.runUntilIdle();
    for (const auto &event : diagnostics.events())
      if (event.failureCode && event.failureCode->rawValue().starts_with("com.example.tool:adapter."))
        codes.push_back(event.failureCode->rawValue());
    ASSERT_FALSE(codes.empty());
    EXPECT_TRUE(codes.front().starts_with(c.journalled)) << codes.front();
    for (const auto &code : codes)
      EXPECT_FALSE(code.starts_with("com.example.tool:adapter.exited")) << code;
    // A press meets the adapter not running, which follows from the cause
    // shown and does not replace it.
    const std::string cause = adapter->state().detail;
    const auto before = results.size();
    // With no failure on record, the same request would make "The adapter is not running" the
    // adapter's state. Here a cause is already shown, so the text reaches the action's result
    // alone.
    adapter->perform(action(), core::Uuid::random());
    ASSERT_TRUE(pumpUntil([&] { return results.size() > before; }));
    EXPECT_EQ(results.back().detail, notRunning);
    EXPECT_EQ(adapter->failureDetail(), cause) << "the page's text";
    EXPECT_EQ(adapter->state().detail, cause) << "the controllers' state";
  }
}

TEST_F(ExternalAdapterTest, ResultsArriveInReplyOrderEachAfterTheStateItCarries) {
  json scenario = readyScenario();
  json second = actionResult("second");
  second["resultingState"] = asJSON(adapterSnapshot(5, "After the second"));
  // The child holds back its answer to the first request. It answers the second and then releases
  // the held one, so the replies cross while both requests are in flight, and each has to find its
  // own request by id.
  scenario["methods"]["adapter.execute"] = json::array(
      {{{"defer", true}, {"result", actionResult("first")}},
       {{"result", second}, {"after", json::array({{{"answerDeferred", true}}})}}});
  make(scenario);
  ASSERT_TRUE(startReady());
  const core::Uuid first = core::Uuid::random();
  const core::Uuid later = core::Uuid::random();
  adapter->perform(action(), first);
  adapter->perform(action(), later);
  ASSERT_TRUE(resultsArrive(2));
  EXPECT_EQ(results[0].requestID, later);
  EXPECT_EQ(results[0].detail, "second");
  EXPECT_EQ(text(statesAtResults[0]), text(adapterSnapshot(5, "After the second"))) << "accepted before the result";
  EXPECT_EQ(text(told.back()), text(adapterSnapshot(5, "After the second")));
  EXPECT_EQ(results[1].requestID, first);
  EXPECT_EQ(results[1].detail, "first");
  EXPECT_TRUE(results[1].success);
}

// ---- Refresh -------------------------------------------------------------------

TEST_F(ExternalAdapterTest, ARefreshWhileOneIsInFlightIsDroppedWithItsTrace) {
  make(readyScenario());
  ASSERT_TRUE(startReady());
  ASSERT_EQ(receivedWith("adapter.refresh").size(), 1u) << "the launch's own, without a trace";
  EXPECT_FALSE(receivedWith("adapter.refresh")[0].contains("traceContext"));

  // Two traces with different ids show which of the two refreshes was sent.
  const observability::ObservabilityTraceContext kept(core::Uuid::random());
  const observability::ObservabilityTraceContext dropped(core::Uuid::random());
  adapter->refresh(kept);
  adapter->refresh(dropped);
  // Two snapshots: the launch's and the kept refresh's. Waiting for the runtime's tasks to end as
  // well proves that the second call was dropped and not put off until the first had finished.
  // Once that is settled, a further refresh goes out as the third.
  ASSERT_TRUE(pumpUntil([&] { return told.size() == 2; }));
  ASSERT_TRUE(allTasksEnded());
  queue.sync();
  auto refreshes = receivedWith("adapter.refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1]["traceContext"]["traceID"], kept.traceID.string());

  adapter->refresh();
  ASSERT_TRUE(pumpUntil([&] { return told.size() == 3; }));
  EXPECT_EQ(receivedWith("adapter.refresh").size(), 3u);
}

// ---- Realtime input ----------------------------------------------------------------

TEST_F(ExternalAdapterTest, AnOversizedRealtimeActionFailsTheAdapterKeepingItsStateUntilTheNextSnapshot) {
  json scenario = readyScenario();
  // Starting at 7 makes the failure's number 8 visibly one more than the adapter's last. The
  // snapshot sent before the action's result has number 2, so its acceptance also shows that a
  // lower number restores the state.
  scenario["methods"]["adapter.refresh"] = {{"result", asJSON(adapterSnapshot(7))}};
  scenario["methods"]["adapter.execute"] = {{"before", json::array({stateNotification(adapterSnapshot(2, "Back"))})},
                                            {"result", actionResult("Done")}};
  make(scenario);
  ASSERT_TRUE(startReady());
  ASSERT_EQ(text(adapter->state()), text(adapterSnapshot(7)));

  // The behaviour id alone is 1'100'000 bytes, above the limit of 1 MiB, which is 1'048'576.
  domain::ClientRealtimeAction huge{domain::ClientID(ownID), std::string(1'100'000, 'x'), std::nullopt, std::nullopt,
                                    {}};
  adapter->sendRealtime(huge);
  ASSERT_TRUE(becomes("failed The adapter sent a message larger than 1 MiB"));
  // Built from the adapter's own snapshot on purpose: a failure keeps its resources, selection,
  // mapping revision and behaviour states, and replaces the phase, detail, version and sequence.
  ClientStateSnapshot expected = adapterSnapshot(8, "The adapter sent a message larger than 1 MiB");
  expected.servicePhase = ClientServicePhase::failed;
  expected.runtimeVersion = "1.0.0";
  EXPECT_EQ(text(adapter->state()), text(expected));
  EXPECT_EQ(text(told.back()), text(expected));

  // The child runs on: its next state restores its own phase and sequence.
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(text(adapter->state()), text(adapterSnapshot(2, "Back")));
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  EXPECT_EQ(bundle->launches().size(), 1u);
}

TEST_F(ExternalAdapterTest, RealtimeInputToAnAdapterThatClosedItsInputFailsTheAdapterNamingTheClosedInput) {
  json scenario = readyScenario();
  scenario["methods"]["adapter.refresh"] = {{"result", asJSON(adapterSnapshot(1))},
                                            {"after", json::array({{{"closeInput", true}}})}};
  make(scenario);
  ASSERT_TRUE(startReady());
  // The child logs the close once it has done it. An input sent earlier could still enter the open
  // pipe and would then not show the failure this test is about.
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto &entry : bundle->log())
      if (entry.contains("closedInput"))
        return true;
    return false;
  }));

  // The first input after the close is the one that tells, and each later
  // one says the same.
  for (int input = 0; input < 2; ++input) {
    changes.clear();
    adapter->sendRealtime({domain::ClientID(ownID), "tool.open", std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::failed; }))
        << "input " << input << " was lost without a trace";
    const std::string detail = adapter->state().detail;
    EXPECT_TRUE(detail.starts_with(adapters::adapterClosedInputMessage)) << detail;
    // A closed pipe must not be reported in the words of an oversized message, which is the other
    // way realtime input can fail.
    EXPECT_EQ(detail.find("too large"), std::string::npos) << detail;
    EXPECT_EQ(adapter->failureDetail(), detail);
    // Back to ready for the next input to show its own failure.
    adapter->applySnapshot(adapterSnapshot(10 + input));
  }
}

TEST_F(ExternalAdapterTest, AFloodOfStatesHoldsAtMostTwoClosuresOnTheMainExecutorAndTheLastStateWins) {
  // A megabyte of states, hundreds of the pipe's chunks: far more than the
  // main executor takes in while the reader runs ahead. The bound holds at
  // any count (a sanitized build decodes about a thousand a second).
  constexpr int floodSize = 5'000;
  // The sequence numbers tell the stages apart: 1 for the launch, 2 in each flooded state, 5'002
  // for the last of the burst and 5'003 for the later refresh. The repeated text carries its own
  // line end, hence "newline" is false.
  json flooded = {{"method", "adapter.state"}, {"params", asJSON(adapterSnapshot(2, "Flood"))}};
  json scenario = readyScenario();
  scenario["methods"]["adapter.refresh"] = json::array(
      {{{"result", asJSON(adapterSnapshot(1))},
        {"after", json::array({{{"repeat", flooded.dump() + "\n"}, {"count", floodSize}, {"newline", false}},
                               stateNotification(adapterSnapshot(floodSize + 2, "Last"))})}},
       {{"result", asJSON(adapterSnapshot(floodSize + 3, "Refreshed"))}}});
  bundle = std::make_unique<TestAdapterBundle>(scenario);
  // `counted` takes the place of the main executor, while the clock stays on `main`. The adapter
  // is made by hand here, and its callbacks only count states and keep results; the fixture's own
  // would store a copy of each state.
  adapter = ExternalAdapter::make(bundle->installed(true), bundle->dataDirectory(), handler,
                                  adapters::AdapterProcessDependencies(queue, counted, main));
  std::size_t toldCount = 0;
  adapter->onState = [&](const ClientStateSnapshot &) { ++toldCount; };
  adapter->onActionResult = [this](const ClientActionResult &result) { results.push_back(result); };
  adapter->start();

  // Decoding each line takes a while on a loaded machine: up to ten bounds.
  bool last = false;
  for (int bound = 0; bound < 10 && !last; ++bound)
    last = pumpUntil([&] { return adapter->state().detail == "Last"; });
  ASSERT_TRUE(last) << phaseText(adapter->state()) << " after " << toldCount << " states";
  EXPECT_EQ(adapter->state().sequence, static_cast<std::uint64_t>(floodSize + 2));
  EXPECT_LE(counted.most(), 2) << "states posted one by one";
  // Being told fewer states than were sent is the proof that waiting ones were replaced by newer
  // ones. The final sequence, checked above, shows that the last one was not lost on the way.
  EXPECT_LT(toldCount, static_cast<std::size_t>(floodSize)) << "states taken in turn replace one another";

  // The adapter is served as before.
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_TRUE(results[0].success);
  adapter->refresh();
  ASSERT_TRUE(pumpUntil([&] { return adapter->state().detail == "Refreshed"; }));
  EXPECT_LE(counted.most(), 2);
}

TEST_F(ExternalAdapterTest, AFloodOfRealtimeInputToAnAdapterThatStopsReadingIsBoundedAndAnActionStillGetsItsResult) {
  // Many times the inputs kept for the adapter.
  constexpr int floodSize = 100'000;
  json scenario = readyScenario();
  // The child answers the action first and stops reading afterwards, so the arrival of the result
  // does not yet mean that reading has stopped; the log entry awaited below does.
  scenario["methods"]["adapter.execute"] = {{"result", actionResult("Done")},
                                            {"after", json::array({{{"stopReading", true}}})}};
  bundle = std::make_unique<TestAdapterBundle>(scenario);
  adapter = ExternalAdapter::make(bundle->installed(true), bundle->dataDirectory(), handler,
                                  adapters::AdapterProcessDependencies(queue, counted, main));
  std::vector<ClientStateSnapshot> failures;
  // Keeps failed snapshots only, since the test later asserts that exactly one was told across
  // several floods.
  adapter->onState = [&](const ClientStateSnapshot &snapshot) {
    if (snapshot.servicePhase == ClientServicePhase::failed)
      failures.push_back(snapshot);
  };
  adapter->onActionResult = [this](const ClientActionResult &result) { results.push_back(result); };
  ASSERT_TRUE(startReady());
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto &entry : bundle->log())
      if (entry.contains("stoppedReading"))
        return true;
    return false;
  })) << "the adapter never said it stopped reading";

  domain::ClientRealtimeAction press{domain::ClientID(ownID), "tool.open", std::nullopt, std::nullopt, {}};
  press.interaction.type = domain::ClientInteractionType::press;
  auto flood = [&] {
    for (int input = 0; input < floodSize; ++input)
      adapter->sendRealtime(press);
  };
  // The inputs kept for the adapter give way to newer ones while the
  // process's queue waits for its turn: a flood the queue had no turn
  // during is one write, which the pipe still holds. The controller goes
  // on pressing until a write goes untaken for the stall limit, each
  // flood's write under way before the clock moves.
  int floods = 0;
  // The condition does work: each look that finds no failure sends another flood, lets the queue
  // hand it on and moves the clock by the stall limit. It returns false even then, and the failure
  // is noticed at the next look. Early floods may still fit into the pipe, so the number needed is
  // not fixed.
  ASSERT_TRUE(pumpUntil([&] {
    if (adapter->state().servicePhase == ClientServicePhase::failed)
      return true;
    flood();
    ++floods;
    // The turn hands the write to the channel, which tries it next.
    queue.sync();
    queue.sync();
    main.advance(adapters::realtimeStallLimit);
    return false;
  })) << "after " << floods << " floods, in " << main.armedCount(adapters::realtimeStallLimit)
      << " writes, the adapter is " << phaseText(adapter->state());
  EXPECT_LE(counted.most(), 4) << "inputs posted one by one";
  EXPECT_EQ(phaseText(adapter->state()), std::string("failed ") + adapters::adapterNotReadingMessage);
  // Presses on after the failure and lets another stall limit pass. The drains go from `main` to
  // the queue and back, so a second failure would have reached `failures` before its size is
  // checked.
  flood();
  main.advance(adapters::realtimeStallLimit);
  main.runUntilIdle();
  queue.sync();
  main.runUntilIdle();
  std::string toldFailures;
  for (const auto &failure : failures)
    toldFailures += "\n  " + failure.detail;
  ASSERT_EQ(failures.size(), 1u) << "told once while it does not read; told:" << toldFailures;

  // An action goes out behind the inputs the adapter does not take, and
  // its time-out answers it and ends the adapter.
  const std::size_t armedBefore = main.armedCount(adapters::AdapterLimits::actionTimeout);
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(main.pumpUntilArmed(adapters::AdapterLimits::actionTimeout, armedBefore + 1));
  main.advance(adapters::AdapterLimits::actionTimeout);
  ASSERT_TRUE(resultsArrive(2));
  EXPECT_EQ(results[1].failure, ClientActionFailure::timeout);
  EXPECT_EQ(results[1].detail, "The adapter request timed out: adapter.execute did not answer within 15 s");
  EXPECT_LE(counted.most(), 4);
}

// Sets up one exact interleaving: the limit runs out after the write was handed over and before it
// was first tried. A limit that has passed does not by itself show that the adapter stopped
// reading, so the write must be tried before a failure is declared.
TEST_F(ExternalAdapterTest, ARealtimeWriteNotYetTriedWhenItsStallLimitPassesDoesNotFailAReadingAdapter) {
  // The process's queue falls behind the clock by the stall limit after
  // handing an input's write to the channel and before the channel tries
  // it: the pipe then takes it at once, from an adapter that reads.
  bundle = std::make_unique<TestAdapterBundle>(readyScenario());
  adapter = ExternalAdapter::make(bundle->installed(true), bundle->dataDirectory(), handler,
                                  adapters::AdapterProcessDependencies(queue, main, deadlines));
  adapter->onChange = [this] { changes.push_back(adapter->state()); };
  ASSERT_TRUE(startReady());
  domain::ClientRealtimeAction press{domain::ClientID(ownID), "tool.open", std::nullopt, std::nullopt, {}};
  press.interaction.type = domain::ClientInteractionType::press;
  const std::size_t armedBefore = main.armedCount(adapters::realtimeStallLimit);
  // Asked for after the adapter is ready and just before the input, so the hold lands on this
  // input's write.
  deadlines.holdNextStallLimit();
  adapter->sendRealtime(press);
  // While this is true the process's queue is stopped inside the arming of the limit. Advancing
  // the clock now lets the limit expire, and its consequence has to line up behind the write.
  const bool held = deadlines.waitUntilHolding();
  // The stall limit's end comes to the queue behind the write.
  if (held)
    main.advance(adapters::realtimeStallLimit);
  // Released before the assertion on `held`, which would otherwise leave the test with the queue's
  // thread still stopped, and the teardown waits for that queue.
  deadlines.letGo();
  ASSERT_TRUE(held) << "the input's write was never handed over; "
                    << main.armedCount(adapters::realtimeStallLimit) - armedBefore << " stall limits armed";
  ASSERT_TRUE(pumpUntil([&] { return !receivedWith("adapter.realtime").empty(); }))
      << "the adapter never read the input; it is " << phaseText(adapter->state());
  // The child having read the input does not mean that the expired limit has been dealt with.
  // These drains let it run, so a wrong failure would be on record by the time it is looked for.
  queue.sync();
  queue.sync();
  main.runUntilIdle();
  EXPECT_FALSE(everFailed()) << "the adapter is " << phaseText(adapter->state());
  EXPECT_EQ(std::string(core::enumName(adapter->state().servicePhase)), "ready") << phaseText(adapter->state());
}

TEST_F(ExternalAdapterTest, AReadingAdapterUnderABurstStaysReadyAndReadsInputsAndActionsInTheOrderSent) {
  constexpr int burst = 10'000;
  make(readyScenario());
  ASSERT_TRUE(startReady());
  domain::ClientRealtimeAction press{domain::ClientID(ownID), "tool.open", std::nullopt, std::nullopt, {}};
  press.interaction.type = domain::ClientInteractionType::press;
  // Each input carries its number.
  for (int input = 0; input < burst; ++input) {
    // The number is what makes order, repeats and losses visible in the child's log. Inputs may be
    // dropped under a burst, so the test checks which numbers arrived rather than how many.
    press.targetID = std::to_string(input);
    adapter->sendRealtime(press);
  }
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_TRUE(results[0].success) << results[0].detail.value_or("");
  EXPECT_FALSE(everFailed()) << phaseText(adapter->state());
  EXPECT_EQ(adapter->state().servicePhase, ClientServicePhase::ready);

  // What the adapter read: the inputs in the order sent, some of the oldest
  // perhaps dropped, the newest among them, and then the action.
  std::vector<int> numbers;
  // Zero means "not seen", which works because positions start at 1: the counter is raised before
  // a line is looked at, and lines that are not objects count as well.
  std::size_t executeAt = 0;
  std::size_t lastInputAt = 0;
  std::size_t position = 0;
  for (const auto &message : bundle->received()) {
    ++position;
    if (!message.is_object())
      continue;
    const std::string method = message.value("method", "");
    if (method == "adapter.realtime") {
      numbers.push_back(std::stoi(message["params"]["targetID"].get<std::string>()));
      lastInputAt = position;
    } else if (method == "adapter.execute" && executeAt == 0) {
      executeAt = position;
    }
  }
  ASSERT_FALSE(numbers.empty());
  // Sorted and without equal neighbours together mean strictly rising: 3, 7, 9 passes with its
  // gaps, while 3, 3 or 7, 3 does not.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
      << "in order, none twice";
  EXPECT_EQ(numbers.back(), burst - 1) << "the newest input is never the one dropped";
  EXPECT_GT(executeAt, lastInputAt) << "the action sent after every input is read after them";
  std::cout << numbers.size() << " of " << burst << " inputs reached the adapter\n";
}

// ---- Start, stop, restart ------------------------------------------------------------

TEST_F(ExternalAdapterTest, ASecondStartRecordsThatTheAdapterRunsAndLeavesTheChildAlone) {
  make(readyScenario());
  ASSERT_TRUE(startReady());
  const int pid = firstPid();
  // The second start fails and is shown as a failed state, but the first process and its
  // connection stay in use. The action succeeds although the phase still reads failed, so the
  // phase alone does not say whether a child is running.
  adapter->start();
  ASSERT_TRUE(becomes("failed The adapter is already running"));
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_TRUE(results[0].success) << "the same child answers";
  ASSERT_EQ(bundle->launches().size(), 1u);
  EXPECT_EQ(firstPid(), pid);
}

TEST_F(ExternalAdapterTest, AChildThatExitsFailsTheAdapterUntilARestartWhichChecksTheApprovalAgain) {
  json scenario = readyScenario();
  // The child exits with status 3 before it answers, so the same event is seen twice: as a request
  // cut short and as an exit. The result carries the first, and the state ends up with the more
  // precise second.
  scenario["methods"]["adapter.execute"] = {{"before", json::array({{{"exit", 3}}})}};
  vesk::clients::testing::ScopedDiagnostics diagnostics(main);
  make(scenario);
  ASSERT_TRUE(startReady());
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(1));
  EXPECT_EQ(results[0].detail, "The adapter process terminated");
  EXPECT_EQ(results[0].failure, ClientActionFailure::unavailable);
  ASSERT_TRUE(becomes("failed Adapter exited with status 3"));
  // The request the exit failed and the exit are one failure, journalled
  // once as the exit.
  main.runUntilIdle();
  std::vector<std::string> codes;
  for (const auto &event : diagnostics.events())
    if (event.failureCode)
      codes.push_back(event.failureCode->rawValue());
  EXPECT_EQ(codes, std::vector<std::string>{"com.example.tool:adapter.exited.3"});
  const std::size_t toldBefore = told.size();

  // The starting state is there as soon as the call returns, without pumping. It is built afresh,
  // without the old resources or sequence. No snapshot is told for it, and the old failure text
  // remains until the new child has sent a state.
  adapter->restart();
  ClientStateSnapshot restarting;
  restarting.clientID = domain::ClientID(ownID);
  restarting.servicePhase = ClientServicePhase::starting;
  restarting.detail = "Restarting adapter";
  restarting.runtimeVersion = "1.0.0";
  EXPECT_EQ(adapter->state(), restarting);
  EXPECT_EQ(adapter->failureDetail(), "Adapter exited with status 3") << "kept until a snapshot arrives";
  EXPECT_EQ(told.size(), toldBefore);
  ASSERT_TRUE(pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::ready; }));
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  EXPECT_EQ(bundle->launches().size(), 2u);

  // A byte changed since the approval: the relaunch is refused.
  adapters::testing::writeBytes(bundle->bundle() / "scenario.json", scenario.dump() + " ");
  // The space added to the scenario leaves its JSON meaning unchanged but not its bytes, and the
  // approval holds for the bytes. It is checked at each launch, so the count of launches stays at
  // two.
  adapter->restart();
  ASSERT_TRUE(becomes("failed The adapter has not been approved"));
  EXPECT_EQ(bundle->launches().size(), 2u);
}

TEST_F(ExternalAdapterTest, AnExitTheHostCausedIsNoFailure) {
  // The host's own stop.
  make(readyScenario());
  ASSERT_TRUE(startReady());
  const ClientStateSnapshot ready = adapter->state();
  // The exit follows from the host's own request, so the last ready snapshot stays in place and no
  // failure is recorded. The child was also told in words, by one "adapter.stop" message.
  adapter->stop();
  ASSERT_TRUE(exitReported(firstPid()));
  ASSERT_TRUE(allTasksEnded());
  EXPECT_EQ(adapter->state(), ready);
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  EXPECT_EQ(receivedWith("adapter.stop").size(), 1u);
  // Realtime input on the stopped adapter is a failure of its own.
  adapter->sendRealtime({domain::ClientID(ownID), "tool.open", std::nullopt, std::nullopt, {}});
  EXPECT_TRUE(becomes(std::string("failed ") + notRunning));
  // The input above failed the adapter on purpose; without this the check at the end would find
  // that failure.
  changes.clear();

  // A restart whose old child ends as soon as it is asked to stop, before or
  // after the successor is launched.
  json quick = readyScenario();
  // This child exits with status 0 as soon as it is told to stop, so its end may fall on either
  // side of the successor's launch. Both orders must leave the successor untouched.
  quick["methods"]["adapter.stop"] = {{"after", json::array({{{"exit", 0}}})}};
  make(quick);
  ASSERT_TRUE(startReady());
  adapter->restart();
  ASSERT_TRUE(pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::ready; }));
  // The first launch of the second bundle, and so the child that was replaced. Ready alone is not
  // enough here, since the old exit could still arrive and fail the adapter.
  ASSERT_TRUE(exitReported(firstPid()));
  EXPECT_EQ(adapter->state().servicePhase, ClientServicePhase::ready);
  EXPECT_FALSE(everFailed());
}

TEST_F(ExternalAdapterTest, ARestartedAdapterOutlivesItsPredecessorsLateExit) {
  json scenario = readyScenario();
  // The old child ends only when the grace after SIGTERM runs out.
  scenario["ignoreSigterm"] = true;
  // The successor's first action stays unanswered until its second one arrives. That keeps a
  // request open for as long as the test needs while the old child is killed in between.
  scenario["methods"]["adapter.execute"] =
      json::array({{{"defer", true}, {"result", actionResult("first")}},
                   {{"result", actionResult("second")}, {"after", json::array({{{"answerDeferred", true}}})}}});
  make(scenario);
  ASSERT_TRUE(startReady());
  const int old = firstPid();
  adapter->restart();
  ASSERT_TRUE(pumpUntil([&] { return adapter->state().servicePhase == ClientServicePhase::ready; }));
  ASSERT_EQ(bundle->launches().size(), 2u);
  EXPECT_FALSE(reaped(old));

  // A request of the successor is in flight when the old child ends.
  adapter->perform(action(), core::Uuid::random());
  // The child has logged the request, so it is truly in flight when the clock moves. The kill that
  // the advance brings is meant for the old process; the exit must not fail requests that belong
  // to the new one.
  ASSERT_TRUE(pumpUntil([&] { return receivedWith("adapter.execute").size() == 1; }));
  main.advance(automation::StdioProcessChannel::killGrace);
  ASSERT_TRUE(exitReported(old));
  adapter->perform(action(), core::Uuid::random());
  ASSERT_TRUE(resultsArrive(2));
  EXPECT_EQ(results[0].detail, "second");
  EXPECT_EQ(results[1].detail, "first");
  EXPECT_TRUE(results[1].success) << "answered after the old child's end";
  EXPECT_EQ(adapter->state().servicePhase, ClientServicePhase::ready);
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
  EXPECT_FALSE(everFailed());
  adapter->refresh();
  // Three refreshes are expected: one for each of the two launches and the one asked for here.
  // That the third arrives shows that the old child's end did not take the successor's connection
  // with it.
  ASSERT_TRUE(pumpUntil([&] { return receivedWith("adapter.refresh").size() == 3; }));
  ASSERT_TRUE(allTasksEnded());
  EXPECT_FALSE(everFailed()) << "the successor keeps its handle";
}

// ---- Dictation -----------------------------------------------------------------

TEST_F(ExternalAdapterTest, DictationStepsHandTheirValuesThroughAndLeaveTheStateAlone) {
  json scenario = readyScenario();
  scenario["methods"]["adapter.dictation.capture"] = {{"result", {{"field", "composer"}}}};
  // The answer repeats the transcript from the request, so the preparation received proves that
  // the text was sent.
  scenario["methods"]["adapter.dictation.prepare"] = {{"result", {{"before", "$params.transcript"}}}};
  // Three plans for three deliveries: with a preparation, without one, and refused. The refusal
  // comes back to the caller as a remote error with the adapter's own message, and the adapter's
  // state stays as it was.
  scenario["methods"]["adapter.dictation.deliver"] = json::array(
      {{{"result", true}}, {{"result", true}}, {{"error", {{"code", "busy"}, {"message", "Composer busy"}}}}});
  make(scenario);
  ASSERT_TRUE(startReady());
  const ClientStateSnapshot ready = adapter->state();

  auto target = run(adapter->captureDictationTarget(core::Uuid::random()));
  ASSERT_TRUE(target);
  EXPECT_EQ(vesk::json::encode(*target, vesk::json::Style::plain).value(), R"({"field":"composer"})");
  auto preparation = run(adapter->prepareTranscript(core::Uuid::random(), "hello", *target));
  ASSERT_TRUE(preparation);
  EXPECT_EQ(vesk::json::encode(*preparation, vesk::json::Style::plain).value(), R"({"before":"hello"})");
  EXPECT_TRUE(run(adapter->deliverTranscript(core::Uuid::random(), "hello", *target, *preparation)));
  EXPECT_TRUE(run(adapter->deliverTranscript(core::Uuid::random(), "hello", *target, std::nullopt)));
  auto refused = run(adapter->deliverTranscript(core::Uuid::random(), "hello", *target, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AdapterProcessFailure::remote);
  EXPECT_EQ(refused.error().description(), "Composer busy");

  auto deliveries = receivedWith("adapter.dictation.deliver");
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0]["params"]["preparation"], json({{"before", "hello"}}));
  EXPECT_EQ(deliveries[0]["params"]["target"], json({{"field", "composer"}}));
  // A missing preparation is left out of the parameters and not written as null, and a delivery
  // without a trace has no trace key either.
  EXPECT_FALSE(deliveries[1]["params"].contains("preparation"));
  EXPECT_FALSE(deliveries[1].contains("traceContext"));
  EXPECT_EQ(adapter->state(), ready);
  EXPECT_EQ(adapter->failureDetail(), std::nullopt);
}

// ---- Techniques through the broker ------------------------------------------------

class ExternalAdapterOnTheDesktopTest : public ExternalAdapterTest {
protected:
  void TearDown() override {
    // The base goes first because the adapter holds the broker: the broker can end only after the
    // adapter has let go of it. What its end posts to `main` then runs while the desktop and the
    // work queue still exist, as the members of this class are destroyed before those of the base.
    ExternalAdapterTest::TearDown();
    broker.reset();
    main.runUntilIdle();
  }

  // The broker the adapter manager would make, on the simulated desktop,
  // with commands and hook inboxes declared.
  void makeWithBroker(const json &scenario) {
    bundle = std::make_unique<TestAdapterBundle>(scenario);
    // Commands and hooks are the two declared techniques. The test below relies on the URL
    // technique being absent from this set.
    broker = adapters::TechniqueBroker::make(
        adapters::testing::simulatedTechniquePrimitives(desktop),
        {domain::ClientTechnique::cli, domain::ClientTechnique::customHooks}, {}, nullptr,
        bundle->dataDirectory() / "Hook Inboxes", adapters::TechniqueBrokerDependencies(main, work, desktop, desktop));
    makeAdapter(true, broker);
  }
  std::optional<json> replyTo(const std::string &id) {
    // The child also logs the host's own requests, which carry an id as well as a method. A reply
    // has the id alone, so the check on the method keeps an action's request from passing for the
    // answer to a drain with the same id.
    for (const auto &message : bundle->received())
      if (message.is_object() && message.value("id", "") == id && !message.contains("method"))
        return message;
    return std::nullopt;
  }

  platform::SimulatedDesktop desktop{main};
  core::SerialQueue work{"external adapter techniques"};
  std::shared_ptr<adapters::TechniqueBroker> broker;
};

TEST_F(ExternalAdapterOnTheDesktopTest, AnAdapterRunsACommandAndDrainsAHookEventButNoUndeclaredTechnique) {
  // Builds a scenario step in which the child calls the host. The id is chosen by the test, so the
  // reply can be found again with `replyTo`.
  auto request = [](const std::string &id, const std::string &method, const json &params) {
    return json{{"json", {{"id", id}, {"method", method}, {"params", params}}}};
  };
  json scenario = readyScenario();
  scenario["methods"]["adapter.start"] = {
      {"after", json::array({request("cli", "technique.cli",
                                     {{"executable", "/bin/echo"}, {"arguments", {"hello"}}, {"environment", json::object()}}),
                             request("create", "technique.hooks", {{"operation", "create"}})})}};
  // Each action drains the inbox its value names, under the action's id.
  scenario["methods"]["adapter.execute"] = {
      {"before", json::array({request("$params.requestID", "technique.hooks",
                                      {{"operation", "drain"}, {"inboxID", "$params.action.value"}})})},
      {"result", actionResult("Drained")}};
  scenario["methods"]["adapter.dictation.capture"] = {
      {"before", json::array({request("url", "technique.url", {{"url", "https://example.com"}})})}};
  makeWithBroker(scenario);
  ASSERT_TRUE(startReady());
  ASSERT_TRUE(pumpUntil([&] { return replyTo("cli") && replyTo("create"); }));

  // Output travels as base64 because it may be any bytes: "hello" and its line end come back as
  // "aGVsbG8K".
  EXPECT_EQ(*replyTo("cli"), json({{"id", "cli"},
                                   {"result",
                                    {{"terminationStatus", 0},
                                     {"stdoutBase64", core::base64Encode("hello\n")},
                                     {"stderrBase64", ""}}}}));
  const json created = (*replyTo("create"))["result"];
  ASSERT_TRUE(created.contains("commandPath")) << *replyTo("create");
  // The path also tells the layout: the script lies in a folder of its own under the hook inboxes,
  // so two steps up from the script is the broker's root.
  const std::filesystem::path script = created["commandPath"].get<std::string>();
  EXPECT_EQ(script.filename(), "receive.sh");
  EXPECT_EQ(script.parent_path().parent_path(), bundle->dataDirectory() / "Hook Inboxes");

  // A tool runs the hook command with its event on standard input.
  const std::string command = "printf '%s' '{\"n\":1}' | '" + script.string() + "'";
  // Runs a shell as an outside tool would and waits for it to finish. The quotes around the
  // script's path are needed, since the folder's name contains a space.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The event reaches the broker on its own; each drain until then is empty.
  const std::string event = core::base64Encode("{\"n\":1}");
  std::optional<json> drained;
  // Sends an action whose value is the inbox id, which the scenario copies into the child's drain
  // request, and returns the action's id, which the scenario uses as that request's id. The
  // drain's reply can thus be looked up by the value returned here.
  auto drain = [&] {
    domain::ClientAction draining = action();
    draining.value = ClientValue::string(created["inboxID"].get<std::string>());
    const core::Uuid id = core::Uuid::random();
    adapter->perform(draining, id);
    return id.string();
  };
  std::string drainID = drain();
  // The next drain is sent only after the previous one was answered as empty. Two at a time could
  // let the event go to the one no longer watched, since `drainID` holds the latest id alone.
  ASSERT_TRUE(pumpUntil([&] {
    auto reply = replyTo(drainID);
    if (!reply)
      return false;
    if (reply->value("result", json::array()).empty()) {
      drainID = drain();
      return false;
    }
    drained = reply;
    return true;
  }));
  // The whole reply is compared, so the inbox held exactly this one event, `{"n":1}`, encoded as
  // "eyJuIjoxfQ==".
  EXPECT_EQ(*drained, json({{"id", drainID}, {"result", {event}}}));

  // The child asks for a URL to be opened before it answers this capture. The broker refuses with
  // an error reply, while the capture succeeds and the adapter keeps running, so asking for an
  // undeclared technique costs the adapter that one request and nothing more.
  ASSERT_TRUE(run(adapter->captureDictationTarget(core::Uuid::random())));
  ASSERT_TRUE(pumpUntil([&] { return replyTo("url").has_value(); }));
  EXPECT_EQ(*replyTo("url"),
            json({{"id", "url"},
                  {"error",
                   {{"code", "technique_failed"},
                    {"message", "The adapter did not declare this automation technique"}}}}));
  EXPECT_FALSE(everFailed());
}

} // namespace
} // namespace external_adapter_tests
