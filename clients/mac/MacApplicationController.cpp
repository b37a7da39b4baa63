#include "clients/mac/MacApplicationController.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "clients/mac/ApplicationIconRenderer.h"
#include "core/Error.h"
#include "core/QueueFactory.h"
#include "core/Task.h"
#include "core/Unicode.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

// What an open's wait for its window came to. Out of the anonymous
// namespace: a task's frame, which holds it, has external linkage.
namespace detail {
struct ActivationWait {
  bool inFront = false;
  // The last reading: where it named no application (a window in front
  // the desktop does not name) or could not tell, whether the launch came
  // forward cannot be seen.
  platform::FrontReading last;
};
} // namespace detail

namespace {

using detail::ActivationWait;
using domain::ControllerActionFailure;

constexpr std::uint32_t missingApplicationLine = 173;
constexpr std::uint32_t openFailedLine = 192;
constexpr std::uint32_t noApplicationLine = 200;
constexpr std::uint32_t notFrontmostLine = 245;
constexpr std::uint32_t frontUnseenLine = 246;

const std::string *stringItem(plist_t dictionary, const char *key, std::string &storage) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING)
    return nullptr;
  std::uint64_t length = 0;
  const char *text = plist_get_string_ptr(node, &length);
  if (!text)
    return nullptr;
  storage.assign(text, static_cast<std::size_t>(length));
  return &storage;
}

// A reading of the window in front, as a task awaits it.
std::function<void(std::function<void(platform::FrontReading)>)> readingOf(platform::Workspace &workspace) {
  return [&workspace](std::function<void(platform::FrontReading)> done) {
    workspace.readFront([done = std::move(done)](const platform::FrontReading &read) { done(read); });
  };
}

// In front by the application whose window a reading found in front: the
// requested identifier, or the opened process (where the desktop names a
// window's application otherwise than the launch did).
bool cameForward(const platform::FrontReading &reading, const platform::RunningApplication &opened,
                 const std::string &bundleIdentifier) {
  if (!reading.isWindow() || !reading.application)
    return false;
  return reading.application->bundleIdentifier == bundleIdentifier ||
         (opened.processIdentifier > 0 && reading.application->processIdentifier == opened.processIdentifier);
}

// Waits for the opened application to come to the front: a check at once,
// then one 100 ms after each check is answered, until 3 s from the open
// (`activationWaitBound`) on the main executor's clock, asking it to
// activate again at the first check past 0.5 s and the first past 1.5 s.
// Each check is a reading of the window in front, counted within the 3 s:
// a reading slow to answer (an application that does not answer) leaves
// fewer checks, never a longer wait. A reading that ends past the bound
// is still taken where it found the application in front. The workspace
// outlives every launch (the controller's contract).
core::Task<ActivationWait> waitUntilFrontmost(core::Executor &main, platform::Workspace &workspace,
                                              platform::RunningApplication opened, std::string bundleIdentifier) {
  const pid_t processIdentifier = opened.processIdentifier;
  const auto began = main.now();
  const auto deadline = began + MacApplicationController::activationWaitBound;
  ActivationWait wait;
  auto first = readingOf(workspace);
  wait.last = co_await core::awaitCallback<platform::FrontReading>(std::move(first));
  if (cameForward(wait.last, opened, bundleIdentifier)) {
    wait.inFront = true;
    co_return wait;
  }
  const core::Nanoseconds activations[] = {MacApplicationController::activationPollInterval * 5,
                                           MacApplicationController::activationPollInterval * 15};
  std::size_t activated = 0;
  for (;;) {
    co_await core::delay(std::min<core::Nanoseconds>(MacApplicationController::activationPollInterval,
                                                     std::max<core::Nanoseconds>(deadline - main.now(), {})));
    if (main.now() >= deadline)
      co_return wait;
    auto reading = readingOf(workspace);
    wait.last = co_await core::awaitCallback<platform::FrontReading>(std::move(reading));
    if (cameForward(wait.last, opened, bundleIdentifier)) {
      wait.inFront = true;
      co_return wait;
    }
    if (activated < std::size(activations) && main.now() - began >= activations[activated]) {
      ++activated;
      // A launch that named no process (the desktop started it through
      // another one) is followed by its identifier alone.
      pid_t target = processIdentifier;
      if (target == 0)
        if (auto running = workspace.runningApplications(bundleIdentifier); !running.empty())
          target = running.front().processIdentifier;
      if (target != 0)
        workspace.activate(target, platform::activationOptions::none);
    }
  }
}

} // namespace

