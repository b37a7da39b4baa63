#include "clients/claude/ClaudeDesktopIntegrationDependencies.h"

#include <utility>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeStatusEventObserver.h"

namespace vesk::clients {

core::Task<std::vector<ClaudeDesktopSessionRecord>> ClaudeStoreRecordSource::loadSessionRecords() {
  return store_->loadSessionRecords();
}

bool ClaudeBridgeInspector::accessibilityTrusted() { return bridge_->accessibilityTrusted(); }

std::optional<ClaudeVisibleComposerInspection> ClaudeBridgeInspector::inspectVisibleComposer() {
  return bridge_->inspectVisibleComposer();
}

std::optional<std::vector<std::string>>
ClaudeBridgeInspector::sidebarRows(const std::vector<std::string> &sessionTitles) {
  return bridge_->sidebarRows(sessionTitles);
}

void ClaudeStatusObserverLink::setOnChange(std::function<void()> onChange) {
  observer_->setOnChange(std::move(onChange));
}

void ClaudeStatusObserverLink::reconcile(const std::vector<ClaudeDesktopSessionRecord> &records) {
  observer_->reconcile(records);
}

bool ClaudeStatusObserverLink::started() const { return observer_->isStarted(); }

void ClaudeStatusObserverLink::start() { observer_->start(); }

void ClaudeStatusObserverLink::stop() { observer_->stop(); }

void ClaudeStatusObserverLink::ingestHookEvents(bool notify) { observer_->ingestHookEvents(notify); }

void ClaudeStatusObserverLink::readMainLog(bool notify) { observer_->readMainLog(notify); }

bool ClaudeStatusObserverLink::isWatchingHookEvents() const { return observer_->isWatchingHookEvents(); }

bool ClaudeStatusObserverLink::isWatchingMainLog() const { return observer_->isWatchingMainLog(); }

void ClaudeStatusObserverLink::watchHookEvents() { observer_->watchHookEvents(); }

void ClaudeStatusObserverLink::watchMainLog() { observer_->watchMainLog(); }

bool ClaudeStatusObserverLink::markSessionViewed(const std::string &sessionID, bool notify) {
  return observer_->markSessionViewed(sessionID, notify);
}

std::map<std::string, ClaudeObservedPhase>
ClaudeStatusObserverLink::observedPhases(const std::vector<ClaudeDesktopSessionRecord> &records) const {
  return observer_->observedPhases(records);
}

ClaudeDesktopIntegrationDependencies makeLiveClaudeDesktopDependencies(const ClaudeLiveEnvironment &environment) {
  auto store = std::make_shared<ClaudeDesktopSessionStore>(
      environment.home / "Library/Application Support/Claude", environment.home / ".claude/projects");
  auto bridge = std::make_shared<ClaudeDesktopAccessibilityBridge>(
      environment.accessibility, environment.events, environment.workspace, environment.main, environment.pastes);
  if (environment.accessibilityTrusted)
    bridge->accessibilityTrusted = environment.accessibilityTrusted;
  bridge->wallClock = environment.now;
  auto observer = std::make_shared<ClaudeStatusEventObserver>(
      ClaudeStatusEventObserver::Locations{}, environment.now, ClaudeStatusEventObserver::Replacements{},
      &environment.main);
  return ClaudeDesktopIntegrationDependencies{std::make_shared<ClaudeStoreRecordSource>(std::move(store)),
                                              std::make_shared<ClaudeStatusObserverLink>(std::move(observer)),
                                              std::make_shared<ClaudeBridgeInspector>(std::move(bridge))};
}

} // namespace vesk::clients
