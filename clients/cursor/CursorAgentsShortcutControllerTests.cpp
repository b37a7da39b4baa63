// The shortcut controller on the simulated desktop with Cursor installed,
// on virtual time: which keys reach Cursor's process, with which flags, in
// which order and after which waits, and how each operation fails.

#include <gtest/gtest.h>

#include <functional>

#include "automation/PasteSequence.h"
#include "clients/cursor/CursorAgentsShortcutController.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using cursor::testing::PostedKey;
using domain::ClientActionFailure;
using domain::CursorIntegrationError;
using domain::DictationActionFailure;
using Controller = CursorAgentsShortcutController;
using namespace std::chrono_literals;

constexpr std::uint64_t command = Controller::commandFlag;

// One item with a single plain-text representation holding the bytes of the text, to compare with
// what the desktop's pasteboard holds.
platform::PasteboardItem textItem(std::string_view text) {
  return platform::PasteboardItem{
      {{std::string(platform::plainTextPasteboardType), core::Data(std::vector<std::uint8_t>(text.begin(), text.end()))}}};
}

// What an operation ended with: success, a Cursor error, a bare dictation
// failure or a task failure, with the process identifier when it gives one.
struct Outcome {
  bool succeeded = false;
  // Set for operations that return an identifier; those returning void leave it empty even on
  // success.
  std::optional<std::int32_t> process;
  std::optional<CursorIntegrationError> error;
  std::optional<DictationActionFailure> dictation;
  // Filled both when the task itself failed and when the operation returned a task error as its
  // own, so a cancellation reads the same either way.
  std::optional<core::TaskFailure> task;
};

// Unwraps from the outside in: the task's failure, then the operation's value, then the kind of
// error it holds. An error of another kind sets no field and leaves succeeded false.
template <class T>
Outcome outcomeOf(const core::TaskResult<CursorAgentsResult<T>> &result) {
  Outcome outcome;
  if (!result) {
    outcome.task = result.error().kind;
    return outcome;
  }
  if (*result) {
    outcome.succeeded = true;
    // A void result has no value to read, so the dereference must not be compiled for it.
    if constexpr (!std::is_void_v<T>)
      outcome.process = **result;
    return outcome;
  }
  std::visit(
      [&](const auto &error) {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, CursorIntegrationError>)
          outcome.error = error;
        else if constexpr (std::is_same_v<E, DictationActionFailure>)
          outcome.dictation = error;
        else if constexpr (std::is_same_v<E, core::TaskError>)
          outcome.task = error.kind;
      },
      result->error());
  return outcome;
}

// The executor is declared first because the desktop and the paste sequence are built on it, and
// members are destroyed in reverse order. Cursor is installed but not running until an operation
// activates it, so an empty process identifier shows that it was not touched.
struct CursorShortcutControllerTest : ::testing::Test {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory folder;
  cursor::testing::FakeCursor cursor{desktop, folder / "Cursor.app"};
  automation::PasteSequence pastes{main, desktop, desktop};
  // Read by the controller's callback at each check, so a test can change it after the controller
  // is built.
  bool trusted = true;
  Controller controller{desktop, desktop, pastes, [this] { return trusted; }};

  // Runs the operation on virtual time, 10 ms at a step, until it ends.
  template <class T>
  Outcome run(core::Task<CursorAgentsResult<T>> task, std::stop_token stop = {},
              std::function<void()> eachStep = {}) {
    std::optional<core::TaskResult<CursorAgentsResult<T>>> result;
    // The callback writes to the local result, which the loop below watches to know when to stop.
    core::start(main, std::move(task), [&](core::TaskResult<CursorAgentsResult<T>> done) { result = std::move(done); },
                stop);
    // Runs what is ready without moving the clock, so an operation that needs no wait ends here
    // and eachStep is not called.
    main.runUntilIdle();
    // The bound of 300 steps of 10 ms gives an operation 3 seconds of virtual time, so one that
    // hangs fails the test instead of blocking it.
    for (int step = 0; !result && step < 300; ++step) {
      // Called before the clock moves, so a stop requested in the first call arrives before any
      // time of the first wait has passed.
      if (eachStep)
        eachStep();
      main.advance(10ms);
      main.runUntilIdle();
    }
    EXPECT_TRUE(result) << "the operation never ended";
    // After a timeout the empty Outcome lets the caller's checks go on; the failure has been
    // recorded above.
    return result ? outcomeOf(*result) : Outcome{};
  }

