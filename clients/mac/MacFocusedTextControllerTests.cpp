#include "clients/mac/MacFocusedTextController.h"

#include <gtest/gtest.h>

#include "automation/testing/ReadingPasteboard.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using core::Data;
using domain::DictationActionFailure;
using platform::KeyboardEvent;
using platform::PasteboardItem;
using platform::RunningApplication;

using InsertResult = core::Expected<std::string, domain::DictationActionError>;

class MacFocusedTextTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedDesktop desktop{main};
  automation::PasteSequence pastes{main, desktop, desktop};
  MacFocusedTextController controller{workspaceFrontReader(desktop), pastes};
  platform::SimulatedApplication *chat = &desktop.launch("com.example.chat", "Chat");
  platform::SimulatedApplication *other = &desktop.launch("com.example.other", "Other");
  const std::vector<PasteboardItem> usersContents{
      PasteboardItem{{{"public.utf8-plain-text", Data::fromString("the user's own")}}}};
  std::vector<std::string> pastedTexts;

  void SetUp() override {
    desktop.copyFromOtherApplication(usersContents);
    chat->onEvent([this](platform::SimulatedApplication &, const platform::InputEvent &event) {
      const auto *key = std::get_if<KeyboardEvent>(&event.body);
      if (key && key->keyCode == 9 && key->keyDown)
        if (auto text = desktop.data(0, platform::plainTextPasteboardType))
          pastedTexts.emplace_back(text->view());
    });
  }

  // The capture, its reading answered.
  core::Expected<dictation::MacDictationTarget, domain::DictationActionError>
  capture(MacFocusedTextController &from) {
    std::optional<core::Expected<dictation::MacDictationTarget, domain::DictationActionError>> captured;
    core::start(main, from.captureTarget(core::Uuid()), [&captured](auto result) {
      ASSERT_TRUE(result);
      captured.emplace(std::move(*result));
    });
    main.runUntilIdle();
    if (!captured)
      return core::Unexpected(domain::DictationActionError(DictationActionFailure::unavailable, "no answer"));
    return std::move(*captured);
  }

  // No application the workspace names is in front (the X window that was
  // ended): where windows are untold, the window in front is another.
  void leaveNoApplicationInFront() {
    auto &placeholder = desktop.launch("com.example.placeholder", "Placeholder");
    desktop.bringToFront(placeholder.processIdentifier());
    desktop.terminate(placeholder.processIdentifier());
  }

  dictation::MacDictationTarget captureChat() {
    desktop.bringToFront(chat->processIdentifier());
    auto target = capture(controller);
    EXPECT_TRUE(target);
    return *target;
  }

  std::shared_ptr<std::optional<InsertResult>> insert(std::string text, const dictation::MacDictationTarget &target,
                                                      MacFocusedTextController *into = nullptr) {
    auto outcome = std::make_shared<std::optional<InsertResult>>();
    core::start(main, (into ? *into : controller).insertText(std::move(text), core::Uuid(), target),
                [outcome](core::TaskResult<InsertResult> result) {
                  ASSERT_TRUE(result);
                  outcome->emplace(std::move(*result));
                });
    return outcome;
  }
};

