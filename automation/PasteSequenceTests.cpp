#include "automation/PasteSequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "automation/AccessibilityElementOperations.h"
#include "automation/testing/ReadingPasteboard.h"
#include "platform/frontwindow/FrontWindowAskBounds.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk::automation;
using vesk::automation::testing::BusyPasteWindow;
using vesk::automation::testing::ReadingPasteboard;
namespace core = vesk::core;
using vesk::core::Data;
using vesk::core::Task;
using vesk::core::TaskFailure;
using vesk::core::TaskResult;
using vesk::platform::AccessibilityValue;
using vesk::platform::InputEvent;
using vesk::platform::KeyboardEvent;
using vesk::platform::PasteboardItem;
using vesk::platform::SimulatedApplication;
using vesk::platform::SimulatedDesktop;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;

// Reads the composer's text back, after a wait of its own, and says whether
// it is the pasted text.
Task<bool> readComposerBack(SimulatedDesktop &desktop, SimulatedElementRef composer, std::string expected,
                            std::shared_ptr<std::vector<std::string>> pasteboardDuringCheck,
                            bool breaks) {
  if (auto text = desktop.data(0, vesk::platform::plainTextPasteboardType))
    pasteboardDuringCheck->push_back(std::string(text->view()));
  co_await core::delay(50ms);
  if (breaks)
    throw std::runtime_error("the composer went away");
  co_return accessibilityAttributeValue<std::string>(desktop, "AXValue", composer->reference()) == expected;
}

class PasteSequenceTest : public ::testing::Test {
protected:
  PasteSequenceTest() {
    chat = &desktop.launch("com.example.chat", "Chat");
    chat->root()->child(simulatedElement("AXWindow")->child(composer));
    // A composer that takes the pasteboard's text on Command-V, as long as
    // it accepts pastes at all.
    chat->onEvent([this](SimulatedApplication &, const InputEvent &event) {
      chatEvents.push_back(event);
      const auto *key = std::get_if<KeyboardEvent>(&event.body);
      if (!composerTakesPastes || !key || key->keyCode != 9 || !key->keyDown ||
          event.flags != vesk::platform::eventFlags::command)
        return;
      if (auto text = desktop.data(0, vesk::platform::plainTextPasteboardType)) {
        composer->value(std::string(text->view()));
        pastedTexts.push_back(std::string(text->view()));
      }
      if (onPaste)
        onPaste();
    });
    other = &desktop.launch("com.example.other", "Other");
    other->onEvent([this](SimulatedApplication &, const InputEvent &event) { otherEvents.push_back(event); });
    desktop.copyFromOtherApplication(usersContents);
  }

  using Outcome = std::shared_ptr<std::optional<TaskResult<PasteResult>>>;
  Outcome start(Task<PasteResult> task, std::stop_token stop = {}) {
    auto outcome = std::make_shared<std::optional<TaskResult<PasteResult>>>();
    core::start(
        main, std::move(task), [outcome](TaskResult<PasteResult> result) { outcome->emplace(std::move(result)); },
        std::move(stop));
    return outcome;
  }
  std::optional<std::string> pasteboardText() {
    auto text = desktop.data(0, vesk::platform::plainTextPasteboardType);
    if (!text || desktop.itemCount() != 1 || desktop.types(0).size() != 1)
      return std::nullopt;
    return std::string(text->view());
  }
  std::int32_t chatProcess() const { return chat->processIdentifier(); }

  core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  PasteSequence pastes{main, desktop, desktop};
  SimulatedElementRef composer = simulatedElement("AXTextArea")->value("")->focused(true);
  SimulatedApplication *chat = nullptr;
  SimulatedApplication *other = nullptr;
  bool composerTakesPastes = true;
  std::function<void()> onPaste;
  std::vector<InputEvent> chatEvents;
  std::vector<InputEvent> otherEvents;
  std::vector<std::string> pastedTexts;
  const std::vector<PasteboardItem> usersContents{
      PasteboardItem{{{"public.png", Data::fromString("png bytes")},
                      {"public.utf8-plain-text", Data::fromString("caption")}}},
      PasteboardItem{{{"public.url", Data::fromString("https://example.com")}}}};
  const std::vector<PasteboardItem> theirs{{{{"public.utf8-plain-text", Data::fromString("theirs")}}}};
};

TEST_F(PasteSequenceTest, TheUsersContentsComeBackAtTheSettleOnTheVirtualClock) {
  auto outcome = start(pastes.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "Summarise the log");
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"Summarise the log"});

  main.advance(179ms);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(pasteboardText(), "Summarise the log");

  main.advance(1ms);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::pasted, false}));
}

