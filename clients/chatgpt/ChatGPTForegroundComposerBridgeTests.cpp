/*
 * Drives the foreground composer bridge against a simulated desktop and checks how it finds,
 * pastes into and submits the composer. A test builds a ComposerFixture, arranges focus, windows,
 * trust or the pasteboard, calls the bridge, and then compares the result with what the fakes
 * recorded: key downs, pasteboard items, composer text and search events. Time is simulated: a
 * paste waits until the fixture's main executor is run, settled or advanced, so the order of those
 * calls matters. The table tests build a new fixture for each row, which keeps the changes of one
 * row out of the next.
 */
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "clients/chatgpt/testing/ComposerBridgeTestSupport.h"

namespace {

using namespace vesk::clients;
using namespace std::chrono_literals;
using vesk::clients::chatgpt::testing::ComposerFixture;
using vesk::clients::chatgpt::testing::FakeChatGPTComposer;
using vesk::clients::chatgpt::testing::FakeComposerSend;
using vesk::platform::AccessibilityValue;
using vesk::platform::SimulatedElementRef;
using vesk::platform::simulatedElement;
using Failure = ChatGPTForegroundComposerFailure;
namespace obs = vesk::observability;

// The texts are compared literally, so rewording an error or the initial detail must be done here
// as well. Two message targets are equal when they hold the same alternative with the same fields:
// "t1" with "Fix" differs from "t1" with "Fix it" although the ID is the same, and both kinds of
// target differ from each other.
TEST(ChatGPTForegroundComposerBridge, StartsUninspectedOnReasoningAndNamesItsErrorsForTheUser) {
  ComposerFixture fixture;
  EXPECT_EQ(fixture.bridge->selectedNavigationTargetID(), "reasoning");
  EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "not inspected");
  EXPECT_EQ(ChatGPTForegroundComposerError(Failure::accessibilityDenied).message(),
            "Allow VESK Nimbo Host to control Codex in Accessibility settings");
  EXPECT_EQ(describe(Failure::appUnavailable), "Codex is not running");
  EXPECT_EQ(describe(Failure::composerUnavailable), "The visible Codex composer could not be verified");
  EXPECT_EQ(describe(Failure::insertionFailed), "Codex did not accept the transcript in its visible composer");
  EXPECT_EQ(describe(Failure::sendFailed), "Codex did not accept its composer submit shortcut");

  EXPECT_EQ(CodexMessageTarget(CodexMessageTargetNewDraft{}), CodexMessageTarget(CodexMessageTargetNewDraft{}));
  EXPECT_EQ(CodexMessageTarget(CodexMessageTargetExisting{"t1", "Fix"}),
            CodexMessageTarget(CodexMessageTargetExisting{"t1", "Fix"}));
  EXPECT_NE(CodexMessageTarget(CodexMessageTargetExisting{"t1", "Fix"}),
            CodexMessageTarget(CodexMessageTargetExisting{"t1", "Fix it"}));
  EXPECT_NE(CodexMessageTarget(CodexMessageTargetExisting{"t1", "Fix"}),
            CodexMessageTarget(CodexMessageTargetNewDraft{}));
}

