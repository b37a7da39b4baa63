#pragma once

// The three collaborators of the Claude client service, each behind a
// small interface holding only what the service calls, so that tests hand
// it recording doubles and the host hands it the live ones
// (`makeLiveClaudeDesktopDependencies`): the session records, the status
// observer, and Claude Desktop's window through the Accessibility bridge.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/claude/ClaudeDesktopControlError.h"
#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeDesktopValueTypes.h"
#include "clients/claude/ClaudeObservedState.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "core/QueueFactory.h"
#include "core/Task.h"
#include "core/Time.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/ClaudeAction.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::automation {
class PasteSequence;
}

namespace vesk::platform {
class AccessibilityService;
class InputEventService;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

class ClaudeDesktopAccessibilityBridge;
class ClaudeDesktopSessionStore;
class ClaudeStatusEventObserver;

// Claude Desktop's session records, most recent activity first. The live
// one reads them on the store's queue.
class ClaudeSessionRecordSource {
public:
  virtual ~ClaudeSessionRecordSource() = default;
  // Never null; the same listing again while the records stay as they
  // were, a new one whenever they may have changed.
  virtual core::Task<ClaudeSessionListing> loadSessionRecords() = 0;
  // The latest assistant turn of the record's transcript; none without one.
  virtual core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
  loadLatestAssistantTurn(ClaudeDesktopSessionRecord record, bool turnInProgress) = 0;
};

// The status observer as the service drives it.
class ClaudeStatusObserving {
public:
  virtual ~ClaudeStatusObserving() = default;
  // Called on the main executor after a change reported with notify.
  virtual void setOnChange(std::function<void()> onChange) = 0;
  virtual bool started() const = 0;
  // The start sequence: marks it started, installs the hook (a failure is
  // logged, and the sequence goes on), catches up with main.log, takes in
  // pending hook events without notification and arms both watchers.
  virtual void start() = 0;
  // Drops both watchers; no longer started.
  virtual void stop() = 0;
  virtual void reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) = 0;
  virtual bool markSessionViewed(const std::string &sessionID, bool notify) = 0;
  virtual std::map<std::string, ClaudeObservedPhase>
  observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const = 0;
  // Moves whenever a state that observedPhases reads changed: with the same
  // records and revision, the phases are those of the last time.
  virtual std::uint64_t revision() const = 0;
  // Whether reconcile, given the same records again, may drop a state
  // that has aged out since (the only change it makes on its own).
  virtual bool mayDropAgedStates() const = 0;
  // The hook-event intake and the read of main.log; `done` runs on the
  // main executor once what they found is applied, so a refresh that waits
  // for both builds its snapshot from what they found.
  virtual void ingestHookEvents(bool notify, std::function<void()> done) = 0;
  virtual void readMainLog(bool notify, std::function<void()> done) = 0;
  // Whether each watcher is armed, and arming it again.
  virtual bool isWatchingHookEvents() const = 0;
  virtual bool isWatchingMainLog() const = 0;
  virtual void watchHookEvents() = 0;
  virtual void watchMainLog() = 0;
};

// What the service's refresh reads of Claude Desktop's window.
class ClaudeDesktopInspecting {
public:
  virtual ~ClaudeDesktopInspecting() = default;
  virtual bool accessibilityTrusted() = 0;
  // Which composer Claude Desktop shows; an action names its trace, a
  // refresh none.
  virtual std::optional<ClaudeVisibleComposerInspection>
  inspectVisibleComposer(std::optional<observability::ObservabilityTraceContext> trace) = 0;
  virtual std::optional<std::vector<std::string>> sidebarRows(const std::vector<std::string> &sessionTitles) = 0;