  // Returns all the keys even when one went elsewhere, so the caller's comparison also shows the
  // order.
  std::vector<PostedKey> keysTo(pid_t process) const {
    auto keys = cursor.keys();
    for (const auto &key : keys)
      EXPECT_EQ(key.process, process) << "a key went to another process";
    return keys;
  }
};

TEST_F(CursorShortcutControllerTest, EachOperationPostsItsKeysToCursorsProcess) {
  struct Case {
    const char *name;
    std::function<core::Task<CursorAgentsResult<void>>(Controller &)> operation;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> keys;
  };
  // The key codes are written out instead of taken from the controller's table, so a change in
  // that table shows up here. Slots 4 and 5 are both listed because their codes, 23 and 22, run
  // against the order.
  const std::vector<Case> cases{
      {"select 0", [](Controller &c) { return c.selectTask(0); }, {{18, command}}},
      {"select 3", [](Controller &c) { return c.selectTask(3); }, {{21, command}}},
      {"select 4", [](Controller &c) { return c.selectTask(4); }, {{23, command}}},
      {"select 5", [](Controller &c) { return c.selectTask(5); }, {{22, command}}},
      {"approve 1", [](Controller &c) { return c.respondToApproval(1, false); }, {{19, command}, {36, command}}},
      {"decline 2", [](Controller &c) { return c.respondToApproval(2, true); }, {{20, command}, {53, 0}}},
      {"submit new task", [](Controller &c) { return c.submitComposer(std::nullopt); }, {{36, 0}}},
      {"submit slot 1", [](Controller &c) { return c.submitComposer(1); }, {{19, command}, {36, 0}}},
      {"new task", [](Controller &c) { return c.startNewTask(); }, {{45, command}}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // Cursor stays running from one case to the next, so the keys of the case before must be
    // dropped.
    cursor.clearKeys();
    auto outcome = run(entry.operation(controller));
    EXPECT_TRUE(outcome.succeeded);
    // An assertion, because the identifier is dereferenced below.
    ASSERT_TRUE(cursor.processIdentifier());
    std::vector<PostedKey> expected;
    for (const auto &[code, flags] : entry.keys)
      expected.push_back(PostedKey{code, flags, *cursor.processIdentifier()});
    // Compares the whole list, so an extra key or a wrong order fails as well as a missing one.
    EXPECT_EQ(cursor.keys(), expected);
  }

  cursor.clearKeys();
  // Activation alone yields the identifier and posts no key.
  auto focused = run(controller.activateCursor(false));
  EXPECT_EQ(focused.process, cursor.processIdentifier());
  EXPECT_TRUE(cursor.keys().empty());
}

TEST_F(CursorShortcutControllerTest, WaitsFiftyMillisecondsAfterActivationAndAfterASlotShortcut) {
  // The poster override stands in for the events so that each key's time
  // can be read.
  std::vector<std::pair<std::uint16_t, core::Instant>> posted;
  // The empty activation override leaves the real activation in place, with its wait; only the
  // posting of keys is replaced.
  Controller timed(desktop, desktop, pastes, [] { return true; }, {},
                   [&](std::uint16_t key, std::uint64_t, std::int32_t) {
                     // Records the virtual time at the moment of posting, which the simulated key
                     // list is not used for here.
                     posted.emplace_back(key, main.now());
                     return true;
                   });
  const auto began = main.now();
  EXPECT_TRUE(run(timed.submitComposer(2)).succeeded);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].first, 20);
  // The steps of 10 ms divide both waits evenly, so exact equality holds: the digit comes at 50 ms
  // and Return at 100 ms after the start.
  EXPECT_EQ(posted[0].second - began, Controller::activationWait);
  EXPECT_EQ(posted[1].first, Controller::returnKeyCode);
  EXPECT_EQ(posted[1].second - posted[0].second, Controller::slotShortcutWait);

  // No wait follows selectTask's shortcut: it ends when it posted.
  posted.clear();
  std::optional<core::Instant> ended;
  // Started by hand, so that the completion callback can note the time at which the operation
  // ended.
  core::start(main, timed.selectTask(0), [&](auto) { ended = main.now(); });
  main.runUntilIdle();
  // Moves the clock by just the activation wait. A further wait after the key would leave the
  // operation unfinished and the assertion below would fail.
  main.advance(Controller::activationWait);
  main.runUntilIdle();
  ASSERT_TRUE(ended);
  EXPECT_EQ(posted.at(0).second, *ended);
}

