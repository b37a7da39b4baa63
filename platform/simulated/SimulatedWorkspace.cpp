/*
 * Acts as a workspace over the shared process table: queries read the table directly, while opens,
 * quits, front readings and observer calls are posted to the main executor. An open passes through
 * scheduleOpen and completeOpen, which launches or reuses an instance and may bring it forward.
 * Changes in the table come back through onChange and go out through notifyWorkspace. Bundles are
 * either installed explicitly or learnt from disk, and learnt_ marks those that may be replaced or
 * dropped. Nothing here takes a lock, so the state has to stay on one thread.
 */
#include "platform/simulated/SimulatedWorkspace.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/URLReader.h"
#include "platform/bundle/ApplicationBundle.h"
#include "platform/workspace/UntoldFront.h"

namespace vesk::platform {

SimulatedWorkspace::SimulatedWorkspace(SimulatedProcesses &processes, core::Executor &mainExecutor)
    : processes_(processes), main_(mainExecutor) {
  processes_.onChange([this](WorkspaceEvent event, const RunningApplication &application) {
    notifyWorkspace(event, application);
  });
}

// Pending front readings hold their own share of the flag, so it outlives the workspace; setting
// it to false is what tells them to stop.
SimulatedWorkspace::~SimulatedWorkspace() {
  *alive_ = false;
  // The table must not keep a callback that captures this workspace.
  processes_.onChange({});
}

std::optional<std::string>
SimulatedWorkspace::installApplication(const std::filesystem::path &bundleURL,
                                       std::function<void(SimulatedApplication &)> onLaunch) {
  auto bundle = ApplicationBundle::open(bundleURL);
  if (!bundle)
    return std::nullopt;
  auto identifier = bundle->info.identifier();
  if (!identifier || identifier->empty())
    return std::nullopt;
  processes_.install(*identifier, bundleURL, std::move(bundle->info), std::move(onLaunch));
  // An explicit install takes the identifier over from a learnt bundle: learnBundle no longer
  // replaces it, and knownBundle no longer drops it when its folder goes.
  learnt_.erase(*identifier);
  return identifier;
}

SimulatedBundle *SimulatedWorkspace::learnBundle(const std::filesystem::path &bundleURL) {
  auto bundle = ApplicationBundle::open(bundleURL);
  if (!bundle)
    return nullptr;
  auto identifier = bundle->info.identifier();
  if (!identifier || identifier->empty())
    return nullptr;
  // The same location gives back the existing entry untouched, so its delays and pending error
  // survive another walk of the folders. A learnt identifier met at a different location is
  // installed again from there.
  if (SimulatedBundle *known = processes_.installedBundle(*identifier)) {
    if (known->url == bundleURL)
      return known;
    // A bundle installed otherwise keeps its identifier.
    if (!learnt_.contains(*identifier))
      return nullptr;
  }
  processes_.install(*identifier, bundleURL, std::move(bundle->info));
  learnt_.insert(*identifier);
  return processes_.installedBundle(*identifier);
}

void SimulatedWorkspace::discoverApplications() {
  for (const auto &folder : applicationFolders_)
    forEachApplicationBundleURL(folder, [this](const std::filesystem::path &url) { (void)learnBundle(url); });
}

SimulatedBundle *SimulatedWorkspace::knownBundle(std::string_view bundleIdentifier) {
  SimulatedBundle *bundle = processes_.installedBundle(bundleIdentifier);
  // Only learnt bundles are checked against the disk. One installed explicitly stays known even if
  // nothing exists at its location.
  if (bundle && learnt_.contains(bundleIdentifier)) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundle->url, error)) {
      processes_.uninstall(bundleIdentifier);
      // Erased through find, which accepts a string_view thanks to std::less<>; erasing by key
      // would need a std::string before C++23.
      learnt_.erase(learnt_.find(bundleIdentifier));
      return nullptr;
    }
  }
  return bundle;
}