// Looking for the composer fails in every row, but pasting and submitting fail only in the rows
// where the application is not in front or not running. Missing trust or a missing focused window
// stops the search alone, because both shortcuts are posted to the process without first finding
// an element.
TEST(ChatGPTForegroundComposerBridge, RefusesToActUnlessCodexIsFrontmostRunningTrustedAndWindowed) {
  struct Case {
    const char *name;
    std::function<void(ComposerFixture &)> arrange;
    std::optional<Failure> pasteFailure; // none: the paste goes through
    // Must be set in the same rows as pasteFailure: the loop tests pasteFailure alone and then
    // dereferences both.
    std::optional<Failure> submitFailure;
    ChatGPTComposerSearchFailure searchFailure;
    const char *detail;
  };
  const std::vector<Case> cases = {
      {"another application in front",
       [](ComposerFixture &f) {
         // Launching the editor is not relied on to bring it forward; the explicit bringToFront
         // makes it the frontmost process.
         auto &other = f.desktop.launch("com.example.editor", "Editor");
         f.desktop.bringToFront(other.processIdentifier());
       },
       Failure::composerUnavailable, Failure::composerUnavailable, ChatGPTComposerSearchFailure::notFrontmost,
       "Codex is not frontmost"},
      {"nothing in front", [](ComposerFixture &f) { f.frontmostOverride = std::optional<std::string>(); },
       Failure::composerUnavailable, Failure::composerUnavailable, ChatGPTComposerSearchFailure::notFrontmost,
       "Codex is not frontmost"},
      {"a bundle identifier that only starts alike",
       [](ComposerFixture &f) { f.frontmostOverride = std::optional<std::string>("com.openai.codex.helper"); },
       Failure::composerUnavailable, Failure::composerUnavailable, ChatGPTComposerSearchFailure::notFrontmost,
       "Codex is not frontmost"},
      {"not trusted", [](ComposerFixture &f) { f.trusted = false; }, std::nullopt, std::nullopt,
       ChatGPTComposerSearchFailure::notTrusted, "Accessibility permission is unavailable"},
      {"process gone from the running applications", [](ComposerFixture &f) { f.running = false; },
       Failure::appUnavailable, Failure::appUnavailable, ChatGPTComposerSearchFailure::unavailable,
       "The Codex process is unavailable"},
      {"no focused or main window",
       [](ComposerFixture &f) { f.window.application()->removeAttribute("AXFocusedWindow"); }, std::nullopt,
       std::nullopt, ChatGPTComposerSearchFailure::unavailable, "Codex has no focused main window"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    c.arrange(fixture);
    // The pasteboard gets content of its own first, so that a paste that is refused but still
    // disturbs it would show up in the comparison below.
    fixture.desktop.setString("mine", vesk::platform::plainTextPasteboardType);
    const auto userItems = fixture.desktop.pasteboardItems();

    // The search runs before the paste because a successful paste writes its own text to
    // lastInspectionDetail and would hide the detail expected here.
    auto found = fixture.bridge->findComposer();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.searchFailure);
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), c.detail);

    auto pasted = fixture.finish(fixture.bridge->pasteTranscript("hello"));
    auto submitted = fixture.bridge->postSubmitShortcut(false);
    // One flag decides both outcomes, so no row can describe a paste that is refused while the
    // submit goes through. In the refusal rows neither call may post an event or change the
    // pasteboard.
    if (c.pasteFailure) {
      ASSERT_FALSE(pasted);
      EXPECT_EQ(pasted.error().kind, *c.pasteFailure);
      ASSERT_FALSE(submitted);
      EXPECT_EQ(submitted.error().kind, *c.submitFailure);
      EXPECT_TRUE(fixture.desktop.postedEvents().empty());
      EXPECT_EQ(fixture.desktop.pasteboardItems(), userItems);
    } else {
      EXPECT_TRUE(pasted);
      EXPECT_TRUE(submitted);
    }
    // These refusals come before the window search, so no search event may be recorded, whichever
    // of the three calls was made.
    EXPECT_TRUE(fixture.events.empty());
  }
}

