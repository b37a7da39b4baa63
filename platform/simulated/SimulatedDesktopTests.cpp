/*
 * Exercises the simulated desktop through its own service calls, from element trees, input events
 * and launches to the pasteboard, file icons, power assertions and audio output. A typical case
 * launches an application, scripts its elements or faults, calls a service as the host would, and
 * checks the answer together with what the desktop recorded. Work that completes later waits in a
 * ManualExecutor, so a case can look at the state before and after it calls runUntilIdle or
 * advance. The last case builds separate services around one process table instead of a whole
 * desktop.
 */
#include "platform/simulated/SimulatedDesktop.h"

#include <gtest/gtest.h>

#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::platform;
using Kind = AccessibilityCall::Kind;

// The executor is declared before the desktop because the desktop is built with a reference to it:
// members are built in this order and destroyed in reverse, so the executor is there for the
// desktop's whole life. The framework makes a new fixture for each test, so no launch, record or
// fault carries over.
class SimulatedDesktopTest : public ::testing::Test {
protected:
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
};

// A batched read gives one slot for each name asked, in the order asked. AXHelp is scripted to
// fail and AXValue was never set; both come back as read errors in slots 1 and 2 while the call
// itself succeeds.
TEST_F(SimulatedDesktopTest, ABatchedReadReportsEachUnreadableNameInItsPlace) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  auto button = simulatedElement("AXButton")->title("Send")->failRead("AXHelp");
  app.root()->child(button);

  auto values = desktop.copyMultipleAttributeValues(button->reference(),
                                                    {"AXRole", "AXHelp", "AXValue", "AXTitle"});
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 4u);
  EXPECT_EQ((*values)[0], AccessibilityValue("AXButton"));
  EXPECT_TRUE((*values)[1].isReadError());
  EXPECT_TRUE((*values)[2].isReadError());
  EXPECT_EQ((*values)[3], AccessibilityValue("Send"));

  // A failed batch gives no list at all, even though both names asked here can be read. The count
  // reaches 2 because the failed call is recorded as well as the first one.
  button->failBatchReads();
  EXPECT_FALSE(desktop.copyMultipleAttributeValues(button->reference(), {"AXRole", "AXTitle"}));
  EXPECT_EQ(desktop.accessibilityCallCount(Kind::copyMultipleAttributeValues), 2u);
}

// The same five children are read in three ways: as a count, as a range, and from a child back to
// its parent.
TEST_F(SimulatedDesktopTest, ChildrenAreReadWholeCountedAndRanged) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  std::vector<SimulatedElementRef> rows;
  for (int index = 0; index < 5; ++index)
    rows.push_back(simulatedElement("AXRow")->title("Row " + std::to_string(index)));
  app.root()->children(rows);
  auto root = desktop.applicationElement(app.processIdentifier());

  EXPECT_EQ(desktop.attributeValueCount(root, "AXChildren"), 5);
  // The last two arguments are the first index and the number of children wanted, so 0 and 2 give
  // rows 0 and 1.
  auto firstTwo = desktop.copyAttributeValues(root, "AXChildren", 0, 2);
  ASSERT_TRUE(firstTwo && firstTwo->elementList());
  EXPECT_EQ(*firstTwo->elementList(),
            (std::vector<AccessibilityElement>{rows[0]->reference(), rows[1]->reference()}));
  // The parent reached from a row must equal the handle made from the process identifier, since
  // callers compare elements to tell whether they are the same.
  auto parent = desktop.copyAttributeValue(rows[3]->reference(), "AXParent");
  ASSERT_TRUE(parent && parent->element());
  EXPECT_EQ(*parent->element(), root);
  // Index 6 lies beyond the five rows, and such a range is refused rather than answered with an
  // empty list.
  EXPECT_FALSE(desktop.copyAttributeValues(root, "AXChildren", 6, 1));
}

// The test still holds the window when its application ends, so the element object is alive; the
// read must fail because the process is gone, not because the element was freed.
TEST_F(SimulatedDesktopTest, AnEndedApplicationAndAnUnknownProcessDoNotAnswer) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  auto window = simulatedElement("AXWindow")->title("Chat");
  app.root()->child(window);
  desktop.terminate(app.processIdentifier());

  EXPECT_FALSE(desktop.copyAttributeValue(window->reference(), "AXTitle"));
  // A handle can be made for a process that does not exist, and two handles for the same number
  // are equal. Only reading through it fails, both for a single attribute and for a batch.
  auto unknown = desktop.applicationElement(4242);
  EXPECT_EQ(unknown, desktop.applicationElement(4242));
  EXPECT_FALSE(desktop.copyAttributeValue(unknown, "AXRole"));
  EXPECT_FALSE(desktop.copyMultipleAttributeValues(unknown, {"AXRole", "AXTitle"}));
}

// Covers the ways a write or action is decided: a settable attribute takes the value, a handler's
// return value accepts or refuses, and whatever has neither is refused.
TEST_F(SimulatedDesktopTest, ScriptedPressesAndWritesChangeTheTree) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  auto field = simulatedElement("AXTextArea")->value("")->settable("AXValue");
  // The handler changes another element than the one pressed, as a chat's send button empties its
  // text field. It captures the test's locals by reference, so it may only run while this test
  // body does.
  auto send = simulatedElement("AXButton")->title("Send")->onAction("AXPress", [&](SimulatedElement &) {
    field->value("");
    return true;
  });
  // Returning false refuses the write, so the check box must still have no AXValue afterwards.
  auto locked = simulatedElement("AXCheckBox")->onWrite("AXValue", [](SimulatedElement &, const AccessibilityValue &) {
    return false;
  });
  app.root()->children({field, send, locked});

  EXPECT_TRUE(desktop.setAttributeValue(field->reference(), "AXValue", "hello"));
  EXPECT_EQ(field->attributeValue("AXValue"), AccessibilityValue("hello"));
  EXPECT_TRUE(desktop.performAction(send->reference(), "AXPress"));
  EXPECT_EQ(field->attributeValue("AXValue"), AccessibilityValue(""));
  // Only AXPress was given a handler, so another action on the same button is refused.
  EXPECT_FALSE(desktop.performAction(send->reference(), "AXShowMenu"));
  EXPECT_FALSE(desktop.setAttributeValue(locked->reference(), "AXValue", true));
  EXPECT_FALSE(locked->attributeValue("AXValue"));
  // A title set by the script can be read but was never made settable, so writing it fails.
  EXPECT_FALSE(desktop.setAttributeValue(send->reference(), "AXTitle", "Other"));
}