MacHostApplication MacHostApplication::current() {
  return MacHostApplication{platform::mainBundle(), platform::programDirectory(), getpid()};
}

std::string applicationDisplayName(const platform::BundleInfo &info, const std::filesystem::path &url) {
  if (auto name = info.string(platform::bundleDisplayNameKey))
    return *name;
  if (auto name = info.string(platform::bundleNameKey))
    return *name;
  auto fileName = url.filename();
  if (fileName.extension() == ".app")
    return fileName.stem().string();
  return fileName.string();
}

std::string applicationIconToken(const std::string &bundleIdentifier, const std::filesystem::path &url) {
  std::int64_t seconds = 0;
  if (auto date = platform::contentModificationDate(url)) {
    double since = std::trunc(core::secondsSince1970(*date));
    // A date beyond what the token can say counts as unreadable.
    if (std::isfinite(since) && std::fabs(since) < 9.0e18)
      seconds = static_cast<std::int64_t>(since);
  }
  return bundleIdentifier + ":" + std::to_string(seconds);
}

std::vector<std::filesystem::path> MacApplicationController::defaultCatalogRoots() {
  return {"/System/Applications", "/Applications", platform::homeDirectory() / "Applications"};
}

MacApplicationController::MacApplicationController(
    platform::Workspace &workspace, platform::UserDefaults &defaults, core::Executor &mainExecutor,
    std::shared_ptr<HostWindowOpener> windowOpener, MacHostApplication host,
    std::optional<std::filesystem::path> dockPreferencesURL,
    std::optional<std::vector<std::filesystem::path>> catalogRoots, core::QueueFactory makeQueue)
    : workspace_(workspace), defaults_(defaults), main_(mainExecutor), windowOpener_(std::move(windowOpener)),
      host_(std::move(host)), makeQueue_(std::move(makeQueue)) {
  const auto home = platform::homeDirectory();
  dockPreferencesURL_ = dockPreferencesURL ? std::move(*dockPreferencesURL)
                                           : home / "Library/Preferences/com.apple.dock.plist";
  catalogRoots_ = catalogRoots ? std::move(*catalogRoots) : defaultCatalogRoots();
  listsItsApplications_ = workspace_.listedApplications(false).has_value();

  // A stored list wins; without one the Dock's recent tiles seed the list,
  // which is written only once an application is used.
  auto stored = defaults_.stringArray(recentBundleIdentifiersKey);
  recent_ = stored && !stored->empty() ? std::move(*stored) : dockIdentifiers("recent-apps");
  if (recent_.size() > maximumRecentApplications)
    recent_.resize(maximumRecentApplications);

  observer_ = workspace_.observe(
      platform::WorkspaceEvent::applicationDidActivate,
      [this](platform::WorkspaceEvent, const std::optional<platform::RunningApplication> &application) {
        if (application && application->activationPolicy == platform::ActivationPolicy::regular &&
            application->bundleIdentifier)
          recordRecentApplication(*application->bundleIdentifier);
        if (onActiveApplicationChange)
          onActiveApplicationChange(application ? application->bundleIdentifier : std::nullopt);
      });
}