TEST_F(PasteSequenceTest, CommandVGoesDownAndUpToTheTargetProcessOnly) {
  auto outcome = start(pastes.paste("hi", chatProcess()));
  main.runUntilIdle();
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome);

  ASSERT_EQ(desktop.postedEvents().size(), 2u);
  bool keyDown = true;
  for (const auto &posted : desktop.postedEvents()) {
    EXPECT_EQ(posted.process, std::optional<pid_t>(chatProcess()));
    EXPECT_EQ(posted.event.body, (decltype(posted.event.body)(KeyboardEvent{9, keyDown})));
    EXPECT_EQ(posted.event.flags, 0x100000u);
    keyDown = false;
  }
  EXPECT_EQ(chatEvents.size(), 2u);
  EXPECT_TRUE(otherEvents.empty()) << "the frontmost application got nothing";
}

TEST_F(PasteSequenceTest, AWriteBySomeoneElseDuringTheSettleIsKept) {
  auto outcome = start(pastes.paste("draft", chatProcess()));
  main.runUntilIdle();
  desktop.copyFromOtherApplication(theirs);
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ((**outcome)->outcome, PasteOutcome::pasted);
  EXPECT_EQ(desktop.pasteboardItems(), theirs);
}

TEST_F(PasteSequenceTest, FailuresRestoreAtOnceUnlessSomeoneElseWroteAfterTheText) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    PasteOutcome outcome;
    bool usersContentsBack;
    std::size_t keyEvents;
  };
  const Case cases[] = {
      {"a refused text write restores although the clearing moved the count",
       [&] { desktop.failStringWrites(true); }, PasteOutcome::textNotSet, true, 0},
      {"a key that cannot be made restores when the count is unchanged",
       [&] { desktop.failEventCreation(vesk::platform::InputEventKind::keyboard); }, PasteOutcome::keyNotPosted,
       true, 0},
      {"a key up that cannot be made, after the target copied something, keeps the copy",
       [&] {
         desktop.failEventCreation(vesk::platform::InputEventKind::keyboard, 1);
         onPaste = [&] { desktop.copyFromOtherApplication(theirs); };
       },
       PasteOutcome::keyNotPosted, false, 1},
  };
  for (const auto &c : cases) {
    desktop.copyFromOtherApplication(usersContents);
    desktop.clearPostedEvents();
    c.arrange();

    auto outcome = start(pastes.paste("draft", chatProcess()));
    main.runUntilIdle();
    ASSERT_TRUE(*outcome && **outcome) << c.name << ": decided without waiting for the settle";
    EXPECT_EQ(***outcome, (PasteResult{c.outcome, false})) << c.name;
    if (c.usersContentsBack)
      EXPECT_EQ(desktop.pasteboardItems(), usersContents) << c.name;
    else
      EXPECT_EQ(desktop.pasteboardItems(), theirs) << c.name;
    EXPECT_EQ(desktop.postedEvents().size(), c.keyEvents) << c.name;
    EXPECT_EQ(main.pendingTimers(), 0u) << c.name;

    desktop.failStringWrites(false);
    desktop.allowEventCreation();
    onPaste = nullptr;
  }
}

TEST_F(PasteSequenceTest, BackToBackPastesTakeTurnsAndTheSecondCapturesTheUsersContents) {
  auto first = start(pastes.paste("first", chatProcess()));
  auto second = start(pastes.paste("second", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "first");
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"first"}) << "the second waits for its turn";

  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(pasteboardText(), "second");
  EXPECT_EQ(pastedTexts, (std::vector<std::string>{"first", "second"}));

  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*second && **second);
  EXPECT_EQ((**second)->outcome, PasteOutcome::pasted);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
}

TEST_F(PasteSequenceTest, ACallersCheckDecidesVerifiedAndTheRestoreWaitsForIt) {
  struct Case {
    const char *name;
    bool withCheck;
    bool composerTakesPastes;
    bool checkBreaks;
    bool verified;
  };
  const Case cases[] = {
      {"a confirming check", true, true, false, true},
      {"no check", false, true, false, false},
      {"a check that does not find the text", true, false, false, false},
      {"a check that fails", true, true, true, false},
  };
  for (const auto &c : cases) {
    desktop.copyFromOtherApplication(usersContents);
    composer->value("");
    composerTakesPastes = c.composerTakesPastes;
    auto seen = std::make_shared<std::vector<std::string>>();
    PasteCheck check;
    if (c.withCheck)
      check = [this, seen, breaks = c.checkBreaks] {
        return readComposerBack(desktop, composer, "Ship it", seen, breaks);
      };

    auto outcome = start(pastes.paste("Ship it", chatProcess(), check));
    main.runUntilIdle();
    main.advance(PasteSequence::settleDelay);
    if (c.withCheck) {
      EXPECT_EQ(*seen, std::vector<std::string>{"Ship it"}) << c.name << ": checked after the settle";
      main.advance(49ms);
      EXPECT_EQ(pasteboardText(), "Ship it") << c.name << ": no restore while the check runs";
      EXPECT_FALSE(*outcome) << c.name;
      main.advance(1ms);
    }
    ASSERT_TRUE(*outcome && **outcome) << c.name;
    EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::pasted, c.verified})) << c.name;
    EXPECT_EQ(desktop.pasteboardItems(), usersContents) << c.name;
  }
}