// Models an application that reports success for a write it does not carry out, which a host can
// notice only by reading the value back.
TEST_F(SimulatedDesktopTest, AnIgnoredWriteIsAcceptedAndChangesNothing) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  int handled = 0;
  auto field = simulatedElement("AXTextArea")->value("kept")->onWrite("AXValue", [&](SimulatedElement &, const auto &) {
    ++handled;
    return true;
  });
  app.root()->child(field->ignoreWrites("AXValue"));

  EXPECT_TRUE(desktop.setAttributeValue(field->reference(), "AXValue", "changed"));
  // The handler still runs for an ignored write; only the storing of the value is left out.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(field->attributeValue("AXValue"), AccessibilityValue("kept"));
  // With ignoring switched off, the same handler lets the write through. It stores nothing itself,
  // so the new value shows that the element stores it once the handler accepts.
  field->ignoreWrites("AXValue", false);
  EXPECT_TRUE(desktop.setAttributeValue(field->reference(), "AXValue", "changed"));
  EXPECT_EQ(field->attributeValue("AXValue"), AccessibilityValue("changed"));
}

// Three outcomes are tried on one application while another is in front: refused, accepted with a
// delay, and accepted but overtaken by the application's end.
TEST_F(SimulatedDesktopTest, AnActivationIsAcceptedAtOnceLaterOrRefused) {
  auto &chat = desktop.launch("com.example.chat", "Chat");
  auto &other = desktop.launch("com.example.other", "Other");
  desktop.bringToFront(other.processIdentifier());

  chat.setRefusesActivation(true);
  EXPECT_FALSE(desktop.activate(chat.processIdentifier(), activationOptions::activateAllWindows));
  // Running the executor dry shows that a refusal leaves nothing behind that would bring the
  // application forward later.
  main.runUntilIdle();
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
  // A refused request is recorded too, with the options it was made with.
  EXPECT_EQ(desktop.activationRequests().back(),
            (ActivationRequest{chat.processIdentifier(), activationOptions::activateAllWindows}));

  chat.setRefusesActivation(false);
  chat.setActivationDelay(std::chrono::milliseconds(40));
  // True means only that the request was accepted. The front changes 40 ms later: at 39 ms the
  // other application still has it, and one more millisecond hands it over.
  EXPECT_TRUE(desktop.activate(chat.processIdentifier(), activationOptions::none));
  main.advance(std::chrono::milliseconds(39));
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
  main.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(desktop.frontmostProcess(), chat.processIdentifier());

  // An application that quits before its delay is over stays behind.
  desktop.bringToFront(other.processIdentifier());
  // The 40 ms delay set above still applies, so the application is ended while its activation is
  // pending.
  EXPECT_TRUE(desktop.activate(chat.processIdentifier(), activationOptions::none));
  desktop.terminate(chat.processIdentifier());
  main.advance(std::chrono::milliseconds(40));
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
}

// The two delays follow one another. Nothing runs at 299 ms; at 300 ms the application is launched
// and the open completes; its own 50 ms delay then brings it to the front at 350 ms.
TEST_F(SimulatedDesktopTest, ADelayedOpenLaunchesAndCompletesAfterItsDelay) {
  desktop.install("com.example.chat", "/Applications/Chat.app", BundleInfo::withStrings({{"CFBundleName", "Chat"}}),
                  [](SimulatedApplication &app) { app.setActivationDelay(std::chrono::milliseconds(50)); });
  auto &other = desktop.launch("com.example.other", "Other");
  desktop.setOpenDelay("com.example.chat", std::chrono::milliseconds(300));
  // Three layers tell three things apart: the outer optional says whether the completion ran, the
  // Expected whether the open succeeded, and the inner optional whether it named an application.
  // They must be checked in that order before the innermost is read.
  std::optional<vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError>> outcome;
  desktop.openApplication("/Applications/Chat.app", OpenConfiguration{},
                          [&](auto result) { outcome.emplace(std::move(result)); });
  main.advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(desktop.runningApplications("com.example.chat").empty());
  main.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(outcome && *outcome && **outcome);
  // The launched instance honours its activation delay too.
  EXPECT_EQ(desktop.frontmostProcess(), other.processIdentifier());
  main.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(desktop.frontmostProcess(), (**outcome)->processIdentifier);
}