// The surrounding spaces, tabs and line breaks are removed before pasting: "  \n fix the tests
// \t\n" arrives as "fix the tests", with the inner spaces kept. The second pass lets the composer
// ignore the shortcut, which still gives a successful result, only with verified set to false.
TEST(ChatGPTForegroundComposerBridge, PastesTheTrimmedTranscriptWithCommandVAndPutsTheUsersPasteboardBack) {
  for (bool takesPastes : {true, false}) {
    SCOPED_TRACE(takesPastes ? "the composer takes the paste" : "the composer ignores Command-V");
    ComposerFixture fixture;
    fixture.composer.setTakesPastes(takesPastes);
    fixture.desktop.setString("mine", vesk::platform::plainTextPasteboardType);
    const auto userItems = fixture.desktop.pasteboardItems();

    auto pasted = fixture.finish(fixture.bridge->pasteTranscript("  \n fix the tests \t\n"));
    ASSERT_TRUE(pasted) << pasted.error().message();
    EXPECT_EQ(pasted->text, "fix the tests");
    // Only a read-back that found the text counts as verified; otherwise
    // success still means that Command-V was posted.
    EXPECT_EQ(pasted->verified, takesPastes);
    EXPECT_EQ(fixture.composer.text(), takesPastes ? "fix the tests" : "");
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Posted one transcript paste to the frontmost Codex process");
    // Each pair holds the key code and whether Command was held. One entry also proves that the
    // shortcut was not repeated when the text could not be read back.
    EXPECT_EQ(fixture.keyDowns(), (std::vector<std::pair<std::uint16_t, bool>>{{9, true}}));
    // The whole list of items is compared, not just the plain text, so the restore has to bring
    // back everything captured before the paste.
    EXPECT_EQ(fixture.desktop.pasteboardItems(), userItems);
    EXPECT_FALSE(fixture.bridge->hasCachedComposer()); // the paste leaves the caches alone
  }
}

// Each row stops the paste at a different step: no text left after trimming, a failed pasteboard
// write, and a failed creation of the key event. The caller sees the same error kind for all
// three, no key goes out, and the user's pasteboard content is in place afterwards.
TEST(ChatGPTForegroundComposerBridge, ARefusedTranscriptOrPasteFailsAsInsertionFailed) {
  struct Case {
    const char *name;
    const char *text;
    std::function<void(ComposerFixture &)> arrange;
    std::size_t keyDowns;
  };
  const std::vector<Case> cases = {
      {"only white space and line breaks", " \n\t \r\n", [](ComposerFixture &) {}, 0},
      {"the pasteboard refuses the text", "hello", [](ComposerFixture &f) { f.desktop.failStringWrites(true); }, 0},
      {"Command-V cannot be made", "hello",
       [](ComposerFixture &f) { f.desktop.failEventCreation(vesk::platform::InputEventKind::keyboard); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    fixture.desktop.setString("mine", vesk::platform::plainTextPasteboardType);
    const auto userItems = fixture.desktop.pasteboardItems();
    // Read after seeding the pasteboard, so the count covers the bridge's own writes and not the
    // seeding.
    const auto changeCount = fixture.desktop.changeCount();
    // Arranged after the seeding, because a pasteboard that already refuses strings could not be
    // given the user's text.
    c.arrange(fixture);
    auto pasted = fixture.finish(fixture.bridge->pasteTranscript(c.text));
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().kind, Failure::insertionFailed);
    EXPECT_EQ(fixture.keyDowns().size(), c.keyDowns);
    EXPECT_EQ(fixture.desktop.pasteboardItems(), userItems);
    // The row is recognised by the start of its name, so renaming it would silently skip this
    // check. Equal items alone would also fit a write followed by a restore; an equal change count
    // shows that blank text never reaches the pasteboard.
    if (std::string(c.name).starts_with("only")) {
      EXPECT_EQ(fixture.desktop.changeCount(), changeCount); // untouched, not restored
    }
    // A refused paste leaves the detail as it was; the text about a posted paste appears only
    // after the key has gone out.
    EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "not inspected");
  }
}