TEST_F(PasteSequenceTest, AStoppedPasteStillRestoresAndHandsTheTurnOn) {
  std::stop_source stop;
  auto first = start(pastes.paste("first", chatProcess()), stop.get_token());
  auto second = start(pastes.paste("second", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "first");

  stop.request_stop();
  main.runUntilIdle();
  ASSERT_TRUE(*first);
  ASSERT_FALSE(**first);
  EXPECT_EQ((**first).error().kind, TaskFailure::cancelled);
  EXPECT_EQ(pasteboardText(), "second") << "the second paste started after the restore";

  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*second && **second);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
}

TEST_F(PasteSequenceTest, AStoppedWaiterGivesUpItsPlaceWithoutTouchingThePasteboard) {
  std::stop_source stop;
  auto first = start(pastes.paste("first", chatProcess()));
  auto waiting = start(pastes.paste("never", chatProcess()), stop.get_token());
  auto third = start(pastes.paste("third", chatProcess()));
  main.runUntilIdle();
  stop.request_stop();
  main.runUntilIdle();
  ASSERT_TRUE(*waiting);
  EXPECT_FALSE(**waiting);

  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(pasteboardText(), "third");
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*third && **third);
  EXPECT_EQ(pastedTexts, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
}

TEST_F(PasteSequenceTest, ACallerChecksItsTargetInsideItsTurn) {
  auto turn = std::make_shared<std::optional<TaskResult<PasteTurn>>>();
  core::start(main, pastes.turn(), [turn](TaskResult<PasteTurn> result) { turn->emplace(std::move(result)); });
  auto queued = start(pastes.paste("queued", chatProcess()));
  main.runUntilIdle();
  ASSERT_TRUE(*turn && **turn);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents) << "nobody pastes while the turn is held";

  // The check passed: the holder pastes in its turn, and the queued paste
  // comes after it.
  auto mine = start(pastes.paste(std::move(***turn), "mine", chatProcess()));
  turn->reset();
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "mine");
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*mine);
  EXPECT_EQ(pasteboardText(), "queued");
  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);

  // A check that fails drops the turn unused, and the next paste goes on.
  core::start(main, pastes.turn(), [turn](TaskResult<PasteTurn> result) { turn->emplace(std::move(result)); });
  main.runUntilIdle();
  auto next = start(pastes.paste("next", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  turn->reset();
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "next");
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*next);
  EXPECT_EQ(pastedTexts, (std::vector<std::string>{"mine", "queued", "next"}));
}

TEST_F(PasteSequenceTest, APasteGivenAnEmptiedTurnWaitsForARealOne) {
  auto turn = std::make_shared<std::optional<TaskResult<PasteTurn>>>();
  core::start(main, pastes.turn(), [turn](TaskResult<PasteTurn> result) { turn->emplace(std::move(result)); });
  main.runUntilIdle();
  ASSERT_TRUE(*turn && **turn);
  std::optional<PasteTurn> holder;
  holder.emplace(std::move(***turn));

  auto outcome = start(pastes.paste(std::move(***turn), "late", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents) << "the emptied turn did not let it in";
  holder.reset();
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "late");
  main.advance(PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
}

} // namespace

namespace {

// A desktop that hands the clipboard on to its windows in its own time, as
// GNOME's compositor does from XWayland's selections to Wayland's: the
// window pastes what the desktop took last, which it takes when the test
// says (counting each owner it took), and each read of the host's text is
// told when the test says the window read it.
class HandingOnDesktop final : public vesk::platform::InputEventService, public vesk::platform::Pasteboard {
public:
  HandingOnDesktop(core::ManualExecutor &main, SimulatedDesktop &desktop) : main_(main), desktop_(desktop) {}

  // The desktop takes the pasteboard's present contents.
  void takeOwner() {
    auto text = desktop_.data(0, vesk::platform::plainTextPasteboardType);
    offered = text ? std::optional<std::string>(std::string(text->view())) : std::nullopt;
    ++owners_;
    auto waiting = std::exchange(waiters_, {});
    for (auto &waiter : waiting) {
      if (waiter.mark < owners_)
        main_.post([taken = std::move(waiter.taken)] { taken(true); });
      else
        waiters_.push_back(std::move(waiter));
    }
  }
  // The window read the host's text.
  void read() {
    for (auto &told : std::exchange(readers_, {}))
      told();
  }
  // From now on the desktop answers the input posted when the test says
  // (`answerPosted`), not at once.
  void answerPostedLater() { answersLater_ = true; }
  // The desktop took the input posted so far, or refused it.
  void answerPosted(vesk::platform::DesktopAnswer answer = {}) {
    for (auto &answered : std::exchange(postedWaiters_, {}))
      main_.post([answered = std::move(answered), answer] { answered(answer); });
  }