// The same event is posted once to a process and once to the system. The system's copy goes to the
// first application launched, which shows that the second launch did not take the front from it.
TEST_F(SimulatedDesktopTest, KeysReachTheAddressedProcessOrTheFrontmostApplication) {
  auto &front = desktop.launch("com.example.front", "Front");
  auto &back = desktop.launch("com.example.back", "Back");
  std::vector<std::uint16_t> backKeys;
  back.onEvent([&](SimulatedApplication &, const InputEvent &event) {
    // An event's body can hold other kinds of event, so the key code is read only when it is a
    // keyboard event.
    if (auto *key = std::get_if<KeyboardEvent>(&event.body))
      backKeys.push_back(key->keyCode);
  });

  auto down = desktop.createKeyboardEvent(EventSourceState::privateState, 9, true);
  ASSERT_TRUE(down);
  desktop.postToProcess(back.processIdentifier(), *down);
  desktop.postToSystem(*down);

  EXPECT_EQ(backKeys, std::vector<std::uint16_t>{9});
  EXPECT_EQ(front.receivedEvents().size(), 1u);
  ASSERT_EQ(desktop.postedEvents().size(), 2u);
  // The record keeps the target beside the event: a process identifier for the first, and none for
  // the one posted to the system.
  EXPECT_EQ(desktop.postedEvents()[0].process, back.processIdentifier());
  EXPECT_FALSE(desktop.postedEvents()[1].process);
}

// Runs the same load twice, first with the default limit and then without one, to show that long
// use does not let the records grow and that a test can ask for everything.
TEST_F(SimulatedDesktopTest, EveryRecordKeepsItsNewestEntriesUpToItsLimitOrAllOnceAsked) {
  auto &front = desktop.launch("com.example.front", "Front");
  auto root = desktop.applicationElement(front.processIdentifier());
  // Steady use of the live backend: keys, links, Accessibility reads,
  // activations and power assertions, five thousand each.
  auto useFor = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      // The remainder keeps the key codes between 0 and 99 however many rounds are run.
      auto key = desktop.createKeyboardEvent(std::nullopt, static_cast<std::uint16_t>(round % 100), true);
      // A failed ASSERT inside a lambda returns from the lambda alone, so the load would stop here
      // while the checks after it still ran.
      ASSERT_TRUE(key);
      desktop.postToSystem(*key);
      desktop.openURL("example://" + std::to_string(round));
      (void)desktop.copyAttributeValue(root, "AXTitle");
      (void)desktop.activate(front.processIdentifier(), 0);
      auto assertion = desktop.create("NoDisplaySleep", 255, "use");
      ASSERT_TRUE(assertion);
      // Each assertion is released in the round that made it, which fills the record of released
      // assertions.
      desktop.release(*assertion);
    }
  };
  useFor(5000);
  const std::size_t limit = SimulatedRecord<int>::defaultLimit;
  // The size is checked as a range, from three quarters of the limit up to the limit, so the test
  // does not depend on how many old entries are dropped at a time.
  for (std::size_t size : {desktop.postedEvents().size(), front.receivedEvents().size(), desktop.openedURLs().size(),
                           desktop.accessibilityCalls().size(), desktop.activationRequests().size(),
                           desktop.releasedPowerAssertions().size()}) {
    EXPECT_LE(size, limit);
    EXPECT_GE(size, limit * 3 / 4);
  }
  EXPECT_EQ(desktop.openedURLs().back(), "example://4999") << "the newest are kept";

  desktop.setRecordLimit(std::nullopt);
  // Only the posted events are cleared, so their count after the second run is exactly 5000. The
  // other records still hold what the limit left them, at least three quarters of it, and grow by
  // 5000 on top.
  desktop.clearPostedEvents();
  useFor(5000);
  EXPECT_EQ(desktop.postedEvents().size(), 5000u);
  EXPECT_GE(front.receivedEvents().size(), 5000 + limit * 3 / 4) << "the kept ones and every new one";
  EXPECT_GE(desktop.openedURLs().size(), 5000 + limit * 3 / 4);
  // The second run numbers its links from 0 again, so the entry 5000 from the end is its first.
  // Finding it there shows that none of the new links was dropped.
  EXPECT_EQ(desktop.openedURLs()[desktop.openedURLs().size() - 5000], "example://0");
}

// The number given is how many creations still succeed before the fault begins, here one.
TEST_F(SimulatedDesktopTest, EventCreationFailsAfterTheGivenNumberOfSuccesses) {
  desktop.failEventCreation(InputEventKind::keyboard, 1);
  EXPECT_TRUE(desktop.createKeyboardEvent(std::nullopt, 1, true));
  // The fault is set for keyboard events alone, so a mouse event can still be made.
  EXPECT_TRUE(desktop.createMouseEvent(std::nullopt, MouseEventType::mouseMoved, {1, 2}, 0));
  EXPECT_FALSE(desktop.createKeyboardEvent(std::nullopt, 1, false));
  // The failure lasts: later keyboard events fail as well, until creation is allowed again.
  EXPECT_FALSE(desktop.createKeyboardEvent(std::nullopt, 2, true));
  desktop.allowEventCreation();
  EXPECT_TRUE(desktop.createKeyboardEvent(std::nullopt, 2, true));
}

// The first open launches the application and the second finds it running, so both completions
// must name the same process while the setup function runs once.
TEST_F(SimulatedDesktopTest, OpeningCompletesLaterAndLaunchesOnlyOnce) {
  int launches = 0;
  desktop.install("com.example.chat", "/Applications/Chat.app",
                  BundleInfo::withStrings({{"CFBundleName", "Chat"}}),
                  [&](SimulatedApplication &app) {
                    ++launches;
                    app.root()->child(simulatedElement("AXWindow")->title("Chat"));
                  });
  std::vector<pid_t> opened;
  auto open = [&] {
    desktop.openApplication("/Applications/Chat.app", OpenConfiguration{},
                            [&](vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError> result) {
                              // If this check fails, only the callback is left and nothing is
                              // added; the count of two below then fails the test.
                              ASSERT_TRUE(result && *result);
                              opened.push_back((*result)->processIdentifier);
                            });
  };
  open();
  // The completion must not run inside openApplication, so callers can rely on their own code
  // after the call running first.
  EXPECT_TRUE(opened.empty());
  // The first open is carried through before the second starts, so the second meets an application
  // that is already running.
  main.runUntilIdle();
  open();
  main.runUntilIdle();

  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], opened[1]);
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.example.chat");
  // The window was added by the setup function, so finding it shows that the function was applied
  // to the instance that was opened.
  EXPECT_TRUE(desktop.application(opened[0])->root()->find("Chat"));
}

