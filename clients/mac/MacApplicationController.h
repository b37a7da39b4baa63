#pragma once

// The Mac client's view of the applications on this computer: the catalogue
// of launchable applications (the desktop's own list where it keeps one, its
// desktop entries, else found in the application folders, plus the
// host itself and the Dock's and recent applications the workspace knows),
// the list of recently used applications, their icons as small PNGs, and
// launching or bringing one forward until it is in front.
//
// Everything runs on the main executor, but for the description of the
// desktop's listed applications after a reading. A launch waits for its application
// to come to the front in a task there, checking every 100 ms and asking
// once more twice, so other work of the main executor goes on between the
// checks.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "clients/HostWindowOpener.h"
#include "clients/mac/MacActionResult.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/MacApplicationDescriptor.h"
#include "observability/ObservabilityCenter.h"
#include "platform/Subscription.h"
#include "platform/bundle/ApplicationBundle.h"
#include "platform/settings/UserDefaults.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// The host program as the catalogue lists it.
struct MacHostApplication {
  platform::BundleInfo bundle;
  // The program's folder stands in for its bundle.
  std::optional<std::filesystem::path> location;
  pid_t processIdentifier = 0;

  // This process: its bundle, its folder and its process id.
  static MacHostApplication current();
};

class MacApplicationController {
public:
  static constexpr std::string_view recentBundleIdentifiersKey =
      "macApplicationController.recentBundleIdentifiers.v1";
  static constexpr std::size_t maximumRecentApplications = 6;
  static constexpr std::uint32_t iconSide = 64;
  static constexpr core::Nanoseconds activationPollInterval = std::chrono::milliseconds(100);
  // How long an open waits for its application to come to the front, from
  // the open, its readings of the window in front counted within it.
  static constexpr core::Nanoseconds activationWaitBound = std::chrono::milliseconds(3000);
  // An identifier found to be installed nowhere is answered so again,
  // without another reading, when asked for within this bound: a button
  // pressed again, or a controller that repeats its request, costs no
  // reading of thousands of entries each time.
  static constexpr core::Nanoseconds unknownIdentifierAnswerShared = std::chrono::seconds(2);
  // Launches of identifiers the catalogue does not know that wait for a
  // reading of the desktop's listing at once; each holds its answer and an
  // ask of the desktop, so a controller asking for any number of names
  // holds no more. One past them is answered at once that it cannot wait.
  static constexpr std::size_t maximumWaitingLaunches = 256;
  static constexpr std::string_view tooManyWaitingText =
      "Too many applications are being looked for at once; try again in a moment";
  // A Dock preferences file is a few hundred kilobytes at most.
  static constexpr std::size_t maximumDockPreferencesBytes = 8 << 20;

  using ActivationCompletion = std::function<void(MacActionResult<> result)>;

  // "/System/Applications", "/Applications" and the home folder's
  // "Applications", in this order.
  static std::vector<std::filesystem::path> defaultCatalogRoots();

  // The workspace, defaults and executor must outlive the controller and
  // every launch it starts. Without a Dock file or roots the defaults apply:
  // "Library/Preferences/com.apple.dock.plist" in the home folder, and
  // "/System/Applications", "/Applications" and the home folder's
  // "Applications".
  MacApplicationController(platform::Workspace &workspace, platform::UserDefaults &defaults,
                           core::Executor &mainExecutor, std::shared_ptr<HostWindowOpener> windowOpener,
                           MacHostApplication host = MacHostApplication::current(),
                           std::optional<std::filesystem::path> dockPreferencesURL = std::nullopt,
                           std::optional<std::vector<std::filesystem::path>> catalogRoots = std::nullopt,
                           core::QueueFactory makeQueue = core::systemQueues());
  MacApplicationController(const MacApplicationController &) = delete;
  MacApplicationController &operator=(const MacApplicationController &) = delete;
  // Gives up a catalogue being built and waits for its queue.
  ~MacApplicationController();

  // Called on the main executor with the identifier of each application
  // that becomes active (none when it has none).
  std::function<void(const std::optional<std::string> &bundleIdentifier)> onActiveApplicationChange;