  std::optional<std::string> offered;

  bool createEventSource(vesk::platform::EventSourceState state) override { return desktop_.createEventSource(state); }
  std::optional<InputEvent> createKeyboardEvent(std::optional<vesk::platform::EventSourceState> source,
                                                std::uint16_t keyCode, bool keyDown) override {
    return desktop_.createKeyboardEvent(source, keyCode, keyDown);
  }
  std::optional<InputEvent> createMouseEvent(std::optional<vesk::platform::EventSourceState> source,
                                             vesk::platform::MouseEventType type,
                                             vesk::platform::EventLocation location, std::uint32_t button) override {
    return desktop_.createMouseEvent(source, type, location, button);
  }
  std::optional<InputEvent> createScrollWheelEvent(std::optional<vesk::platform::EventSourceState> source,
                                                   vesk::platform::ScrollUnit unit, std::uint32_t wheelCount,
                                                   std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override {
    return desktop_.createScrollWheelEvent(source, unit, wheelCount, wheel1, wheel2, wheel3);
  }
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override {
    return desktop_.createSystemDefinedEvent(subtype, data1, data2);
  }
  std::optional<InputEvent> createPointerMotionEvent(std::optional<vesk::platform::EventSourceState> source, double dx,
                                                     double dy) override {
    return desktop_.createPointerMotionEvent(source, dx, dy);
  }
  std::optional<InputEvent> createNullEvent(std::optional<vesk::platform::EventSourceState> source) override {
    return desktop_.createNullEvent(source);
  }
  void postToSystem(const InputEvent &event) override { desktop_.postToSystem(event); }
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override {
    desktop_.postToProcess(processIdentifier, event);
  }
  void awaitPosted(vesk::platform::DesktopAnswered answered) override {
    if (answersLater_)
      postedWaiters_.push_back(std::move(answered));
    else
      answered({});
  }
  void watchClipboard(std::function<void(std::optional<std::uint64_t> mark)> ready) override {
    main_.post([ready = std::move(ready), owners = owners_] { ready(owners); });
  }
  void awaitClipboardTaken(std::uint64_t mark, std::chrono::milliseconds bound,
                           std::function<void(bool taken)> taken) override {
    if (owners_ > mark) {
      main_.post([taken = std::move(taken)] { taken(true); });
      return;
    }
    const auto id = ++nextWaiter_;
    waiters_.push_back({id, mark, std::move(taken)});
    main_.postAfter(bound, [this, id] {
      auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter &waiter) { return waiter.id == id; });
      if (found == waiters_.end())
        return;
      auto answer = std::move(found->taken);
      waiters_.erase(found);
      answer(false);
    });
  }

  std::int64_t changeCount() override { return desktop_.changeCount(); }
  std::size_t itemCount() override { return desktop_.itemCount(); }
  std::vector<std::string> types(std::size_t itemIndex) override { return desktop_.types(itemIndex); }
  std::optional<Data> data(std::size_t itemIndex, std::string_view type) override {
    return desktop_.data(itemIndex, type);
  }
  std::int64_t clearContents() override {
    readers_.clear();
    return desktop_.clearContents();
  }
  bool setString(std::string_view text, std::string_view type) override { return desktop_.setString(text, type); }
  bool writeItems(const std::vector<PasteboardItem> &items) override { return desktop_.writeItems(items); }
  bool tellsReads() const override { return true; }
  void onNextRead(std::function<void()> read) override { readers_.push_back(std::move(read)); }

private:
  struct Waiter {
    std::uint64_t id;
    std::uint64_t mark;
    std::function<void(bool)> taken;
  };
  core::ManualExecutor &main_;
  SimulatedDesktop &desktop_;
  std::uint64_t owners_ = 0;
  std::uint64_t nextWaiter_ = 0;
  std::vector<Waiter> waiters_;
  std::vector<std::function<void()>> readers_;
  bool answersLater_ = false;
  std::vector<vesk::platform::DesktopAnswered> postedWaiters_;
};

// On such a desktop the window pastes what the desktop offers it.
class HandedOnPasteTest : public PasteSequenceTest {
protected:
  HandedOnPasteTest() {
    chat->onEvent([this](SimulatedApplication &, const InputEvent &event) {
      const auto *key = std::get_if<KeyboardEvent>(&event.body);
      if (!key || key->keyCode != 9 || !key->keyDown || event.flags != vesk::platform::eventFlags::command)
        return;
      pastedTexts.push_back(compositor.offered.value_or("(nothing)"));
    });
  }

  HandingOnDesktop compositor{main, desktop};
  PasteSequence handedOn{main, compositor, compositor};
};