TEST_F(MacFocusedTextTest, TheTrimmedTextIsPastedAndTheUsersContentsComeBackAfterTheSettle) {
  auto target = captureChat();
  EXPECT_EQ(target, (dictation::MacDictationTarget{chat->processIdentifier(), "com.example.chat", "Chat",
                                                   "Focused text field"}));
  auto outcome = insert("  Buy milk\n", target);
  main.runUntilIdle();
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"Buy milk"});
  main.advance(179ms);
  EXPECT_FALSE(*outcome);
  main.advance(1ms);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, "Text inserted in Chat");
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  for (const auto &posted : desktop.postedEvents()) {
    EXPECT_EQ(posted.process, chat->processIdentifier());
    EXPECT_EQ(posted.event.flags, 0x100000u);
  }
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(MacFocusedTextTest, CaptureNeedsARunningFrontmostApplicationWithAnIdentifier) {
  auto application = [](pid_t pid, std::optional<std::string> identifier, bool terminated) {
    RunningApplication running;
    running.processIdentifier = pid;
    running.bundleIdentifier = std::move(identifier);
    running.localizedName = "Name";
    running.isTerminated = terminated;
    return platform::FrontReading::windowOf(running, "w");
  };
  struct Case {
    const char *name;
    platform::FrontReading front;
    // The sentence the refusal says, where it says one.
    std::string sentence;
    const char *diagnostic;
  };
  const Case cases[] = {
      {"nothing in front", platform::FrontReading::nothingInFront(), "", "mac.dictation.line54.error"},
      {"ended", application(900, "com.example.ended", true), "", "mac.dictation.line54.error"},
      {"no identifier", application(901, std::nullopt, false), "", "mac.dictation.line54.error"},
      {"an empty identifier", application(902, "", false), "", "mac.dictation.line54.error"},
      {"which window is in front cannot be told", platform::FrontReading::cannotBeToldFor("Editor does not answer"),
       "Which window is in front cannot be told: Editor does not answer", "mac.dictation.line80.error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MacFocusedTextController scripted{[&](platform::FrontAnswer answer) {
                                        main.post([answer, front = c.front] { answer(front); });
                                      },
                                      pastes};
    auto target = capture(scripted);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().kind, DictationActionFailure::unavailable);
    EXPECT_EQ(target.error().detail, c.sentence);
    ASSERT_FALSE(diagnostics.codes().empty());
    EXPECT_EQ(diagnostics.codes().back(), c.diagnostic);
  }

  chat->clearLocalizedName();
  EXPECT_EQ(captureChat().applicationName, "com.example.chat");
}

// A blank transcript touches nothing. A target that changed gets no key,
// and the words are left on the clipboard, said once: a dictation's words
// are not lost with it.
TEST_F(MacFocusedTextTest, BlanksAndChangedTargetsPasteNothing) {
  std::vector<std::string> notices;
  controller.onNotice([&notices](const std::string &line) { notices.push_back(line); });
  auto target = captureChat();
  const auto count = desktop.changeCount();
  auto blank = insert(" \n\t ", target);
  main.runUntilIdle();
  ASSERT_TRUE(*blank && !**blank);
  EXPECT_EQ((*blank)->error().kind, DictationActionFailure::noPendingTranscript);
  EXPECT_EQ(desktop.changeCount(), count);

  desktop.bringToFront(other->processIdentifier());
  auto switched = insert("hello", target);
  main.runUntilIdle();
  ASSERT_TRUE(*switched && !**switched);
  EXPECT_EQ((*switched)->error().kind, DictationActionFailure::targetChanged);
  EXPECT_EQ(desktop.data(0, platform::plainTextPasteboardType)->view(), "hello");
  EXPECT_FALSE(controller.holdsUnreadWords()) << "nothing is kept to send";

  // Quit and relaunched: the same identifier, another process.
  desktop.terminate(chat->processIdentifier());
  desktop.bringToFront(desktop.launch("com.example.chat", "Chat").processIdentifier());
  auto relaunched = insert("goodbye", target);
  main.runUntilIdle();
  ASSERT_TRUE(*relaunched && !**relaunched);
  EXPECT_EQ((*relaunched)->error().kind, DictationActionFailure::targetChanged);
  EXPECT_EQ(desktop.data(0, platform::plainTextPasteboardType)->view(), "goodbye");

  EXPECT_TRUE(desktop.postedEvents().empty());
  EXPECT_EQ(notices, std::vector<std::string>(
                         2, "The window changed before the words could be pasted; they are on the clipboard."));
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>(2, "mac.dictation.line79.error"));
}