// Does nothing for an identifier that isn't installed, as do the two setters below, so the bundle
// has to be installed or learnt first.
void SimulatedWorkspace::failNextOpen(std::string_view bundleIdentifier, std::string description) {
  if (auto *bundle = processes_.installedBundle(bundleIdentifier))
    bundle->nextOpenError = std::move(description);
}

void SimulatedWorkspace::setOpenDelay(std::string_view bundleIdentifier, core::Nanoseconds duration) {
  if (auto *bundle = processes_.installedBundle(bundleIdentifier))
    bundle->openDelay = duration;
}

void SimulatedWorkspace::setLaunchDuration(std::string_view bundleIdentifier, core::Nanoseconds duration) {
  if (auto *bundle = processes_.installedBundle(bundleIdentifier))
    bundle->launchDuration = duration;
}

std::vector<RunningApplication> SimulatedWorkspace::runningApplications() {
  std::vector<RunningApplication> running;
  for (const auto &application : processes_.applications())
    if (!application->info().isTerminated)
      running.push_back(application->info());
  return running;
}

std::vector<RunningApplication>
SimulatedWorkspace::runningApplications(std::string_view bundleIdentifier) {
  std::vector<RunningApplication> running;
  for (const auto &application : processes_.applications())
    if (!application->info().isTerminated && application->info().bundleIdentifier == bundleIdentifier)
      running.push_back(application->info());
  return running;
}

// Makes no isTerminated test, unlike the lists above: the record the table gives for this id is
// returned as it is.
std::optional<RunningApplication> SimulatedWorkspace::runningApplication(pid_t processIdentifier) {
  if (SimulatedApplication *found = processes_.application(processIdentifier))
    return found->info();
  return std::nullopt;
}

std::optional<RunningApplication> SimulatedWorkspace::frontmostApplication() {
  auto frontmost = processes_.frontmostProcess();
  if (!frontmost)
    return std::nullopt;
  return runningApplication(*frontmost);
}

void SimulatedWorkspace::holdFrontReadings(bool hold) {
  frontHeld_ = hold;
  if (hold)
    return;
  // The list is emptied before the first answer goes on, and the answers keep the order they were
  // asked in. Each is posted and reads the front when its task runs, not as it was when asked.
  for (auto &answer : std::exchange(heldFront_, {}))
    answerFront(std::move(answer));
}

void SimulatedWorkspace::readFront(FrontAnswer answer) {
  ++frontReadings_;
  if (frontHeld_) {
    heldFront_.push_back(std::move(answer));
    return;
  }
  answerFront(std::move(answer));
}

void SimulatedWorkspace::answerFront(FrontAnswer answer) {
  // The order of the cases matters. A frontmost application wins. Without one, nothing is in front
  // if windows are told or nothing has the focus. Otherwise the reader names the window, and
  // without a reader the reading is untold and unnamed.
  main_.post([this, alive = alive_, answer = std::move(answer)] {
    if (!*alive)
      return;
    if (auto frontmost = frontmostApplication())
      return answer(
          FrontReading::windowOf(*frontmost, "process " + std::to_string(frontmost->processIdentifier)));
    if (!untoldWindows_ || nothingFocused_)
      return answer(FrontReading::nothingInFront());
    if (!untoldFront_)
      return answer(untoldFrontReading(std::nullopt, {}));
    // The reader may answer after the workspace has gone, so the flag is tested again.
    untoldFront_->read([this, alive, answer](const FrontWindowRead &read) {
      if (!*alive)
        return;
      answer(untoldFrontReading(read, [this](const FrontWindow &front) {
        // A window's process need not be in the simulated table; then a record is put together
        // from the id, identifier and name that the reader gave.
        if (auto running = runningApplication(front.processIdentifier))
          return *running;
        RunningApplication named;
        named.processIdentifier = front.processIdentifier;
        named.bundleIdentifier = front.applicationIdentifier;
        named.localizedName = front.applicationName;
        return named;
      }));
    });
  });
}

