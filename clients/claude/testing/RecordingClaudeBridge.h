#pragma once

// Doubles of the Claude service's store and bridge: each records what the
// service asked of it and answers as the test set it up. A bridge command
// answers after a delay on the executor's clock when given one (so a
// cancellation ends it there, as the bridge's own waits do), and fails,
// throws or succeeds as told.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"
#include "core/Time.h"

namespace vesk::clients::claude::testing {

class RecordingClaudeStore final : public ClaudeSessionRecordSource {
public:
  // The same listing while `records` stays as it was, as the store's.
  core::Task<ClaudeSessionListing> loadSessionRecords() override;
  core::Task<std::optional<ClaudeAssistantTurnSnapshot>> loadLatestAssistantTurn(ClaudeDesktopSessionRecord record,
                                                                                 bool turnInProgress) override;

  std::vector<ClaudeDesktopSessionRecord> records;
  ClaudeSessionListing listing;
  // What every transcript holds.
  std::optional<ClaudeAssistantTurnSnapshot> turn;
  int loads = 0;
  // The session id and the in-progress flag of every turn read.
  std::vector<std::pair<std::string, bool>> turnReads;
};

class RecordingClaudeBridge final : public ClaudeDesktopInspecting {
public:
  // How a command ends: after `delay` (none: at once), by throwing, with
  // `failure`, or successfully.
  struct Answer {
    core::Nanoseconds delay{0};
    bool throws = false;
    std::optional<ClaudeDesktopBridgeError> failure;

    static Answer after(core::Nanoseconds delay) { return Answer{delay, false, std::nullopt}; }
    static Answer failing(ClaudeDesktopBridgeError error, core::Nanoseconds delay = core::Nanoseconds{0}) {
      return Answer{delay, false, std::move(error)};
    }
    static Answer throwing() { return Answer{core::Nanoseconds{0}, true, std::nullopt}; }
  };
  struct Call {
    std::string command;
    TraceContext trace;
  };

  bool accessibilityTrusted() override { return trusted; }
  std::optional<ClaudeVisibleComposerInspection> inspectVisibleComposer(TraceContext trace) override;
  std::optional<std::vector<std::string>> sidebarRows(const std::vector<std::string> &titles) override;

  core::Task<ClaudeDesktopResult<void>> activateClaude() override;
  core::Task<ClaudeDesktopResult<void>> selectSessionSlot(std::int64_t slotIndex,
                                                          std::optional<std::string> expectedSessionID,
                                                          TraceContext trace) override;
  core::Task<ClaudeDesktopResult<void>> openNewTask(TraceContext trace) override;
  core::Task<ClaudeDesktopResult<std::string>> submitComposer() override;
  core::Task<ClaudeDesktopResult<void>> respondToApproval(domain::ClaudeApprovalDecision decision) override;
  core::Task<ClaudeDesktopResult<ClaudeComposerTarget>> prepareVisibleComposerTarget(TraceContext trace) override;
  core::Task<ClaudeDesktopResult<void>> setPermissionMode(std::string title, ClaudeComposerTarget target,
                                                          TraceContext trace) override;
  core::Task<ClaudeDesktopResult<void>> toggleFastMode(std::optional<bool> wanted, TraceContext trace) override;
  core::Task<NavigationResult> navigateComposer(std::int64_t delta) override;
  core::Task<NavigationResult> activateComposerControl(std::string targetID, std::optional<std::string> optionTitle,
                                                       TraceContext trace) override;
  core::Task<NavigationResult> cancelComposerControl() override;
  core::Task<ClaudeDesktopResult<void>> toggleVoiceChat(TraceContext trace) override;
  core::Task<ClaudeDesktopResult<std::string>> toggleSidebar(TraceContext trace) override;
  core::Task<ClaudeDesktopResult<std::string>> navigateTask(bool forward, TraceContext trace) override;

  // The names of the commands called, in order ("inspectVisibleComposer"
  // counts only when an action asked, with a trace).
  std::vector<std::string> commands() const;

  // What the refresh reads.
  bool trusted = true;
  std::optional<ClaudeVisibleComposerInspection> inspection;
  std::optional<std::vector<std::string>> rows;
  std::vector<std::vector<std::string>> askedTitles;

  // By command name; a command without an entry succeeds at once.
  std::map<std::string, Answer> answers;
  ClaudeComposerTarget preparedTarget = ClaudeComposerTarget::newTask();
  domain::AgentComposerNavigationSnapshot navigation;
  std::string sidebarText = "Sidebar hidden";

  std::vector<Call> calls;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> slotsSelected;
  std::vector<std::string> permissionTitles;
  std::vector<std::optional<bool>> fastModeWanted;
  std::vector<domain::ClaudeApprovalDecision> decisions;
  // Ended commands, in the order they ended (cancelled ones never end).
  std::vector<std::string> ended;

private:
  // Records the call and gives the answer set for it.
  Answer begin(std::string command, TraceContext trace);
};

} // namespace vesk::clients::claude::testing