std::vector<std::string> MacApplicationController::dockBundleIdentifiers(std::string_view data,
                                                                         std::string_view key) {
  auto tree = platform::parsePropertyList(data);
  auto root = static_cast<plist_t>(tree.get());
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return {};
  std::string keyText(key);
  plist_t tiles = plist_dict_get_item(root, keyText.c_str());
  if (!tiles || plist_get_node_type(tiles) != PLIST_ARRAY)
    return {};
  const std::uint32_t count = plist_array_get_size(tiles);
  // Every tile must be a dictionary, or the list is not the Dock's.
  for (std::uint32_t index = 0; index < count; ++index) {
    plist_t tile = plist_array_get_item(tiles, index);
    if (!tile || plist_get_node_type(tile) != PLIST_DICT)
      return {};
  }
  std::vector<std::string> identifiers;
  std::set<std::string, std::less<>> seen;
  std::string storage;
  for (std::uint32_t index = 0; index < count; ++index) {
    plist_t tileData = plist_dict_get_item(plist_array_get_item(tiles, index), "tile-data");
    if (!tileData || plist_get_node_type(tileData) != PLIST_DICT)
      continue;
    const std::string *identifier = stringItem(tileData, "bundle-identifier", storage);
    if (identifier && seen.insert(*identifier).second)
      identifiers.push_back(*identifier);
  }
  return identifiers;
}

std::vector<std::string> MacApplicationController::dockIdentifiers(std::string_view key) const {
  // A desktop that keeps its dock in its settings has favourites there and
  // no recent tiles.
  if (auto favourites = workspace_.favouriteApplications())
    return key == "persistent-apps" ? std::move(*favourites) : std::vector<std::string>();
  // Another program writes the file; it is read and parsed again only when
  // it is another file or its size or times moved, so the adapter's poll
  // and every catalogue cost a stat, not a parse.
  struct stat status {};
  if (::stat(dockPreferencesURL_.c_str(), &status) != 0) {
    dockFile_.reset();
    return {};
  }
  DockFileStamp stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
  if (!dockFile_ || dockFile_->stamp != stamp)
    dockFile_ = DockFile{stamp, {}};
  auto &identifiers = dockFile_->identifiersByKey[std::string(key)];
  if (!identifiers) {
    ++dockReads_;
    auto bytes = platform::readFile(dockPreferencesURL_, maximumDockPreferencesBytes);
    identifiers = bytes ? dockBundleIdentifiers(*bytes, key) : std::vector<std::string>();
  }
  return *identifiers;
}

void MacApplicationController::recordRecentApplication(const std::string &bundleIdentifier) {
  if (bundleIdentifier.empty())
    return;
  std::erase(recent_, bundleIdentifier);
  recent_.insert(recent_.begin(), bundleIdentifier);
  if (recent_.size() > maximumRecentApplications)
    recent_.resize(maximumRecentApplications);
  defaults_.setStringArray(recentBundleIdentifiersKey, recent_);
}

namespace {

// The catalogue's order: by name ignoring case, then by identifier.
bool inCatalogOrder(const domain::MacApplicationDescriptor &a, const domain::MacApplicationDescriptor &b) {
  if (int names = core::unicode::compareCaseInsensitive(a.displayName, b.displayName); names != 0)
    return names < 0;
  return a.bundleIdentifier < b.bundleIdentifier;
}

// The descriptor of the application at `url`, noting where it and its icon
// token lead.
template <class Build>
domain::MacApplicationDescriptor describe(Build &build, const std::string &bundleIdentifier,
                                          const platform::BundleInfo &info, const std::filesystem::path &url) {
  domain::MacApplicationDescriptor descriptor{bundleIdentifier, applicationDisplayName(info, url),
                                              applicationIconToken(bundleIdentifier, url), true};
  build.urls[bundleIdentifier] = url;
  build.iconTokens[descriptor.iconToken] = url;
  return descriptor;
}

// One descriptor per identifier (the last found wins), in the catalogue's
// order.
std::vector<domain::MacApplicationDescriptor>
inOrder(std::map<std::string, domain::MacApplicationDescriptor> descriptors) {
  std::vector<domain::MacApplicationDescriptor> catalog;
  catalog.reserve(descriptors.size());
  for (auto &[identifier, descriptor] : descriptors)
    catalog.push_back(std::move(descriptor));
  std::sort(catalog.begin(), catalog.end(), inCatalogOrder);
  return catalog;
}

} // namespace

