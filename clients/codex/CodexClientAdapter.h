#pragma once

// The "codex" client: the controller's view of the Codex service, an agent
// client adapter (AgentClientAdapter.h) over Codex's snapshot, actions and
// results. What is Codex's own: the client state of its agent slots, the
// visible slots its slot buttons open by number, the thread settings a
// model or effort choice becomes, the refresh as a task, and the dictation
// (reported before the client state, cancelled when the last controller
// leaves).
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
#include <utility>

#include "clients/AgentClientAdapter.h"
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
class CodexServiceEntry : public AgentServiceEntry<domain::CodexAction> {
public:
  // Refreshes the slots now; ends at once when the service is gone.
  virtual core::Task<void> refresh() = 0;
  virtual void cancelDictation(bool wasRecording) = 0;
};

// The entry of the host's service, held weakly.
std::shared_ptr<CodexServiceEntry> codexServiceEntry(std::weak_ptr<CodexIntegrationService> service);

// The client state controllers see for a Codex snapshot.
domain::ClientStateSnapshot codexClientSnapshot(const domain::CodexStateSnapshot &snapshot);

class CodexClientAdapter final
    : public AgentClientAdapter<domain::CodexStateSnapshot, CodexServiceEntry, domain::CodexActionResult> {
public:
  static constexpr std::string_view clientID = "codex";

  // `manifest` is the "codex" manifest as the host ships it; `published`
  // is the service's snapshot at the time. The joystick and the executor
  // must outlive the adapter.
  CodexClientAdapter(domain::ClientManifest manifest, std::shared_ptr<CodexServiceEntry> service,
                     ClientJoystick &joystick, core::Executor &mainExecutor, domain::CodexStateSnapshot published);

  // Told before a snapshot with a new transcription state is published, so
  // that controllers hear of the dictation before the client state.
  std::function<void(const domain::TranscriptionStateSnapshot &)> onTranscriptionChanged;

  domain::ClientStateSnapshot state() const override { return codexClientSnapshot(); }
  // Starts a refresh task and returns at once; the new state comes with the
  // service's next snapshot.
  void refresh() override;
  // A local dictation does not outlive the last controller.
  void lastControllerLeft() override;

  std::optional<domain::CodexAction> behaviorAction(const domain::ClientAction &action) const override;
  domain::ClientStateSnapshot codexClientSnapshot() const { return clients::codexClientSnapshot(published()); }
  const domain::CodexStateSnapshot &codexSnapshot() const { return published(); }

private:
  std::optional<domain::CodexAction> openTask(const domain::ClientAction &action) const override;
  std::optional<domain::AgentTaskPreview> preview(const domain::CodexActionResult &result) const override {
    return result.threadPreview;
  }
  void snapshotArriving(const domain::CodexStateSnapshot &next) override;

  core::Executor &main_;
};

} // namespace vesk::clients