TEST_F(MacFocusedTextTest, TheTargetIsCheckedInsideThePasteTurn) {
  auto target = captureChat();
  // Another caller's paste holds the queue; the application in front changes
  // before its turn ends.
  auto earlier = std::make_shared<bool>(false);
  core::start(main, pastes.paste("earlier", chat->processIdentifier()),
              [earlier](core::TaskResult<automation::PasteResult>) { *earlier = true; });
  auto outcome = insert("hello", target);
  main.runUntilIdle();
  EXPECT_FALSE(*outcome);
  desktop.bringToFront(other->processIdentifier());
  main.advance(automation::PasteSequence::settleDelay);
  EXPECT_TRUE(*earlier);
  ASSERT_TRUE(*outcome && !**outcome);
  EXPECT_EQ((*outcome)->error().kind, DictationActionFailure::targetChanged);
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"earlier"});
}

TEST_F(MacFocusedTextTest, AFailedWriteOrKeyIsUnverifiedAndLeavesTheUsersContents) {
  auto target = captureChat();
  desktop.failStringWrites(true);
  auto refused = insert("hello", target);
  main.runUntilIdle();
  main.advance(1s);
  ASSERT_TRUE(*refused && !**refused);
  EXPECT_EQ((*refused)->error().kind, DictationActionFailure::insertionUnverified);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);

  desktop.failStringWrites(false);
  desktop.failEventCreation(platform::InputEventKind::keyboard);
  auto unposted = insert("hello", target);
  main.runUntilIdle();
  main.advance(1s);
  ASSERT_TRUE(*unposted && !**unposted);
  EXPECT_EQ((*unposted)->error().kind, DictationActionFailure::insertionUnverified);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_TRUE(pastedTexts.empty());
}

// Where the desktop names the window in front only through a reader (a
// Wayland window of an application that publishes accessibility), the text
// goes in only while a reading made in the paste's turn finds the window
// frozen at the start still in front.
TEST_F(MacFocusedTextTest, AWindowTheReaderNamedMustStillBeInFrontWhenTheTextGoesIn) {
  platform::SimulatedFrontWindowReader reader(main);
  desktop.setUntoldWindows("the compositor's own windows are untold");
  desktop.setUntoldFrontWindow(&reader);
  leaveNoApplicationInFront();
  auto window = [&](std::string name) {
    platform::FrontWindow front;
    front.processIdentifier = chat->processIdentifier();
    front.applicationIdentifier = "com.example.chat";
    front.applicationName = "Chat";
    front.window = std::move(name);
    return front;
  };
  using Kind = platform::FrontWindowUnread::Kind;
  struct Case {
    const char *name;
    std::optional<platform::FrontWindow> atEnd;
    std::optional<std::string> readingFails;
    Kind kind = Kind::readingFailed;
    std::optional<DictationActionFailure> failure;
  };
  const Case cases[] = {
      {"the same window", window(":1.7 /w1"), std::nullopt, Kind::readingFailed, std::nullopt},
      {"another window of the process", window(":1.7 /w2"), std::nullopt, Kind::readingFailed,
       DictationActionFailure::targetChanged},
      {"no window named any more", std::nullopt, std::nullopt, Kind::readingFailed,
       DictationActionFailure::targetChanged},
      {"a reading that fails", window(":1.7 /w1"), "the accessibility bus did not answer within 2 s",
       Kind::readingFailed, DictationActionFailure::insertionUnverified},
      {"an application that does not answer", std::nullopt, "Chat does not answer", Kind::unanswered,
       DictationActionFailure::insertionUnverified},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reader.setFront(window(":1.7 /w1"));
    reader.failReadings(std::nullopt);
    auto target = capture(controller);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->applicationName, "Chat");
    reader.setFront(c.atEnd);
    reader.failReadings(c.readingFails, c.kind);
    pastedTexts.clear();
    auto outcome = insert("hello", *target);
    main.runUntilIdle();
    main.advance(automation::PasteSequence::readBound + 1s);
    ASSERT_TRUE(*outcome);
    if (c.failure) {
      ASSERT_FALSE(**outcome);
      EXPECT_EQ((*outcome)->error().kind, *c.failure);
      EXPECT_TRUE(pastedTexts.empty());
    } else {
      EXPECT_TRUE(**outcome) << (*outcome)->error().message();
      EXPECT_EQ(pastedTexts, std::vector<std::string>{"hello"});
    }
  }
}

