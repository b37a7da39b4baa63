/*
 * Builds a simulated machine on which the Claude client runs from end to end: two session records
 * in a temporary home, a fake application in front, and the bridge and status observer beside
 * them. The constructor sets this up, and a test then passes environment() and dependencies() to
 * the service it creates. Both draw on the same bridge and home folder, so records written with
 * writeRecord() land where the service's record source looks. requestApproval() reaches the
 * observer by running the installed hook.
 */
#include "clients/claude/testing/ClaudeServiceOnFake.h"

#include <chrono>
#include <utility>

#include "clients/claude/ClaudeComposerDictation.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeCode.h"
#include "platform/input/InputEvents.h"

namespace vesk::clients::claude::testing {

InlineClaudeSessionRecords::InlineClaudeSessionRecords(const std::filesystem::path &home,
                                                       ClaudeDesktopSessionStoreOptions options)
    : store_(home / "Library/Application Support/Claude", home / ".claude/projects", std::move(options)) {}

core::Task<ClaudeSessionListing> InlineClaudeSessionRecords::loadSessionRecords() {
  // Nothing is awaited here, so the store is read on the thread that runs the coroutine, with no
  // other executor to drive.
  co_return store_.sessionListing();
}

core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
InlineClaudeSessionRecords::loadLatestAssistantTurn(ClaudeDesktopSessionRecord record, bool turnInProgress) {
  co_return store_.latestAssistantTurn(record, turnInProgress);
}

ClaudeServiceOnFake::ClaudeServiceOnFake() {
  // Activity is in milliseconds since 1970: 2'000'000 is second 2000 and 1'000'000 is second 1000,
  // so local_a is the more recently used task.
  writeRecord("local_a", "Fix the build", 2'000'000, "cli-a");
  writeRecord("local_b", "Write docs", 1'000'000, "cli-b");
  claude.launch();
  claude.bringToFront();
  // Must follow launch(): the composer's constructor hooks its key handler to the running
  // application and skips that when there is none.
  composer = std::make_unique<FakeClaudeComposer>(claude, desktop, main);
  composer->showTask("local_a");
  bridge = std::make_shared<ClaudeDesktopAccessibilityBridge>(desktop, desktop, desktop, main, pastes,
                                                              [](const AccessibilitySearchEvent &) {});
  statusObserver = std::make_shared<ClaudeStatusEventObserver>(
      ClaudeStatusEventObserver::Locations{home.path() / "VESK Nimbo", home.path() / ".claude/settings.json",
                                           home.path() / "Library/Logs/Claude/main.log"},
      main.clock().wallClock());
  observerLink = std::make_shared<ClaudeStatusObserverLink>(statusObserver);
}

FakeClaudeSidebar &ClaudeServiceOnFake::useSidebar() {
  sidebar = std::make_unique<FakeClaudeSidebar>(claude, *composer, desktop, main);
  sidebar->setRows({FakeClaudeSidebar::row("Fix the build", "local_a", 120),
                    FakeClaudeSidebar::row("Write docs", "local_b", 160)});
  return *sidebar;
}

FakeClaudeControls &ClaudeServiceOnFake::useControls() {
  controls = std::make_unique<FakeClaudeControls>(claude, *composer, main);
  return *controls;
}

ClaudeDesktopIntegrationService::Environment ClaudeServiceOnFake::environment() {
  ClaudeDesktopIntegrationService::Environment made(main, desktop, home.path());
  made.fileQueue = &main;
  made.dictation = std::make_shared<ClaudeBridgeComposerDictation>(bridge);
  return made;
}

ClaudeDesktopIntegrationDependencies ClaudeServiceOnFake::dependencies() {
  // Each call makes a new record source and inspector, while the observer link and the bridge
  // behind the inspector stay shared.
  return {std::make_shared<InlineClaudeSessionRecords>(home.path()), observerLink,
          std::make_shared<ClaudeBridgeInspector>(bridge)};
}

void ClaudeServiceOnFake::writeRecord(const std::string &id, const std::string &title, double activity,
                                      const std::string &cli, std::optional<std::string> model) {
  auto record = claudeSessionRecord(id, activity, cli);
  record.title = title;
  record.model = std::move(model);
  writeClaudeTestFile(home.path() / "Library/Application Support/Claude/claude-code-sessions" / (id + ".json"),
                      claudeSessionRecordText(record));
}

bool ClaudeServiceOnFake::requestApproval(const std::string &cli, std::string &failure) {
  // Comes first because FakeClaudeCode takes its commands from the settings file, where the hook
  // has to be registered by then.
  if (auto installed = statusObserver->installHook(); !installed) {
    failure = "hook not installed";
    return false;
  }
  FakeClaudeCode claudeCode(home.path() / ".claude/settings.json");
  // The id is pasted in unescaped, so `cli` must hold no quote or backslash.
  auto runs = claudeCode.fire("PermissionRequest", R"({"hook_event_name":"PermissionRequest","session_id":")" + cli +
                                                       R"(","tool_name":"Bash"})");
  if (runs.size() != 1 || runs[0].status != 0) {
    failure = runs.empty() ? "no hook ran" : runs[0].errorOutput;
    return false;
  }
  statusObserver->ingestHookEvents(false);
  return true;
}

bool ClaudeServiceOnFake::commandReturnReached() const {
  // A match anywhere in the list counts, not just the latest key.
  for (const auto &key : claude.receivedKeys())
    if (key == FakeClaudeKey{36, platform::eventFlags::command})
      return true;
  return false;
}

} // namespace vesk::clients::claude::testing
