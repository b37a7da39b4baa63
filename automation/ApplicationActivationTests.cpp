/*
 * Checks bringing applications forward, opening deep links and borrowing the pasteboard, with a
 * simulated desktop in place of the real one. The activation and pasteboard tests share fixtures
 * that tie the desktop to a manually run executor, while the link and decoding tests build what
 * they need themselves. A typical desktop test arranges some state, calls the class under test,
 * then compares both the returned value and the desktop's record of what was asked of it. Those
 * records show that a refused request stopped before its later steps.
 */
#include "automation/ApplicationActivator.h"
#include "automation/DeepLinkOpener.h"
#include "automation/InputInjector.h"
#include "automation/PasteboardTransaction.h"

#include <gtest/gtest.h>

#include "core/JsonCoding.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/workspace/URLOpener.h"

namespace {

using namespace vesk::automation;
using vesk::core::Data;
using vesk::platform::ActivationRequest;
using vesk::platform::BundleInfo;
using vesk::platform::InfoValue;
using vesk::platform::PasteboardItem;
using vesk::platform::SimulatedDesktop;

// The members are declared in the order they depend on each other: the desktop is built on the
// executor and the activator on the desktop. Destruction runs in reverse, so the activator goes
// first.
class ActivationTest : public ::testing::Test {
protected:
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  ApplicationActivator activator{desktop};

  // Tests that expect version 1.2.3 rely on this default. Others pass their own bundle
  // information, such as one without a version.
  void installChat(BundleInfo info = BundleInfo::withStrings({{"CFBundleName", "Chat"},
                                                               {"CFBundleShortVersionString", "1.2.3"}})) {
    desktop.install("com.example.chat", "/Applications/Chat.app", std::move(info));
  }

  // Runs one activation to its end on the manual main executor.
  std::optional<AutomationResult<ActivatedApplication>> activate(const std::string &bundleIdentifier) {
    // An empty outer optional means the completion never ran, which is different from a completion
    // that delivered an error. Callers therefore test result first and *result second, and read
    // the application through **result.
    std::optional<AutomationResult<ActivatedApplication>> outcome;
    activator.activate(bundleIdentifier, [&](AutomationResult<ActivatedApplication> result) {
      outcome.emplace(std::move(result));
    });
    // Queued work has to be drained before returning, because the completion writes to the local
    // outcome through a reference.
    main.runUntilIdle();
    return outcome;
  }
};

TEST_F(ActivationTest, ARunningApplicationIsOpenedAgainUnhiddenAndActivated) {
  installChat();
  desktop.launch("com.example.other", "Other");
  auto &chat = desktop.launch({"com.example.chat", "Chat", 0, std::filesystem::path("/Applications/Chat.app")});
  chat.setHidden(true);

  auto result = activate("com.example.chat");
  ASSERT_TRUE(result && *result);
  // The process is the instance that was already running, and the version is the default one from
  // installChat, read from the opened bundle.
  EXPECT_EQ(**result, (ActivatedApplication{"com.example.chat", chat.processIdentifier(), "1.2.3"}));
  ASSERT_EQ(desktop.openRequests().size(), 1u);
  EXPECT_EQ(desktop.openRequests()[0].applicationURL, "/Applications/Chat.app");
  // The activator sets three configuration fields by hand, and this expects the outcome to equal a
  // default configuration. Changing either side alone makes it fail.
  EXPECT_EQ(desktop.openRequests()[0].configuration, vesk::platform::OpenConfiguration{});
  EXPECT_FALSE(desktop.openRequests()[0].configuration.createsNewApplicationInstance);
  EXPECT_EQ(desktop.unhideRequests(), std::vector<pid_t>{chat.processIdentifier()});
  // The 1 is the options value that the activator passes as activateAllWindows.
  EXPECT_EQ(desktop.activationRequests(),
            (std::vector<ActivationRequest>{{chat.processIdentifier(), 1}}));
  // Still one instance, so the open reused the running process instead of adding a second.
  EXPECT_EQ(desktop.runningApplications("com.example.chat").size(), 1u);
  EXPECT_EQ(desktop.frontmostApplication()->processIdentifier, chat.processIdentifier());
  EXPECT_FALSE(desktop.frontmostApplication()->isHidden);
}

// Nothing runs beforehand, so the single instance found afterwards came from the open, and the
// result must carry its process identifier.
TEST_F(ActivationTest, AnInstalledApplicationIsLaunched) {
  installChat();
  auto result = activate("com.example.chat");
  ASSERT_TRUE(result && *result);
  auto running = desktop.runningApplications("com.example.chat");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ((*result)->processIdentifier, running[0].processIdentifier);
}

TEST_F(ActivationTest, FailuresCarryTheirExactTexts) {
  // This has to stay a name that is not installed: the failure comes from the URL lookup, before
  // an open is requested.
  auto missing = activate("com.example.missing");
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), AutomationError(AutomationFailure::targetUnavailable,
                                              "Application com.example.missing is not installed"));
  EXPECT_TRUE(desktop.openRequests().empty());

  installChat();
  // The detail given here is quoted after the fixed part of the message. It would be replaced by a
  // description of the error kind if it were empty.
  desktop.failNextOpen("com.example.chat", "The application is damaged");
  auto failed = activate("com.example.chat");
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(),
            AutomationError(AutomationFailure::launchFailed,
                            "Application com.example.chat could not be activated: The application is damaged"));
  // Unhiding and activating come only after an open that names an application, so both records
  // stay empty on failure.
  EXPECT_TRUE(desktop.unhideRequests().empty());
  EXPECT_TRUE(desktop.activationRequests().empty());

  // An open that names no application leaves nothing to bring forward.
  desktop.completeOpensWithoutApplication(true);
  auto nameless = activate("com.example.chat");
  ASSERT_TRUE(nameless && !*nameless);
  // This path has a message of its own, but only the failure kind is compared here.
  EXPECT_EQ(nameless->error().kind, AutomationFailure::launchFailed);
  EXPECT_TRUE(desktop.unhideRequests().empty());
  EXPECT_TRUE(desktop.activationRequests().empty());
}