// Installs from a bundle folder on disk, so the identifier, name and version come from its
// property list instead of from arguments.
TEST_F(SimulatedDesktopTest, ARealBundleFolderInstallsUnderItsIdentifier) {
  vesk::testing::TemporaryDirectory folder;
  auto url = folder / "Notes.app";
  vesk::testing::writeApplicationBundle(url, {{"CFBundleIdentifier", std::string("com.example.notes")},
                                              {"CFBundleName", std::string("Notes")},
                                              {"CFBundleShortVersionString", std::string("2.1")}},
                                        vesk::testing::PropertyListFormat::binary);
  int launches = 0;
  // Installing returns the identifier found in the bundle. The setup function is kept for the
  // launch, which is why its count is checked only after the open.
  EXPECT_EQ(desktop.installApplication(url, [&](SimulatedApplication &) { ++launches; }),
            "com.example.notes");
  EXPECT_EQ(desktop.urlForApplication("com.example.notes"), url);
  ASSERT_TRUE(desktop.bundleInfo(url));
  EXPECT_EQ(desktop.bundleInfo(url)->string("CFBundleShortVersionString"), "2.1");

  std::optional<RunningApplication> opened;
  desktop.openApplication(url, OpenConfiguration{},
                          [&](vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError> result) {
                            ASSERT_TRUE(result && *result);
                            opened = *result;
                          });
  main.runUntilIdle();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->localizedName, "Notes");
  EXPECT_EQ(launches, 1);

  // Neither a folder without an identifier nor a plain file installs.
  vesk::testing::writeApplicationBundle(folder / "Anonymous.app", {{"CFBundleName", std::string("X")}});
  EXPECT_EQ(desktop.installApplication(folder / "Anonymous.app"), std::nullopt);
  EXPECT_EQ(desktop.installApplication(folder / "Notes.app" / "Contents" / "Info.plist"), std::nullopt);
  // The two refused installs must leave nothing behind, so only the first bundle is listed.
  EXPECT_EQ(desktop.installedBundles().size(), 1u);
}

// The first application is launched before a clock is set and so has no launch date. The clock
// must be set before the launch that is to be dated.
TEST_F(SimulatedDesktopTest, ALaunchIsDatedAndCanFinishLaunchingLater) {
  EXPECT_EQ(desktop.launch("com.example.undated", "Undated").info().launchDate, std::nullopt);
  desktop.setLaunchClock(main.clock().wallClock());
  // The expected date is read before the open. It can be compared exactly because running the
  // executor until idle does not move the manual clock on.
  const auto launchedAt = main.clock().wallNow();

  vesk::testing::TemporaryDirectory folder;
  auto url = folder / "Slow.app";
  vesk::testing::writeApplicationBundle(url, {{"CFBundleIdentifier", std::string("com.example.slow")}});
  ASSERT_TRUE(desktop.installApplication(url));
  desktop.setLaunchDuration("com.example.slow", std::chrono::seconds(2));
  std::optional<pid_t> opened;
  desktop.openApplication(url, OpenConfiguration{}, [&](auto result) {
    ASSERT_TRUE(result && *result);
    opened = (*result)->processIdentifier;
  });
  // The open completes although the application has not finished launching: the two are separate
  // moments, and a host may not take the first for the second.
  main.runUntilIdle();
  ASSERT_TRUE(opened);
  auto slow = desktop.runningApplication(*opened);
  EXPECT_EQ(slow->launchDate, launchedAt);
  EXPECT_FALSE(slow->isFinishedLaunching);
  // The launch lasts two seconds, so at 1999 ms it is unfinished and at 2000 ms it is done. The
  // description is fetched again each time to see the current state.
  main.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(desktop.runningApplication(*opened)->isFinishedLaunching);
  main.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(desktop.runningApplication(*opened)->isFinishedLaunching);

  // Tests may set both by hand, an unknown date included.
  auto &app = *desktop.application(*opened);
  app.setLaunchDate(std::nullopt);
  app.setFinishedLaunching(false);
  EXPECT_EQ(desktop.runningApplication(*opened)->launchDate, std::nullopt);
  EXPECT_FALSE(desktop.runningApplication(*opened)->isFinishedLaunching);
}

// Hearing is tied to the subscription object, so the launch after cancel must add nothing to the
// one already heard.
TEST_F(SimulatedDesktopTest, WorkspaceObserversHearUntilTheirSubscriptionEnds) {
  std::vector<WorkspaceEvent> heard;
  auto subscription = desktop.observe(WorkspaceEvent::applicationDidLaunch,
                                      [&](WorkspaceEvent event, const auto &) { heard.push_back(event); });
  desktop.launch("com.example.one", "One");
  // Notices wait in the executor, so the first one is delivered here, before the subscription is
  // cancelled.
  main.runUntilIdle();
  subscription.cancel();
  desktop.launch("com.example.two", "Two");
  main.runUntilIdle();
  EXPECT_EQ(heard.size(), 1u);
}