// The window in front that the desktop does not name is a destination
// where a reading can say that a window is in front and none it names
// (no reader names one, or the accessibility bus is missing, as without a
// reader); not where which window is in front cannot be told, at the
// capture (the text would go wherever the focus is at the end) or inside
// the paste's turn, nor once a window is named in front, nor where no
// window has the focus at all.
TEST_F(MacFocusedTextTest, TheUnnamedWindowIsADestinationOnlyWhereAReadingCanTellIt) {
  using Kind = platform::FrontWindowUnread::Kind;
  platform::SimulatedFrontWindowReader reader(main);
  desktop.setUntoldWindows("the compositor's own windows are untold");
  desktop.setUntoldFrontWindow(&reader);
  leaveNoApplicationInFront();
  platform::FrontWindow named;
  named.processIdentifier = chat->processIdentifier();
  named.applicationIdentifier = "com.example.chat";
  named.window = ":1.7 /w1";
  struct Reading {
    std::optional<std::string> fails;
    Kind kind = Kind::readingFailed;
    std::optional<platform::FrontWindow> front;
    bool nothingFocused = false;
  };
  struct Case {
    const char *name;
    Reading atStart;
    Reading atEnd;
    std::optional<DictationActionFailure> captureFails;
    std::optional<DictationActionFailure> insertionFails;
  };
  const Reading busMissing{"the accessibility bus is not running", Kind::busMissing, std::nullopt};
  const Reading failed{"the front-window program ended", Kind::readingFailed, std::nullopt};
  const Reading unanswered{"Editor does not answer", Kind::unanswered, std::nullopt};
  const Reading nothing{std::nullopt, Kind::readingFailed, std::nullopt, true};
  const Case cases[] = {
      {"no window named then or at the end", Reading{}, Reading{}, std::nullopt, std::nullopt},
      {"the bus missing then and at the end", busMissing, busMissing, std::nullopt, std::nullopt},
      {"a reading failed at the capture", failed, Reading{}, DictationActionFailure::unavailable, std::nullopt},
      {"an application unanswered at the capture", unanswered, Reading{}, DictationActionFailure::unavailable,
       std::nullopt},
      {"no window has the focus at the capture", nothing, Reading{}, DictationActionFailure::unavailable,
       std::nullopt},
      {"a reading failed at the end", Reading{}, failed, std::nullopt, DictationActionFailure::insertionUnverified},
      {"a window named at the end", Reading{}, Reading{std::nullopt, Kind::readingFailed, named}, std::nullopt,
       DictationActionFailure::targetChanged},
      {"no window has the focus at the end", Reading{}, nothing, std::nullopt, DictationActionFailure::targetChanged},
  };
  auto readAs = [&](const Reading &reading) {
    reader.setFront(reading.front);
    reader.failReadings(reading.fails, reading.kind);
    desktop.setNothingFocused(reading.nothingFocused);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    readAs(c.atStart);
    auto target = capture(controller);
    if (c.captureFails) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().kind, *c.captureFails);
      continue;
    }
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->applicationName, "the window in front");
    readAs(c.atEnd);
    const auto posted = desktop.postedEvents().size();
    auto outcome = insert("hello", *target);
    main.runUntilIdle();
    main.advance(automation::PasteSequence::readBound + 1s);
    ASSERT_TRUE(*outcome);
    if (c.insertionFails) {
      ASSERT_FALSE(**outcome);
      EXPECT_EQ((*outcome)->error().kind, *c.insertionFails);
      EXPECT_EQ(desktop.postedEvents().size(), posted) << "nothing pasted";
    } else {
      EXPECT_TRUE(**outcome) << (*outcome)->error().message();
      EXPECT_GT(desktop.postedEvents().size(), posted);
    }
  }
}

