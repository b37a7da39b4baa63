#pragma once

// The Cursor client: Cursor's agent tasks published to the controller,
// read from Cursor's own files (the task index over its state database, the
// renderer logs' lifecycle observer) and never written, and Cursor driven
// only by activating it and posting shortcuts to its process. The service
// is the client adapter of "cursor" itself and the dictation target of
// Cursor tasks.
//
// Main executor only. The inspection and previews run on the worker queue
// with copies; the logs are read on the observer's own queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clients/HostClientAdapter.h"
#include "clients/ServiceTask.h"
#include "clients/cursor/CursorAgentsShortcutController.h"
#include "clients/cursor/CursorComposerHeaderIndex.h"
#include "clients/cursor/CursorLifecycleLog.h"
#include "core/Executor.h"
#include "core/Timer.h"
#include "dictation/CursorDictationControlling.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {
class UserDefaults;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

// What the service reads of Cursor's task registry; any thread may call it.
class CursorTaskIndex {
public:
  virtual ~CursorTaskIndex() = default;
  // The same list (the same pointer) as the call before while nothing it
  // is made from changed.
  virtual CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
  entries(std::int64_t limit, const std::set<std::string> &activeComposerIDs,
          const std::map<std::string, double> &acknowledgedUpdatedAt) const = 0;
  virtual CursorTaskDataResult<std::optional<std::string>> selectedComposerID() const = 0;
  virtual CursorTaskDataResult<domain::AgentTaskPreview> preview(const std::string &composerID, bool isActive,
                                                                 const std::optional<CursorRunTiming> &timing) const = 0;
};

// The real registry on the state database and the projects root of `home`.
std::shared_ptr<const CursorTaskIndex> cursorComposerHeaderTaskIndex(const std::filesystem::path &home);
// The same with the state database in Cursor's own folder `cursorFolder`.
std::shared_ptr<const CursorTaskIndex> cursorComposerHeaderTaskIndex(const std::filesystem::path &home,
                                                                     const std::filesystem::path &cursorFolder);

// What one refresh concluded about Cursor.
struct CursorInspection {
  domain::ClientServicePhase phase = domain::ClientServicePhase::starting;
  std::string detail;
  std::optional<std::string> version;
  std::vector<domain::ClientResource> resources;
  std::optional<std::string> selectedResourceID;
};

