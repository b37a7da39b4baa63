/*
 * Checks the account, catalogue, selection, permission and title functions against tables of
 * literal inputs, and the application restart against a simulated desktop. The parser tests mix
 * good and malformed entries in one JSON text, so that skipping a bad entry is shown not to
 * disturb its neighbours. The restart tests run on a manual executor's virtual clock, which the
 * fixture advances in small steps, so a wait can be compared with an exact duration.
 */
#include "clients/codex/CodexAccountAndModels.h"

#include <gtest/gtest.h>

#include "clients/codex/ChatGPTApplicationRestart.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace std::chrono_literals;
using domain::ClientValue;
using domain::AgentModelDescriptor;
using vesk::clients::codex::testing::jsonValue;

TEST(CodexAccountDescription, EmailWinsThenTypeAndAnythingElseIsNone) {
  struct Case {
    const char *account;
    std::optional<std::string> description;
  };
  // A numeric email falls through to the type, a blank email is kept as it came, and an array is
  // refused whatever it holds.
  const Case cases[] = {
      {R"({"email":"a@example.com","type":"chatgpt"})", "a@example.com"},
      {R"({"email":7,"type":"apiKey"})", "apiKey"},
      {R"({"email":"  "})", "  "},
      {R"({"type":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["a@example.com"])", std::nullopt},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(accountDescription(jsonValue(entry.account)), entry.description) << entry.account;
}

TEST(CodexModelCatalog, ModelsAreReadFieldByFieldAndMalformedPartsSkipped) {
  // The first model carries the malformed efforts and tiers, the middle four entries each break a
  // requirement on the model itself, and the last has optional members of the wrong kind.
  auto catalog = parseModelCatalog(jsonValue(R"({"data":[
    {"id":"gpt-x","displayName":" GPT X ","description":"Fast","isDefault":true,
     "defaultReasoningEffort":"medium","defaultServiceTier":"flex",
     "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"Quick"},
                                  {"reasoningEffort":" "},{"description":"no id"},{},7,
                                  {"reasoningEffort":"high","description":"  "}],
     "serviceTiers":[{"id":"fast","name":"Priority\n","description":"Costs more"},
                     {"id":"flex"},{"id":" ","name":"Blank"},{"id":"slow","name":"Slow"}]},
    {"id":"blank-name","displayName":"   "},
    {"id":"no-name"},
    {"displayName":"No id"},
    "gpt-y",
    {"id":"gpt-z","displayName":"GPT Z","isDefault":"true","description":"\n",
     "supportedReasoningEfforts":"low","serviceTiers":{}}
  ]})"));
  ASSERT_EQ(catalog.size(), 2u);

  AgentModelDescriptor x;
  x.id = "gpt-x";
  x.displayName = " GPT X ";
  x.description = "Fast";
  x.isDefault = true;
  x.defaultReasoningEffort = "medium";
  x.defaultServiceTierID = "flex";
  // Of six efforts two survive: the blank id, the missing id, the empty object and the number are
  // dropped, while a blank description only becomes none.
  x.supportedReasoningEfforts = {{"low", "Quick"}, {"high", std::nullopt}};
  // "flex" has no name and " " is a blank id, so two of four tiers remain, although "flex" is also
  // the model's default tier. The parser does not check the default against the list.
  x.serviceTiers = {{"fast", "Priority\n", "Costs more"}, {"slow", "Slow", std::nullopt}};
  EXPECT_EQ(catalog[0], x) << "strings stay untrimmed; blank ones do not count";

  AgentModelDescriptor z;
  z.id = "gpt-z";
  z.displayName = "GPT Z";
  EXPECT_EQ(catalog[1], z) << "a string \"true\" is no Boolean";

  for (const char *result : {R"({"data":{}})", R"({})", R"([])", R"(null)", R"({"data":"x"})"})
    EXPECT_TRUE(parseModelCatalog(jsonValue(result)).empty()) << result;
}

// Builds a descriptor with the id doubling as display name; `efforts` keeps its order, which the
// first-effort fallback depends on.
AgentModelDescriptor model(std::string id, bool isDefault, std::optional<std::string> defaultEffort,
                           std::vector<std::string> efforts) {
  AgentModelDescriptor descriptor;
  descriptor.id = std::move(id);
  // Copied from descriptor.id, because `id` has already been moved from.
  descriptor.displayName = descriptor.id;
  descriptor.isDefault = isDefault;
  descriptor.defaultReasoningEffort = std::move(defaultEffort);
  for (auto &effort : efforts)
    descriptor.supportedReasoningEfforts.push_back({std::move(effort), std::nullopt});
  return descriptor;
}

