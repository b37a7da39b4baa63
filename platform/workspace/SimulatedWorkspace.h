#pragma once

// The simulated workspace: the running and installed applications of the
// shared process table, opening applications and URLs, unhiding and
// activating, and observers of launches, ends and activations. Every
// request is kept for inspection. Open completions and workspace
// notifications are posted to the executor it was given, so a test drives
// them with ManualExecutor::runUntilIdle.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/Executor.h"
#include "platform/desktop/SimulatedProcesses.h"
#include "platform/workspace/Workspace.h"

namespace vesk::platform {

struct OpenApplicationRequest {
  std::filesystem::path applicationURL;
  OpenConfiguration configuration;
};

struct ActivationRequest {
  pid_t processIdentifier = 0;
  std::uint32_t options = 0;
  friend bool operator==(const ActivationRequest &, const ActivationRequest &) = default;
};

class SimulatedWorkspace : public Workspace {
public:
  // `processes` and `mainExecutor` must outlive the workspace.
  SimulatedWorkspace(SimulatedProcesses &processes, core::Executor &mainExecutor);
  ~SimulatedWorkspace() override;
  SimulatedWorkspace(const SimulatedWorkspace &) = delete;
  SimulatedWorkspace &operator=(const SimulatedWorkspace &) = delete;

  // Installs the application bundle folder at `bundleURL` (read from disk,
  // as a real workspace would find it) under its bundle identifier, with
  // `onLaunch` building the interface of each instance that opening
  // launches. Gives the identifier; none, and nothing installed, when the
  // folder does not open as a bundle or its dictionary names no identifier.
  std::optional<std::string>
  installApplication(const std::filesystem::path &bundleURL,
                     std::function<void(SimulatedApplication &)> onLaunch = {});

  // The next open of this installed bundle identifier completes with this
  // error.
  void failNextOpen(std::string_view bundleIdentifier, std::string description);
  // An instance of this installed bundle identifier that opening launches
  // reports that it has not finished launching until `duration` has passed
  // on the main executor's clock (its interface is built at once).
  void setLaunchDuration(std::string_view bundleIdentifier, core::Nanoseconds duration);
  // Opens succeed without naming a running application (the application is
  // still launched and brought forward).
  void completeOpensWithoutApplication(bool flag) { openWithoutApplication_ = flag; }
  // Decides whether an opened URL is accepted; by default every URL is.
  void setURLHandler(std::function<bool(std::string_view url)> handler) {
    urlHandler_ = std::move(handler);
  }

  // The icon of the file at `path`. A path without one set gets a plain
  // 32 x 32 icon while something exists there, and none otherwise.
  void setFileIcon(const std::filesystem::path &path, RGBAImage icon) {
    fileIcons_[path] = std::move(icon);
  }
  // The icon of the file at `path` cannot be made.
  void failFileIcon(const std::filesystem::path &path) { fileIcons_[path] = std::nullopt; }

  // The newest requests of each kind, as SimulatedRecord keeps them.
  const std::vector<std::string> &openedURLs() const { return openedURLs_.entries(); }
  const std::vector<OpenApplicationRequest> &openRequests() const { return openRequests_.entries(); }
  const std::vector<ActivationRequest> &activationRequests() const { return activations_.entries(); }
  const std::vector<pid_t> &unhideRequests() const { return unhides_.entries(); }
  const std::vector<pid_t> &terminationRequests() const { return terminations_.entries(); }
  void setRecordLimit(std::optional<std::size_t> limit);

  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
  std::optional<RunningApplication> runningApplication(pid_t processIdentifier) override;
  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) override;
  std::optional<BundleInfo> bundleInfo(const std::filesystem::path &bundleURL) override;
  std::optional<RGBAImage> iconForFile(const std::filesystem::path &path) override;
  void openApplication(const std::filesystem::path &applicationURL,
                       const OpenConfiguration &configuration,
                       OpenApplicationCompletion completion) override;
  bool unhide(pid_t processIdentifier) override;
  bool activate(pid_t processIdentifier, std::uint32_t options) override;
  bool openURL(std::string_view url) override;
  // Accepted for a running application, which ends later on the main
  // executor unless it was made to ignore the request.
  bool requestTermination(pid_t processIdentifier) override;
  Subscription observe(WorkspaceEvent event, WorkspaceEventHandler handler) override;

private:
  void notifyWorkspace(WorkspaceEvent event, const std::optional<RunningApplication> &application);

  SimulatedProcesses &processes_;
  core::Executor &main_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool openWithoutApplication_ = false;
  std::uint64_t nextObserver_ = 1;
  std::map<std::uint64_t, std::pair<WorkspaceEvent, WorkspaceEventHandler>> workspaceObservers_;
  SimulatedRecord<std::string> openedURLs_;
  std::function<bool(std::string_view)> urlHandler_;
  SimulatedRecord<OpenApplicationRequest> openRequests_;
  SimulatedRecord<ActivationRequest> activations_;
  SimulatedRecord<pid_t> unhides_;
  SimulatedRecord<pid_t> terminations_;
  std::map<std::filesystem::path, std::optional<RGBAImage>> fileIcons_;
};

} // namespace vesk::platform