std::optional<std::filesystem::path>
SimulatedWorkspace::urlForApplication(std::string_view bundleIdentifier) {
  // This may drop a learnt bundle whose folder has moved; the walk below can then find it at its
  // new place within the same call.
  SimulatedBundle *bundle = knownBundle(bundleIdentifier);
  if (!bundle && !applicationFolders_.empty()) {
    // Applications installed since the last look are found by looking again.
    discoverApplications();
    bundle = knownBundle(bundleIdentifier);
  }
  if (bundle)
    return bundle->url;
  return std::nullopt;
}

// Installed bundles come first, so one with no folder on disk still has its information. Paths
// compare by spelling, so another spelling of the same folder falls through to the disk. Opening a
// bundle here doesn't learn it.
std::optional<BundleInfo> SimulatedWorkspace::bundleInfo(const std::filesystem::path &bundleURL) {
  for (const auto &bundle : processes_.installedBundles())
    if (bundle.url == bundleURL)
      return bundle.info;
  if (auto bundle = ApplicationBundle::open(bundleURL))
    return std::move(bundle->info);
  return std::nullopt;
}

std::optional<RGBAImage> SimulatedWorkspace::iconForFile(const std::filesystem::path &path) {
  // An entry that failFileIcon set to none is found too, so the path has no icon even if the file
  // exists.
  if (auto found = fileIcons_.find(path); found != fileIcons_.end())
    return found->second;
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    return std::nullopt;
  constexpr std::uint32_t side = 32;
  // An opaque mid grey: 32 x 32 x 4 = 4096 bytes, with 128 in each colour and 255 in alpha.
  RGBAImage generic{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::size_t index = 0; index < generic.pixels.size(); index += 4) {
    generic.pixels[index] = generic.pixels[index + 1] = generic.pixels[index + 2] = 128;
    generic.pixels[index + 3] = 255;
  }
  return generic;
}

void SimulatedWorkspace::openApplication(const std::filesystem::path &applicationURL,
                                         const OpenConfiguration &configuration,
                                         OpenApplicationCompletion completion) {
  // Recorded whatever the outcome. openURL calls scheduleOpen directly, so the opens it causes
  // don't appear in openRequests().
  openRequests_.add(OpenApplicationRequest{applicationURL, configuration});
  scheduleOpen(applicationURL, configuration, std::move(completion));
}

void SimulatedWorkspace::scheduleOpen(const std::filesystem::path &applicationURL,
                                      const OpenConfiguration &configuration, OpenApplicationCompletion completion) {
  // The delay is fixed now, and a later setOpenDelay leaves this open alone. A location that isn't
  // installed yet has no delay. The work keeps the location, not the bundle, so completeOpen looks
  // the bundle up afresh after the wait.
  std::optional<core::Nanoseconds> delay;
  for (const auto &candidate : processes_.installedBundles())
    if (candidate.url == applicationURL)
      delay = candidate.openDelay;
  // The system answers later, never inside the call.
  auto work = [this, alive = std::weak_ptr<bool>(alive_), applicationURL, configuration,
               completion = std::move(completion)] {
    if (alive.lock())
      completeOpen(applicationURL, configuration, completion);
  };
  if (delay)
    main_.postAfter(*delay, std::move(work));
  else
    main_.post(std::move(work));
}