// If the turns overlapped, the second paste would capture "first" as the user's content and put
// that back at the end. The transcript " second" is trimmed before it is pasted, which is why the
// composer ends up with "firstsecond" and no space.
TEST(ChatGPTForegroundComposerBridge, TwoPastesStartedTogetherTakeTurnsAndNeitherCapturesTheOthersText) {
  ComposerFixture fixture;
  fixture.desktop.setString("mine", vesk::platform::plainTextPasteboardType);
  const auto userItems = fixture.desktop.pasteboardItems();
  // There are three layers: the optional is empty until the task ends, the task result tells
  // whether it ended with a value, and the inner result tells whether the bridge succeeded. The
  // assertions below unwrap them in that order.
  std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<CodexPastedTranscript>>> first, second;
  vesk::core::start(fixture.main, fixture.bridge->pasteTranscript("first"), [&](auto result) { first = result; });
  vesk::core::start(fixture.main, fixture.bridge->pasteTranscript(" second"), [&](auto result) { second = result; });
  fixture.main.runUntilIdle();
  // Only the first paste has posted its key; the second waits for its turn.
  EXPECT_EQ(fixture.keyDowns().size(), 1u);
  // Lets the first paste finish its wait and restore the pasteboard, and then the second one go
  // through its whole turn.
  fixture.settle();
  ASSERT_TRUE(first && *first && **first);
  ASSERT_TRUE(second && *second && **second);
  EXPECT_TRUE((**first)->verified);
  EXPECT_TRUE((**second)->verified);
  EXPECT_EQ(fixture.composer.text(), "firstsecond");
  EXPECT_EQ(fixture.desktop.pasteboardItems(), userItems);
}

// Both pastes are started while the application is in front. A check made at the start would let
// the second one through and send its key after the user has moved to the editor, so the check has
// to be repeated when its turn comes.
TEST(ChatGPTForegroundComposerBridge, TheFrontmostCheckIsMadeInsideThePastesTurn) {
  ComposerFixture fixture;
  std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<CodexPastedTranscript>>> first, second;
  vesk::core::start(fixture.main, fixture.bridge->pasteTranscript("first"), [&](auto result) { first = result; });
  vesk::core::start(fixture.main, fixture.bridge->pasteTranscript("second"), [&](auto result) { second = result; });
  fixture.main.runUntilIdle();
  // While the first paste settles, another application comes forward.
  auto &other = fixture.desktop.launch("com.example.editor", "Editor");
  fixture.desktop.bringToFront(other.processIdentifier());
  fixture.settle();
  // The first paste had already posted its key when the editor came forward, so it still succeeds.
  ASSERT_TRUE(first && *first && **first);
  ASSERT_TRUE(second && *second);
  ASSERT_FALSE(**second);
  EXPECT_EQ((**second).error().kind, Failure::composerUnavailable);
  // The one key down belongs to the first paste; the refused second paste adds none.
  EXPECT_EQ(fixture.keyDowns().size(), 1u);
}

// The wait after the key must suspend the task and not block the main thread. A timer at 90 ms
// falls inside the 180 ms wait and has to run while the paste is still open.
TEST(ChatGPTForegroundComposerBridge, OtherMainThreadWorkRunsDuringThePastesSettle) {
  ComposerFixture fixture;
  std::optional<vesk::core::TaskResult<ChatGPTForegroundComposerResult<CodexPastedTranscript>>> pasted;
  vesk::core::start(fixture.main, fixture.bridge->pasteTranscript("hello"), [&](auto result) { pasted = result; });
  bool otherWorkRan = false;
  // Starts as true, so the check below also fails if the timer never fires.
  bool pastedBeforeOtherWork = true;
  fixture.main.postAfter(90ms, [&] {
    otherWorkRan = true;
    pastedBeforeOtherWork = pasted.has_value();
  });
  fixture.main.runUntilIdle();
  // With no time advanced the paste has done all it can and is waiting, so it has no result yet.
  EXPECT_FALSE(pasted);
  // The clock stands at 100 ms now: past the timer at 90 ms, but short of the 180 ms wait. The
  // later step of 80 ms lands exactly on its end.
  fixture.main.advance(100ms);
  EXPECT_TRUE(otherWorkRan);
  EXPECT_FALSE(pastedBeforeOtherWork);
  EXPECT_FALSE(pasted);
  fixture.main.advance(80ms); // the 0.18 s settle is over; the text is read back at once
  ASSERT_TRUE(pasted && *pasted && **pasted);
  EXPECT_TRUE((**pasted)->verified);
}

