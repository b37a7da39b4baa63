/*
 * Puts the live session store, Accessibility bridge and status observer behind the interfaces the
 * Claude client service calls. The adapter methods hold no logic of their own: they pass arguments
 * on and hand back the result, adding only the store's queue or adapting a callback. The factory
 * at the end creates the queues, builds the three live objects on the host's environment and wraps
 * each in its adapter. It does not call the observer's `start()`; that is left to whoever receives
 * the set.
 */
#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"

#include <utility>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeStatusEventObserver.h"

namespace vesk::clients {

// The store is handed its queue with each call. This source owns that queue, so both kinds of read
// share one serial queue and do not overlap on it.
core::Task<ClaudeSessionListing> ClaudeStoreRecordSource::loadSessionRecords() {
  return store_->loadSessionRecords(*queue_);
}

core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
ClaudeStoreRecordSource::loadLatestAssistantTurn(ClaudeDesktopSessionRecord record, bool turnInProgress) {
  // The record arrives by value and is moved on, so the read works on its own copy and the
  // caller's record may change meanwhile.
  return store_->loadLatestAssistantTurn(*queue_, std::move(record), turnInProgress);
}

// On the bridge this is a replaceable function, not a fixed method: the factory below overwrites
// it when the environment supplies a check of its own.
bool ClaudeBridgeInspector::accessibilityTrusted() { return bridge_->accessibilityTrusted(); }

std::optional<ClaudeVisibleComposerInspection> ClaudeBridgeInspector::inspectVisibleComposer(TraceContext trace) {
  return bridge_->inspectVisibleComposer(trace);
}

std::optional<std::vector<std::string>>
ClaudeBridgeInspector::sidebarRows(const std::vector<std::string> &sessionTitles) {
  return bridge_->sidebarRows(sessionTitles);
}

// ---- The commands, as the bridge runs them --------------------------------

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::activateClaude() { return bridge_->activateClaude(); }

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::selectSessionSlot(std::int64_t slotIndex,
                                                                               std::optional<std::string> expected,
                                                                               TraceContext trace) {
  return bridge_->selectSessionSlot(slotIndex, std::move(expected), std::move(trace));
}

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::openNewTask(TraceContext trace) {
  return bridge_->openNewTask(std::move(trace));
}

core::Task<ClaudeDesktopResult<std::string>> ClaudeBridgeInspector::submitComposer() {
  return bridge_->submitComposer();
}

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::respondToApproval(domain::ClaudeApprovalDecision decision) {
  return bridge_->respondToApproval(decision);
}

core::Task<ClaudeDesktopResult<ClaudeComposerTarget>>
ClaudeBridgeInspector::prepareVisibleComposerTarget(TraceContext trace) {
  return bridge_->prepareVisibleComposerTarget(std::move(trace));
}

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::setPermissionMode(std::string title,
                                                                               ClaudeComposerTarget target,
                                                                               TraceContext trace) {
  return bridge_->setPermissionMode(std::move(title), std::move(target), std::move(trace));
}

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::toggleFastMode(std::optional<bool> wanted,
                                                                            TraceContext trace) {
  return bridge_->toggleFastMode(wanted, std::move(trace));
}

// The return type needs the class name in front because it comes before the method's qualified
// name; parameter types come after it, which is why `TraceContext` can stand alone in the methods
// around this one.
core::Task<ClaudeDesktopInspecting::NavigationResult> ClaudeBridgeInspector::navigateComposer(std::int64_t delta) {
  return bridge_->navigateComposer(delta);
}

core::Task<ClaudeDesktopInspecting::NavigationResult>
ClaudeBridgeInspector::activateComposerControl(std::string targetID, std::optional<std::string> optionTitle,
                                               TraceContext trace) {
  return bridge_->activateComposerControl(std::move(targetID), std::move(optionTitle), std::move(trace));
}

core::Task<ClaudeDesktopInspecting::NavigationResult> ClaudeBridgeInspector::cancelComposerControl() {
  return bridge_->cancelComposerControl();
}

core::Task<ClaudeDesktopResult<void>> ClaudeBridgeInspector::toggleVoiceChat(TraceContext trace) {
  return bridge_->toggleVoiceChat(std::move(trace));
}

core::Task<ClaudeDesktopResult<std::string>> ClaudeBridgeInspector::toggleSidebar(TraceContext trace) {
  return bridge_->toggleSidebar(std::move(trace));
}

core::Task<ClaudeDesktopResult<std::string>> ClaudeBridgeInspector::navigateTask(bool forward, TraceContext trace) {
  return bridge_->navigateTask(forward, std::move(trace));
}

void ClaudeStatusObserverLink::setOnChange(std::function<void()> onChange) {
  observer_->setOnChange(std::move(onChange));
}

// Goes to the observer's phases, the same object that `observedPhases`, `revision` and
// `mayDropAgedStates` read. A revision can therefore be compared with phases read through this
// link.
void ClaudeStatusObserverLink::reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) {
  observer_->phases().reconcile(records);
}