MacApplicationController::~MacApplicationController() {
  catalogStop_.request_stop();
  catalogQueue_.reset();
}

void MacApplicationController::scanRoot(const std::filesystem::path &root,
                                        std::map<std::string, domain::MacApplicationDescriptor> &descriptors,
                                        CatalogBuild &build) {
  // A folder the walk cannot read is left; the rest of the root is still
  // scanned.
  platform::forEachApplicationBundleURL(root, [&descriptors, &build](const std::filesystem::path &path) {
    auto bundle = platform::ApplicationBundle::open(path);
    if (!bundle)
      return;
    auto identifier = bundle->info.identifier();
    if (!identifier || identifier->empty())
      return;
    if (bundle->info.value("LSBackgroundOnly").isTrue() || bundle->info.value("LSUIElement").isTrue())
      return;
    descriptors[*identifier] = describe(build, *identifier, bundle->info, path);
  });
}

MacApplicationController::CatalogBuild
MacApplicationController::buildListedCatalog(const std::vector<platform::ListedApplication> &listed,
                                             const std::stop_token &stop) {
  CatalogBuild build;
  std::map<std::string, domain::MacApplicationDescriptor> descriptors;
  for (const auto &application : listed) {
    if (stop.stop_requested())
      return {};
    if (!application.identifier.empty())
      descriptors[application.identifier] = describe(build, application.identifier, application.info,
                                                     application.location);
  }
  build.catalog = inOrder(std::move(descriptors));
  return build;
}

void MacApplicationController::adopt(CatalogBuild build) {
  // In its place by the catalogue's order, instead of an entry of the same
  // identifier.
  auto place = [&build](domain::MacApplicationDescriptor descriptor) {
    std::erase_if(build.catalog,
                  [&](const auto &entry) { return entry.bundleIdentifier == descriptor.bundleIdentifier; });
    auto at = std::upper_bound(build.catalog.begin(), build.catalog.end(), descriptor, inCatalogOrder);
    build.catalog.insert(at, std::move(descriptor));
  };
  // The host is always offered, whatever its dictionary says.
  if (auto identifier = host_.bundle.identifier(); identifier && !identifier->empty())
    place(describe(build, *identifier, host_.bundle, host_.location.value_or(std::filesystem::path())));

  auto extra = dockIdentifiers("persistent-apps");
  extra.insert(extra.end(), recent_.begin(), recent_.end());
  for (const auto &identifier : extra) {
    if (identifier.empty() || build.urls.count(identifier) != 0)
      continue;
    auto url = workspace_.urlForApplication(identifier);
    if (!url)
      continue;
    auto info = applicationInfo(*url);
    if (!info)
      continue;
    place(describe(build, identifier, *info, *url));
  }

  applicationURLsByBundleID_ = std::move(build.urls);
  iconTokens_ = std::move(build.iconTokens);
  // A build that found what the cached catalogue holds is no new reading:
  // what was made from the catalogue (the published state, thousands of
  // resources) stays as it is.
  if (cachedCatalog_ && *cachedCatalog_ == build.catalog)
    return;
  cachedCatalog_ = std::move(build.catalog);
  ++catalogReadings_;
}

const std::vector<domain::MacApplicationDescriptor> &MacApplicationController::catalog() {
  if (!cachedCatalog_)
    (void)applicationCatalog(false);
  return *cachedCatalog_;
}