// The argument chooses between plain Return and Command-Return. Submitting is a direct call and
// needs no run of the main executor, unlike pasting.
TEST(ChatGPTForegroundComposerBridge, PostsReturnOrCommandReturnToTheCodexProcess) {
  ComposerFixture fixture;
  fixture.composer.setText("one");
  ASSERT_TRUE(fixture.bridge->postSubmitShortcut(false));
  // New text goes in before the second submit, so the two recorded sends can be told apart.
  fixture.composer.setText("two");
  ASSERT_TRUE(fixture.bridge->postSubmitShortcut(true));
  EXPECT_EQ(fixture.composer.sent(), (std::vector<FakeComposerSend>{{"one", false}, {"two", true}}));
  EXPECT_EQ(fixture.keyDowns(), (std::vector<std::pair<std::uint16_t, bool>>{{36, false}, {36, true}}));
  // The events must be addressed to the process that owns the window, not to whichever process has
  // the keyboard focus.
  for (const auto &posted : fixture.desktop.postedEvents())
    EXPECT_EQ(posted.process, fixture.window.processIdentifier());
  EXPECT_EQ(fixture.bridge->lastInspectionDetail(),
            "Posted the composer submit shortcut to the frontmost Codex process");

  // Switched on last, since it would make the two submits above fail too. A key event that cannot
  // be created is reported as sendFailed here, while the same failure during a paste is
  // insertionFailed.
  fixture.desktop.failEventCreation(vesk::platform::InputEventKind::keyboard);
  auto refused = fixture.bridge->postSubmitShortcut(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::sendFailed);
}

// The walk starts at the focused element, climbs through the parents and looks at 20 elements at
// most. With 19 levels below the text area, the text area is the 20th element and is found; with
// 20 levels it would be the 21st, so the window search takes over. A recorded event is what tells
// the two paths apart, as both find the same element.
TEST(ChatGPTForegroundComposerBridge, TheFocusedElementWalkFindsTheComposerWithoutRecordingASearch) {
  struct Case {
    const char *name;
    int levelsBelowTheTextArea; // the focused element's depth inside the text area
    bool found;
  };
  for (const auto &c : std::vector<Case>{{"the text area itself", 0, true},
                                         {"a line of the text area", 1, true},
                                         {"19 levels below it", 19, true},
                                         {"20 levels below it", 20, false}}) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    SimulatedElementRef focused = fixture.composer.textArea();
    // Builds a chain in which each new element is a child of the previous one; with zero levels
    // the text area keeps the focus itself.
    for (int level = 0; level < c.levelsBelowTheTextArea; ++level) {
      auto inner = simulatedElement("AXStaticText");
      focused->child(inner);
      focused = inner;
    }
    fixture.composer.focus(focused);
    auto found = fixture.bridge->findComposer();
    // Lets queued work run before the events are read, so that an empty list really means nothing
    // was recorded.
    fixture.main.runUntilIdle();
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->composer, fixture.composer.textArea()->reference());
      EXPECT_EQ(found->processIdentifier, fixture.window.processIdentifier());
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Found the focused window's visible composer");
      EXPECT_TRUE(fixture.events.empty());
    } else {
      // The window search runs instead, finds the one text area and is
      // recorded.
      ASSERT_TRUE(found);
      EXPECT_EQ(found->composer, fixture.composer.textArea()->reference());
      ASSERT_EQ(fixture.events.size(), 1u);
    }
  }
}