// Both observers add to the same list, so a single entry shows that the activation's observer
// heard the event and that the one for launches did not.
TEST_F(SimulatedDesktopTest, TheHostBecomingActiveIsHeardLaterNamingNoApplication) {
  std::vector<std::optional<RunningApplication>> heard;
  auto launches = desktop.observe(WorkspaceEvent::applicationDidLaunch,
                                  [&](WorkspaceEvent, const auto &application) { heard.push_back(application); });
  auto activations = desktop.observe(WorkspaceEvent::hostDidBecomeActive,
                                     [&](WorkspaceEvent, const auto &application) { heard.push_back(application); });
  desktop.announceHostDidBecomeActive();
  EXPECT_TRUE(heard.empty()) << "observers hear on the main executor";
  main.runUntilIdle();
  ASSERT_EQ(heard.size(), 1u) << "only the activation's observers";
  // The entry itself is empty: the event reports the host's own activation and names no
  // application.
  EXPECT_FALSE(heard.front());
}

// One application quits when asked and the other is told not to, so the same request can be
// followed to both ends.
TEST_F(SimulatedDesktopTest, ATerminationRequestEndsTheApplicationLaterUnlessItNeverQuits) {
  auto &quits = desktop.launch("com.example.quits", "Quits");
  auto &stays = desktop.launch("com.example.stays", "Stays");
  stays.setQuitsWhenAsked(false);
  std::vector<WorkspaceEvent> heard;
  auto subscription = desktop.observe(WorkspaceEvent::applicationDidTerminate,
                                      [&](WorkspaceEvent event, const auto &) { heard.push_back(event); });

  EXPECT_TRUE(desktop.requestTermination(quits.processIdentifier()));
  // The request is accepted even by an application that will not quit, so true does not promise
  // that it ends.
  EXPECT_TRUE(desktop.requestTermination(stays.processIdentifier()));
  EXPECT_FALSE(quits.info().isTerminated) << "an application quits in its own time";
  main.runUntilIdle();

  // The application's object can still be read after its end, which is how a test sees that it was
  // terminated.
  EXPECT_TRUE(quits.info().isTerminated);
  EXPECT_FALSE(stays.info().isTerminated);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_FALSE(desktop.requestTermination(quits.processIdentifier())) << "nothing runs to ask";
  EXPECT_FALSE(desktop.requestTermination(4242));
  // All four requests are recorded, including the two that were refused because nothing was
  // running under that identifier.
  EXPECT_EQ(desktop.terminationRequests().size(), 4u);
}

// The observer is on the button while its parent, the sheet, is destroyed, so the notice has to
// reach the elements inside what is removed.
TEST_F(SimulatedDesktopTest, DestroyedElementsNotifyTheirObservers) {
  auto &app = desktop.launch("com.example.chat", "Chat");
  auto sheet = simulatedElement("AXSheet");
  auto button = simulatedElement("AXButton");
  sheet->child(button);
  app.root()->child(sheet);
  int destroyed = 0;
  auto subscription = desktop.observe(button->reference(), "AXUIElementDestroyed",
                                      [&](const AccessibilityElement &, std::string_view) { ++destroyed; });
  desktop.destroy(sheet);
  // No executor run comes before this check: these observers are told during the destroy call,
  // unlike those of the workspace.
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(app.root()->childElements().empty());
  // The test still holds the button, yet reading it fails, as a host's stale handle would.
  EXPECT_FALSE(desktop.copyAttributeValue(button->reference(), "AXRole"));
}

// The window names the field as focused and the field names its window. If those references kept
// their elements alive, the two would hold each other for good, and the weak pointer is there to
// notice that.
TEST_F(SimulatedDesktopTest, ElementsThatNameEachOtherAreFreedWithTheDesktop) {
  std::weak_ptr<SimulatedElement> watched;
  {
    // The executor comes first here too, so that it outlives the desktop. Leaving the block also
    // drops the local pointers to the elements, so nothing in the test itself keeps the field
    // alive.
    vesk::core::ManualExecutor executor;
    SimulatedDesktop local(executor);
    auto &app = local.launch("com.example.chat", "Chat");
    auto window = simulatedElement("AXWindow");
    auto field = simulatedElement("AXTextArea")->attribute("AXWindow", window->reference());
    window->child(field)->attribute("AXFocusedUIElement", field->reference());
    app.root()->child(window);
    watched = field;
  }
  EXPECT_TRUE(watched.expired());
}

// The count goes up once for the whole takeover, though the copied item carries two types, so a
// host can compare counts to tell whether the contents were replaced.
TEST_F(SimulatedDesktopTest, ThePasteboardCountsTakeovers) {
  auto start = desktop.changeCount();
  desktop.copyFromOtherApplication({PasteboardItem{{{"public.png", vesk::core::Data::fromString("png")},
                                                    {"public.utf8-plain-text", vesk::core::Data::fromString("cat")}}}});
  EXPECT_EQ(desktop.changeCount(), start + 1);
  EXPECT_EQ(desktop.types(0), (std::vector<std::string>{"public.png", "public.utf8-plain-text"}));
  // A read fault is set for one type of one item; the text beside it can still be read.
  desktop.failPasteboardRead(0, "public.png");
  EXPECT_FALSE(desktop.data(0, "public.png"));
  EXPECT_EQ(desktop.data(0, "public.utf8-plain-text"), vesk::core::Data::fromString("cat"));
}

