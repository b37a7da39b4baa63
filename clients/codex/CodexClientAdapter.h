#pragma once

// The "codex" client: the controller's view of the Codex service. It keeps
// the snapshot the service last published and decides everything from it
// at the moment of the call: which controller actions become Codex actions,
// the client state controllers see, and the client results the service's
// results turn into. Beyond that snapshot it keeps only the completions of
// the actions the service is still working on.
//
// Everything runs on the main executor. The service belongs to the host
// program and is reached through an entry that holds it weakly; the
// callbacks the service and the refresh task get hold the adapter weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/AgentClientAdapterKit.h"
#include "clients/ClientJoystick.h"
#include "clients/HostClientAdapter.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/CodexAction.h"
#include "domain/CodexActionResult.h"
#include "domain/CodexStateSnapshot.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::clients {

class CodexIntegrationService;

// What the adapter asks of the Codex service.
class CodexServiceEntry {
public:
  virtual ~CodexServiceEntry() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Hands the action over; false when the service is gone, and the action
  // is then dropped: no result will come for it.
  virtual bool handle(domain::CodexAction action, const core::Uuid &requestID) = 0;
  // Refreshes the slots now; ends at once when the service is gone.
  virtual core::Task<void> refresh() = 0;
  virtual void cancelDictation(bool wasRecording) = 0;
};

// The entry of the host's service, held weakly.
std::shared_ptr<CodexServiceEntry> codexServiceEntry(std::weak_ptr<CodexIntegrationService> service);

// The client state controllers see for a Codex snapshot.
domain::ClientStateSnapshot codexClientSnapshot(const domain::CodexStateSnapshot &snapshot);

class CodexClientAdapter final : public HostClientAdapter, public std::enable_shared_from_this<CodexClientAdapter> {
public:
  static constexpr std::string_view clientID = "codex";

  // `manifest` is the "codex" manifest as the host ships it; `published`
  // is the service's snapshot at the time. The joystick and the executor
  // must outlive the adapter.
  CodexClientAdapter(domain::ClientManifest manifest, std::shared_ptr<CodexServiceEntry> service,
                     ClientJoystick &joystick, core::Executor &mainExecutor, domain::CodexStateSnapshot published);
  CodexClientAdapter(const CodexClientAdapter &) = delete;
  CodexClientAdapter &operator=(const CodexClientAdapter &) = delete;

  // Told before a snapshot with a new transcription state is published, so
  // that controllers hear of the dictation before the client state.
  std::function<void(const domain::TranscriptionStateSnapshot &)> onTranscriptionChanged;

  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override { return codexClientSnapshot(); }
  std::uint64_t mappingRevision() const override { return published_.mappingRevision; }
  bool supports(std::string_view behaviorID) const override { return kit_.supports(behaviorID); }
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  void setOnUnclaimedResult(UnclaimedResultCallback callback) override { onUnclaimedResult_ = std::move(callback); }
  // The server names no client, so the adapter starts and stops the
  // service it stands for.
  void start() override;
  void stop() override;
  void refresh() override { refreshCodexState(); }
  void publishState() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  // Only the pointer and scroll joystick; nothing is answered.
  void handleRealtime(const domain::ClientRealtimeAction &action) override { kit_.handleJoystick(action); }
  // The Codex client has no assets.
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;
  // A local dictation does not outlive the last controller.
  void lastControllerLeft() override;

  // Exactly one result through `completion`: at once for the failures the
  // snapshot decides, later through `deliverCodexResult` otherwise, or
  // never when the service has gone.
  void performCodexAction(const domain::ClientAction &action, const core::Uuid &requestID,
                          ActionResultCallback completion);
  // The Codex action for a behaviour other than "resource.open"; none when
  // unsupported.
  std::optional<domain::CodexAction> performCodexBehavior(const domain::ClientAction &action) const;
  void codexSnapshotChanged(const domain::CodexStateSnapshot &snapshot);
  domain::ClientStateSnapshot codexClientSnapshot() const { return clients::codexClientSnapshot(published_); }
  // Starts a refresh task and returns at once; the new state comes with the
  // service's next snapshot.
  void refreshCodexState();
  void deliverCodexResult(const domain::CodexActionResult &result);

  const domain::CodexStateSnapshot &codexSnapshot() const { return published_; }
  std::size_t waitingCompletionCount() const { return kit_.waitingCount(); }

private:
  domain::ClientManifest manifest_;
  AgentClientAdapterKit kit_;
  std::shared_ptr<CodexServiceEntry> service_;
  core::Executor &main_;
  domain::CodexStateSnapshot published_;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
  UnclaimedResultCallback onUnclaimedResult_;
};

} // namespace vesk::clients