void SimulatedWorkspace::completeOpen(const std::filesystem::path &applicationURL,
                                      const OpenConfiguration &configuration,
                                      const OpenApplicationCompletion &completion) {
  SimulatedBundle *bundle = nullptr;
  for (auto &candidate : processes_.installedBundles())
    if (candidate.url == applicationURL)
      bundle = &candidate;
  // An application opened by its location alone is learnt here, without any application folder
  // being set.
  if (!bundle)
    bundle = learnBundle(applicationURL);
  if (!bundle) {
    completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed,
                                               "The application can't be found")));
    return;
  }
  // The error is cleared as it is taken, so only this open fails. It is tested before the launch,
  // so a failed open starts nothing.
  if (auto error = std::exchange(bundle->nextOpenError, std::nullopt)) {
    completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed, *error)));
    return;
  }
  // When a new instance is asked for, the lookup is skipped and another one is launched even if
  // one already runs.
  SimulatedApplication *target = nullptr;
  if (!configuration.createsNewApplicationInstance)
    target = processes_.application(std::string_view(bundle->bundleIdentifier));
  if (!target) {
    // A copy, so the function stays whole while it runs even if it reinstalls or uninstalls the
    // bundle that holds it.
    auto onLaunch = bundle->onLaunch;
    std::string name = bundle->info.string(bundleNameKey).value_or(bundle->bundleIdentifier);
    target = &processes_.launch(
        SimulatedApplicationSpec{bundle->bundleIdentifier, name, 0, applicationURL});
    if (bundle->launchDuration) {
      // Set before onLaunch and the completion run, so both meet an instance that is still
      // launching. The timer keeps the process id rather than the pointer, since the instance may
      // have ended by then.
      target->setFinishedLaunching(false);
      main_.postAfter(*bundle->launchDuration,
                      [this, alive = std::weak_ptr<bool>(alive_), pid = target->processIdentifier()] {
                        if (!alive.lock())
                          return;
                        if (SimulatedApplication *launched = processes_.application(pid))
                          launched->setFinishedLaunching(true);
                      });
    }
    if (onLaunch)
      onLaunch(*target);
  }
  // An instance that doesn't come forward still counts as opened. The completion below doesn't
  // wait for an activation delay, so it can run before the application is in front.
  if (configuration.activates && target->comesForwardOnActivate())
    bringForward(*target);
  if (openWithoutApplication_) {
    // An empty optional is a success that names no application, unlike the Unexpected values
    // above.
    completion(std::optional<RunningApplication>());
    return;
  }
  completion(std::optional<RunningApplication>(target->info()));
}

void SimulatedWorkspace::bringForward(SimulatedApplication &application) {
  auto delay = application.activationDelay();
  // Without a delay the table changes inside this call, so activate() returns with the application
  // already brought forward; with one, it returns first.
  if (!delay) {
    processes_.bringToFront(application.processIdentifier());
    return;
  }
  main_.postAfter(*delay, [this, alive = std::weak_ptr<bool>(alive_), pid = application.processIdentifier()] {
    if (alive.lock() && processes_.runningApplicationRecord(pid))
      processes_.bringToFront(pid);
  });
}

bool SimulatedWorkspace::requestTermination(pid_t processIdentifier) {
  // Recorded before the lookup, so a request for an unknown or ended process is kept as well;
  // unhide and activate do the same.
  terminations_.add(processIdentifier);
  SimulatedApplication *target = processes_.runningApplicationRecord(processIdentifier);
  if (!target)
    return false;
  if (target->quitsWhenAsked()) {
    // An application quits in its own time, never inside the request.
    main_.post([this, alive = std::weak_ptr<bool>(alive_), processIdentifier] {
      if (alive.lock())
        processes_.terminate(processIdentifier);
    });
  }
  return true;
}

bool SimulatedWorkspace::unhide(pid_t processIdentifier) {
  unhides_.add(processIdentifier);
  SimulatedApplication *target = processes_.runningApplicationRecord(processIdentifier);
  if (!target)
    return false;
  target->setHidden(false);
  return true;
}

bool SimulatedWorkspace::activate(pid_t processIdentifier, std::uint32_t options) {
  activations_.add(ActivationRequest{processIdentifier, options});
  SimulatedApplication *target = processes_.runningApplicationRecord(processIdentifier);
  // A refusal gives false, while an application that merely doesn't come forward gives true with
  // nothing moved. The options are recorded but change neither result.
  if (!target || target->refusesActivation())
    return false;
  if (target->comesForwardOnActivate())
    bringForward(*target);
  return true;
}