class CursorIntegrationService final : public HostClientAdapter,
                                       public dictation::CursorDictationControlling,
                                       public std::enable_shared_from_this<CursorIntegrationService> {
public:
  static constexpr const char *acknowledgementsKey = "cursor.acknowledgedUpdatedAtByResource";
  static constexpr std::int64_t indexedRowLimit = 100;
  static constexpr std::size_t publishedLimit = 6;
  static constexpr core::Nanoseconds pollingInterval = std::chrono::milliseconds(500);

  using RealtimeHandler = std::function<void(const domain::ClientRealtimeAction &)>;

  struct Environment {
    core::Executor &main;
    // The inspection and previews run here.
    core::Executor &worker;
    // The running applications, for the delivery's process check.
    platform::Workspace &workspace;
    platform::UserDefaults &defaults;
    // Where Cursor is installed; its presence and its version are read there.
    std::filesystem::path applicationFolder = cursorApplicationLocation;
    // Cursor's files lie below it.
    std::filesystem::path home = platform::homeDirectory();
    // Cursor's own folder (its state database, its logs) where the desktop
    // keeps it elsewhere than the Mac's "Library/Application Support/Cursor"
    // below the home folder; empty: there.
    std::filesystem::path dataFolder{};
  };

  struct Parts {
    std::shared_ptr<CursorAgentsControlling> agents;
    // The observer of Cursor's logs, on a queue of its own; always given
    // (the live client's on the logs of `home` or `dataFolder`).
    std::shared_ptr<QueuedCursorLifecycleLogObserver> lifecycleObserver;
    // None: the real index below the home folder.
    std::shared_ptr<const CursorTaskIndex> index;
    RealtimeHandler realtimeHandler;
  };

  // Reads the acknowledgements and does nothing else.
  static std::shared_ptr<CursorIntegrationService> make(domain::ClientManifest manifest, Environment environment,
                                                        Parts parts);
  CursorIntegrationService(domain::ClientManifest manifest, Environment environment, Parts parts);
  ~CursorIntegrationService() override;

  // HostClientAdapter.
  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override { return state_; }
  std::uint64_t mappingRevision() const override { return state_.mappingRevision; }
  bool supports(std::string_view behaviorID) const override { return behaviorIDs_.contains(behaviorID); }
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  void start() override;
  void stop() override;
  void refresh() override;
  void publishState() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  void handleRealtime(const domain::ClientRealtimeAction &action) override;
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;

  // CursorDictationControlling.
  dictation::CursorDictationResult<std::string> dictationTarget() override;
  core::Task<dictation::CursorDictationResult<dictation::CursorTranscriptPreparation>>
  prepareTranscript(std::string text, std::string targetID, core::Uuid requestID) override;
  core::Task<dictation::CursorDictationResult<void>>
  deliverTranscript(std::string targetID, std::optional<dictation::CursorTranscriptPreparation> preparation) override;

  // The slot of a task among the first six indexed; none for the new-task
  // composer; `targetNotFound` for any other id.
  CursorAgentsResult<std::optional<std::int64_t>> resolveSlot(const std::string &targetID) const;
  void acknowledgeAndSelect(const std::string &resourceID);
  void selectResource(const std::string &resourceID);

  const std::vector<domain::ClientResource> &indexedResources() const { return indexedResources_; }
  const std::map<std::string, double> &acknowledgedUpdatedAtByResource() const { return *acknowledged_; }
  std::uint64_t sequence() const { return sequence_; }
  bool isRefreshing() const { return refreshTask_ != nullptr; }
  CursorAgentsControlling &agents() { return *agents_; }
  // The log observer; its queue answers on the main executor.
  const std::shared_ptr<QueuedCursorLifecycleLogObserver> &lifecycleObserver() const { return observer_; }

private:
  struct Outcome;
  static core::Task<void> refreshBody(std::weak_ptr<CursorIntegrationService> weak, bool catchUp);
  static Outcome inspect(const std::filesystem::path &applicationFolder, const CursorTaskIndex &index,
                         const std::set<std::string> &running, const std::map<std::string, double> &acknowledged);
  void completeRefresh(std::optional<std::string> version,
                       std::shared_ptr<const std::vector<domain::ClientResource>> resources,
                       std::optional<std::string> selected);
  void apply(const CursorInspection &inspection);
  void publishChange(domain::ClientStateSnapshot next);
  std::vector<domain::ClientResource> acknowledged(std::vector<domain::ClientResource> resources) const;
  static std::map<std::string, domain::ClientBehaviorState>
  approvalStates(const std::vector<domain::ClientResource> &resources, const std::optional<std::string> &selected);
  void startRefresh(bool catchUp);

  // Actions.
  enum class Lane { action, navigation };
  using Operation = std::function<core::Task<CursorAgentsResult<std::string>>(std::shared_ptr<CursorIntegrationService>)>;
  void dispatch(const domain::ClientAction &action, const core::Uuid &requestID);
  void runAction(const core::Uuid &requestID, Operation operation);
  void runNavigation(const core::Uuid &requestID, Operation operation);
  void loadPreview(const core::Uuid &requestID, const std::string &targetID, bool isActive);
  static core::Task<void> actionBody(std::weak_ptr<CursorIntegrationService> weak, core::Uuid requestID,
                                     Operation operation);
  static core::Task<void> navigationBody(std::weak_ptr<CursorIntegrationService> weak, core::Uuid requestID,
                                         Operation operation);
  static core::Task<void> previewBody(std::weak_ptr<CursorIntegrationService> weak, core::Uuid requestID,
                                      std::string targetID, bool isActive, std::optional<CursorRunTiming> timing);
  void finishAction(const core::Uuid &requestID, bool success, std::string detail,
                    std::optional<domain::ClientActionFailure> failure,
                    std::optional<domain::AgentTaskPreview> preview = std::nullopt);
  void fail(const core::Uuid &requestID, domain::ClientActionFailure failure, std::string detail) {
    finishAction(requestID, false, std::move(detail), failure);
  }

  domain::ClientManifest manifest_;
  std::set<std::string, std::less<>> behaviorIDs_;
  Environment environment_;
  std::shared_ptr<CursorAgentsControlling> agents_;
  std::shared_ptr<QueuedCursorLifecycleLogObserver> observer_;
  std::shared_ptr<const CursorTaskIndex> index_;
  RealtimeHandler realtimeHandler_;

  domain::ClientStateSnapshot state_;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<ServiceTask> refreshTask_;
  std::shared_ptr<ServiceTask> navigationTask_;
  std::map<core::Uuid, std::pair<std::string, core::Instant>> actionTraces_;
  std::unique_ptr<core::Timer> pollingTimer_;
  std::vector<domain::ClientResource> indexedResources_;
  // Replaced, never changed in place, so that a refresh can be handed it.
  std::shared_ptr<const std::map<std::string, double>> acknowledged_;
  // The index's list and the acknowledgements `indexedResources_` was made of.
  std::pair<std::shared_ptr<const std::vector<domain::ClientResource>>,
            std::shared_ptr<const std::map<std::string, double>>>
      indexedFrom_;
  std::map<std::string, CursorRunTiming> latestTimingByComposerID_;
};

} // namespace vesk::clients