// A frame in the upper half keeps the search out of a whole subtree. Among the fields that remain,
// a single one wins, or the one that reads as focused; otherwise the search fails. The code
// "matched" on a failed search therefore means too many matches, and "noMatch" means none.
TEST(ChatGPTForegroundComposerBridge, TheWindowSearchLooksInTheLowerHalfAndNeedsOneUnambiguousField) {
  const obs::ObservabilityTraceContext trace = ComposerFixture::traceContext();
  struct Case {
    const char *name;
    std::function<void(ComposerFixture &)> arrange;
    bool found;
    const char *expectedComposer; // the AXIdentifier of the expected composer; none: the fake's text area
    const char *failureCode;      // of the recorded event; "-" for none
  };
  const std::vector<Case> cases = {
      {"the composer alone", [](ComposerFixture &) {}, true, nullptr, "-"},
      {"a text area whose parent lies wholly in the upper half",
       [](ComposerFixture &f) {
         // The group has a readable frame, so its subtree is skipped and the text area inside
         // never competes with the real composer.
         auto upper = FakeChatGPTComposer::place(simulatedElement("AXGroup"), 100, 50, 1200, 400);
         upper->child(FakeChatGPTComposer::place(simulatedElement("AXTextArea"), 110, 60, 400, 100)
                          ->settable("AXValue")
                          ->identifier("upper"));
         f.window.window()->child(upper);
       },
       true, nullptr, "-"},
      {"the same parent without a frame is entered",
       [](ComposerFixture &f) {
         // Without a frame the group cannot be ruled out, so the search goes into it. Its text
         // area then counts as a second match although it lies at the same upper position as in
         // the row before.
         auto upper = simulatedElement("AXGroup");
         upper->child(FakeChatGPTComposer::place(simulatedElement("AXTextArea"), 110, 60, 400, 100)
                          ->settable("AXValue")
                          ->identifier("upper"));
         f.window.window()->child(upper);
       },
       false, nullptr, "accessibility.search.composer.matched"},
      {"a window frame that cannot be read: no region",
       [](ComposerFixture &f) {
         // The lower half is derived from the window's frame. Without that frame nothing is
         // skipped, and the group that was passed over earlier now supplies a second match.
         f.window.window()->removeAttribute("AXFrame");
         auto upper = FakeChatGPTComposer::place(simulatedElement("AXGroup"), 100, 50, 1200, 400);
         upper->child(FakeChatGPTComposer::place(simulatedElement("AXTextArea"), 110, 60, 400, 100)
                          ->settable("AXValue"));
         f.window.window()->child(upper);
       },
       false, nullptr, "accessibility.search.composer.matched"},
      {"two unfocused fields in the lower half",
       [](ComposerFixture &f) {
         f.composer.group()->child(FakeChatGPTComposer::place(simulatedElement("AXTextField"), 400, 700, 200, 24)
                                       ->settable("AXSelectedText"));
       },
       false, nullptr, "accessibility.search.composer.matched"},
      {"two fields of which the second reads focused",
       [](ComposerFixture &f) {
         f.composer.group()->child(FakeChatGPTComposer::place(simulatedElement("AXTextField"), 400, 700, 200, 24)
                                       ->settable("AXSelectedText")
                                       ->attribute("AXFocused", true)
                                       ->identifier("second"));
       },
       true, "second", "-"},
      {"a text area that cannot be written is no match",
       [](ComposerFixture &f) { f.composer.textArea()->settable("AXValue", false); }, false, nullptr,
       "accessibility.search.composer.noMatch"},
      {"a match, but the budget ran out",
       [](ComposerFixture &f) {
         // The 300 images exhaust the budget after the composer has been matched. The match is
         // kept, but the event carries the exhausted code and a warning.
         for (int index = 0; index < 300; ++index)
           f.composer.group()->child(FakeChatGPTComposer::place(simulatedElement("AXImage"), 500, 700, 4, 4));
       },
       true, nullptr, "accessibility.search.composer.budgetExhausted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    // A button inside the window has the focus, so the walk finds nothing.
    auto button = fixture.composer.addButton("Voice");
    fixture.composer.focus(button);
    c.arrange(fixture);
    auto found = fixture.bridge->findComposer(trace);
    fixture.main.runUntilIdle();
    ASSERT_EQ(fixture.events.size(), 1u);
    // This reference points into the fixture's list, so nothing that could record another event
    // may run while it is in use.
    const ChatGPTComposerSearchEvent &event = fixture.events.front();
    EXPECT_EQ(event.trace, trace);
    EXPECT_EQ(event.metrics.selectorID.rawValue(), "composer");
    EXPECT_EQ(event.failureCode.value_or("-"), c.failureCode);
    if (c.found) {
      ASSERT_TRUE(found);
      auto expected = c.expectedComposer ? fixture.window.window()->find(c.expectedComposer) : fixture.composer.textArea();
      EXPECT_EQ(found->composer, expected->reference());
      EXPECT_EQ(event.outcome, obs::ObservabilityOutcome::succeeded);
      // Success is reported at info level only if no failure code came with it; a match found on
      // an exhausted budget is a warning.
      EXPECT_EQ(event.severity, event.failureCode ? obs::ObservabilitySeverity::warning : obs::ObservabilitySeverity::info);
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Found the focused window's visible composer");
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), ChatGPTComposerSearchFailure::unavailable);
      EXPECT_EQ(event.outcome, obs::ObservabilityOutcome::failed);
      EXPECT_EQ(event.severity, obs::ObservabilitySeverity::warning);
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(),
                "The focused window does not have one unambiguous editable text field or text area");
      EXPECT_FALSE(fixture.bridge->hasCachedComposer());
    }
  }
}