TEST_F(HandedOnPasteTest, TheKeyWaitsForTheDesktopToTakeTheTextAndTheUsersContentsForTheWindowToReadIt) {
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "Summarise the log");
  EXPECT_TRUE(pastedTexts.empty()) << "no key before the desktop offers the text";
  main.advance(PasteSequence::handOffBound - 1ms);
  EXPECT_TRUE(pastedTexts.empty());

  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"Summarise the log"});
  // The window reads the text when it asks for it, not at the settle.
  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(pasteboardText(), "Summarise the log");
  compositor.read();
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);

  // The turn passes on once the desktop took the user's contents back.
  EXPECT_FALSE(*outcome);
  compositor.takeOwner();
  main.runUntilIdle();
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::pasted, false}));
}

TEST_F(HandedOnPasteTest, ADesktopThatNeverTakesTheTextGetsNoKeyAndTheUsersContentsComeBack) {
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.advance(PasteSequence::handOffBound);
  EXPECT_TRUE(pastedTexts.empty());
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  main.advance(PasteSequence::handOffBound);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::notHandedOn, false}));
}

// The desktop's own clipboard manager reads the new owner as it takes it,
// before any paste, and may do so after the key was handed to the desktop:
// only a read after the desktop took the key is the window's, and one
// before leaves the text in place for the window.
TEST_F(HandedOnPasteTest, AReadBeforeTheDesktopTookTheKeyLeavesTheTextForTheWindow) {
  compositor.answerPostedLater();
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"Summarise the log"});
  compositor.read();
  main.advance(PasteSequence::settleDelay);
  compositor.answerPosted();
  main.runUntilIdle();
  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(pasteboardText(), "Summarise the log") << "the user's contents came back before the window read";
  compositor.read();
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  compositor.takeOwner();
  main.runUntilIdle();
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::pasted, false}));
}

// The desktop's own reader read the new owner before the key: the
// window's read that comes before the desktop answered the key is the
// paste.
TEST_F(HandedOnPasteTest, TheWindowsReadBeforeTheDesktopsAnswerCountsOnceTheDesktopReadBeforeTheKey) {
  compositor.answerPostedLater();
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  compositor.read();
  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"Summarise the log"});
  compositor.read();
  compositor.answerPosted();
  main.runUntilIdle();
  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  compositor.takeOwner();
  main.runUntilIdle();
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::pasted, false}));
}

// A key the desktop refused (its service refused the input, or did not
// answer) is no paste: the user's contents come back, and the turn passes
// on once the desktop took them.
TEST_F(HandedOnPasteTest, AKeyTheDesktopRefusedIsNoPasteAndTheUsersContentsComeBack) {
  compositor.answerPostedLater();
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  compositor.takeOwner();
  main.runUntilIdle();
  compositor.answerPosted(vesk::platform::desktopRefusal(vesk::platform::DesktopRefusalKind::unavailable,
                                                         "Input is not available: the service refused it"));
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_FALSE(*outcome);
  compositor.takeOwner();
  main.runUntilIdle();
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, (PasteResult{PasteOutcome::keyNotPosted, false}));
}

// The window that never reads: its words stay on the clipboard past the
// bound, not the user's contents, and the paste says so.
TEST_F(HandedOnPasteTest, AnUnreadTextStaysOnTheClipboardPastTheReadBound) {
  auto outcome = start(handedOn.paste("Summarise the log", chatProcess()));
  main.runUntilIdle();
  compositor.takeOwner();
  main.runUntilIdle();
  main.advance(PasteSequence::readBound - 1ms);
  EXPECT_FALSE(*outcome);
  main.advance(1ms);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ((**outcome)->outcome, PasteOutcome::unread);
  ASSERT_TRUE((**outcome)->unread);
  main.advance(10s);
  EXPECT_EQ(pasteboardText(), "Summarise the log");

  // Read late, through the desktop: that was the paste, and the user's
  // contents go back.
  bool toldRead = false;
  (**outcome)->unread->onRead([&] { toldRead = true; });
  compositor.read();
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_TRUE(toldRead);
}

// Back to back, the second paste's key must not ride on the hand-off of
// the first one's restore, which the desktop announces in its own time:
// the window would paste the user's contents.
TEST_F(HandedOnPasteTest, TheNextPasteDoesNotTakeTheRestoresHandOffForItsOwn) {
  auto first = start(handedOn.paste("first", chatProcess()));
  auto second = start(handedOn.paste("second", chatProcess()));
  main.runUntilIdle();
  compositor.takeOwner();
  main.runUntilIdle();
  compositor.read();
  main.advance(PasteSequence::settleDelay);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"first"});

  // The desktop takes the restored contents late, then the second text.
  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_EQ(pasteboardText(), "second");
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"first"}) << "no key before the desktop offers the second text";
  compositor.takeOwner();
  main.runUntilIdle();
  EXPECT_EQ(pastedTexts, (std::vector<std::string>{"first", "second"}));
  compositor.read();
  main.advance(PasteSequence::settleDelay);
  compositor.takeOwner();
  main.runUntilIdle();
  ASSERT_TRUE(*first && **first && *second && **second);
  EXPECT_EQ((**second)->outcome, PasteOutcome::pasted);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
}