TEST(CodexModelSelection, DefaultSelectionThreadSettingsAndTheDefaultModelDisagreeWhereTheyShould) {
  using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Model a has efforts but no default effort and b has one, so the two effort fallbacks can be
  // told apart.
  const std::vector<AgentModelDescriptor> noDefault = {model("a", false, std::nullopt, {"low", "medium"}),
                                                       model("b", false, "high", {"high"})};
  // The default sits second, so a first-model pick would be noticed, and c has no effort at all,
  // so nothing is left to fall back to.
  const std::vector<AgentModelDescriptor> withDefault = {model("a", false, std::nullopt, {"low", "medium"}),
                                                         model("b", true, "high", {"high", "low"}),
                                                         model("c", false, std::nullopt, {})};
  struct Case {
    const char *name;
    std::vector<AgentModelDescriptor> catalog;
    std::optional<std::string> threadModel; // none: the default selection
    std::optional<std::string> threadEffort;
    bool applyThread;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no default: the first model and its first effort", noDefault, {}, {}, false, {"a", "low"}},
      {"the default model and its default effort", withDefault, {}, {}, false, {"b", "high"}},
      {"empty catalogue clears both", {}, {}, {}, false, {std::nullopt, std::nullopt}},
      {"thread settings: supported effort", withDefault, "b", "low", true, {"b", "low"}},
      {"thread settings: unsupported effort gives the default effort", withDefault, "b", "xhigh", true,
       {"b", "high"}},
      {"thread settings: never the first effort", withDefault, "a", "xhigh", true, {"a", std::nullopt}},
      {"thread settings: no effort, no default effort", withDefault, "c", std::nullopt, true, {"c", std::nullopt}},
      {"thread settings: unknown model is the default selection", withDefault, "zzz", "low", true, {"b", "high"}},
      {"thread settings: no model is the default selection", noDefault, std::nullopt, "high", true, {"a", "low"}},
  };
  for (const auto &entry : cases) {
    domain::CodexStateSnapshot snapshot;
    snapshot.modelCatalog = entry.catalog;
    // Stale values prove that a cleared field was really reset and not just never set; the tier is
    // seeded to show that selection leaves it alone.
    snapshot.selectedModelID = "stale";
    snapshot.selectedReasoningEffort = "stale";
    snapshot.selectedServiceTierID = "tier";
    if (entry.applyThread)
      applyThreadSettings(entry.threadModel, entry.threadEffort, snapshot);
    else
      selectDefaultModel(snapshot);
    EXPECT_EQ(Ids(snapshot.selectedModelID, snapshot.selectedReasoningEffort), entry.expected) << entry.name;
    EXPECT_EQ(snapshot.selectedServiceTierID, "tier") << entry.name;
  }

  EXPECT_FALSE(defaultModel(noDefault)) << "no first-model fallback";
  EXPECT_EQ(defaultModel(withDefault)->id, "b");
  EXPECT_TRUE(supportsEffort(withDefault[1].supportedReasoningEfforts, "low"));
  EXPECT_FALSE(supportsEffort(withDefault[1].supportedReasoningEfforts, "Low"));
}

TEST(CodexPermissionProfiles, OnlyAllowedProfilesWithAnIdAreListedWithTheirTitles) {
  auto profiles = parsePermissionProfiles(jsonValue(R"({"data":[
    {"id":"workspace-write","allowed":true,"description":"Edits files"},
    {"id":":read_only:","allowed":true,"description":" "},
    {"id":"danger-full_access","allowed":false},
    {"id":"string-true","allowed":"true"},
    {"id":"missing-allowed"},
    {"id":"  ","allowed":true},
    {"allowed":true},
    {}
  ]})"));
  std::vector<domain::AgentPermissionDescriptor> expected = {
      {"workspace-write", "Workspace Write", "Edits files"},
      {":read_only:", "Read Only", std::nullopt},
  };
  EXPECT_EQ(profiles, expected);
  EXPECT_TRUE(parsePermissionProfiles(jsonValue(R"({"data":null})")).empty());
  // An array at the top level is refused even though its entry would qualify, because the list is
  // read from "data" of an object.
  EXPECT_TRUE(parsePermissionProfiles(jsonValue(R"([{"id":"a","allowed":true}])")).empty());
}