TEST_F(CursorShortcutControllerTest, IndexChecksComeBeforeOrAfterActivationAsEachOperationNeeds) {
  // The first index past the end and the first one below zero.
  for (std::int64_t index : {6, -1}) {
    auto selected = run(controller.selectTask(index));
    ASSERT_TRUE(selected.error);
    EXPECT_EQ(*selected.error, (CursorIntegrationError{ClientActionFailure::targetNotFound,
                                                        "That Cursor task is not in the first six task slots"}));
    // Both operations refuse the index with the same error, before they activate Cursor.
    auto answered = run(controller.respondToApproval(index, false));
    EXPECT_EQ(answered.error, selected.error);
  }
  // Must come before the submission below, which starts Cursor.
  EXPECT_EQ(cursor.processIdentifier(), std::nullopt) << "Cursor is left untouched";

  // The same bad index is found only after activation here, and it gives the message for a
  // shortcut that could not be posted, although no post was tried.
  auto submitted = run(controller.submitComposer(6));
  ASSERT_TRUE(submitted.error);
  EXPECT_EQ(*submitted.error,
            (CursorIntegrationError{ClientActionFailure::targetNotFound, "Cursor's task shortcut could not be posted"}));
  EXPECT_TRUE(cursor.processIdentifier()) << "submitComposer activates Cursor first";
  EXPECT_TRUE(cursor.keys().empty());

  // The insertion reports the bad slot as a bare dictation failure, so it is read from another
  // field of the outcome.
  auto inserted = run(controller.insertTranscript("text", 6));
  EXPECT_EQ(inserted.dictation, DictationActionFailure::targetChanged);
}

TEST_F(CursorShortcutControllerTest, AKeyThatCannotBePostedFailsWithItsOwnMessage) {
  struct Case {
    const char *name;
    // The one key code that the poster turns down; the others succeed, so the case fails at a
    // chosen step.
    std::uint16_t refused;
    std::function<core::Task<CursorAgentsResult<void>>(Controller &)> operation;
    CursorIntegrationError error;
  };
  // Operations with two keys appear once for each key: refusing 18 fails respondToApproval(0,
  // false) at the slot, refusing 36 lets the slot pass and fails at the approval. The select
  // messages count from one, so slot 5 with key 22 names Command-6.
  const std::vector<Case> cases{
      {"select 5", 22, [](Controller &c) { return c.selectTask(5); },
       {ClientActionFailure::internalFailure, "Cursor's Command-6 action could not be posted"}},
      {"select 2", 20, [](Controller &c) { return c.selectTask(2); },
       {ClientActionFailure::internalFailure, "Cursor's Command-3 action could not be posted"}},
      {"approval slot", 18, [](Controller &c) { return c.respondToApproval(0, false); },
       {ClientActionFailure::targetNotFound, "Cursor's task shortcut could not be posted"}},
      {"approve", 36, [](Controller &c) { return c.respondToApproval(0, false); },
       {ClientActionFailure::internalFailure, "Cursor's approval shortcut could not be posted"}},
      {"decline", 53, [](Controller &c) { return c.respondToApproval(0, true); },
       {ClientActionFailure::internalFailure, "Cursor's decline shortcut could not be posted"}},
      {"submit slot", 18, [](Controller &c) { return c.submitComposer(0); },
       {ClientActionFailure::targetNotFound, "Cursor's task shortcut could not be posted"}},
      {"submit return", 36, [](Controller &c) { return c.submitComposer(std::nullopt); },
       {ClientActionFailure::targetNotFound, "Cursor's Return action could not be posted"}},
      {"new task", 45, [](Controller &c) { return c.startNewTask(); },
       {ClientActionFailure::internalFailure, "Cursor's Command-N action could not be posted"}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // Built anew for each case, as the refused key belongs to the entry.
    Controller refusing(desktop, desktop, pastes, [] { return true; }, {},
                        [&](std::uint16_t key, std::uint64_t, std::int32_t) { return key != entry.refused; });
    auto outcome = run(entry.operation(refusing));
    // Compares the failure code and the message together; an outcome without an error would not
    // match either.
    EXPECT_EQ(outcome.error, entry.error);
  }
}

TEST_F(CursorShortcutControllerTest, TrustIsAskedOnlyWhereInputControlIsRequired) {
  // The fixture's controller sees this at its next check.
  trusted = false;
  const CursorIntegrationError denied{ClientActionFailure::permissionDenied,
                                      "Allow VESK Nimbo Host to control Cursor in Accessibility settings"};
  // Four operations require input control by themselves; activateCursor leaves the choice to its
  // argument, as the two calls with true and false show.
  EXPECT_EQ(run(controller.selectTask(0)).error, denied);
  EXPECT_EQ(run(controller.respondToApproval(0, true)).error, denied);
  EXPECT_EQ(run(controller.submitComposer(std::nullopt)).error, denied);
  EXPECT_EQ(run(controller.startNewTask()).error, denied);
  EXPECT_EQ(run(controller.activateCursor(true)).error, denied);
  // The refusal comes before activation, so none of the five calls started Cursor.
  EXPECT_EQ(cursor.processIdentifier(), std::nullopt);

  auto focused = run(controller.activateCursor(false));
  ASSERT_TRUE(focused.process);
  // Succeeds while trust is still refused, since the insertion activates without requiring input
  // control.
  auto inserted = run(controller.insertTranscript("hello", 0));
  EXPECT_EQ(inserted.process, focused.process);
  // Slot 0 gives key 18, then the paste sequence posts key 9, the V, both with Command.
  EXPECT_EQ(keysTo(*focused.process),
            (std::vector<PostedKey>{{18, command, *focused.process}, {9, command, *focused.process}}));
}

TEST_F(CursorShortcutControllerTest, AnActivationOverrideSkipsTrustActivatorAndWait) {
  trusted = false;
  int activations = 0;
  // Trust is refused here as well, so the success below shows that the override path does not ask
  // for it.
  Controller overridden(desktop, desktop, pastes, [this] { return trusted; },
                        [&]() -> core::Task<CursorAgentsResult<std::int32_t>> {
                          ++activations;
                          // A made-up identifier, so the keys below can be traced to the override
                          // and not to an activated Cursor.
                          co_return 4242;
                        });
  const auto began = main.now();
  std::optional<core::Instant> ended;
  // Started by hand and run without moving the clock, so any wait at all would keep it from
  // ending.
  core::start(main, overridden.selectTask(1), [&](auto result) {
    EXPECT_TRUE(result && *result);
    ended = main.now();
  });
  main.runUntilIdle();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, began) << "no activation wait";
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(cursor.processIdentifier(), std::nullopt) << "the activator is not asked";
  // The key is aimed at the identifier the override gave, with no check that it belongs to Cursor.
  EXPECT_EQ(cursor.keys(), (std::vector<PostedKey>{{19, command, 4242}}));

  // An error from the override passes through unchanged.
  Controller failing(desktop, desktop, pastes, [] { return true; },
                     []() -> core::Task<CursorAgentsResult<std::int32_t>> {
                       co_return core::Unexpected<CursorAgentsError>(dictation::CursorDictationOtherError{"no"});
                     });
  auto failed = run(failing.startNewTask());
  // The override's error is neither a Cursor error nor a task error, so outcomeOf sets no field
  // for it; what shows is that it was not turned into one of those kinds.
  EXPECT_FALSE(failed.succeeded);
  EXPECT_FALSE(failed.error);
  EXPECT_FALSE(failed.task);
}