// The cached composer is reused only while the process, the focused window and the composer's
// editability are unchanged. When one of them changes, the navigation root and its targets must go
// as well, since they were gathered under the same conditions.
TEST(ChatGPTForegroundComposerBridge, ReusesTheCachedComposerOnlyForTheSameProcessWindowAndAnEditableComposer) {
  struct Case {
    const char *name;
    std::function<void(ComposerFixture &)> change;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](ComposerFixture &) {}, true},
      {"another window is focused",
       [](ComposerFixture &f) {
         auto other = simulatedElement("AXWindow");
         f.window.application()->child(other)->attribute("AXFocusedWindow", other->reference());
       },
       false},
      {"the composer is no longer editable",
       [](ComposerFixture &f) {
         f.composer.textArea()->settable("AXValue", false);
       },
       false},
      {"the process was replaced",
       [](ComposerFixture &f) {
         f.window.replaceProcess();
         f.desktop.bringToFront(f.window.processIdentifier());
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ComposerFixture fixture;
    fixture.composer.addButton("Permissions");
    // Focusing a control fills both caches, which the two assertions below confirm. The button
    // added before it gives index 0 something to point to.
    ASSERT_TRUE(fixture.finish(fixture.bridge->focusComposerControl(0)));
    ASSERT_TRUE(fixture.bridge->hasCachedComposer());
    ASSERT_TRUE(fixture.bridge->hasCachedNavigationRoot());
    c.change(fixture);
    auto found = fixture.bridge->findComposer();
    if (c.reused) {
      ASSERT_TRUE(found);
      EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Reused the focused window's cached visible composer");
      EXPECT_TRUE(fixture.bridge->hasCachedNavigationRoot());
    } else {
      // Only the reuse is ruled out here, because the search that follows can end differently from
      // row to row, for example in the new window, which has no text area.
      EXPECT_NE(fixture.bridge->lastInspectionDetail(), "Reused the focused window's cached visible composer");
      EXPECT_FALSE(fixture.bridge->hasCachedNavigationRoot());
      EXPECT_TRUE(fixture.bridge->cachedNavigationTargets().empty());
    }
  }
}

} // namespace
