#pragma once

// The Claude service's live collaborators on the fake Claude Desktop, for
// tests that drive the whole client: the real bridge on the simulated
// desktop, the session records and transcripts as real files below a
// temporary home, the real status observer with its files there too, all
// on one manual executor (the records are read on the calling thread, so
// the whole road runs on virtual time).
//
// Claude Desktop runs, in front, with two tasks: "Fix the build" (local_a,
// CLI session cli-a, the task on screen) and "Write docs" (local_b, cli-b).
// The sidebar and the composer's controls are the test's choice; the last
// part built takes the application's keys.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/PasteSequence.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeControls.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::claude::testing {

// The real store's reads on the calling thread.
class InlineClaudeSessionRecords final : public ClaudeSessionRecordSource {
public:
  explicit InlineClaudeSessionRecords(const std::filesystem::path &home, ClaudeDesktopSessionStoreOptions options = {});
  core::Task<ClaudeSessionListing> loadSessionRecords() override;
  core::Task<std::optional<ClaudeAssistantTurnSnapshot>> loadLatestAssistantTurn(ClaudeDesktopSessionRecord record,
                                                                                 bool turnInProgress) override;

private:
  ClaudeDesktopSessionStore store_;
};

struct ClaudeServiceOnFake {
  ClaudeServiceOnFake();
  ClaudeServiceOnFake(const ClaudeServiceOnFake &) = delete;
  ClaudeServiceOnFake &operator=(const ClaudeServiceOnFake &) = delete;

  // The sidebar, with a row per task in order (local_a above local_b).
  FakeClaudeSidebar &useSidebar();
  FakeClaudeControls &useControls();

  // The service's environment (files read here, the bridge's paste and
  // submit for dictation) and its three collaborators.
  ClaudeDesktopIntegrationService::Environment environment();
  ClaudeDesktopIntegrationDependencies dependencies();

  // A session record; `model` as Claude Desktop records a task's model.
  void writeRecord(const std::string &id, const std::string &title, double activity, const std::string &cli,
                   std::optional<std::string> model = std::nullopt);
  // Claude Code asks to approve a tool in the task behind `cli`: the hook
  // is installed, run by the stand-in Claude Code, and its event taken in.
  // False, with the reason in `failure`, when a step failed.
  bool requestApproval(const std::string &cli, std::string &failure);
  // Whether Command-Return reached Claude Desktop.
  bool commandReturnReached() const;
  // Runs virtual time a millisecond at a time until `done` holds, at most
  // five seconds of it.
  template <class Condition>
  bool runUntil(Condition done) {
    main.runUntilIdle();
    for (int step = 0; step < 5000 && !done(); ++step)
      main.advance(std::chrono::milliseconds(1));
    return done();
  }

  vesk::testing::TemporaryDirectory applications;
  vesk::testing::TemporaryDirectory home;
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeClaudeDesktop claude{desktop, applications.path()};
  std::unique_ptr<FakeClaudeComposer> composer;
  std::unique_ptr<FakeClaudeControls> controls;
  std::unique_ptr<FakeClaudeSidebar> sidebar;
  automation::PasteSequence pastes{main, desktop, desktop};
  std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge;
  std::shared_ptr<ClaudeStatusEventObserver> statusObserver;
  std::shared_ptr<ClaudeStatusObserverLink> observerLink;
  platform::MemoryUserDefaults defaults;
};

} // namespace vesk::clients::claude::testing