// A Wayland window's reads all come through the compositor: a read counts
// as the target's only where its application answers a call of its main
// loop at that read. A clipboard history reading while the target is
// stopped is not its paste; the target's own read, once it runs, is.
TEST_F(HandedOnPasteTest, OnlyAReadWhileTheTargetsApplicationAnswersCountsAsItsPaste) {
  vesk::platform::SimulatedFrontWindowReader frontWindow(main);
  PasteSequence wayland{main, compositor, compositor, PasteKeys{nullptr, nullptr, &frontWindow}};
  // A process that runs: the target has not gone.
  const PasteTarget entry{::getpid(), ":1.7 /org/example/Entry/a11y/1", 1, "Entry"};
  auto answering = [&](bool answers) {
    frontWindow.answerAsks([answers](const vesk::platform::FrontWindowAsk &) {
      return vesk::platform::FrontWindowAnswer{answers ? vesk::platform::FrontWindowAnswer::Kind::answered
                                                       : vesk::platform::FrontWindowAnswer::Kind::silent,
                                               {},
                                               {}};
    });
  };
  auto pasteInto = [&](std::string text) -> Task<PasteResult> {
    auto turn = co_await wayland.turn();
    auto pasted = co_await wayland.paste(std::move(*turn), std::move(text), entry);
    co_return std::move(*pasted);
  };

  // Stopped: another client's read is asked about, and does not count.
  answering(false);
  auto outcome = start(pasteInto("Summarise the log"));
  main.runUntilIdle();
  compositor.takeOwner();
  main.runUntilIdle();
  compositor.read();
  main.runUntilIdle();
  ASSERT_EQ(frontWindow.asked().size(), 1u);
  EXPECT_EQ(frontWindow.asked().back(),
            vesk::platform::FrontWindowAsk::aboutWindow(entry.window, 1, vesk::platform::front_window_ask_bounds::pasteRead));
  main.advance(PasteSequence::readBound);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ((**outcome)->outcome, PasteOutcome::unread) << "no answer before the entry read";
  EXPECT_EQ(pasteboardText(), "Summarise the log");
  ASSERT_NE(wayland.owner(), nullptr);

  // Running again, it reads: that was the paste, and the user's contents
  // come back.
  answering(true);
  compositor.read();
  main.runUntilIdle();
  EXPECT_TRUE((**outcome)->unread->wasRead());
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_EQ(wayland.owner(), nullptr);
  compositor.takeOwner();
  main.runUntilIdle();
}

// Leaves `text` with no key, in a turn.
Task<PasteResult> leaveInTurn(PasteSequence &pastes, std::string text, std::int32_t process) {
  auto turn = co_await pastes.turn();
  auto left = pastes.leave(std::move(*turn), std::move(text), PasteTarget{process, {}, 0, "Chat"});
  auto pasted = co_await std::move(left);
  co_return std::move(*pasted);
}
// Waits for an unread paste's read or end, as a "send" of its words does.
Task<UnreadPaste::End> awaitEndOf(std::shared_ptr<UnreadPaste> unread) {
  auto ended = co_await unread->awaitEnd(PasteSequence::readBound);
  co_return *ended;
}

// The window pasted into is a busy one as the X server and the compositor
// have it: while busy it keeps its keys, and on waking handles each in
// turn, reading the pasteboard then, whatever it holds then.
class ReadPasteTest : public PasteSequenceTest {
protected:
  ReadPasteTest() {
    // Another client's window reads its paste at once.
    other->onEvent([this](SimulatedApplication &, const InputEvent &event) {
      const auto *key = std::get_if<KeyboardEvent>(&event.body);
      if (key && key->keyCode == 9 && key->keyDown)
        board.read(other->processIdentifier());
    });
    reading.onNotice([this](const std::string &line) { notices.push_back(line); });
  }

  ReadingPasteboard board{desktop};
  BusyPasteWindow window{main, *chat, board, pastedTexts};
  PasteSequence reading{main, board, desktop};
  static constexpr std::int32_t clipboardHistory = 9999;
  std::vector<std::string> notices;
};

