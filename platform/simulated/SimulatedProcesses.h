#pragma once

// The simulated desktop's table of applications: those installed (bundles
// that opening can launch) and those running, with the frontmost one. Every
// simulated desktop service works on this one table, so that an application
// launched through the workspace answers Accessibility calls and receives
// posted events.
//
// It is confined to the main executor, like the services it stands for.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/Time.h"
#include "platform/simulated/SimulatedRecord.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/input/InputEvents.h"
#include "platform/simulated/SimulatedElement.h"
#include "platform/workspace/Workspace.h"

namespace vesk::platform {

class SimulatedApplication {
public:
  // Called for every event that reaches the application: posted to its
  // process, or to the system while it is frontmost.
  using EventHandler = std::function<void(SimulatedApplication &application, const InputEvent &event)>;

  pid_t processIdentifier() const { return info_.processIdentifier; }
  const std::string &bundleIdentifier() const { return bundleIdentifier_; }
  const RunningApplication &info() const { return info_; }
  // The application element; windows go below it.
  const SimulatedElementRef &root() const { return root_; }

  void onEvent(EventHandler handler) { eventHandler_ = std::move(handler); }
  const EventHandler &eventHandler() const { return eventHandler_; }
  // Keyboard events (and any others) the application received, in order.
  // The newest of them, as SimulatedRecord keeps them.
  const std::vector<InputEvent> &receivedEvents() const { return received_.entries(); }
  // When false, activating the application leaves another one in front.
  void setComesForwardOnActivate(bool flag) { comesForward_ = flag; }
  bool comesForwardOnActivate() const { return comesForward_; }
  // When true, the application refuses to be activated: the workspace's
  // activate answers false and nothing changes (opening it still brings it
  // forward).
  void setRefusesActivation(bool flag) { refusesActivation_ = flag; }
  bool refusesActivation() const { return refusesActivation_; }
  // An application that comes forward does so only once this much time has
  // passed on the main executor's clock after an accepted activation or an
  // open; none comes forward at once.
  void setActivationDelay(std::optional<core::Nanoseconds> delay) { activationDelay_ = delay; }
  std::optional<core::Nanoseconds> activationDelay() const { return activationDelay_; }
  void setActivationPolicy(ActivationPolicy policy) { info_.activationPolicy = policy; }
  void setHidden(bool flag) { info_.isHidden = flag; }
  // Some applications have no localized name.
  void clearLocalizedName() { info_.localizedName.reset(); }
  // When the application was launched; none when the system cannot tell.
  void setLaunchDate(std::optional<core::Date> date) { info_.launchDate = date; }
  // An application is finished launching once its start-up has run.
  void setFinishedLaunching(bool flag) { info_.isFinishedLaunching = flag; }
  // When false, the application ignores requests to quit (a modal sheet, a
  // hung process): only SimulatedProcesses::terminate ends it.
  void setQuitsWhenAsked(bool flag) { quitsWhenAsked_ = flag; }
  bool quitsWhenAsked() const { return quitsWhenAsked_; }

private:
  friend class SimulatedProcesses;
  friend class SimulatedInputEvents;

  // Records the event, then lets the application react to it.
  void receive(const InputEvent &event);

  std::string bundleIdentifier_;
  RunningApplication info_;
  SimulatedElementRef root_;
  EventHandler eventHandler_;
  SimulatedRecord<InputEvent> received_;
  bool comesForward_ = true;
  bool refusesActivation_ = false;
  std::optional<core::Nanoseconds> activationDelay_;
  bool quitsWhenAsked_ = true;
};

struct SimulatedApplicationSpec {
  std::string bundleIdentifier;
  std::string name;
  // 0 takes the next free process identifier.
  pid_t processIdentifier = 0;
  std::optional<std::filesystem::path> bundleURL;
};

struct SimulatedBundle {
  std::string bundleIdentifier;
  std::filesystem::path url;
  BundleInfo info;
  // Builds the interface of a newly launched instance.
  std::function<void(SimulatedApplication &)> onLaunch;
  // The error the next open of the bundle completes with.
  std::optional<std::string> nextOpenError;
  // How long an instance that opening launches takes to finish launching,
  // on the main executor's clock; none finishes at once.
  std::optional<core::Nanoseconds> launchDuration;
  // How long an open waits, on the main executor's clock, before it
  // launches or brings forward and completes; none answers at once.
  std::optional<core::Nanoseconds> openDelay;
};

class SimulatedProcesses {
public:
  // Launches, ends and changes of the frontmost application, as the
  // workspace announces them.
  using ChangeHandler =
      std::function<void(WorkspaceEvent event, const RunningApplication &application)>;

  SimulatedProcesses();
  ~SimulatedProcesses();
  SimulatedProcesses(const SimulatedProcesses &) = delete;
  SimulatedProcesses &operator=(const SimulatedProcesses &) = delete;

  // Starts an application (not necessarily installed) and puts it in front
  // when none is. Its application element gets role "AXApplication" and
  // the name as "AXTitle", and accepts "AXManualAccessibility".
  SimulatedApplication &launch(const SimulatedApplicationSpec &spec);
  SimulatedApplication &launch(std::string bundleIdentifier, std::string name,
                               pid_t processIdentifier = 0);
  // Any application launched here, ended ones too.
  SimulatedApplication *application(pid_t processIdentifier);
  // The first running application with this identifier.
  SimulatedApplication *application(std::string_view bundleIdentifier);
  // The application while it runs.
  SimulatedApplication *runningApplicationRecord(pid_t processIdentifier);
  // Launch order, ended applications too.
  const std::vector<std::unique_ptr<SimulatedApplication>> &applications() const {
    return applications_;
  }
  // Ends the application: its elements stop answering, and observers hear
  // of the termination.
  void terminate(pid_t processIdentifier);
  // Makes a running application the frontmost one, active and unhidden.
  void bringToFront(pid_t processIdentifier);
  std::optional<pid_t> frontmostProcess() const { return frontmost_; }

  // Installs a bundle: opening its URL launches it (running `onLaunch` to
  // build its interface) or brings its running instance forward.
  void install(std::string bundleIdentifier, std::filesystem::path bundleURL, BundleInfo info,
               std::function<void(SimulatedApplication &)> onLaunch = {});
  void uninstall(std::string_view bundleIdentifier);
  SimulatedBundle *installedBundle(std::string_view bundleIdentifier);
  // In the order of installation.
  std::vector<SimulatedBundle> &installedBundles() { return installed_; }

  // One listener: the simulated workspace.
  void onChange(ChangeHandler handler) { changed_ = std::move(handler); }

  // Launches from now on get this clock's date as their launch date;
  // without a clock their launch date is unknown.
  void setLaunchClock(core::WallClock clock) { launchClock_ = std::move(clock); }
  // The limit of every application's record of received events, launched
  // or still to launch.
  void setRecordLimit(std::optional<std::size_t> limit);

private:
  void announce(WorkspaceEvent event, const SimulatedApplication &application);

  std::vector<std::unique_ptr<SimulatedApplication>> applications_;
  std::vector<SimulatedBundle> installed_;
  pid_t nextProcessIdentifier_ = 1000;
  std::optional<pid_t> frontmost_;
  ChangeHandler changed_;
  core::WallClock launchClock_;
  std::optional<std::size_t> recordLimit_ = SimulatedRecord<InputEvent>::defaultLimit;
};

} // namespace vesk::platform