TEST_F(SimulatedDesktopTest, FileIconsAreSetFailedOrPlainForAnyExistingPath) {
  vesk::testing::TemporaryDirectory folder;
  auto chat = folder / "Chat.app";
  auto notes = folder / "Notes.app";
  std::filesystem::create_directories(chat);
  std::filesystem::create_directories(notes);
  // Two pixels in one row at four bytes each make the eight bytes given here.
  RGBAImage red{2, 1, {255, 0, 0, 255, 255, 0, 0, 128}};
  desktop.setFileIcon(chat, red);
  EXPECT_EQ(desktop.iconForFile(chat), red);
  // A path that exists but was given no icon gets a plain one, 32 pixels wide, rather than a
  // failure.
  auto plain = desktop.iconForFile(notes);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->isValid());
  EXPECT_EQ(plain->width, 32u);
  desktop.failFileIcon(notes);
  // No icon comes back in two cases: the path was set to fail, or nothing exists there.
  EXPECT_FALSE(desktop.iconForFile(notes));
  EXPECT_FALSE(desktop.iconForFile(folder / "Missing.app"));
  // A 2 by 2 image needs 2 x 2 x 4 = 16 bytes, so one with 12 is not valid.
  EXPECT_FALSE((RGBAImage{2, 2, std::vector<std::uint8_t>(12)}).isValid());
}

// A refused release leaves the assertion in force under the same identifier, so the caller has to
// keep that identifier in order to try again.
TEST_F(SimulatedDesktopTest, ReleasesCanBeRefusedAndNamesCleared) {
  auto first = desktop.create(preventUserIdleSystemSleep, powerAssertionLevelOn, "Keep");
  ASSERT_TRUE(first);
  // One refusal is used up by the first release, so the second goes through.
  desktop.refusePowerAssertionReleases(1);
  EXPECT_FALSE(desktop.release(*first));
  EXPECT_EQ(desktop.powerAssertions().count(*first), 1u);
  EXPECT_TRUE(desktop.release(*first));
  EXPECT_TRUE(desktop.powerAssertions().empty());

  auto &chat = desktop.launch("com.example.chat", "Chat");
  chat.clearLocalizedName();
  EXPECT_EQ(desktop.frontmostApplication()->localizedName, std::nullopt);
}

// An open can succeed without naming what it opened, so a caller must check the inner optional
// even when there is no error.
TEST_F(SimulatedDesktopTest, AnOpenWithoutApplicationStillLaunchesButNamesNone) {
  desktop.install("com.example.chat", "/Applications/Chat.app", BundleInfo::withStrings({{"CFBundleName", "Chat"}}));
  desktop.completeOpensWithoutApplication(true);
  std::optional<vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError>> outcome;
  desktop.openApplication("/Applications/Chat.app", OpenConfiguration{},
                          [&](auto result) { outcome.emplace(std::move(result)); });
  main.runUntilIdle();
  // The completion ran and reported success; only the application inside it is missing, although
  // one instance is running.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE(**outcome);
  EXPECT_EQ(desktop.runningApplications("com.example.chat").size(), 1u);
}

// Follows how identifiers are matched to bundles on disk: by searching the folders that were set,
// by opening a bundle at its location, and by looking again when the disk has changed.
TEST_F(SimulatedDesktopTest, BundlesOnDiskAreKnownByIdentifierAndOpenToTheFront) {
  vesk::testing::TemporaryDirectory folder;
  auto writeBundle = [](const std::filesystem::path &url, std::string identifier, std::string name) {
    vesk::testing::writeApplicationBundle(url, {{"CFBundleIdentifier", std::move(identifier)},
                                                {"CFBundleName", std::move(name)}},
                                          vesk::testing::PropertyListFormat::binary);
  };
  // Returns the outcome after running the executor. An empty result would mean the completion
  // never ran, which is different from an open that failed.
  auto open = [&](const std::filesystem::path &url) {
    std::optional<vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError>> outcome;
    desktop.openApplication(url, OpenConfiguration{}, [&](auto result) { outcome.emplace(std::move(result)); });
    main.runUntilIdle();
    return outcome;
  };
  // Two copies share one identifier in different folders, Notes lies outside the folders searched,
  // and Pinned exists both on disk and as a bundle installed by hand at another place.
  writeBundle(folder / "System" / "Old Chat.app", "com.example.chat", "Old Chat");
  writeBundle(folder / "Applications" / "Tools" / "Chat.app", "com.example.chat", "Chat");
  writeBundle(folder / "Elsewhere" / "Notes.app", "com.example.notes", "Notes");
  writeBundle(folder / "Applications" / "Pinned.app", "com.example.pinned", "Pinned");
  desktop.install("com.example.pinned", "/Pinned.app", BundleInfo::withStrings({{"CFBundleName", "Pinned"}}));
  desktop.launch("com.example.other", "Other");

  // Without folders, nothing on disk is known by identifier.
  EXPECT_EQ(desktop.urlForApplication("com.example.chat"), std::nullopt);
  // One of the folders does not exist, which must not stop the others from being searched. The
  // newer Chat lies one level down, so subfolders are searched too.
  desktop.setApplicationFolders({folder / "System", folder / "Applications", folder / "Missing"});
  // The later folder's copy wins; a bundle installed otherwise keeps its place.
  EXPECT_EQ(desktop.urlForApplication("com.example.chat"), folder / "Applications" / "Tools" / "Chat.app");
  EXPECT_EQ(desktop.urlForApplication("com.example.pinned"), "/Pinned.app");
  EXPECT_EQ(desktop.urlForApplication("com.example.notes"), std::nullopt);
  // A bundle's information can be read by its location even while its identifier is unknown.
  EXPECT_EQ(desktop.bundleInfo(folder / "Elsewhere" / "Notes.app")->string("CFBundleName"), "Notes");

  auto chat = open(folder / "Applications" / "Tools" / "Chat.app");
  ASSERT_TRUE(chat && *chat && **chat);
  EXPECT_EQ((**chat)->localizedName, "Chat");
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.example.chat");
  // A bundle outside the folders is known once it is opened by location.
  auto notes = open(folder / "Elsewhere" / "Notes.app");
  ASSERT_TRUE(notes && *notes && **notes);
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.example.notes");
  EXPECT_EQ(desktop.urlForApplication("com.example.notes"), folder / "Elsewhere" / "Notes.app");
  auto nothing = open(folder / "Elsewhere" / "Nothing.app");
  // The completion does run for a bundle that is not there, but it carries an error.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // Installed since the last look: found by looking again. Removed: forgotten.
  writeBundle(folder / "Applications" / "Atlas.app", "com.example.atlas", "Atlas");
  // The folders are not set again, so this bundle, written after the earlier lookups, is found by
  // the lookup itself.
  EXPECT_EQ(desktop.urlForApplication("com.example.atlas"), folder / "Applications" / "Atlas.app");
  std::filesystem::remove_all(folder / "Elsewhere");
  EXPECT_EQ(desktop.urlForApplication("com.example.notes"), std::nullopt);
}