std::vector<domain::MacApplicationDescriptor> MacApplicationController::applicationCatalog(bool forceRefresh) {
  if (cachedCatalog_ && !forceRefresh)
    return *cachedCatalog_;
  // A desktop that lists its applications itself is taken at its word;
  // elsewhere the application folders are walked.
  if (auto listed = workspace_.listedApplications(forceRefresh)) {
    adopt(buildListedCatalog(*listed, {}));
    return *cachedCatalog_;
  }
  CatalogBuild build;
  std::map<std::string, domain::MacApplicationDescriptor> descriptors;
  for (const auto &root : catalogRoots_)
    scanRoot(root, descriptors, build);
  build.catalog = inOrder(std::move(descriptors));
  adopt(std::move(build));
  return *cachedCatalog_;
}

void MacApplicationController::rebuildCatalog(core::Work built) {
  if (!listsItsApplications_) {
    cachedCatalog_.reset();
    return built();
  }
  rebuildListed([built = std::move(built)](bool inPlace) {
    if (inPlace)
      built();
  });
}

void MacApplicationController::stop() {
  catalogStop_.request_stop();
  // Nothing is started once the host stops; each launch still waiting is
  // answered once.
  auto waiting = std::exchange(waitingLaunches_, {});
  for (auto &launch : waiting)
    launch.completion(core::fail(ControllerActionFailure::internalFailure, "The host is stopping"));
}

void MacApplicationController::rebuildListed(std::function<void(bool inPlace)> done) {
  // A burst of readings (a package installing its entries) costs one
  // rebuild in flight and one after it, not one each.
  rebuildWaiters_.push_back(std::move(done));
  if (!rebuilding_)
    startRebuild();
}

void MacApplicationController::startRebuild() {
  auto waiters = std::exchange(rebuildWaiters_, {});
  auto finish = [this, alive = std::weak_ptr<bool>(alive_)](std::vector<std::function<void(bool)>> done,
                                                             bool inPlace) {
    if (alive.expired())
      return;
    rebuilding_ = false;
    for (auto &waiter : done)
      waiter(inPlace);
    if (!rebuilding_ && !rebuildWaiters_.empty())
      startRebuild();
  };
  if (!catalogQueue_) {
    auto made = makeQueue_("vesk.mac.catalogue");
    if (!made) {
      // No thread to build on (the user's process count used up): the
      // catalogue stays as it was, and the next rebuild asks again.
      logger_.error(__LINE__);
      for (auto &waiter : waiters)
        waiter(false);
      return;
    }
    catalogQueue_ = std::move(*made);
  }
  rebuilding_ = true;
  // A stop asked before ends only the builds it found.
  if (catalogStop_.stop_requested())
    catalogStop_ = std::stop_source();
  core::start(
      main_, rebuildListedCatalog(),
      [finish, waiters = std::move(waiters)](core::TaskResult<void> result) mutable {
        finish(std::move(waiters), static_cast<bool>(result));
      },
      catalogStop_.get_token());
}

core::Task<void> MacApplicationController::rebuildListedCatalog() {
  std::weak_ptr<bool> alive = alive_;
  co_await core::resumeOn(*catalogQueue_);
  const std::stop_token stop = co_await core::currentStopToken();
  auto listed = workspace_.listedApplications(false);
  auto build = listed ? buildListedCatalog(*listed, stop) : CatalogBuild{};
  co_await core::resumeOn(main_);
  if (alive.expired() || stop.stop_requested())
    co_return;
  adopt(std::move(build));
}

std::optional<domain::MacApplicationIcon> MacApplicationController::iconPNGData(const std::string &token) {
  auto found = iconTokens_.find(token);
  if (found == iconTokens_.end())
    return std::nullopt;
  auto icon = workspace_.iconForFile(found->second);
  if (!icon)
    return std::nullopt;
  auto png = renderIconPNG(*icon, iconSide);
  if (!png)
    return std::nullopt;
  return domain::MacApplicationIcon{token, std::move(*png)};
}

std::optional<std::string> MacApplicationController::displayName(const std::string &bundleIdentifier) {
  auto url = workspace_.urlForApplication(bundleIdentifier);
  if (!url)
    return std::nullopt;
  auto info = applicationInfo(*url);
  if (!info)
    return std::nullopt;
  return applicationDisplayName(*info, *url);
}