  // The cached catalogue, or a fresh one when there is none or `forceRefresh`.
  std::vector<domain::MacApplicationDescriptor> applicationCatalog(bool forceRefresh);
  // The cached catalogue, built when there is none, without a copy; valid
  // until the next catalogue is built.
  const std::vector<domain::MacApplicationDescriptor> &catalog();
  // Counts the catalogues built: what was made from the catalogue is made
  // again when this moves.
  std::uint64_t catalogReading() const { return catalogReadings_; }
  // The desktop has just read its applications: the catalogue is built again
  // from that reading (not read again), and `built` is called on the main
  // executor once it is in place. Where the desktop lists its applications,
  // the thousands of entries it may list are described and sorted on the
  // catalogue's queue, so that the main executor goes on meanwhile; the
  // cached catalogue answers until then. Elsewhere the next catalogue asked
  // for is built afresh.
  void rebuildCatalog(core::Work built);
  // The host stops: a catalogue being built is given up (the cached one
  // stays), so that the stop does not wait for it, and a launch waiting
  // for it is answered that the host is stopping, starting nothing.
  void stop();
  // The icon of the catalogue entry with this token as a 64 x 64 PNG; none
  // for a token of no current entry or when it cannot be rendered.
  std::optional<domain::MacApplicationIcon> iconPNGData(const std::string &token);
  // Launches or brings forward the application; `completion` is called once
  // on the main executor. The request id only accompanies the action.
  void activateApplication(const std::string &bundleIdentifier, const std::optional<core::Uuid> &requestID,
                           ActivationCompletion completion);
  // The name of the installed application the workspace knows by this id.
  std::optional<std::string> displayName(const std::string &bundleIdentifier);

  // The bundle identifiers of the Dock's tiles under `key` ("persistent-apps",
  // "recent-apps") in the Dock preferences file's bytes, each once, in
  // order; empty when the bytes are not such a file.
  static std::vector<std::string> dockBundleIdentifiers(std::string_view data, std::string_view key);

  // The same, from the Dock preferences file; the file is read and parsed
  // again only once it has changed (another file, size or times). Where the
  // workspace has the desktop's favourites instead, they are the
  // persistent tiles and there are no recent ones.
  std::vector<std::string> dockIdentifiers(std::string_view key) const;
  // How many times the Dock file has been read, for tests.
  std::uint64_t dockPreferencesReads() const { return dockReads_; }

  const std::vector<std::string> &recentBundleIdentifiers() const { return recent_; }
  const std::filesystem::path &dockPreferencesURL() const { return dockPreferencesURL_; }

private:
  struct CatalogEntry {
    domain::MacApplicationDescriptor descriptor;
    std::filesystem::path url;
  };