// The system hands a URL to the application that claims its scheme,
// launching it or bringing it forward; a link nothing installed claims is
// refused.
TEST_F(SimulatedDesktopTest, AURLOpensTheApplicationWhoseBundleClaimsItsScheme) {
  // Chat claims two schemes and is installed by hand, Notes is only in a searched folder, and
  // Plain is installed but claims no scheme.
  vesk::testing::TemporaryDirectory folder;
  auto writeBundle = [](const std::filesystem::path &url, std::string identifier, std::string name,
                        vesk::testing::PropertyListURLTypes urlTypes) {
    vesk::testing::writeApplicationBundle(url, {{"CFBundleIdentifier", std::move(identifier)},
                                                {"CFBundleName", std::move(name)}},
                                          vesk::testing::PropertyListFormat::xml, std::move(urlTypes));
  };
  // Counts the instances that have not ended, since the list may hold ended ones as well.
  auto running = [&](std::string_view identifier) {
    std::size_t count = 0;
    for (const auto &application : desktop.runningApplications(identifier))
      count += application.isTerminated ? 0 : 1;
    return count;
  };
  writeBundle(folder / "Chat.app", "com.example.chat", "Chat", {{"chat"}, {"chat-beta"}});
  writeBundle(folder / "Applications" / "Notes.app", "com.example.notes", "Notes", {{"notes"}});
  writeBundle(folder / "Plain.app", "com.example.plain", "Plain", {});
  ASSERT_TRUE(desktop.installApplication(folder / "Chat.app"));
  ASSERT_TRUE(desktop.installApplication(folder / "Plain.app"));
  desktop.setApplicationFolders({folder / "Applications"});
  desktop.launch("com.example.other", "Other");

  struct Case {
    const char *url;
    bool accepted;
    const char *frontmost; // after the open
  };
  // The rows share one desktop and depend on their order: Notes comes to the front in the third,
  // Chat returns in the fourth, and the refused links after it must leave Chat there. The second
  // row shows that a scheme is matched without regard to case.
  const Case cases[] = {
      {"chat://threads/1", true, "com.example.chat"},
      {"CHAT-BETA://compose", true, "com.example.chat"},
      {"notes://today", true, "com.example.notes"},
      {"chat://threads/2", true, "com.example.chat"},
      {"plain://x", false, "com.example.chat"},
      {"https://example.com/", false, "com.example.chat"},
      {"no scheme here", false, "com.example.chat"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(desktop.openURL(c.url), c.accepted);
    main.runUntilIdle();
    EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, c.frontmost);
  }
  EXPECT_EQ(running("com.example.chat"), 1u) << "the running instance was brought forward, not launched again";
  EXPECT_EQ(running("com.example.notes"), 1u);
  EXPECT_EQ(running("com.example.plain"), 0u);
  // Every link handed over is recorded, the three refused ones included.
  EXPECT_EQ(desktop.openedURLs().size(), std::size(cases));
  EXPECT_TRUE(desktop.openRequests().empty()) << "only what the host opened itself is an open request";

  // A learnt bundle whose folder has gone claims nothing any more.
  std::filesystem::remove_all(folder / "Applications" / "Notes.app");
  EXPECT_FALSE(desktop.openURL("notes://today"));

  // A handler a test sets decides alone, as the application it stands for.
  desktop.setURLHandler([](std::string_view url) { return url.starts_with("plain:"); });
  // With a handler set, the schemes claimed by bundles no longer count: the link nobody claimed is
  // accepted, and Chat's own link is refused although Chat is installed.
  EXPECT_TRUE(desktop.openURL("plain://x"));
  EXPECT_FALSE(desktop.openURL("chat://threads/1"));
}

// Mission Control is unknown until the system's applications are installed, so a test that opens
// it has to install them first.
TEST_F(SimulatedDesktopTest, MissionControlIsASystemApplicationThatStaysBehind) {
  auto &front = desktop.launch("com.example.front", "Front");
  EXPECT_EQ(desktop.urlForApplication(SimulatedDesktop::missionControlBundleIdentifier), std::nullopt);
  desktop.installSystemApplications();
  EXPECT_EQ(desktop.urlForApplication(SimulatedDesktop::missionControlBundleIdentifier),
            "/System/Applications/Mission Control.app");
  std::optional<vesk::core::Expected<std::optional<RunningApplication>, WorkspaceError>> outcome;
  desktop.openApplication("/System/Applications/Mission Control.app", OpenConfiguration{},
                          [&](auto result) { outcome.emplace(std::move(result)); });
  main.runUntilIdle();
  ASSERT_TRUE(outcome && *outcome && **outcome);
  EXPECT_EQ((**outcome)->activationPolicy, ActivationPolicy::accessory);
  // The open succeeds and names a running application, yet the front does not change. A host
  // cannot wait for Mission Control to come forward as a sign that it opened.
  EXPECT_EQ(desktop.frontmostProcess(), front.processIdentifier());
}