TEST(CodexTitles, PermissionHyphenatedAndDesktopCommandTitles) {
  // The rows pin down that colons go only at the ends, that runs of separators leave no empty
  // words, and that a non-ASCII first letter is capitalised too.
  const std::pair<const char *, const char *> permissions[] = {
      {"workspace-write", "Workspace Write"}, {":read_only:", "Read Only"},
      {"danger-full_access", "Danger Full Access"}, {"::", ""},
      {"a:b", "A:b"}, {"__DOUBLE--gap__", "Double Gap"},
      {"élan-vital", "Élan Vital"},
  };
  for (const auto &[id, title] : permissions)
    EXPECT_EQ(permissionTitle(id), title) << id;

  // "x_high" keeps its underscore here, where permissionTitle would give "X High".
  const std::pair<const char *, const char *> hyphenated[] = {
      {"extra-high", "Extra High"}, {"--low--", "Low"}, {"x_high", "X_high"}, {"", ""}, {"MEDIUM", "Medium"},
  };
  for (const auto &[text, title] : hyphenated)
    EXPECT_EQ(hyphenatedTitle(text), title) << text;

  const std::pair<const char *, const char *> commands[] = {
      {"realtimeVoice", "Voice chat"}, {"composer.togglePlanMode", "Plan mode"},
      {"navigateForward", "Forward"},  {"toggleSidebar", "Sidebar"},
      {"navigateBack", "Back"},        {"openSettings", "openSettings"},
  };
  for (const auto &[id, title] : commands)
    EXPECT_EQ(desktopCommandTitle(id), title) << id;
}

// Runs the restart against a simulated desktop. A test installs the application, launches it, or
// does both before calling restart(), since being installed and running are separate facts here.
class ChatGPTRestartTest : public ::testing::Test {
protected:
  void install() { desktop.install("com.openai.codex", "/Applications/ChatGPT.app", platform::BundleInfo()); }
  platform::SimulatedApplication &launchRunning() {
    return desktop.launch(platform::SimulatedApplicationSpec{"com.openai.codex", "ChatGPT", 0,
                                                             std::filesystem::path("/Applications/ChatGPT.app")});
  }
  // Runs the restart until it ends; how long it took on the virtual clock.
  core::Nanoseconds restart() {
    bool ended = false;
    auto began = main.now();
    core::start(main, restartChatGPTApplication(desktop), [&](core::TaskResult<void> result) {
      EXPECT_TRUE(result);
      ended = true;
    });
    // Lets everything that needs no time finish first, so a restart without a wait is measured as
    // 0 ms.
    main.runUntilIdle();
    // Steps of 10 ms divide the 100 ms check interval, so no time is added by overshooting, and
    // the 10 s bound ends a hung restart well after the longest polling wait of 4 s.
    while (!ended && main.now() - began < 10s)
      main.advance(10ms);
    EXPECT_TRUE(ended);
    return main.now() - began;
  }

  // Declared before `desktop`, which is constructed with it and must be destroyed first.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
};

TEST_F(ChatGPTRestartTest, NothingHappensWhenTheApplicationIsNotInstalled) {
  // Launched but never installed, so the URL look-up finds nothing and the running instance has to
  // be left alone.
  auto &running = launchRunning();
  restart();
  EXPECT_TRUE(desktop.terminationRequests().empty());
  EXPECT_TRUE(desktop.openRequests().empty());
  EXPECT_FALSE(running.info().isTerminated);
}

TEST_F(ChatGPTRestartTest, AnApplicationThatQuitsIsReopenedInTheBackground) {
  install();
  auto &old = launchRunning();
  auto &other = desktop.launch("com.example.editor", "Editor");
  // Another application is put in front so that the last check can tell a background open from one
  // that takes the focus.
  desktop.bringToFront(other.processIdentifier());

  auto took = restart();
  EXPECT_LE(took, 100ms) << "the first check after the quit ends the wait";
  EXPECT_EQ(desktop.terminationRequests(), std::vector<pid_t>{old.processIdentifier()});
  EXPECT_TRUE(old.info().isTerminated);
  ASSERT_EQ(desktop.openRequests().size(), 1u);
  EXPECT_EQ(desktop.openRequests()[0].applicationURL, "/Applications/ChatGPT.app");
  EXPECT_FALSE(desktop.openRequests()[0].configuration.activates);
  auto fresh = desktop.runningApplications("com.openai.codex");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].processIdentifier, old.processIdentifier());
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.example.editor");
}

TEST_F(ChatGPTRestartTest, AnApplicationThatNeverQuitsIsOpenedAfterFortyChecks) {
  install();
  auto &stuck = launchRunning();
  stuck.setQuitsWhenAsked(false);
  auto took = restart();
  // The loop checks before each delay, so a process that never ends costs all 40 delays, 4 s in
  // total, and no more.
  EXPECT_EQ(took, 40 * 100ms);
  EXPECT_FALSE(stuck.info().isTerminated);
  EXPECT_EQ(desktop.openRequests().size(), 1u);
}

TEST_F(ChatGPTRestartTest, WithNothingRunningItOpensAtOnce) {
  install();
  EXPECT_EQ(restart(), 0ms);
  EXPECT_TRUE(desktop.terminationRequests().empty());
  EXPECT_EQ(desktop.runningApplications("com.openai.codex").size(), 1u);
}

} // namespace
