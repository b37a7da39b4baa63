#pragma once

// The "claude" client: the controller's view of the Claude Desktop service,
// an agent client adapter (AgentClientAdapter.h) over Claude's snapshot,
// actions and results. What is Claude's own: the client state of its
// sessions, the desktop commands and composer controls its behaviours
// become, slots that open the task they name, and the answer of a slot
// while Claude Desktop is not installed.
//
// Everything runs on the main executor. The service belongs to the host
// program and is reached through an entry that holds it weakly; the
// callbacks the service gets hold the adapter weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "clients/AgentClientAdapter.h"
#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapter.h"
#include "core/Uuid.h"
#include "domain/ClaudeAction.h"
#include "domain/ClaudeActionResult.h"
#include "domain/ClaudeStateSnapshot.h"

namespace vesk::clients {

class ClaudeDesktopIntegrationService;

// What the adapter asks of the Claude service.
class ClaudeServiceEntry : public AgentServiceEntry<domain::ClaudeAction> {
public:
  // Asks for a refresh and returns at once; nothing when the service is
  // gone.
  virtual void refresh() = 0;
};

// The entry of the host's service, held weakly.
std::shared_ptr<ClaudeServiceEntry> claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService> service);

// The client state controllers see for a Claude snapshot.
domain::ClientStateSnapshot claudeClientSnapshot(const domain::ClaudeStateSnapshot &snapshot);

class ClaudeClientAdapter final
    : public AgentClientAdapter<domain::ClaudeStateSnapshot, ClaudeServiceEntry, domain::ClaudeActionResult> {
public:
  static constexpr std::string_view clientID = "claude";

  // `manifest` is the "claude" manifest as the host ships it; `published`
  // is the service's snapshot at the time. The joystick must outlive the
  // adapter.
  ClaudeClientAdapter(domain::ClientManifest manifest, std::shared_ptr<ClaudeServiceEntry> service,
                      ClientJoystick &joystick, domain::ClaudeStateSnapshot published);

  // Unlike Codex's, it carries no dictation state.
  domain::ClientStateSnapshot state() const override { return claudeClientSnapshot(); }
  // The new state, if any, comes with the service's next snapshot.
  void refresh() override { service().refresh(); }

  std::optional<domain::ClaudeAction> behaviorAction(const domain::ClientAction &action) const override;
  domain::ClientStateSnapshot claudeClientSnapshot() const { return clients::claudeClientSnapshot(published()); }
  const domain::ClaudeStateSnapshot &claudeSnapshot() const { return published(); }

private:
  std::optional<domain::ClaudeAction> openTask(const domain::ClientAction &action) const override;
  std::optional<domain::AgentTaskPreview> preview(const domain::ClaudeActionResult &result) const override {
    return result.taskPreview;
  }
  // Without Claude Desktop no slot holds a task: that, not the slot, is
  // what the person must hear.
  domain::ClientActionResult unsupported(const domain::ClientAction &action,
                                         const core::Uuid &requestID) const override;
};

} // namespace vesk::clients