// The application in front busy at the paste (a reading that cannot
// tell): read again every quarter second within the paste's bound; once it
// answers, the check decides as ever. Busy past the bound, nothing is
// pasted, and the words are left on the clipboard, kept to send again:
// their next insertion pastes them, and the user's contents come back.
TEST_F(MacFocusedTextTest, ABusyTargetIsReadAgainWithinTheBoundAndItsWordsAreKeptPastIt) {
  using Kind = platform::FrontWindowUnread::Kind;
  platform::SimulatedFrontWindowReader reader(main);
  desktop.setUntoldWindows("the compositor's own windows are untold");
  desktop.setUntoldFrontWindow(&reader);
  leaveNoApplicationInFront();
  auto target = capture(controller);
  ASSERT_TRUE(target) << target.error().message();

  // Busy for a second and a half.
  reader.failReadings("Editor does not answer", Kind::unanswered);
  const auto posted = desktop.postedEvents().size();
  auto outcome = insert("hello", *target);
  main.runUntilIdle();
  main.advance(1500ms);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(desktop.postedEvents().size(), posted) << "pasted while busy";
  reader.failReadings(std::nullopt, Kind::readingFailed);
  main.advance(MacFocusedTextController::busyReadInterval + automation::PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome) << (*outcome ? (*outcome)->error().message() : "no answer");
  EXPECT_EQ(***outcome, "Text inserted in the window in front");
  EXPECT_GT(desktop.postedEvents().size(), posted);
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_FALSE(controller.holdsUnreadWords());

  // Busy past the bound.
  reader.failReadings("Editor does not answer", Kind::unanswered);
  const auto before = desktop.postedEvents().size();
  outcome = insert("hello", *target);
  main.runUntilIdle();
  main.advance(automation::PasteSequence::readBound + 1s);
  ASSERT_TRUE(*outcome);
  ASSERT_FALSE(**outcome);
  EXPECT_EQ((*outcome)->error().kind, DictationActionFailure::insertionUnverified);
  EXPECT_EQ(desktop.postedEvents().size(), before) << "nothing pasted";
  ASSERT_EQ(desktop.pasteboardItems().size(), 1u);
  EXPECT_EQ(desktop.data(0, platform::plainTextPasteboardType)->view(), "hello");
  EXPECT_TRUE(controller.holdsUnreadWords());

  // Answering again: sent again, the user's contents back after.
  reader.failReadings(std::nullopt, Kind::readingFailed);
  outcome = insert("hello", *target);
  main.runUntilIdle();
  main.advance(automation::PasteSequence::settleDelay);
  ASSERT_TRUE(*outcome && **outcome);
  EXPECT_EQ(***outcome, "Text inserted in the window in front");
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  EXPECT_FALSE(controller.holdsUnreadWords());
}

// Where reads are told (X11's selections), on a window that keys its
// windows as X does: the window dictated into is busy, keeps its keys and
// reads the clipboard on waking.
class MacFocusedTextReadTest : public MacFocusedTextTest {
protected:
  void SetUp() override {
    MacFocusedTextTest::SetUp();
    window.emplace(main, *chat, board, pastedTexts);
    told.onNotice([this](const std::string &line) { notices.push_back(line); });
    reading.onNotice([this](const std::string &line) { notices.push_back(line); });
  }

  // The application in front, with its one X window.
  MacFrontReader xWindowInFront() {
    return [this](platform::FrontAnswer answer) {
      main.post([this, answer = std::move(answer)] {
        auto front = desktop.frontmostApplication();
        if (!front)
          return answer(platform::FrontReading::nothingInFront());
        answer(platform::FrontReading::windowOf(
            *front, platform::x11WindowKey(0x400000 + static_cast<std::uint32_t>(front->processIdentifier))));
      });
    };
  }
  std::optional<InsertResult> answerOf(const std::shared_ptr<std::optional<InsertResult>> &outcome) {
    main.runUntilIdle();
    return *outcome;
  }
  std::optional<std::string> clipboardText() {
    auto text = desktop.data(0, platform::plainTextPasteboardType);
    return text ? std::optional<std::string>(std::string(text->view())) : std::nullopt;
  }
  std::size_t saidTimes(const std::string &line) const {
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), line));
  }

  automation::testing::ReadingPasteboard board{desktop};
  std::optional<automation::testing::BusyPasteWindow> window;
  automation::PasteSequence told{main, board, desktop, automation::PasteKeys{&desktop}};
  MacFocusedTextController reading{xWindowInFront(), told};
  std::vector<std::string> notices;
};