std::optional<platform::BundleInfo> MacApplicationController::applicationInfo(const std::filesystem::path &url) {
  if (listsItsApplications_)
    return workspace_.bundleInfo(url);
  auto bundle = platform::ApplicationBundle::open(url);
  if (!bundle)
    return std::nullopt;
  return std::move(bundle->info);
}

void MacApplicationController::activateApplication(const std::string &bundleIdentifier,
                                                   const std::optional<core::Uuid> &,
                                                   ActivationCompletion completion) {
  if (auto hostIdentifier = host_.bundle.identifier();
      hostIdentifier && !hostIdentifier->empty() && *hostIdentifier == bundleIdentifier) {
    workspace_.activate(host_.processIdentifier, platform::activationOptions::none);
    if (windowOpener_)
      windowOpener_->open();
    completion({});
    return;
  }
  if (applicationURLsByBundleID_.count(bundleIdentifier) == 0) {
    // Found installed nowhere a moment ago: the same answer, from the
    // time it was found (asking again does not extend it).
    if (recentlyMissing(bundleIdentifier))
      return answerMissing(std::move(completion));
    if (listsItsApplications_) {
      // An application installed a moment ago is in no reading yet: the
      // launch waits for one that began after it was asked for (shared
      // with every launch asked for before that reading began), then for
      // the catalogue built from it on its own queue (thousands of entries
      // would hold the main executor for tens of milliseconds).
      if (waitingLaunches_.size() >= maximumWaitingLaunches)
        return completion(core::fail(ControllerActionFailure::internalFailure, std::string(tooManyWaitingText)));
      const auto ticket = nextLaunchTicket_++;
      waitingLaunches_.push_back({bundleIdentifier, std::move(completion), ticket, std::nullopt});
      workspace_.rereadListedApplications([this, alive = std::weak_ptr<bool>(alive_), ticket](std::uint64_t reading) {
        if (!alive.expired())
          listingRead(ticket, reading);
      });
      return;
    }
    applicationCatalog(true);
  }
  openApplication(bundleIdentifier, std::move(completion));
}

void MacApplicationController::answerMissing(ActivationCompletion completion) {
  logger_.error(missingApplicationLine);
  // Where the desktop has no applications at all (no display), that this
  // one is not installed would not be true: the reason is told.
  if (auto why = workspace_.unavailableReason())
    return completion(core::Unexpected(domain::ControllerActionError(
        ControllerActionFailure::applicationMissing, core::notAvailableSentence("Applications", *why))));
  completion(macFailure(ControllerActionFailure::applicationMissing));
}

bool MacApplicationController::recentlyMissing(const std::string &bundleIdentifier) {
  const auto now = main_.now();
  std::erase_if(missing_, [now](const auto &entry) { return now - entry.second >= unknownIdentifierAnswerShared; });
  return missing_.contains(bundleIdentifier);
}

void MacApplicationController::listingRead(std::uint64_t ticket, std::uint64_t reading) {
  listingReading_ = std::max(listingReading_, reading);
  // A launch answered meanwhile (the host stopped) is no longer here.
  for (auto &launch : waitingLaunches_)
    if (launch.ticket == ticket)
      launch.reading = reading;
  buildForWaitingLaunches();
}

void MacApplicationController::releaseBuiltLaunches() {
  std::vector<WaitingLaunch> ready;
  std::erase_if(waitingLaunches_, [&](WaitingLaunch &launch) {
    if (!launch.reading || *launch.reading > builtFromReading_)
      return false;
    ready.push_back(std::move(launch));
    return true;
  });
  for (auto &launch : ready)
    openApplication(launch.bundleIdentifier, std::move(launch.completion));
}

