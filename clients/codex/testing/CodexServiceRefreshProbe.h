#pragma once

// Test access to the service's maps that signals not under test would fill
// (the session log, the desktop application's attention and settings) and
// to the count of task selections under way.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "clients/codex/CodexIntegrationService.h"

namespace vesk::clients {

struct CodexServiceRefreshProbe {
  static std::map<std::string, CodexObservedPhase> &observedPhases(CodexIntegrationService &service) {
    return service.observedPhasesByThreadID_;
  }
  static std::map<std::string, ChatGPTThreadAttention> &attention(CodexIntegrationService &service) {
    return service.desktopAttentionByThreadID_;
  }
  static std::set<std::string> &helperUnread(CodexIntegrationService &service) {
    return service.helperUnreadThreadIDs_;
  }
  static std::map<std::string, double> &acknowledgedRecency(CodexIntegrationService &service) {
    return service.acknowledgedRecencyByThread_;
  }
  static std::map<std::string, std::string> &latestTurnIDs(CodexIntegrationService &service) {
    return service.latestTurnIDsByThread_;
  }
  static std::map<std::string, std::string> &permissions(CodexIntegrationService &service) {
    return service.permissionIDByThreadID_;
  }
  static std::map<std::string, std::string> &serviceTiers(CodexIntegrationService &service) {
    return service.serviceTierByThreadID_;
  }
  static std::int64_t &latencySensitiveActions(CodexIntegrationService &service) {
    return service.latencySensitiveActionCount_;
  }
};

} // namespace vesk::clients