// A media key as the system's stream carries it: subtype 8, the key above
// bit 16 and its state (0x0A down, 0x0B up) in the next byte.
InputEvent soundKey(SimulatedDesktop &desktop, std::int32_t key, bool down) {
  // Key 1 going down gives 0x10000 | 0x0A00 = 0x10A00, and going up 0x10B00. The result is used
  // unchecked, so event creation must not have been set to fail.
  return *desktop.createSystemDefinedEvent(8, (std::int64_t{key} << 16) | (down ? 0x0A00 : 0x0B00), -1);
}

TEST_F(SimulatedDesktopTest, SoundKeysPostedToTheSystemChangeTheAudioOutput) {
  constexpr std::int32_t up = SimulatedAudioOutput::volumeUpKey;
  constexpr std::int32_t down = SimulatedAudioOutput::volumeDownKey;
  constexpr std::int32_t mute = SimulatedAudioOutput::muteKey;
  struct Case {
    const char *name;
    SimulatedAudioDevice device;
    std::vector<std::int32_t> presses;
    std::optional<float> volume;
    std::optional<std::uint32_t> muted;
  };
  // Both properties can be read but not set, so neither the volume key nor the mute key may change
  // them.
  SimulatedAudioDevice readOnly{73, 0.5f, 0u};
  readOnly.volumeSettable = false;
  readOnly.muteSettable = false;
  SimulatedAudioDevice refusing{73, 0.5f, 0u};
  // The volume claims to be settable but its write returns a non-zero status, which is a different
  // path from a read-only property.
  refusing.volumeWriteStatus = -50;
  const Case cases[] = {
      {"one step up", {73, 0.5f, 0u}, {up}, 0.5625f, 0u},
      {"two down", {73, 0.5f, 0u}, {down, down}, 0.375f, 0u},
      {"clamped at the top", {73, 0.97f, 0u}, {up, up}, 1.0f, 0u},
      {"clamped at the bottom", {73, 0.03f, 0u}, {down}, 0.0f, 0u},
      {"mute toggles", {73, 0.5f, 0u}, {mute}, 0.5f, 1u},
      {"and back", {73, 0.5f, 0u}, {mute, mute}, 0.5f, 0u},
      {"a volume key unmutes", {73, 0.5f, 1u}, {up}, 0.5625f, 0u},
      {"read-only properties stay", readOnly, {up, mute}, 0.5f, 0u},
      {"a refused write stays", refusing, {down}, 0.5f, 0u},
      {"other media keys change nothing", {73, 0.5f, 0u}, {16, 17, 2}, 0.5f, 0u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    desktop.setAudioDevice(c.device);
    // Every press is followed by its release, as on a keyboard. If the release acted too, the
    // single mute press would toggle twice and end where it began.
    for (std::int32_t key : c.presses) {
      desktop.postToSystem(soundKey(desktop, key, true));
      desktop.postToSystem(soundKey(desktop, key, false));
    }
    EXPECT_EQ(desktop.readVolume(73), c.volume);
    EXPECT_EQ(desktop.readMute(73), c.muted);
  }
  // A key posted to one process, and a lone key-up, are no press.
  desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
  auto &app = desktop.launch("com.example.chat", "Chat");
  // This press goes to a single process and so does not pass through the system's stream, where
  // sound keys take effect.
  desktop.postToProcess(app.processIdentifier(), soundKey(desktop, up, true));
  desktop.postToSystem(soundKey(desktop, mute, false));
  EXPECT_EQ(desktop.readVolume(73), 0.5f);
  EXPECT_EQ(desktop.readMute(73), 0u);
  // Without a device nothing happens.
  desktop.setAudioDevice(std::nullopt);
  desktop.postToSystem(soundKey(desktop, up, true));
  EXPECT_FALSE(desktop.audioDevice());
}

// Builds the table, Accessibility and the workspace as separate objects, so the workspace can be
// destroyed while the table lives on, which a whole desktop does not allow.
TEST(SimulatedProcesses, ServicesShareOneTableAndAWorkspaceStopsListeningWhenItGoes) {
  vesk::core::ManualExecutor main;
  SimulatedProcesses processes;
  SimulatedAccessibility accessibility(processes);
  std::vector<std::string> launched;
  {
    // The workspace lives only in this block. The subscription is declared after it and is
    // therefore released before it.
    SimulatedWorkspace workspace(processes, main);
    auto subscription = workspace.observe(
        WorkspaceEvent::applicationDidLaunch,
        [&](WorkspaceEvent, const std::optional<RunningApplication> &application) {
          launched.push_back(application->localizedName.value_or(""));
        });
    auto &chat = processes.launch("com.example.chat", "Chat");
    // The application was launched on the table itself, yet Accessibility reads its name as the
    // title and the workspace reports it in front.
    EXPECT_EQ(accessibility.copyAttributeValue(accessibility.applicationElement(chat.processIdentifier()),
                                               "AXTitle"),
              AccessibilityValue("Chat"));
    EXPECT_EQ(workspace.frontmostApplication()->processIdentifier, chat.processIdentifier());
    // The launch notice is delivered while the workspace still exists; the block's end then takes
    // both the workspace and the subscription away.
    main.runUntilIdle();
  }
  // The table outlives the workspace and must no longer call it.
  processes.launch("com.example.notes", "Notes");
  main.runUntilIdle();
  // Only the first launch was heard. A table still holding the workspace's listener would have
  // called into a destroyed object at the second.
  EXPECT_EQ(launched, std::vector<std::string>{"Chat"});
}

} // namespace