// Lowering the limit trims nothing by itself. With a limit of 8 on a record of 20 entries, the
// next add makes 21 and then keeps 8 - 8 / 4 = 6.
void SimulatedWorkspace::setRecordLimit(std::optional<std::size_t> limit) {
  openedURLs_.setLimit(limit);
  openRequests_.setLimit(limit);
  activations_.setLimit(limit);
  unhides_.setLimit(limit);
  terminations_.setLimit(limit);
}

SimulatedBundle *SimulatedWorkspace::claimingBundle(std::string_view scheme) {
  // Walked from the back, so if the last claimant's folder has gone, that bundle is dropped and
  // the one before it is tried.
  std::vector<std::string> claimants;
  for (const auto &bundle : processes_.installedBundles())
    if (bundle.info.claimsURLScheme(scheme))
      claimants.push_back(bundle.bundleIdentifier);
  // knownBundle drops a learnt bundle whose folder has gone, so the list is
  // walked from a copy of the identifiers.
  for (auto identifier = claimants.rbegin(); identifier != claimants.rend(); ++identifier)
    if (SimulatedBundle *bundle = knownBundle(*identifier))
      return bundle;
  return nullptr;
}

bool SimulatedWorkspace::openURL(std::string_view url) {
  openedURLs_.add(std::string(url));
  // A handler decides alone: no bundle is looked up and nothing is opened.
  if (urlHandler_)
    return urlHandler_(url);
  auto read = core::readURL(url);
  if (!read || read->scheme.empty())
    return false;
  SimulatedBundle *claimant = claimingBundle(read->scheme);
  if (!claimant && !applicationFolders_.empty()) {
    // An application installed since the last look is found by looking again.
    discoverApplications();
    claimant = claimingBundle(read->scheme);
  }
  if (!claimant)
    return false;
  // The system hands the URL over as it opens the application: launched,
  // or the running instance brought to the front, later on the main executor.
  OpenConfiguration configuration;
  configuration.activates = true;
  // The outcome is discarded, so true means that a claimant was found, not that it opened. An
  // error set with failNextOpen is used up here unseen.
  scheduleOpen(claimant->url, configuration, [](const auto &) {});
  return true;
}

void SimulatedWorkspace::announceHostDidBecomeActive() {
  notifyWorkspace(WorkspaceEvent::hostDidBecomeActive, std::nullopt);
}

Subscription SimulatedWorkspace::observe(WorkspaceEvent event, WorkspaceEventHandler handler) {
  // Ids are never reused, so a delivery still pending for a removed observer can't reach a newer
  // one.
  std::uint64_t id = nextObserver_++;
  workspaceObservers_[id] = {event, std::move(handler)};
  return Subscription([this, id, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock())
      workspaceObservers_.erase(id);
  });
}

void SimulatedWorkspace::notifyWorkspace(WorkspaceEvent event,
                                       const std::optional<RunningApplication> &application) {
  // Settles who is told at the time of the change; an observer added before the tasks run doesn't
  // hear of this event.
  std::vector<std::uint64_t> ids;
  for (const auto &[id, observer] : workspaceObservers_)
    if (observer.first == event)
      ids.push_back(id);
  // Delivered on the main executor after the change, as the system does.
  for (std::uint64_t id : ids) {
    main_.post([this, alive = std::weak_ptr<bool>(alive_), id, event, application] {
      if (!alive.lock())
        return;
      // Looked up again on delivery, so an observer removed since the change isn't called.
      auto found = workspaceObservers_.find(id);
      if (found == workspaceObservers_.end())
        return;
      // A copy, because the handler may end its own subscription and so erase this entry while it
      // runs.
      auto handler = found->second.second;
      handler(event, application);
    });
  }
}

} // namespace vesk::platform