// One paste into a window busy as the row says, and what happens while its
// key is unread: it owns the clipboard until the window reads it, so that
// nothing else is written there and no other key is posted; the user's
// contents come back after the late read, or once it is given up. Each
// row's clock runs 70 s, in steps of 10 ms.
TEST_F(ReadPasteTest, AnUnreadKeyOwnsTheClipboardUntilTheWindowReadsIt) {
  enum class Left { users, words, theirs };
  enum class Act { wake, send, cancel, otherPaste, historyReads, otherCopies };
  using End = UnreadPaste::End;
  struct Case {
    const char *name;
    std::vector<std::pair<std::chrono::milliseconds, Act>> acts;
    PasteOutcome answered;
    std::chrono::milliseconds answeredAt;
    bool toldLateRead;
    std::optional<End> sent;
    std::optional<PasteOutcome> otherPasted;
    // The pasteboard holds the words from the key until then.
    std::chrono::milliseconds wordsUntil;
    std::vector<std::string> windowPasted;
    Left leftAtTheEnd;
    std::size_t noticesSaid;
  };
  const std::string words = "Summarise the log";
  const Case cases[] = {
      {"read at 10 ms: answered at 10 ms, not after the settle", {{10ms, Act::wake}}, PasteOutcome::pasted, 10ms,
       false, {}, {}, 10ms, {words}, Left::users, 0},
      {"read at 1 s", {{1000ms, Act::wake}}, PasteOutcome::pasted, 1000ms, false, {}, {}, 1000ms, {words},
       Left::users, 0},
      {"read at 5 s", {{5000ms, Act::wake}}, PasteOutcome::unread, 3000ms, true, {}, {}, 5000ms, {words}, Left::users,
       0},
      {"reads late after send", {{4000ms, Act::send}, {5000ms, Act::wake}}, PasteOutcome::unread, 3000ms, true,
       End::read, {}, 5000ms, {words}, Left::users, 0},
      {"not read within the send's bound", {{4000ms, Act::send}, {8000ms, Act::wake}}, PasteOutcome::unread, 3000ms,
       true, End::unread, {}, 8000ms, {words}, Left::users, 0},
      {"cancel while unread", {{4000ms, Act::cancel}, {5000ms, Act::wake}}, PasteOutcome::unread, 3000ms, true, {}, {},
       5000ms, {words}, Left::users, 0},
      {"another client's paste while unread", {{4000ms, Act::otherPaste}, {5000ms, Act::wake}}, PasteOutcome::unread,
       3000ms, true, {}, PasteOutcome::heldBack, 5000ms, {words}, Left::users, 1},
      {"ownership given up after 60 s", {{65s, Act::wake}}, PasteOutcome::unread, 3000ms, false, {}, {}, 60s,
       {"caption"}, Left::users, 1},
      {"a clipboard history reads at 1 s", {{1000ms, Act::historyReads}}, PasteOutcome::unread, 3000ms, false, {}, {},
       60s, {}, Left::users, 1},
      {"another program copies at 4 s, then another client pastes",
       {{4000ms, Act::otherCopies}, {4500ms, Act::otherPaste}, {5000ms, Act::wake}}, PasteOutcome::unread, 3000ms,
       false, {}, PasteOutcome::pasted, 4000ms, {"theirs"}, Left::theirs, 0},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    desktop.copyFromOtherApplication(usersContents);
    pastedTexts.clear();
    notices.clear();
    window.busy = true;
    window.keysKept = 0;
    auto outcome = start(reading.paste(words, chatProcess()));
    main.runUntilIdle();
    EXPECT_EQ(pasteboardText(), words);
    std::optional<std::chrono::milliseconds> answeredAt;
    bool toldLateRead = false;
    std::shared_ptr<std::optional<TaskResult<End>>> sent;
    Outcome otherPaste;
    for (auto at = 0ms; at <= 70s; at += 10ms) {
      if (at < row.wordsUntil) {
        EXPECT_EQ(pasteboardText(), words) << "at " << at.count() << " ms";
      }
      for (const auto &[when, act] : row.acts) {
        if (when != at)
          continue;
        switch (act) {
        case Act::wake:
          window.wake();
          break;
        case Act::send: {
          ASSERT_TRUE(*outcome && **outcome && (**outcome)->unread);
          sent = std::make_shared<std::optional<TaskResult<End>>>();
          core::start(main, awaitEndOf((**outcome)->unread), [sent](TaskResult<End> ended) { *sent = ended; });
          break;
        }
        case Act::cancel:
          ASSERT_TRUE(*outcome && **outcome && (**outcome)->unread);
          EXPECT_TRUE((**outcome)->unread->drop()) << "the words stay for the key";
          break;
        case Act::otherPaste:
          otherPaste = start(reading.paste("draft for another client", other->processIdentifier()));
          break;
        case Act::historyReads:
          board.read(clipboardHistory);
          break;
        case Act::otherCopies:
          desktop.copyFromOtherApplication(theirs);
          break;
        }
      }
      main.runUntilIdle();
      if (!answeredAt && *outcome) {
        answeredAt = at;
        if (**outcome && (**outcome)->unread)
          (**outcome)->unread->onRead([&] { toldLateRead = true; });
      }
      main.advance(10ms);
    }
    ASSERT_TRUE(*outcome && **outcome);
    EXPECT_EQ((**outcome)->outcome, row.answered);
    EXPECT_EQ(answeredAt, row.answeredAt);
    EXPECT_EQ(toldLateRead, row.toldLateRead);
    if (row.sent) {
      ASSERT_TRUE(sent && *sent && **sent);
      EXPECT_EQ(***sent, *row.sent);
    }
    if (row.otherPasted) {
      ASSERT_TRUE(otherPaste && *otherPaste && **otherPaste);
      EXPECT_EQ((**otherPaste)->outcome, *row.otherPasted);
    }
    EXPECT_EQ(pastedTexts, row.windowPasted);
    if (row.leftAtTheEnd == Left::users)
      EXPECT_EQ(desktop.pasteboardItems(), usersContents);
    else if (row.leftAtTheEnd == Left::theirs)
      EXPECT_EQ(desktop.pasteboardItems(), theirs);
    else
      EXPECT_EQ(pasteboardText(), words);
    EXPECT_EQ(notices.size(), row.noticesSaid) << ::testing::PrintToString(notices);
    EXPECT_EQ(reading.owner(), nullptr) << "nothing owns the clipboard at the end";
    window.busy = false;
  }
}