TEST_F(CursorShortcutControllerTest, ACursorThatIsNotInstalledIsUnavailable) {
  // A second desktop on the same clock, with no FakeCursor on it, and so with a paste sequence of
  // its own.
  platform::SimulatedDesktop bare(main);
  automation::PasteSequence barePastes(main, bare, bare);
  Controller missing(bare, bare, barePastes, [] { return true; });
  auto outcome = run(missing.activateCursor(false));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->failure, ClientActionFailure::unavailable);
  // The text comes from the activator's error description; the controller adds only the failure
  // code.
  EXPECT_EQ(outcome.error->message, "Application com.todesktop.230313mzl4w4u92 is not installed");
}

TEST_F(CursorShortcutControllerTest, AStopInTheActivationWaitIsPassedOn) {
  std::stop_source stop;
  // The hook first runs when the operation has nothing left to do without time passing, which is
  // in the activation wait, so the stop lands there.
  auto outcome = run(controller.selectTask(0), stop.get_token(), [&] { stop.request_stop(); });
  EXPECT_EQ(outcome.task, core::TaskFailure::cancelled);
  // The wait ends before the first post, so a stop at this point leaves no key behind.
  EXPECT_TRUE(cursor.keys().empty());
}

TEST_F(CursorShortcutControllerTest, APasteGoesInTrimmedAndTheUsersPasteboardComesBack) {
  desktop.copyFromOtherApplication({textItem("the user's")});
  std::vector<std::string> seenDuringSettle;
  // Looks at the pasteboard at every step, because the pasted text is there only for a while and
  // is gone when run returns.
  auto outcome = run(controller.insertTranscript("  fix the test \n", 2), {}, [&] {
    if (desktop.pasteboardItems().size() == 1 && desktop.pasteboardItems()[0] == textItem("fix the test"))
      seenDuringSettle.push_back("pasted");
  });
  ASSERT_TRUE(outcome.process);
  EXPECT_FALSE(seenDuringSettle.empty()) << "the trimmed text was on the pasteboard while Cursor read it";
  // The item from before the paste is back once the operation has ended.
  EXPECT_EQ(desktop.pasteboardItems(), std::vector<platform::PasteboardItem>{textItem("the user's")});
  EXPECT_EQ(keysTo(*outcome.process),
            (std::vector<PostedKey>{{20, command, *outcome.process}, {9, command, *outcome.process}}));

  // Blank text fails before Cursor is touched.
  cursor.quit();
  // Cursor was quit and its keys cleared, so the empty identifier below proves that blank text did
  // not start it again.
  cursor.clearKeys();
  auto blank = run(controller.insertTranscript(" \n\t ", std::nullopt));
  EXPECT_EQ(blank.dictation, DictationActionFailure::noPendingTranscript);
  EXPECT_EQ(cursor.processIdentifier(), std::nullopt);
}