void MacApplicationController::buildForWaitingLaunches() {
  if (buildingForLaunches_)
    return;
  const bool due = std::any_of(waitingLaunches_.begin(), waitingLaunches_.end(), [this](const WaitingLaunch &launch) {
    return launch.reading && *launch.reading > builtFromReading_;
  });
  if (!due)
    return releaseBuiltLaunches();
  buildingForLaunches_ = true;
  const auto target = listingReading_;
  // Whether in place or not (the host stopped, and answered the launches;
  // or no thread was to be had), the launches go on with what is known.
  rebuildListed([this, target](bool) {
    buildingForLaunches_ = false;
    builtFromReading_ = std::max(builtFromReading_, target);
    releaseBuiltLaunches();
    buildForWaitingLaunches();
  });
}

void MacApplicationController::openApplication(const std::string &bundleIdentifier, ActivationCompletion completion) {
  auto url = workspace_.urlForApplication(bundleIdentifier);
  if (!url) {
    if (auto scanned = applicationURLsByBundleID_.find(bundleIdentifier);
        scanned != applicationURLsByBundleID_.end())
      url = scanned->second;
  }
  if (!url) {
    if (missing_.size() >= maximumRememberedMissing)
      missing_.erase(std::min_element(missing_.begin(), missing_.end(), [](const auto &a, const auto &b) {
        return a.second < b.second;
      }));
    missing_[bundleIdentifier] = main_.now();
    return answerMissing(std::move(completion));
  }
  platform::OpenConfiguration configuration;
  configuration.activates = true;
  configuration.createsNewApplicationInstance = false;
  configuration.allowsRunningApplicationSubstitution = true;
  // Named now, for the sentence of a launch that does not come forward.
  const std::string name = displayName(bundleIdentifier).value_or(bundleIdentifier);
  // The report needs nothing of the controller, so a launch finishes even
  // when the controller has gone.
  workspace_.openApplication(
      *url, configuration,
      [workspace = &workspace_, main = &main_, logger = logger_, bundleIdentifier, name,
       completion = std::move(completion)](
          core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError> opened) mutable {
        if (!opened) {
          logger.error(openFailedLine);
          completion(macFailure(ControllerActionFailure::internalFailure));
          return;
        }
        if (!*opened) {
          logger.error(noApplicationLine);
          completion(macFailure(ControllerActionFailure::internalFailure));
          return;
        }
        core::start(*main, waitUntilFrontmost(*main, *workspace, **opened, bundleIdentifier),
                    [workspace, logger, bundleIdentifier, name, launched = **opened,
                     completion = std::move(completion)](core::TaskResult<ActivationWait> wait) {
                      // Where no window can be named in front (a Wayland
                      // application that publishes no accessibility), the
                      // launch is answered opened, and the journal says
                      // that its coming forward could not be seen.
                      const bool unseen =
                          wait && !wait->inFront && wait->last.isWindow() && !wait->last.application;
                      workspace->openEnded(launched);
                      if (wait && wait->inFront) {
                        completion({});
                        return;
                      }
                      // Which window is in front could not be told at the
                      // end (a reading failed, or the application in front
                      // does not answer): that the launch came forward
                      // would be a guess.
                      if (wait && wait->last.kind == platform::FrontReading::Kind::cannotBeTold) {
                        logger.error(notFrontmostLine);
                        completion(core::fail(ControllerActionFailure::internalFailure,
                                              name + " opened, but which window is in front cannot be told: " +
                                                  wait->last.why));
                        return;
                      }
                      if (unseen) {
                        logger.warning(frontUnseenLine);
                        completion({});
                        return;
                      }
                      // Says which of the two it was (the sentence is the
                      // failure's cause in the journal): the program runs
                      // (its window is there) but did not come forward, or
                      // nothing of it showed within the bound.
                      const bool running = !workspace->runningApplications(bundleIdentifier).empty();
                      logger.error(notFrontmostLine);
                      completion(core::fail(ControllerActionFailure::internalFailure,
                                            running ? name + " opened but could not be brought to the front"
                                                    : name + " did not open a window within 3 seconds"));
                    });
      });
}

} // namespace vesk::clients