TEST_F(ActivationTest, TheVersionComesFromTheOpenedBundleOnlyWhenItIsText) {
  BundleInfo numeric;
  // The key is present but its value is not text, which is a separate case from the key being
  // absent. Both must end in no version.
  numeric.setValue("CFBundleShortVersionString", InfoValue{InfoValue::Kind::other, {}});
  struct Case {
    const char *name;
    BundleInfo info;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"text", BundleInfo::withStrings({{"CFBundleShortVersionString", "4.0"}}), "4.0"},
      {"missing", BundleInfo::withStrings({{"CFBundleVersion", "77"}}), std::nullopt},
      {"not text", numeric, std::nullopt},
  };
  for (const auto &c : cases) {
    // Installing at the same path swaps in the information for this case, while an application
    // opened in an earlier pass is still running. The version therefore has to be read again on
    // each activation.
    installChat(c.info);
    auto result = activate("com.example.chat");
    ASSERT_TRUE(result && *result) << c.name;
    EXPECT_EQ((*result)->version, c.version) << c.name;
    auto json = vesk::json::encode(**result, vesk::json::Style::plain);
    ASSERT_TRUE(json);
    // An absent version must leave its key out of the JSON altogether, not appear as null. The
    // plain substring search works because no other key or value in the object contains the word
    // "version".
    EXPECT_EQ(json->find("version") != std::string::npos, c.version.has_value()) << *json;
  }
}

TEST_F(ActivationTest, AnOverrideStandsInForTheSystem) {
  installChat();
  std::vector<std::string> asked;
  // The override completes at once and answers with an application other than the one asked for,
  // to show that the activator passes its result on unchanged.
  ApplicationActivator overridden(desktop, [&](const std::string &bundleIdentifier, ActivationCompletion completion) {
    asked.push_back(bundleIdentifier);
    if (bundleIdentifier == "com.example.refused")
      completion(automationFailure(AutomationFailure::cancelled, "Refused by the test"));
    else
      completion(ActivatedApplication{"com.example.somebody.else", 77, std::nullopt});
  });
  std::vector<AutomationResult<ActivatedApplication>> results;
  for (const char *id : {"com.example.chat", "com.example.refused"})
    overridden.activate(id, [&](AutomationResult<ActivatedApplication> result) { results.push_back(result); });
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0], (ActivatedApplication{"com.example.somebody.else", 77, std::nullopt}));
  EXPECT_EQ(results[1].error(), AutomationError(AutomationFailure::cancelled, "Refused by the test"));
  EXPECT_EQ(asked, (std::vector<std::string>{"com.example.chat", "com.example.refused"}));
  // The override is consulted before any lookup, so even the installed chat application causes no
  // open request.
  EXPECT_TRUE(desktop.openRequests().empty());
}