  // The Dock file as last read: what identifies its version, and the
  // identifiers read from it so far under each key.
  struct DockFileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const DockFileStamp &other) const {
      auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
      return device == other.device && inode == other.inode && size == other.size &&
             same(modified, other.modified) && same(changed, other.changed);
    }
  };
  struct DockFile {
    DockFileStamp stamp;
    std::map<std::string, std::optional<std::vector<std::string>>> identifiersByKey;
  };

  // A catalogue in the making: its entries in the catalogue's order (by
  // name ignoring case, then by identifier), and where each application and
  // icon token leads.
  struct CatalogBuild {
    std::vector<domain::MacApplicationDescriptor> catalog;
    std::map<std::string, std::filesystem::path> urls;
    std::map<std::string, std::filesystem::path> iconTokens;
  };

  void recordRecentApplication(const std::string &bundleIdentifier);
  // Any thread: the desktop's listing described and sorted; given up
  // (empty) once `stop` is requested. It reads nothing but each entry's
  // modification time.
  static CatalogBuild buildListedCatalog(const std::vector<platform::ListedApplication> &listed,
                                         const std::stop_token &stop);
  // Adds the host and the Dock's and recent applications to `build` and
  // makes it the cached catalogue.
  void adopt(CatalogBuild build);
  // Builds the catalogue again from the desktop's listing on the
  // catalogue's queue; `done` is called on the main executor, unless the
  // controller has gone, with whether the new one is in place (not when
  // the host stopped meanwhile). At most one rebuild is in flight: one
  // asked for meanwhile waits for it, and every one asked for meanwhile
  // shares the next, which reads the listing as it is then.
  void rebuildListed(std::function<void(bool inPlace)> done);
  void startRebuild();
  core::Task<void> rebuildListedCatalog();
  // A launch of an identifier the catalogue did not know, waiting for a
  // reading of the listing that began after it was asked for, then for the
  // catalogue built from that reading.
  struct WaitingLaunch {
    std::string bundleIdentifier;
    ActivationCompletion completion;
    // Which ask of a reading is its own.
    std::uint64_t ticket = 0;
    // The reading it waits for, once that is known.
    std::optional<std::uint64_t> reading;
  };
  // Main executor: the reading the launch `ticket` waited for, `reading`,
  // is done; a catalogue is built from it unless one being built already
  // covers it.
  void listingRead(std::uint64_t ticket, std::uint64_t reading);
  void buildForWaitingLaunches();
  // Goes on with the launches whose reading the catalogue was built from.
  void releaseBuiltLaunches();
  // Whether `bundleIdentifier` was found installed nowhere within the
  // shared answer's bound.
  bool recentlyMissing(const std::string &bundleIdentifier);
  // That nothing is installed under the identifier asked for, or why this
  // desktop has no applications at all.
  void answerMissing(ActivationCompletion completion);
  // A launch's steps once the catalogue knows what it knows.
  void openApplication(const std::string &bundleIdentifier, ActivationCompletion completion);
  // The information of the application at `url`: the desktop's, where it
  // lists its applications, else the bundle's there.
  std::optional<platform::BundleInfo> applicationInfo(const std::filesystem::path &url);
  void scanRoot(const std::filesystem::path &root,
                std::map<std::string, domain::MacApplicationDescriptor> &descriptors, CatalogBuild &build);

  observability::ObservabilityLog logger_{observability::ObservabilityDomain::mac, "mac.applications"};
  platform::Workspace &workspace_;
  platform::UserDefaults &defaults_;
  core::Executor &main_;
  std::shared_ptr<HostWindowOpener> windowOpener_;
  MacHostApplication host_;
  std::filesystem::path dockPreferencesURL_;
  mutable std::optional<DockFile> dockFile_;
  mutable std::uint64_t dockReads_ = 0;
  std::vector<std::filesystem::path> catalogRoots_;
  bool listsItsApplications_ = false;
  std::map<std::string, std::filesystem::path> applicationURLsByBundleID_;
  std::map<std::string, std::filesystem::path> iconTokens_;
  std::vector<std::string> recent_;
  std::optional<std::vector<domain::MacApplicationDescriptor>> cachedCatalog_;
  std::uint64_t catalogReadings_ = 0;
  std::vector<WaitingLaunch> waitingLaunches_;
  std::uint64_t nextLaunchTicket_ = 1;
  // The newest reading of the listing heard of, and the one the catalogue
  // was last built from for the launches (or is being built from).
  std::uint64_t listingReading_ = 0;
  std::uint64_t builtFromReading_ = 0;
  bool buildingForLaunches_ = false;
  bool rebuilding_ = false;
  std::vector<std::function<void(bool inPlace)>> rebuildWaiters_;
  // Identifiers found installed nowhere, and when; at most
  // maximumRememberedMissing of them, so that a controller asking for
  // any number of names holds no more.
  std::map<std::string, core::Instant> missing_;
  static constexpr std::size_t maximumRememberedMissing = 256;
  platform::Subscription observer_;
  std::stop_source catalogStop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Made at the first build from a listing. The last member: it is joined
  // before anything a build uses goes.
  core::QueueFactory makeQueue_;
  std::unique_ptr<core::SerialQueue> catalogQueue_;
};

// The name the catalogue shows for a bundle: its display name, else its
// name (strings only), else the folder's name without ".app".
std::string applicationDisplayName(const platform::BundleInfo &info, const std::filesystem::path &url);
// The bundle identifier, ":" and the folder's modification time in whole
// seconds since 1970 (toward zero; 0 when it cannot be read).
std::string applicationIconToken(const std::string &bundleIdentifier, const std::filesystem::path &url);

} // namespace vesk::clients