// Words finished while an earlier key is unread are held in the host. Their
// send, once that key was read or given up (before the send, or while the
// send waits for it), into a window no longer in front posts no key: the
// words are left on the clipboard, said once, and the user's contents kept
// behind them come back at the target's read. While the earlier key is
// still unread, the send leaves nothing and the words stay held. The same
// send into the window still in front pastes them once, and the user's
// contents come back after.
TEST_F(MacFocusedTextReadTest, HeldWordsSentOnceTheEarlierKeyEndedAreLeftOrPastedNeverLost) {
  enum class Earlier { read, givenUp, readDuringTheSend, unreadAtTheSend };
  struct Case {
    const char *name;
    Earlier earlier;
    bool windowChanged;
  };
  const Case cases[] = {
      {"the earlier key read, then a send into a changed window", Earlier::read, true},
      {"the earlier key given up, then a send into a changed window", Earlier::givenUp, true},
      {"the earlier key read while a send into a changed window waits", Earlier::readDuringTheSend, true},
      {"the earlier key unread at a send into a changed window", Earlier::unreadAtTheSend, true},
      {"the earlier key read while a send into the same window waits", Earlier::readDuringTheSend, false},
  };
  const std::string changed = "The window changed before the words could be pasted; they are on the clipboard.";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    desktop.copyFromOtherApplication(usersContents);
    pastedTexts.clear();
    notices.clear();
    window->busy = true;
    window->keysKept = 0;
    desktop.bringToFront(chat->processIdentifier());

    // The earlier dictation: its key kept by the busy window past the bound.
    auto first = capture(reading);
    ASSERT_TRUE(first);
    auto firstInserted = insert("first words", *first, &reading);
    main.runUntilIdle();
    main.advance(automation::PasteSequence::readBound);
    ASSERT_TRUE(answerOf(firstInserted) && !*answerOf(firstInserted));
    EXPECT_EQ(answerOf(firstInserted)->error().kind, DictationActionFailure::insertionUnverified);
    ASSERT_NE(told.owner(), nullptr);

    // A new dictation (the words kept before given up, as a start does)
    // finishes while that key is unread: its words are held in the host.
    reading.dropUnreadWords();
    auto second = capture(reading);
    ASSERT_TRUE(second);
    auto finished = insert("second words", *second, &reading);
    main.runUntilIdle();
    ASSERT_TRUE(answerOf(finished) && !*answerOf(finished));
    EXPECT_EQ(answerOf(finished)->error().kind, DictationActionFailure::insertionUnverified);
    EXPECT_TRUE(reading.holdsUnreadWords());
    EXPECT_EQ(clipboardText(), "first words");

    if (c.earlier == Earlier::read) {
      window->wake();
      main.runUntilIdle();
      EXPECT_EQ(desktop.pasteboardItems(), usersContents);
    } else if (c.earlier == Earlier::givenUp) {
      main.advance(automation::PasteSequence::giveUpBound);
      EXPECT_EQ(desktop.pasteboardItems(), usersContents);
    }
    if (c.windowChanged)
      desktop.bringToFront(other->processIdentifier());
    const auto posted = desktop.postedEvents().size();
    auto sent = insert("second words", *second, &reading);
    main.runUntilIdle();
    if (c.earlier == Earlier::readDuringTheSend) {
      main.advance(1s);
      EXPECT_FALSE(answerOf(sent));
      window->wake();
    }
    main.runUntilIdle();
    main.advance(automation::PasteSequence::readBound);
    if (c.earlier == Earlier::unreadAtTheSend) {
      ASSERT_TRUE(answerOf(sent) && !*answerOf(sent));
      EXPECT_EQ(answerOf(sent)->error().kind, DictationActionFailure::insertionUnverified);
      EXPECT_TRUE(reading.holdsUnreadWords()) << "the words stay held";
      EXPECT_EQ(clipboardText(), "first words") << "written while the earlier key owns the clipboard";
      EXPECT_EQ(saidTimes(changed), 0u);
      // Read at last: the send finds the window changed.
      window->wake();
      main.runUntilIdle();
      sent = insert("second words", *second, &reading);
      main.runUntilIdle();
    }
    ASSERT_TRUE(answerOf(sent));
    if (c.windowChanged) {
      ASSERT_FALSE(*answerOf(sent));
      EXPECT_EQ(answerOf(sent)->error().kind, DictationActionFailure::targetChanged);
      EXPECT_EQ(desktop.postedEvents().size(), posted) << "a key was posted";
      EXPECT_EQ(clipboardText(), "second words") << "the words were lost";
      EXPECT_EQ(saidTimes(changed), 1u) << ::testing::PrintToString(notices);
      // The target reads them after all (the user went back and pasted):
      // the user's contents kept behind them come back.
      board.read(chat->processIdentifier());
      main.runUntilIdle();
    } else {
      ASSERT_TRUE(*answerOf(sent)) << answerOf(sent)->error().message();
      EXPECT_EQ(**answerOf(sent), "Text inserted in Chat");
    }
    EXPECT_FALSE(reading.holdsUnreadWords());
    EXPECT_EQ(desktop.pasteboardItems(), usersContents) << clipboardText().value_or("(none)");
    const std::vector<std::string> windowPasted =
        c.windowChanged ? std::vector<std::string>{"first words"}
                        : std::vector<std::string>{"first words", "second words"};
    if (c.earlier != Earlier::givenUp) {
      EXPECT_EQ(pastedTexts, windowPasted);
    }
    EXPECT_EQ(told.owner(), nullptr);
  }
}