  // ---- The commands the service's actions run -------------------------
  // Each is the bridge operation of the same name. Those that may search
  // Claude's window take the action's trace, under which the searches are
  // recorded.
  using TraceContext = std::optional<observability::ObservabilityTraceContext>;
  using NavigationResult = ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>;
  virtual core::Task<ClaudeDesktopResult<void>> activateClaude() = 0;
  virtual core::Task<ClaudeDesktopResult<void>> selectSessionSlot(std::int64_t slotIndex,
                                                                  std::optional<std::string> expectedSessionID,
                                                                  TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<void>> openNewTask(TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<std::string>> submitComposer() = 0;
  virtual core::Task<ClaudeDesktopResult<void>> respondToApproval(domain::ClaudeApprovalDecision decision) = 0;
  virtual core::Task<ClaudeDesktopResult<ClaudeComposerTarget>> prepareVisibleComposerTarget(TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<void>> setPermissionMode(std::string title, ClaudeComposerTarget target,
                                                                  TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<void>> toggleFastMode(std::optional<bool> wanted, TraceContext trace) = 0;
  virtual core::Task<NavigationResult> navigateComposer(std::int64_t delta) = 0;
  virtual core::Task<NavigationResult> activateComposerControl(std::string targetID,
                                                               std::optional<std::string> optionTitle,
                                                               TraceContext trace) = 0;
  virtual core::Task<NavigationResult> cancelComposerControl() = 0;
  virtual core::Task<ClaudeDesktopResult<void>> toggleVoiceChat(TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<std::string>> toggleSidebar(TraceContext trace) = 0;
  virtual core::Task<ClaudeDesktopResult<std::string>> navigateTask(bool forward, TraceContext trace) = 0;
};

struct ClaudeDesktopIntegrationDependencies {
  std::shared_ptr<ClaudeSessionRecordSource> store;
  std::shared_ptr<ClaudeStatusObserving> observer;
  std::shared_ptr<ClaudeDesktopInspecting> bridge;
};

// The live store, observer and bridge as the interfaces above.
// The store's reads on `queue`, a serial queue of its own that its owner
// made (ClaudeDesktopSessionStore::queueLabel).
class ClaudeStoreRecordSource final : public ClaudeSessionRecordSource {
public:
  ClaudeStoreRecordSource(std::shared_ptr<ClaudeDesktopSessionStore> store, std::unique_ptr<core::SerialQueue> queue)
      : store_(std::move(store)), queue_(std::move(queue)) {}
  core::Task<ClaudeSessionListing> loadSessionRecords() override;
  core::Task<std::optional<ClaudeAssistantTurnSnapshot>> loadLatestAssistantTurn(ClaudeDesktopSessionRecord record,
                                                                                 bool turnInProgress) override;
  const std::shared_ptr<ClaudeDesktopSessionStore> &store() const { return store_; }

private:
  std::shared_ptr<ClaudeDesktopSessionStore> store_;
  // Last: joined first, while the store its reads use is still there.
  std::unique_ptr<core::SerialQueue> queue_;
};

class ClaudeBridgeInspector final : public ClaudeDesktopInspecting {
public:
  explicit ClaudeBridgeInspector(std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge)
      : bridge_(std::move(bridge)) {}
  bool accessibilityTrusted() override;
  std::optional<ClaudeVisibleComposerInspection> inspectVisibleComposer(TraceContext trace) override;
  std::optional<std::vector<std::string>> sidebarRows(const std::vector<std::string> &sessionTitles) override;

  // ---- The commands ----------------------------------------------------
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

  const std::shared_ptr<ClaudeDesktopAccessibilityBridge> &bridge() const { return bridge_; }

private:
  std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge_;
};

// The live observer as the service drives it: every call goes to the
// observer. With a main executor, its start sequence, the hook intake and
// the reads of main.log do their file work on the observer's queue and
// apply it later on that executor, in the order asked; the refresh waits
// for its own intake and read before it builds its snapshot.
class ClaudeStatusObserverLink final : public ClaudeStatusObserving {
public:
  explicit ClaudeStatusObserverLink(std::shared_ptr<ClaudeStatusEventObserver> observer)
      : observer_(std::move(observer)) {}
  void setOnChange(std::function<void()> onChange) override;
  bool started() const override;
  void start() override;
  void stop() override;
  void reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) override;
  bool markSessionViewed(const std::string &sessionID, bool notify) override;
  std::map<std::string, ClaudeObservedPhase>
  observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const override;
  std::uint64_t revision() const override;
  bool mayDropAgedStates() const override;
  void ingestHookEvents(bool notify, std::function<void()> done) override;
  void readMainLog(bool notify, std::function<void()> done) override;
  bool isWatchingHookEvents() const override;
  bool isWatchingMainLog() const override;
  void watchHookEvents() override;
  void watchMainLog() override;
  const std::shared_ptr<ClaudeStatusEventObserver> &observer() const { return observer_; }

private:
  std::shared_ptr<ClaudeStatusEventObserver> observer_;
};

// What the live set is built on. Every reference must outlive the set.
struct ClaudeLiveEnvironment {
  core::Executor &main;
  platform::Workspace &workspace;
  platform::AccessibilityService &accessibility;
  std::function<bool()> accessibilityTrusted;
  platform::InputEventService &events;
  // The process's one paste queue, shared with every other paster.
  automation::PasteSequence &pastes;
  core::WallClock now;
  // The user's home folder: Claude Desktop's support folder and Claude
  // Code's transcripts lie below it.
  std::filesystem::path home;
  // Makes the serial queues (the store's reads', the observer's file
  // work's, the service's own).
  core::QueueFactory makeQueue = core::systemQueues();
};

// The session store on Claude Desktop's support folder and Claude Code's
// transcripts under `home`, the bridge on the host's services, and the
// status observer at its default locations on the environment's clock,
// doing its file work off the main executor and watching its files; or the
// system's refusal of one of their queues' threads.
core::Expected<ClaudeDesktopIntegrationDependencies, core::ThreadRefused>
makeLiveClaudeDesktopDependencies(const ClaudeLiveEnvironment &environment);

} // namespace vesk::clients