bool ClaudeStatusObserverLink::started() const { return observer_->isStarted(); }

void ClaudeStatusObserverLink::start() { observer_->start(); }

void ClaudeStatusObserverLink::stop() { observer_->stop(); }

// The observer reports a bool to its callback, but the service only waits for the end, so the
// wrapper drops it and calls `done` either way. `done` must hold a function: calling an empty
// `std::function` throws.
void ClaudeStatusObserverLink::ingestHookEvents(bool notify, std::function<void()> done) {
  observer_->ingestHookEvents(notify, [done = std::move(done)](bool) { done(); });
}

// Adapts the callback as the hook intake does, with the same demand that `done` is not empty. A
// refresh waiting for both gets one call from each.
void ClaudeStatusObserverLink::readMainLog(bool notify, std::function<void()> done) {
  observer_->readMainLog(notify, [done = std::move(done)](bool) { done(); });
}

bool ClaudeStatusObserverLink::isWatchingHookEvents() const { return observer_->isWatchingHookEvents(); }

bool ClaudeStatusObserverLink::isWatchingMainLog() const { return observer_->isWatchingMainLog(); }

void ClaudeStatusObserverLink::watchHookEvents() { observer_->watchHookEvents(); }

void ClaudeStatusObserverLink::watchMainLog() { observer_->watchMainLog(); }

bool ClaudeStatusObserverLink::markSessionViewed(const std::string &sessionID, bool notify) {
  return observer_->markSessionViewed(sessionID, notify);
}

std::map<std::string, ClaudeObservedPhase>
ClaudeStatusObserverLink::observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const {
  return observer_->phases().observedPhases(records);
}

std::uint64_t ClaudeStatusObserverLink::revision() const { return observer_->phases().revision(); }

bool ClaudeStatusObserverLink::mayDropAgedStates() const { return observer_->phases().mayDropAgedStates(); }

// Either the whole set comes back or the refusal of the first queue that could not be made.
core::Expected<ClaudeDesktopIntegrationDependencies, core::ThreadRefused>
makeLiveClaudeDesktopDependencies(const ClaudeLiveEnvironment &environment) {
  // The serial queues first: a thread the system refuses is the set's.
  auto storeQueue = environment.makeQueue(ClaudeDesktopSessionStore::queueLabel);
  // Returning here leaves nothing half built, as the store, bridge and observer are made only once
  // both queues exist.
  if (!storeQueue)
    return core::Unexpected(storeQueue.error());
  auto observerQueue = environment.makeQueue(ClaudeStatusEventObserver::fileQueueLabel);
  // The store's queue already exists at this point; it is still owned by the local above and is
  // released on return.
  if (!observerQueue)
    return core::Unexpected(observerQueue.error());
  // The two folders are derived from `home`: with a home of /Users/me the store gets
  // /Users/me/Library/Application Support/Claude and /Users/me/.claude/projects.
  auto store = std::make_shared<ClaudeDesktopSessionStore>(
      environment.home / "Library/Application Support/Claude", environment.home / ".claude/projects");
  auto bridge = std::make_shared<ClaudeDesktopAccessibilityBridge>(
      environment.accessibility, environment.events, environment.workspace, environment.main, environment.pastes);
  // An empty function is not copied over, since that would replace the bridge's own member with
  // one that throws when called.
  if (environment.accessibilityTrusted)
    bridge->accessibilityTrusted = environment.accessibilityTrusted;
  // The bridge and the observer get the same clock, so a test or host that supplies its own time
  // moves both together.
  bridge->wallClock = environment.now;
  // Default-constructed locations and replacements leave the observer at its standard places. Its
  // queue is moved in, so the observer owns it from here and `observerQueue` must not be used
  // again.
  auto observer = std::make_shared<ClaudeStatusEventObserver>(
      ClaudeStatusEventObserver::Locations{}, environment.now, ClaudeStatusEventObserver::Replacements{},
      ClaudeStatusEventObserver::Executors{environment.main, std::move(*observerQueue)});
  // The locals are moved into the adapters, so the set is left holding the live objects, and
  // callers see them only through the interfaces. The store's queue goes with the record source,
  // not with the store.
  return ClaudeDesktopIntegrationDependencies{
      std::make_shared<ClaudeStoreRecordSource>(std::move(store), std::move(*storeQueue)),
      std::make_shared<ClaudeStatusObserverLink>(std::move(observer)),
      std::make_shared<ClaudeBridgeInspector>(std::move(bridge))};
}

} // namespace vesk::clients