// Another client's key goes unread while a finish into a changed window
// waits for its turn: the words cannot be left on the clipboard that key
// owns, so they are held in the host, and a send once it was read leaves
// them there.
TEST_F(MacFocusedTextReadTest, AFinishWhoseTurnComesAfterAnotherKeyWentUnreadKeepsItsWords) {
  const std::string changed = "The window changed before the words could be pasted; they are on the clipboard.";
  window->busy = true;
  auto target = capture(reading);
  ASSERT_TRUE(target);
  auto earlier = std::make_shared<std::optional<automation::PasteOutcome>>();
  core::start(main, told.paste("draft for another client", chat->processIdentifier()),
              [earlier](core::TaskResult<automation::PasteResult> result) {
                if (result)
                  *earlier = result->outcome;
              });
  main.runUntilIdle();
  desktop.bringToFront(other->processIdentifier());
  auto finished = insert("dictated words", *target, &reading);
  main.runUntilIdle();
  EXPECT_FALSE(answerOf(finished)) << "answered before its turn";
  main.advance(automation::PasteSequence::readBound);
  EXPECT_EQ(*earlier, automation::PasteOutcome::unread);
  ASSERT_TRUE(answerOf(finished) && !*answerOf(finished));
  EXPECT_EQ(answerOf(finished)->error().kind, DictationActionFailure::insertionUnverified);
  EXPECT_TRUE(reading.holdsUnreadWords()) << "the words were lost";
  EXPECT_EQ(clipboardText(), "draft for another client");
  EXPECT_EQ(saidTimes(changed), 0u);

  window->wake();
  main.runUntilIdle();
  EXPECT_EQ(desktop.pasteboardItems(), usersContents);
  const auto posted = desktop.postedEvents().size();
  auto sent = insert("dictated words", *target, &reading);
  main.runUntilIdle();
  ASSERT_TRUE(answerOf(sent) && !*answerOf(sent));
  EXPECT_EQ(answerOf(sent)->error().kind, DictationActionFailure::targetChanged);
  EXPECT_EQ(desktop.postedEvents().size(), posted);
  EXPECT_EQ(clipboardText(), "dictated words");
  EXPECT_EQ(saidTimes(changed), 1u) << ::testing::PrintToString(notices);
  EXPECT_FALSE(reading.holdsUnreadWords());
  EXPECT_EQ(pastedTexts, std::vector<std::string>{"draft for another client"});
}

} // namespace
} // namespace vesk::clients
