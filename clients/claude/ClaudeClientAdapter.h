#pragma once

// The "claude" client: the controller's view of the Claude Desktop service.
// It keeps the snapshot the service last published and decides everything
// from it at the moment of the call: which controller actions become Claude
// actions, the client state controllers see, and the client results the
// service's results turn into. Beyond that snapshot it keeps only the
// completions of the actions the service is still working on.
//
// Everything runs on the main executor. The service belongs to the host
// program and is reached through an entry that holds it weakly; the
// callbacks the service gets hold the adapter weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "clients/AgentClientAdapterKit.h"
#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapter.h"
#include "core/Uuid.h"
#include "domain/ClaudeAction.h"
#include "domain/ClaudeActionResult.h"
#include "domain/ClaudeStateSnapshot.h"

namespace vesk::clients {

class ClaudeDesktopIntegrationService;

// What the adapter asks of the Claude service.
class ClaudeServiceEntry {
public:
  virtual ~ClaudeServiceEntry() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Hands the action over; false when the service is gone, and the action
  // is then dropped: no result will come for it.
  virtual bool perform(domain::ClaudeAction action, const core::Uuid &requestID) = 0;
  // Asks for a refresh and returns at once; nothing when the service is
  // gone.
  virtual void refresh() = 0;
};

// The entry of the host's service, held weakly.
std::shared_ptr<ClaudeServiceEntry> claudeServiceEntry(std::weak_ptr<ClaudeDesktopIntegrationService> service);

// The client state controllers see for a Claude snapshot.
domain::ClientStateSnapshot claudeClientSnapshot(const domain::ClaudeStateSnapshot &snapshot);

class ClaudeClientAdapter final : public HostClientAdapter, public std::enable_shared_from_this<ClaudeClientAdapter> {
public:
  static constexpr std::string_view clientID = "claude";

  // `manifest` is the "claude" manifest as the host ships it; `published`
  // is the service's snapshot at the time. The joystick must outlive the
  // adapter.
  ClaudeClientAdapter(domain::ClientManifest manifest, std::shared_ptr<ClaudeServiceEntry> service,
                      ClientJoystick &joystick, domain::ClaudeStateSnapshot published);
  ClaudeClientAdapter(const ClaudeClientAdapter &) = delete;
  ClaudeClientAdapter &operator=(const ClaudeClientAdapter &) = delete;

  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override { return claudeClientSnapshot(); }
  std::uint64_t mappingRevision() const override { return published_.mappingRevision; }
  bool supports(std::string_view behaviorID) const override { return kit_.supports(behaviorID); }
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  void setOnUnclaimedResult(UnclaimedResultCallback callback) override { onUnclaimedResult_ = std::move(callback); }
  // The server names no client, so the adapter starts and stops the
  // service it stands for.
  void start() override { service_->start(); }
  void stop() override { service_->stop(); }
  // The new state, if any, comes with the service's next snapshot.
  void refresh() override { service_->refresh(); }
  void publishState() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  // Only the pointer and scroll joystick; nothing is answered.
  void handleRealtime(const domain::ClientRealtimeAction &action) override { kit_.handleJoystick(action); }
  // The Claude client has no assets.
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;

  // Exactly one result through `completion`: at once for the failures the
  // snapshot decides, later through `deliverClaudeResult` otherwise, or
  // never when the service has gone.
  void performClaudeAction(const domain::ClientAction &action, const core::Uuid &requestID,
                           ActionResultCallback completion);
  // The Claude action for a behaviour other than "resource.open"; none when
  // unsupported.
  std::optional<domain::ClaudeAction> performClaudeBehavior(const domain::ClientAction &action) const;
  // Publishes the snapshot and reports the client state; unlike Codex's,
  // it carries no dictation state.
  void claudeSnapshotChanged(const domain::ClaudeStateSnapshot &snapshot);
  domain::ClientStateSnapshot claudeClientSnapshot() const { return clients::claudeClientSnapshot(published_); }
  void deliverClaudeResult(const domain::ClaudeActionResult &result);

  const domain::ClaudeStateSnapshot &claudeSnapshot() const { return published_; }
  std::size_t waitingCompletionCount() const { return kit_.waitingCount(); }

private:
  // The position of the session with this id in the published list.
  std::optional<std::size_t> sessionPosition(const std::optional<std::string> &sessionID) const;

  domain::ClientManifest manifest_;
  AgentClientAdapterKit kit_;
  std::shared_ptr<ClaudeServiceEntry> service_;
  domain::ClaudeStateSnapshot published_;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
  UnclaimedResultCallback onUnclaimedResult_;
};

} // namespace vesk::clients
