/*
 * Keeps the table of launched applications and installed bundles and tracks which application is
 * in front. Launching adds an entry and may bring it forward; terminating marks the entry as ended
 * but keeps it, so a lookup by process identifier still finds it. State is changed before the
 * listener is told, so the listener sees the result. An application records an event before its
 * handler runs.
 */
#include "platform/simulated/SimulatedProcesses.h"

#include <utility>

namespace vesk::platform {

void SimulatedApplication::receive(const InputEvent &event) {
  received_.add(event);
  if (eventHandler_) {
    // A copy: the handler may replace itself.
    auto handler = eventHandler_;
    handler(*this, event);
  }
}

SimulatedProcesses::SimulatedProcesses() = default;

// Ended applications keep their place in the table, so their roots are handed over here too.
SimulatedProcesses::~SimulatedProcesses() {
  std::vector<SimulatedElementRef> roots;
  for (const auto &application : applications_)
    roots.push_back(application->root_);
  detachSimulatedTrees(std::move(roots));
}

void SimulatedProcesses::setRecordLimit(std::optional<std::size_t> limit) {
  // Kept as well as applied, because launch gives it to applications started later.
  recordLimit_ = limit;
  for (const auto &application : applications_)
    application->received_.setLimit(limit);
}

SimulatedApplication &SimulatedProcesses::launch(const SimulatedApplicationSpec &spec) {
  auto application = std::make_unique<SimulatedApplication>();
  pid_t pid = spec.processIdentifier;
  // An explicit identifier does not advance the counter: launches with 0, 42 and 0 in a new table
  // get 1000, 42 and 1001.
  if (pid == 0)
    pid = nextProcessIdentifier_++;
  application->bundleIdentifier_ = spec.bundleIdentifier;
  application->info_.processIdentifier = pid;
  if (!spec.bundleIdentifier.empty())
    application->info_.bundleIdentifier = spec.bundleIdentifier;
  if (!spec.name.empty())
    application->info_.localizedName = spec.name;
  application->info_.bundleURL = spec.bundleURL;
  // A URL in the spec wins over the installed bundle's; with neither, it stays unset.
  if (!application->info_.bundleURL)
    if (auto *bundle = installedBundle(spec.bundleIdentifier))
      application->info_.bundleURL = bundle->url;
  if (launchClock_)
    application->info_.launchDate = launchClock_();
  application->received_.setLimit(recordLimit_);
  application->root_ = simulatedElement("AXApplication");
  application->root_->title(spec.name)->settable("AXManualAccessibility");
  // Taken before the move below empties the pointer. The object itself stays put on the heap when
  // the vector grows, so the returned reference lasts as long as the table.
  SimulatedApplication &launched = *application;
  applications_.push_back(std::move(application));
  // The application must already be in the table, because bringToFront looks it up there. When
  // nothing was in front, the listener hears of the activation before the launch.
  if (!frontmost_)
    bringToFront(pid);
  announce(WorkspaceEvent::applicationDidLaunch, launched);
  return launched;
}

SimulatedApplication &SimulatedProcesses::launch(std::string bundleIdentifier, std::string name,
                                                 pid_t processIdentifier) {
  return launch(SimulatedApplicationSpec{std::move(bundleIdentifier), std::move(name),
                                         processIdentifier, std::nullopt});
}

SimulatedApplication *SimulatedProcesses::application(pid_t processIdentifier) {
  for (const auto &application : applications_)
    if (application->info_.processIdentifier == processIdentifier)
      return application.get();
  return nullptr;
}

// Skips ended entries, so after a relaunch the new instance is found and not the old one.
SimulatedApplication *SimulatedProcesses::application(std::string_view bundleIdentifier) {
  for (const auto &application : applications_)
    if (!application->info_.isTerminated && application->bundleIdentifier_ == bundleIdentifier)
      return application.get();
  return nullptr;
}

SimulatedApplication *SimulatedProcesses::runningApplicationRecord(pid_t processIdentifier) {
  SimulatedApplication *found = application(processIdentifier);
  return found && !found->info_.isTerminated ? found : nullptr;
}

void SimulatedProcesses::terminate(pid_t processIdentifier) {
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return;
  target->info_.isTerminated = true;
  target->info_.isActive = false;
  target->root_->stopAnswering();
  // No other application is promoted; the front stays empty until the next launch or bringToFront.
  if (frontmost_ == processIdentifier)
    frontmost_.reset();
  announce(WorkspaceEvent::applicationDidTerminate, *target);
}

void SimulatedProcesses::bringToFront(pid_t processIdentifier) {
  SimulatedApplication *target = runningApplicationRecord(processIdentifier);
  if (!target)
    return;
  // The previous application is deactivated before the target is activated. When both are the same
  // one, the reverse order would leave it inactive.
  if (frontmost_)
    if (SimulatedApplication *previous = runningApplicationRecord(*frontmost_))
      previous->info_.isActive = false;
  frontmost_ = processIdentifier;
  target->info_.isActive = true;
  target->info_.isHidden = false;
  announce(WorkspaceEvent::applicationDidActivate, *target);
}

void SimulatedProcesses::install(std::string bundleIdentifier, std::filesystem::path bundleURL,
                                 BundleInfo info,
                                 std::function<void(SimulatedApplication &)> onLaunch) {
  // Must run before the identifier is moved from below. Installing again thus replaces the old
  // bundle, puts it last in the order and drops its pending open error and delays.
  uninstall(bundleIdentifier);
  installed_.push_back(SimulatedBundle{std::move(bundleIdentifier), std::move(bundleURL),
                                       std::move(info), std::move(onLaunch), std::nullopt,
                                       std::nullopt, std::nullopt});
}

void SimulatedProcesses::uninstall(std::string_view bundleIdentifier) {
  std::erase_if(installed_, [&](const SimulatedBundle &bundle) {
    return bundle.bundleIdentifier == bundleIdentifier;
  });
}

// The pointer leads into the vector, so do not keep it across an install or uninstall.
SimulatedBundle *SimulatedProcesses::installedBundle(std::string_view bundleIdentifier) {
  for (auto &bundle : installed_)
    if (bundle.bundleIdentifier == bundleIdentifier)
      return &bundle;
  return nullptr;
}

void SimulatedProcesses::announce(WorkspaceEvent event, const SimulatedApplication &application) {
  if (changed_)
    changed_(event, application.info());
}

} // namespace vesk::platform
