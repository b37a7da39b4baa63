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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/Executor.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/simulated/SimulatedProcesses.h"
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

  // The folders the workspace finds application bundles in on disk, as
  // the system's application register does; none by default. A bundle
  // below them (found as forEachApplicationBundleURL walks) or opened by
  // its location is known by its identifier and location, and opening it
  // starts an instance that comes to the front. A later folder's copy of
  // an identifier replaces an earlier one; an identifier installed with
  // installApplication or SimulatedProcesses::install keeps its bundle.
  void setApplicationFolders(std::vector<std::filesystem::path> folders) {
    applicationFolders_ = std::move(folders);
  }

  // The next open of this installed bundle identifier completes with this
  // error.
  void failNextOpen(std::string_view bundleIdentifier, std::string description);
  // An instance of this installed bundle identifier that opening launches
  // reports that it has not finished launching until `duration` has passed
  // on the main executor's clock (its interface is built at once).
  void setLaunchDuration(std::string_view bundleIdentifier, core::Nanoseconds duration);
  // Every later open of this installed bundle identifier launches (or
  // brings forward) and completes only after `duration` on the main
  // executor's clock, as a slow launch does.
  void setOpenDelay(std::string_view bundleIdentifier, core::Nanoseconds duration);
  // Opens succeed without naming a running application (the application is
  // still launched and brought forward).
  void completeOpensWithoutApplication(bool flag) { openWithoutApplication_ = flag; }
  // Decides whether an opened URL is accepted, standing in for the
  // application that claims its scheme. Without one, a URL goes to the
  // application whose bundle claims its scheme (its URL types), among the
  // installed, learnt and application folders' bundles: it is opened as
  // openApplication opens it (launched, or the running one brought to the
  // front) and the URL is accepted; a URL whose scheme no bundle claims is
  // refused, as the system refuses a link that nothing installed opens.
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

  // The desktop's own windows are not told to the workspace, as the
  // sentence says (the host on XWayland); none by default.
  void setUntoldWindows(std::optional<std::string> sentence) { untoldWindows_ = std::move(sentence); }
  std::optional<std::string> untoldWindows() const override { return untoldWindows_; }
  // Where windows are untold, the reader that names the window in front
  // when no application is frontmost (as an X window would be), as on
  // XWayland (UntoldFront.h); none: the window in front is unnamed. It
  // must outlive the workspace.
  void setUntoldFrontWindow(FrontWindowReader *reader) { untoldFront_ = reader; }
  // Where windows are untold, the desktop says that no window has the
  // focus (mutter's own window holds it): nothing is in front.
  void setNothingFocused(bool flag) { nothingFocused_ = flag; }
  // Readings of the window in front wait until let go (`false`), and then
  // read what holds, as on a slow desktop.
  void holdFrontReadings(bool hold);
  // How many readings of the window in front were asked.
  std::size_t frontReadingCount() const { return frontReadings_; }

  // The host itself becomes the active application, as the window toolkit
  // reports it: the observers of hostDidBecomeActive hear of it on the
  // main executor, with no application named.
  void announceHostDidBecomeActive();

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
  // The frontmost application's window (its key "process <id>"), else as
  // the untold windows and their reader say, else nothing.
  void readFront(FrontAnswer answer) override;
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
  std::optional<std::string> untoldWindows_;
  FrontWindowReader *untoldFront_ = nullptr;
  bool nothingFocused_ = false;
  bool frontHeld_ = false;
  std::vector<FrontAnswer> heldFront_;
  std::size_t frontReadings_ = 0;
  void answerFront(FrontAnswer answer);
  // The bundle found on disk at `bundleURL`, installed under its
  // identifier; none when it does not open, names no identifier, or the
  // identifier belongs to a bundle installed otherwise.
  SimulatedBundle *learnBundle(const std::filesystem::path &bundleURL);
  // Walks the application folders, learning every bundle found.
  void discoverApplications();
  // The installed bundle with this identifier, dropping one learnt from
  // disk whose folder has gone since.
  SimulatedBundle *knownBundle(std::string_view bundleIdentifier);
  void notifyWorkspace(WorkspaceEvent event, const std::optional<RunningApplication> &application);
  // Brings the application to the front now, or after its activation
  // delay if it still runs then.
  void bringForward(SimulatedApplication &application);
  // The open's work, posted to the main executor after the bundle's open
  // delay, if any.
  void scheduleOpen(const std::filesystem::path &applicationURL, const OpenConfiguration &configuration,
                    OpenApplicationCompletion completion);
  // The known bundle that claims `scheme`; the last installed wins, as a
  // later install of a claimant takes the scheme over.
  SimulatedBundle *claimingBundle(std::string_view scheme);
  // The open's work once its delay, if any, has passed.
  void completeOpen(const std::filesystem::path &applicationURL, const OpenConfiguration &configuration,
                    const OpenApplicationCompletion &completion);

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
  std::vector<std::filesystem::path> applicationFolders_;
  // The identifiers of the bundles learnt from disk.
  std::set<std::string, std::less<>> learnt_;
};

} // namespace vesk::platform