// A turn taken while a key was unread (a caller that checks its target in
// it) and used once the key's ownership ended, before the user's contents
// went back: the paste in it captures those contents, not the words, and
// they are what is left after it. The same for words left with no key,
// and for a key given up.
TEST_F(ReadPasteTest, APasteInATurnTakenBeforeTheKeysEndPutsTheUsersContentsBack) {
  struct Case {
    const char *name;
    bool read;
    bool withKey;
  };
  const Case cases[] = {
      {"read late, then a paste", true, true},
      {"read late, then words left with no key and read", true, false},
      {"given up, then a paste", false, true},
  };
  const std::string words = "Summarise the log";
  const std::int32_t otherProcess = other->processIdentifier();
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    desktop.copyFromOtherApplication(usersContents);
    pastedTexts.clear();
    window.busy = true;
    window.keysKept = 0;
    auto first = start(reading.paste(words, chatProcess()));
    main.runUntilIdle();
    main.advance(PasteSequence::readBound);
    ASSERT_TRUE(*first && **first);
    ASSERT_EQ((**first)->outcome, PasteOutcome::unread);
    bool toldLateRead = false;
    (**first)->unread->onRead([&] { toldLateRead = true; });

    auto turn = std::make_shared<std::optional<TaskResult<PasteTurn>>>();
    core::start(main, reading.turn(), [turn](TaskResult<PasteTurn> result) { turn->emplace(std::move(result)); });
    main.runUntilIdle();
    ASSERT_TRUE(*turn && **turn);
    if (row.read)
      window.wake();
    else
      main.advance(PasteSequence::giveUpBound);
    main.runUntilIdle();
    EXPECT_EQ(reading.owner(), nullptr);

    const PasteTarget into{otherProcess, {}, 0, {}};
    Outcome second = row.withKey ? start(reading.paste(std::move(***turn), "Close the door", into))
                                 : start(reading.leave(std::move(***turn), "Close the door", into));
    turn->reset();
    main.runUntilIdle();
    ASSERT_TRUE(*second && **second);
    EXPECT_EQ((**second)->outcome, row.withKey ? PasteOutcome::pasted : PasteOutcome::unread);
    if (!row.withKey) {
      EXPECT_EQ(pasteboardText(), "Close the door");
      board.read(otherProcess);
      main.runUntilIdle();
    }
    EXPECT_EQ(toldLateRead, row.read);
    EXPECT_EQ(desktop.pasteboardItems(), usersContents) << pasteboardText().value_or("(not one text)");
    EXPECT_EQ(pastedTexts, row.read ? std::vector<std::string>{words} : std::vector<std::string>{});
  }
  window.busy = false;
  window.keysKept = 0;
}

// Words left where the window's paste would read them, with no key (the
// window could not be reached in time): as unread words, whose read is
// their paste; they own nothing, and dropped, the user's contents come
// back at once.
TEST_F(ReadPasteTest, WordsLeftWithNoKeyAreReadLaterAsTheirPaste) {
  auto outcome = start(leaveInTurn(reading, "Summarise the log", chatProcess()));
  main.runUntilIdle();
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ((**outcome)->outcome, PasteOutcome::unread);
  EXPECT_FALSE((**outcome)->unread->ownsPasteboard());
  EXPECT_EQ(reading.owner(), nullptr);
  EXPECT_TRUE(pastedTexts.empty());
  EXPECT_EQ(pasteboardText(), "Summarise the log");
  board.read(chatProcess());
  main.runUntilIdle();
  EXPECT_TRUE((**outcome)->unread->wasRead());
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);

  // Given up instead, the words make way for the user's contents.
  auto dropped = start(leaveInTurn(reading, "Close the door", chatProcess()));
  main.runUntilIdle();
  ASSERT_TRUE(*dropped && **dropped && (**dropped)->unread);
  EXPECT_EQ(pasteboardText(), "Close the door");
  EXPECT_FALSE((**dropped)->unread->drop());
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  board.read(chatProcess());
  main.runUntilIdle();
  EXPECT_FALSE((**dropped)->unread->wasRead());
}

} // namespace