TEST_F(ActivationTest, RunningApplicationsAreListedInTheWorkspaceOrder) {
  installChat();
  // This application is missing from the expected list below, because entries without a bundle
  // identifier are skipped.
  desktop.launch({"", "No Identifier", 0, std::nullopt});
  auto &chat = desktop.launch({"com.example.chat", "Chat", 0, std::filesystem::path("/Applications/Chat.app")});
  auto &notes = desktop.launch("com.example.notes", "Notes");
  // Order matters in this comparison: chat was launched before notes. Only chat was installed with
  // bundle information, so notes has no version, yet it is still listed.
  EXPECT_EQ(activator.runningApplications(),
            (std::vector<ActivatedApplication>{{"com.example.chat", chat.processIdentifier(), "1.2.3"},
                                               {"com.example.notes", notes.processIdentifier(), std::nullopt}}));
  EXPECT_EQ(activator.runningApplication("com.example.notes"),
            (ActivatedApplication{"com.example.notes", notes.processIdentifier(), std::nullopt}));
  EXPECT_FALSE(activator.runningApplication("com.example.missing"));
}

// Unknown keys are ignored and a missing version decodes to none, but a missing process identifier
// is an error. So is one out of range: 4294967296 is 2 to the power 32, which cut down to 32 bits
// would silently become process 0.
TEST(ActivatedApplication, DecodingNeedsIdentifierAndProcess) {
  auto decoded = vesk::json::decode<ActivatedApplication>(
      R"({"bundleIdentifier":"com.example.chat","processIdentifier":42,"extra":1})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (ActivatedApplication{"com.example.chat", 42, std::nullopt}));
  EXPECT_FALSE(vesk::json::decode<ActivatedApplication>(R"({"bundleIdentifier":"com.example.chat"})"));
  EXPECT_FALSE(vesk::json::decode<ActivatedApplication>(
      R"({"bundleIdentifier":"com.example.chat","processIdentifier":4294967296})"));
}

// A scheme starts with an ASCII letter, goes on with letters, digits, plus, minus or dot, and ends
// at the first colon. So "1password" fails on its first character and "with space" on the blank.
// Letter case is kept, as HTTPS shows, which matters to the allow list check.
TEST(DeepLinkOpener, SchemesAreTakenOnlyFromAWellFormedPrefix) {
  struct Case {
    const char *url;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"claude://code/new", "claude"},
      {"HTTPS://example.com", "HTTPS"},
      {"x-vesk+app.v2:open", "x-vesk+app.v2"},
      {"mailto:someone@example.com", "mailto"},
      {"no scheme here", std::nullopt},
      {":empty", std::nullopt},
      {"1password://open", std::nullopt},
      {"with space:thing", std::nullopt},
      {"caf\u00E9:menu", std::nullopt},
      {"/usr/bin/open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(DeepLinkOpener::scheme(c.url), c.scheme) << c.url;
}

TEST(DeepLinkOpener, TheAllowListIsCheckedExactlyBeforeOpening) {
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop(main);
  DeepLinkOpener opener(vesk::platform::workspaceURLOpener(desktop));
  const std::set<std::string> claudeOnly{"claude"};

  struct Case {
    const char *url;
    std::optional<std::set<std::string>> allowed;
    std::optional<AutomationError> error;
  };
  // No set at all allows every scheme, while an empty set allows none. The comparison is
  // case-sensitive, so CLAUDE does not match claude. A URL without a scheme is refused even when
  // there is no allow list.
  const Case cases[] = {
      {"claude://code/new", claudeOnly, std::nullopt},
      {"anything://at/all", std::nullopt, std::nullopt},
      {"CLAUDE://code/new", claudeOnly,
       AutomationError(AutomationFailure::invalidRequest, "URL scheme CLAUDE is not allowed")},
      {"claude://code/new", std::set<std::string>{},
       AutomationError(AutomationFailure::invalidRequest, "URL scheme claude is not allowed")},
      {"code/new", claudeOnly, AutomationError(AutomationFailure::invalidRequest, "The URL has no scheme")},
      {"code/new", std::nullopt, AutomationError(AutomationFailure::invalidRequest, "The URL has no scheme")},
  };
  // The handler accepts everything, so each error in the loop comes from the opener's own checks.
  desktop.setURLHandler([](std::string_view) { return true; });
  for (const auto &c : cases) {
    auto result = opener.open(c.url, c.allowed);
    if (c.error)
      EXPECT_EQ(result.error(), *c.error) << c.url;
    else
      EXPECT_TRUE(result) << c.url;
  }
  // Just the two permitted URLs arrive, in order, which shows that the refused ones were stopped
  // before the desktop was asked.
  EXPECT_EQ(desktop.openedURLs(), (std::vector<std::string>{"claude://code/new", "anything://at/all"}));

  // Now the scheme passes the allow list and the desktop refuses without a reason, which gives
  // launchFailed with the general text instead of invalidRequest.
  desktop.setURLHandler([](std::string_view) { return false; });
  EXPECT_EQ(opener.open("claude://code/new", claudeOnly).error(),
            AutomationError(AutomationFailure::launchFailed, "The desktop could not open the URL"));

  // A desktop that says why it refused is quoted instead.
  DeepLinkOpener explained([](std::string_view url) -> vesk::platform::URLOpening {
    return vesk::core::Unexpected(vesk::platform::URLRefusal{"No application on this desktop opens " +
                                                 std::string(url.substr(0, url.find(':'))) + " URLs"});
  });
  EXPECT_EQ(explained.open("claude://code/new", claudeOnly).error(),
            AutomationError(AutomationFailure::launchFailed, "No application on this desktop opens claude URLs"));
}

class PasteboardTest : public ::testing::Test {
protected:
  vesk::core::ManualExecutor main;
  SimulatedDesktop desktop{main};
  // Two items, the first with two types, so that a restore which merged items or kept one type per
  // item would not compare equal.
  const std::vector<PasteboardItem> picture{
      PasteboardItem{{{"public.png", Data::fromString("png bytes")},
                      {"public.utf8-plain-text", Data::fromString("caption")}}},
      PasteboardItem{{{"public.url", Data::fromString("https://example.com")}}}};
};

TEST_F(PasteboardTest, ACaptureIsPutBackAfterThePaste) {
  desktop.copyFromOtherApplication(picture);
  auto transaction = PasteboardTransaction::capture(desktop);
  // Capturing only reads, so the change count must not move.
  EXPECT_EQ(transaction.originalChangeCount, desktop.changeCount());
  EXPECT_EQ(transaction.items, picture);

  auto written = transaction.writeText("Hello from the controller");
  // The count returned is the one after the write. Handing it to restore later is how another
  // writer in between is noticed.
  EXPECT_EQ(written, (PasteboardWrite{true, desktop.changeCount()}));
  EXPECT_EQ(desktop.pasteboardItems(),
            (std::vector<PasteboardItem>{{{{"public.utf8-plain-text", Data::fromString("Hello from the controller")}}}}));

  // Nobody has written since, so the counts match and the captured items replace the text.
  transaction.restore(written.changeCount);
  EXPECT_EQ(desktop.pasteboardItems(), picture);
}

TEST_F(PasteboardTest, RestoringYieldsToAnotherWriterOnlyWhenGivenTheCount) {
  desktop.copyFromOtherApplication(picture);
  auto transaction = PasteboardTransaction::capture(desktop);
  auto written = transaction.writeText("draft");
  const std::vector<PasteboardItem> theirs{{{{"public.utf8-plain-text", Data::fromString("theirs")}}}};
  desktop.copyFromOtherApplication(theirs);

  // The other application's copy moved the count past the one returned by writeText, so this
  // restore leaves the newer contents alone.
  transaction.restore(written.changeCount);
  EXPECT_EQ(desktop.pasteboardItems(), theirs);
  // Without a count there is no such check, and the captured items overwrite whatever is there.
  // The earlier restore that gave way did not use them up.
  transaction.restore(std::nullopt);
  EXPECT_EQ(desktop.pasteboardItems(), picture);
}

TEST_F(PasteboardTest, AnEmptyCaptureRestoresToAClearedPasteboard) {
  desktop.clearContents();
  auto transaction = PasteboardTransaction::capture(desktop);
  EXPECT_TRUE(transaction.items.empty());
  auto written = transaction.writeText("draft");
  auto before = desktop.changeCount();
  // With no items to write back, restoring still has to remove the draft, and that clearing raises
  // the change count.
  transaction.restore(written.changeCount);
  EXPECT_TRUE(desktop.pasteboardItems().empty());
  EXPECT_GT(desktop.changeCount(), before);
}

TEST_F(PasteboardTest, UnreadableTypesAreLeftOutButTheirItemsKept) {
  desktop.copyFromOtherApplication(picture);
  desktop.failPasteboardRead(0, "public.png");
  desktop.failPasteboardRead(1, "public.url");
  auto transaction = PasteboardTransaction::capture(desktop);
  // The second item had a single type and it could not be read, so it stays as an empty item and
  // the number and positions of items are kept.
  EXPECT_EQ(transaction.items,
            (std::vector<PasteboardItem>{{{{"public.utf8-plain-text", Data::fromString("caption")}}}, {}}));
}

TEST_F(PasteboardTest, AnItemWithAnUnreadableTypeComesBackWithTheOtherTwoInTheirOrder) {
  desktop.copyFromOtherApplication({PasteboardItem{{{"public.rtf", Data::fromString("{\\rtf1 hi}")},
                                                    {"public.html", Data::fromString("<b>hi</b>")},
                                                    {"public.utf8-plain-text", Data::fromString("hi")}}}});
  desktop.failPasteboardRead(0, "public.html");
  auto transaction = PasteboardTransaction::capture(desktop);
  auto written = transaction.writeText("draft");
  ASSERT_TRUE(written.textSet);

  // The item returns without its HTML, and the types on either side of it keep their relative
  // order.
  transaction.restore(written.changeCount);
  EXPECT_EQ(desktop.pasteboardItems(),
            (std::vector<PasteboardItem>{{{{"public.rtf", Data::fromString("{\\rtf1 hi}")},
                                           {"public.utf8-plain-text", Data::fromString("hi")}}}}));
}

TEST_F(PasteboardTest, ARefusedTextWriteIsReportedWithTheCountAfterIt) {
  desktop.copyFromOtherApplication(picture);
  auto transaction = PasteboardTransaction::capture(desktop);
  desktop.failStringWrites(true);
  // Writing clears the pasteboard before it sets the text, so a refused write leaves it empty. The
  // reported count already includes that clearing.
  auto written = transaction.writeText("draft");
  EXPECT_FALSE(written.textSet);
  EXPECT_EQ(written.changeCount, desktop.changeCount());
  EXPECT_NE(written.changeCount, transaction.originalChangeCount) << "the clearing moved it";
  EXPECT_TRUE(desktop.pasteboardItems().empty());
}

TEST_F(PasteboardTest, APasteIntoAScriptedComposerLeavesTheUsersClipboardAsItWas) {
  // A chat application whose composer pastes on Command+V.
  auto &chat = desktop.launch("com.example.chat", "Chat");
  auto composer = vesk::platform::simulatedElement("AXTextArea")->value("")->focused(true);
  chat.root()->child(vesk::platform::simulatedElement("AXWindow")->child(composer));
  chat.onEvent([&](vesk::platform::SimulatedApplication &, const vesk::platform::InputEvent &event) {
    const auto *key = std::get_if<vesk::platform::KeyboardEvent>(&event.body);
    // Reacting to the key-down half alone keeps one stroke from pasting twice. The flags must
    // equal Command exactly, so a stroke with a further modifier is ignored.
    if (key && key->keyCode == 9 && key->keyDown && event.flags == vesk::platform::eventFlags::command)
      if (auto text = desktop.data(0, vesk::platform::plainTextPasteboardType))
        composer->value(std::string(text->bytes.begin(), text->bytes.end()));
  });
  desktop.copyFromOtherApplication(picture);

  auto transaction = PasteboardTransaction::capture(desktop);
  auto written = transaction.writeText("Summarise the build log");
  ASSERT_TRUE(InputInjector::postKeyStroke(desktop, {9, true, false, false, false},
                                           AutomationTarget::process(chat.processIdentifier())));
  // The restore has to follow the key stroke, because the composer reads the pasteboard when the
  // event reaches it. Had the picture been put back first, it would have pasted "caption" from the
  // first item.
  transaction.restore(written.changeCount);

  EXPECT_EQ(composer->attributeValue("AXValue"), vesk::platform::AccessibilityValue("Summarise the build log"));
  EXPECT_EQ(desktop.pasteboardItems(), picture);
}

} // namespace