TEST_F(CursorShortcutControllerTest, AnotherApplicationsWriteDuringTheSettleIsKept) {
  desktop.copyFromOtherApplication({textItem("before")});
  // Limits the hook to one write, though it runs at each step.
  bool written = false;
  auto outcome = run(controller.insertTranscript("dictated", std::nullopt), {}, [&] {
    // No slot is given, so the first key to appear is the paste's own Command-V, and the write
    // falls after it.
    if (!written && !cursor.keys().empty()) {
      desktop.copyFromOtherApplication({textItem("theirs")});
      written = true;
    }
  });
  EXPECT_TRUE(outcome.process);
  // Putting "before" back here would destroy what the other application wrote in the meantime.
  EXPECT_EQ(desktop.pasteboardItems(), std::vector<platform::PasteboardItem>{textItem("theirs")});
}

TEST_F(CursorShortcutControllerTest, AStopDuringThePasteStillRestoresAndGivesTheProcess) {
  desktop.copyFromOtherApplication({textItem("before")});
  std::stop_source stop;
  auto outcome = run(controller.insertTranscript("dictated", 0), stop.get_token(), [&] {
    if (cursor.keys().size() == 2) // Command+digit and Command-V: the settle is under way
      stop.request_stop();
  });
  EXPECT_TRUE(stop.stop_requested());
  // The identifier comes back instead of a cancellation because the paste is awaited through
  // Unstoppable and nothing after it suspends.
  EXPECT_EQ(outcome.process, cursor.processIdentifier());
  // The restoration belongs to the paste task, which does not see the stop.
  EXPECT_EQ(desktop.pasteboardItems(), std::vector<platform::PasteboardItem>{textItem("before")});
}

TEST_F(CursorShortcutControllerTest, APasteThatCannotBeMadeIsUnverified) {
  // The text cannot be put on the pasteboard, so the paste does not end as pasted.
  desktop.failStringWrites(true);
  EXPECT_EQ(run(controller.insertTranscript("text", std::nullopt)).dictation, DictationActionFailure::insertionUnverified);
  desktop.failStringWrites(false);
  Controller refusing(desktop, desktop, pastes, [] { return true; }, {},
                      [](std::uint16_t, std::uint64_t, std::int32_t) { return false; });
  // The slot's shortcut is refused before any paste begins, hence the other failure.
  EXPECT_EQ(run(refusing.insertTranscript("text", 1)).dictation, DictationActionFailure::targetChanged);
  // With no slot, the only key needed is the paste's Command-V. This setting is not undone, so it
  // has to stay the last step.
  desktop.failEventCreation(platform::InputEventKind::keyboard);
  EXPECT_EQ(run(controller.insertTranscript("text", std::nullopt)).dictation, DictationActionFailure::insertionUnverified);
}

TEST(CursorTaskSlots, ATaskSlotIsItsPlaceAmongTheFirstSix) {
  std::vector<domain::ClientResource> resources;
  // Eight resources, two more than there are slots, so that ids exist which must not get one.
  for (int index = 0; index < 8; ++index) {
    domain::ClientResource resource;
    resource.id = "t" + std::to_string(index);
    resources.push_back(resource);
  }
  EXPECT_EQ(taskSlotIndex("t0", resources), 0);
  // The last place that has a shortcut; "t6" below is in the list but one place too far.
  EXPECT_EQ(taskSlotIndex("t5", resources), 5);
  EXPECT_EQ(taskSlotIndex("t6", resources), std::nullopt);
  EXPECT_EQ(taskSlotIndex("t1", {}), std::nullopt);
}

} // namespace
} // namespace vesk::clients
