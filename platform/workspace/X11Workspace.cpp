/*
 * Joins three sources into one view of the desktop's applications: the X windows, the installed
 * desktop entries and, where windows exist that X does not tell of, a reader of the front window.
 * Whatever the windows report is passed through the entries for its name and policy before it is
 * handed out. Changes travel from the window watcher through a post to the main executor and on to
 * the subscribed handlers. A launch is first announced, then started, then remembered until
 * openEnded() or the destructor ends its startup sequence. Closures that may outlive the workspace
 * hold its observers or alive_ weakly and check them before touching it.
 */
#include "platform/workspace/X11Workspace.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "core/Error.h"
#include "platform/applications/DesktopIcons.h"
#include "platform/workspace/DesktopEntryStandIns.h"
#include "platform/workspace/UntoldFront.h"

namespace vesk::platform {

namespace {

// The host is settled first, from its own bundle, and returns early, so an installed entry cannot
// rename it. Other applications are looked up by identifier; without entries, an identifier or a
// match they come back as they were given.
RunningApplication nameByEntry(const DesktopApplications *applications, const X11HostIdentity &host,
                               RunningApplication application) {
  // Zero or less names no process, so two unknown ids that happen to be equal do not make an
  // application the host.
  if (application.processIdentifier == host.processIdentifier && application.processIdentifier > 0) {
    // A host whose bundle has no identifier falls through and is named by its entry like the
    // others.
    if (auto identifier = host.bundle.identifier(); identifier && !identifier->empty()) {
      application.bundleIdentifier = *identifier;
      // The display name wins over the bundle name; with neither, the name the application came
      // with stays.
      if (auto name = host.bundle.string(bundleDisplayNameKey))
        application.localizedName = *name;
      else if (auto bundleName = host.bundle.string(bundleNameKey))
        application.localizedName = *bundleName;
      application.bundleURL = host.location;
      application.activationPolicy = ActivationPolicy::accessory;
      return application;
    }
  }
  if (!applications || !application.bundleIdentifier)
    return application;
  if (auto entry = applications->application(*application.bundleIdentifier)) {
    // An entry without a name leaves the one already there rather than blanking it.
    if (!entry->name.empty())
      application.localizedName = entry->name;
    // An entry that asks not to be listed (a keyring's prompt, a helper)
    // is no application of the user's: never a recent one, as it is never
    // in the catalogue.
    if (!entry->listed)
      application.activationPolicy = ActivationPolicy::accessory;
  }
  return application;
}

} // namespace

// Main executor only, apart from the posting closures, which hold it weakly.
struct X11Workspace::Observers {
  // Ids only count up, so cancelling an old subscription cannot remove a newer one that took its
  // number.
  std::uint64_t next = 1;
  // Ordered by id, which makes delivery follow the order of subscription.
  std::map<std::uint64_t, std::pair<WorkspaceEvent, WorkspaceEventHandler>> handlers;
  // The application last announced for an untold window (its process and
  // identifier; none: none named), since the last X window's: another
  // window of the same application is no new activation, and an
  // application that tells of a new window every moment must not make
  // every observer work each time.
  std::optional<std::optional<std::pair<pid_t, std::optional<std::string>>>> lastUntold;

  // The ids are gathered before the first handler runs, so a handler that subscribes another
  // during delivery neither disturbs the loop nor has the new one called for this event.
  void deliver(WorkspaceEvent event, const std::optional<RunningApplication> &application) {
    std::vector<std::uint64_t> ids;
    for (const auto &[id, observer] : handlers)
      if (observer.first == event)
        ids.push_back(id);
    // A handler may cancel any subscription, its own included.
    for (std::uint64_t id : ids) {
      // Looked up afresh each time: an earlier handler in this round may have cancelled this one,
      // which is then skipped.
      auto found = handlers.find(id);
      if (found == handlers.end())
        continue;
      // A copy, because a handler that cancels its own subscription erases the map's function
      // while it is still running.
      auto handler = found->second.second;
      handler(event, application);
    }
  }
};

X11Workspace::X11Workspace(std::shared_ptr<X11ClientWindows> windows, core::Executor &mainExecutor,
                           std::shared_ptr<DesktopApplications> applications, X11HostIdentity host)
    : windows_(std::move(windows)), main_(mainExecutor), applications_(std::move(applications)),
      host_(std::make_shared<const X11HostIdentity>(std::move(host))), observers_(std::make_shared<Observers>()) {
  // The callback captures shared copies of what it needs and no `this`, so a change raised while
  // the workspace is going away still finds its entries and host. The executor is held by
  // reference and must outlive the callback.
  changes_ = windows_->onChange([applications = applications_, host = host_,
                                 weak = std::weak_ptr<Observers>(observers_), &main = main_,
                                 self = ::getpid()](const X11DesktopChange &raw) {
    X11DesktopChange change;
    for (const auto &launched : raw.launched)
      change.launched.push_back(nameByEntry(applications.get(), *host, launched));
    for (const auto &ended : raw.terminated)
      change.terminated.push_back(nameByEntry(applications.get(), *host, ended));
    if (raw.activated)
      change.activated = nameByEntry(applications.get(), *host, *raw.activated);
    // One change is posted as one task, so its launches, endings and activation reach the
    // observers together and in that order: an application launched and activated in the same
    // change is heard of first as launched.
    main.post([weak, change = std::move(change), self] {
      auto observers = weak.lock();
      if (!observers)
        return;
      for (const auto &launched : change.launched)
        observers->deliver(WorkspaceEvent::applicationDidLaunch, launched);
      for (const auto &ended : change.terminated)
        observers->deliver(WorkspaceEvent::applicationDidTerminate, ended);
      if (change.activated) {
        // An X window in front ends the run of untold ones. With untold A, then X window B, then A
        // again, A is announced both times; without the reset the second would pass for a repeat.
        observers->lastUntold.reset();
        observers->deliver(WorkspaceEvent::applicationDidActivate, change.activated);
        // The host's own activation is told twice, first as an application like others, then as an
        // event of its own that carries no application.
        if (change.activated->processIdentifier == self)
          observers->deliver(WorkspaceEvent::hostDidBecomeActive, std::nullopt);
      }
    });
  });
}

X11Workspace::~X11Workspace() {
  // Both sources are cancelled before the members they use go; the front reader's callback in
  // particular captures `this`.
  changes_.cancel();
  untoldFrontChanges_.cancel();
  // Posted closures hold alive_ weakly, so from here on they find it expired and leave the
  // workspace alone.
  alive_.reset();
  // The sequences still announced end with the workspace.
  for (const auto &launch : launches_)
    if (launch.startupId && startup_)
      startup_->end(*launch.startupId);
}

// readFrontOf() and pasteKey() ask only whether a sentence has been set, not what it says.
void X11Workspace::setUntoldWindows(std::string sentence) {
  untoldWindows_ = std::move(sentence);
  windows_->setUntoldWindows();
}

// The reader must not be null. Its callback delivers to the observers directly, without a post, so
// it has to be called on the main executor.
void X11Workspace::setUntoldFrontWindow(std::shared_ptr<FrontWindowReader> reader) {
  untoldFront_ = std::move(reader);
  untoldFrontChanges_ = untoldFront_->observe([this, weak = std::weak_ptr<Observers>(observers_)](
                                                  const std::optional<FrontWindow> &front) {
    auto observers = weak.lock();
    // An untold window that comes forward is announced while no X window
    // is active, which would be the one in front.
    if (!observers || windows_->frontmostApplication())
      return;
    const auto application = untoldFrontApplication(front);
    // Process and identifier make the key and the name does not, so an application that merely
    // changes the name it reports is not announced again.
    const auto which = application ? std::optional(std::make_pair(application->processIdentifier,
                                                                  application->bundleIdentifier))
                                   : std::nullopt;
    if (observers->lastUntold == which)
      return;
    // Kept before delivering, so that a report of the same application raised from inside a
    // handler already counts as a repeat.
    observers->lastUntold = which;
    observers->deliver(WorkspaceEvent::applicationDidActivate, application);
  });
}

// Builds an application from what the reader knows, then names it as an X one is named, so an
// entry's name replaces the reported one. The result is empty only when `front` is, which
// readFrontOf() relies on.
std::optional<RunningApplication> X11Workspace::untoldFrontApplication(const std::optional<FrontWindow> &front) const {
  if (!front)
    return std::nullopt;
  RunningApplication application;
  application.processIdentifier = front->processIdentifier;
  application.bundleIdentifier = front->applicationIdentifier;
  if (!front->applicationName.empty())
    application.localizedName = front->applicationName;
  application.isActive = true;
  return named(std::move(application));
}

std::vector<RunningApplication> X11Workspace::runningApplications() {
  auto running = windows_->applications();
  for (auto &application : running)
    application = named(std::move(application));
  return running;
}

RunningApplication X11Workspace::named(RunningApplication application) const {
  return nameByEntry(applications_.get(), *host_, std::move(application));
}

// An unknown program directory becomes an empty path, which isHostLocation() and
// urlForApplication() both take as no location.
X11HostIdentity X11HostIdentity::current() {
  return X11HostIdentity{::getpid(), mainBundle(), programDirectory().value_or(std::filesystem::path())};
}

// A host without an identifier, or with an empty one, matches nothing, not even an empty argument.
bool X11Workspace::isHost(std::string_view bundleIdentifier) const {
  auto identifier = host_->bundle.identifier();
  return identifier && !identifier->empty() && *identifier == bundleIdentifier;
}

// The paths are compared as written: another spelling of the same directory, or a link to it, does
// not match.
bool X11Workspace::isHostLocation(const std::filesystem::path &path) const {
  return !host_->location.empty() && host_->bundle.identifier() && path == host_->location;
}

std::optional<RunningApplication> X11Workspace::named(std::optional<RunningApplication> application) const {
  if (!application)
    return application;
  return named(std::move(*application));
}

std::optional<DesktopApplication> X11Workspace::entryFor(std::string_view identifier) const {
  if (!applications_)
    return std::nullopt;
  auto standIn = desktopEntryStandIn(identifier);
  if (!standIn)
    return applications_->application(identifier);
  if (auto entry = applications_->application(standIn->desktopFileId))
    return entry;
  if (auto id = applications_->idForWindowClass("", standIn->windowClass))
    return applications_->application(*id);
  return std::nullopt;
}

// Gathers the identifiers the application's windows may carry, then filters the running
// applications by them. The same identifier may be gathered twice without harm, since each
// application is tested once against the whole list.
std::vector<RunningApplication> X11Workspace::runningApplications(std::string_view bundleIdentifier) {
  std::vector<std::string> identifiers{std::string(bundleIdentifier)};
  if (auto standIn = desktopEntryStandIn(bundleIdentifier)) {
    // Its windows are known by the entry they were launched from, by the
    // entry that stands for their class, or by the class alone.
    if (auto entry = entryFor(bundleIdentifier))
      identifiers.push_back(entry->id);
    if (auto forClass = applications_ ? applications_->idForWindowClass("", standIn->windowClass) : std::nullopt)
      identifiers.push_back(*forClass);
    identifiers.emplace_back(standIn->windowClass);
  }
  std::vector<RunningApplication> matching;
  for (auto &application : runningApplications())
    if (application.bundleIdentifier &&
        std::find(identifiers.begin(), identifiers.end(), *application.bundleIdentifier) != identifiers.end())
      matching.push_back(std::move(application));
  return matching;
}

std::optional<RunningApplication> X11Workspace::runningApplication(pid_t processIdentifier) {
  return named(windows_->application(processIdentifier));
}

// An active X window wins. Otherwise the answer comes from the reader's last reading, because this
// must return at once; readFrontOf() asks for a new one.
std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  if (auto active = windows_->frontmostApplication())
    return named(std::move(active));
  if (!untoldFront_)
    return std::nullopt;
  return untoldFrontApplication(untoldFront_->lastRead());
}

void X11Workspace::readFront(FrontAnswer answer) { readFrontOf(std::move(answer), false); }

void X11Workspace::readFocus(FrontAnswer answer) { readFrontOf(std::move(answer), true); }

// Asks the X windows first, then goes on to the untold front window only when X names no
// application, untold windows are expected and the manager does not hold the focus itself.
// `answer` is called on one of these paths, but not at all once the workspace has gone, so a
// caller must not wait on it beyond that.
void X11Workspace::readFrontOf(FrontAnswer answer, bool focused) {
  windows_->readFront([&main = main_, alive = std::weak_ptr<bool>(alive_), this,
                       answer = std::move(answer)](const X11FrontRead &read) {
    // `read` is copied into the task, as the reference lasts only for the callback. The check of
    // `alive` and the use of `this` share one task, so the workspace cannot go in between as long
    // as it is destroyed on the main executor.
    main.post([alive, this, answer, read] {
      if (alive.expired())
        return;
      if (read.application) {
        return answer(FrontReading::windowOf(named(*read.application), x11WindowKey(read.window), keySeries_));
      }
      if (!untoldWindows_)
        return answer(FrontReading::nothingInFront());
      // The manager holds the focus itself where no window has it: no
      // Wayland window then has it either.
      if (read.managerHasTheFocus)
        return answer(FrontReading::nothingInFront());
      if (!untoldFront_)
        return answer(untoldFrontReading(std::nullopt, {}));
      untoldFront_->read([alive, this, answer](const FrontWindowRead &front) {
        if (alive.expired())
          return;
        // Only grows: after a bus of 3, a reading of 2 leaves it at 3. Readings of X windows,
        // above, carry the same value.
        if (front && *front)
          keySeries_ = std::max(keySeries_, (*front)->bus);
        // Dereferenced without a check because a window is passed in, and untoldFrontApplication()
        // is empty only without one.
        answer(untoldFrontReading(front, [this](const FrontWindow &window) {
          return *untoldFrontApplication(window);
        }));
      });
    });
  }, focused);
}

// Chosen by the class of the process's focused window, or of its main one when none is focused. A
// process without an X window gets the untold windows' key if such windows are expected.
PasteKey X11Workspace::pasteKey(pid_t processIdentifier) {
  auto window = windows_->focusedWindow(processIdentifier);
  if (!window)
    window = windows_->mainWindow(processIdentifier);
  if (!window)
    return untoldWindows_ ? PasteKey::shiftInsert : PasteKey::commandV;
  return pasteKeyForWindowClass(windows_->windowClass(*window));
}

namespace {

// Presents an entry under bundle keys, so callers read it as they read the host's information. The
// version key is left out, not set empty, when the entry gives none.
BundleInfo entryInfo(const DesktopApplication &application) {
  BundleInfo info;
  info.setValue(bundleIdentifierKey, InfoValue{InfoValue::Kind::string, application.id, false});
  info.setValue(bundleNameKey, InfoValue{InfoValue::Kind::string, application.name, false});
  if (application.version)
    info.setValue(bundleShortVersionKey, InfoValue{InfoValue::Kind::string, *application.version, false});
  return info;
}

} // namespace

// No value means there are no entries to read from; an empty list means they were read and none is
// to be shown. With `reread` the refresh comes first, so the list returned reflects it.
std::optional<std::vector<ListedApplication>> X11Workspace::listedApplications(bool reread) {
  if (!applications_)
    return std::nullopt;
  if (reread)
    applications_->refresh();
  std::vector<ListedApplication> listed;
  for (const auto &application : applications_->applications())
    if (application.listed)
      listed.push_back(
          ListedApplication{application.id, application.file, entryInfo(application), application.startupWMClass});
  return listed;
}

void X11Workspace::rereadListedApplications(ListingRead read) {
  if (!applications_) {
    // Posted like the real answer below, so the caller gets its callback in the same way whether
    // or not there are entries; 0 is the reading reported without them.
    main_.post([read = std::move(read)] { read(0); });
    return;
  }
  applications_->refresh(
      [&main = main_, read = std::move(read)](std::uint64_t reading) { main.post([read, reading] { read(reading); }); });
}

std::optional<std::vector<std::string>> X11Workspace::favouriteApplications() {
  return applications_ ? applications_->favourites() : std::nullopt;
}

std::optional<std::filesystem::path> X11Workspace::urlForApplication(std::string_view bundleIdentifier) {
  // The host answers with its own location ahead of any entry; if that location is unknown, it is
  // looked up as an entry like the rest.
  if (isHost(bundleIdentifier) && !host_->location.empty())
    return host_->location;
  if (auto application = entryFor(bundleIdentifier))
    return application->file;
  return std::nullopt;
}

std::optional<BundleInfo> X11Workspace::bundleInfo(const std::filesystem::path &bundleURL) {
  // Tested first so that the host's full information is returned and not the few keys entryInfo()
  // can fill.
  if (isHostLocation(bundleURL))
    return host_->bundle;
  if (!applications_)
    return std::nullopt;
  if (auto application = applications_->applicationAt(bundleURL))
    return entryInfo(*application);
  return std::nullopt;
}

std::optional<RGBAImage> X11Workspace::iconForFile(const std::filesystem::path &path) {
  if (isHostLocation(path)) {
    // The host's icon lies beside its program, as its information says;
    // only a plain name is taken, so the file is the host's own.
    auto file = host_->bundle.string("CFBundleIconFile");
    if (!file || file->empty() || file->find('/') != std::string::npos || *file == "." || *file == "..")
      return std::nullopt;
    auto icon = renderIconFile(host_->location / *file, hostIconSide);
    if (!icon)
      return std::nullopt;
    return RGBAImage{icon->side, icon->side, std::move(icon->pixels)};
  }
  if (!applications_)
    return std::nullopt;
  auto icon = applications_->icon(path);
  if (!icon)
    return std::nullopt;
  return RGBAImage{icon->side, icon->side, std::move(icon->pixels)};
}

// Ends in one of three ways: a failure for a path without an entry, a window already running
// brought forward, or a new launch. The first two post the completion; the last hands it on to
// launchAnnounced().
void X11Workspace::openApplication(const std::filesystem::path &applicationURL,
                                   const OpenConfiguration &configuration, OpenApplicationCompletion completion) {
  auto application = applications_ ? applications_->applicationAt(applicationURL) : std::nullopt;
  if (!application) {
    main_.post([completion = std::move(completion), path = applicationURL.string()] {
      completion(core::fail(WorkspaceFailure::openFailed, "no desktop entry is installed at " + path));
    });
    return;
  }
  // The entry's window is already there: bring it forward instead of
  // starting another instance.
  if (!configuration.createsNewApplicationInstance && configuration.allowsRunningApplicationSubstitution) {
    // Matched by the entry's id, not its path. The first match is the one reported, and it is
    // reported as a success even when the configuration asks for no activation.
    if (auto running = runningApplications(application->id); !running.empty()) {
      if (configuration.activates)
        activate(running.front().processIdentifier, activationOptions::none);
      main_.post([completion = std::move(completion), running = running.front()] {
        completion(std::optional<RunningApplication>(running));
      });
      return;
    }
  }
  if (!startup_)
    return launchAnnounced(*application, std::nullopt, std::move(completion));
  // Announced first, within a bound: a display that does not give its time
  // promptly does not hold the launch, which goes without the id (and one
  // that comes after it is ended at once).
  struct Waiting {
    // Set by whichever comes first, the announcement's answer or the time limit; the other then
    // sees it and does not launch a second time. Both run on the main executor, so no lock is
    // needed.
    bool settled = false;
    core::TimerHandle bound;
    OpenApplicationCompletion completion;
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->completion = std::move(completion);
  // Holds its own copy of the entry, since it runs after openApplication() has returned. If the
  // workspace has gone by then, the completion still gets its answer, as a failure.
  auto go = [this, alive = std::weak_ptr<bool>(alive_), waiting,
             application = *application](std::optional<std::string> id) {
    waiting->settled = true;
    waiting->bound.cancel();
    if (alive.expired())
      return waiting->completion(core::fail(WorkspaceFailure::openFailed, "the desktop has closed"));
    launchAnnounced(application, std::move(id), std::move(waiting->completion));
  };
  // Armed before the announcement is asked for, so there is no moment at which the launch waits
  // without a limit.
  waiting->bound = main_.postAfter(announcementBound, [waiting, go] {
    if (!waiting->settled)
      go(std::nullopt);
  });
  startup_->announce(application->name, application->id,
                     [&main = main_, waiting, go, startup = std::weak_ptr<X11StartupNotification>(startup_)](
                         core::Expected<std::string, std::string> id) {
                       // An announcement that failed still launches, only without an id. One that
                       // arrives after the limit has an id nobody will use, so it is ended here,
                       // if the notifier still exists.
                       main.post([waiting, go, startup, id = std::move(id)] {
                         if (!waiting->settled)
                           return go(id ? std::optional<std::string>(*id) : std::nullopt);
                         if (auto late = startup.lock(); late && id)
                           late->end(*id);
                       });
                     });
}

// Starts the entry and records the launch so that openEnded() can find it. Unlike readFrontOf(),
// it calls the completion even when the workspace has gone; only the steps that touch members are
// skipped then.
void X11Workspace::launchAnnounced(const DesktopApplication &application, std::optional<std::string> startupId,
                                   OpenApplicationCompletion completion) {
  // Launched with its activation token, the application comes forward:
  // a newer word than any Wayland window said, before its own can come.
  if (startupId && untoldFront_)
    untoldFront_->opened(0, application.id);
  applications_->launch(
      application.file,
      [&main = main_, alive = std::weak_ptr<bool>(alive_), this, completion = std::move(completion), application,
       startupId](core::Expected<std::optional<pid_t>, std::string> started) mutable {
        main.post([alive, this, completion = std::move(completion), application = std::move(application),
                   started = std::move(started), startupId] {
          if (!started) {
            // A program that did not start will show no window to finish the sequence, so it is
            // ended here.
            if (!alive.expired() && startupId && startup_)
              startup_->end(*startupId);
            completion(core::fail(WorkspaceFailure::openFailed, started.error()));
            return;
          }
          RunningApplication launched;
          // Zero stands for a launch whose process is not known; launches_ keeps the same zero, so
          // openEnded() still matches it.
          launched.processIdentifier = started->value_or(0);
          launched.bundleIdentifier = application.id;
          launched.localizedName = application.name;
          launched.bundleURL = application.file;
          launched.isFinishedLaunching = false;
          if (!alive.expired()) {
            // Keeps the list bounded: when it is full the oldest launch makes room, and its
            // sequence is ended first because openEnded() could no longer find it.
            if (launches_.size() >= rememberedLaunches) {
              if (launches_.front().startupId && startup_)
                startup_->end(*launches_.front().startupId);
              launches_.pop_front();
            }
            // Recorded before the completion runs, so whoever receives the application may call
            // openEnded() with it straight away.
            launches_.push_back({application.id, launched.processIdentifier, startupId});
          }
          completion(std::optional<RunningApplication>(std::move(launched)));
        });
      },
      startupId);
}

void X11Workspace::openEnded(const RunningApplication &opened) {
  // Searched from the newest. Two launches of one entry with unknown processes look alike, so the
  // later is ended first and a second call ends the earlier.
  auto launch = std::find_if(launches_.rbegin(), launches_.rend(), [&](const Launch &each) {
    return opened.bundleIdentifier == each.identifier && opened.processIdentifier == each.processIdentifier;
  });
  // Nothing to end: the application was already running when asked for, or its launch has been
  // dropped or ended before.
  if (launch == launches_.rend())
    return;
  if (launch->startupId && startup_)
    startup_->end(*launch->startupId);
  // A reverse iterator's base() lies one past its element, hence the step. For the last of three
  // launches, base() is the end, and base() after next() is that third launch, which is what
  // erase() needs.
  launches_.erase(std::next(launch).base());
}

bool X11Workspace::unhide(pid_t processIdentifier) { return windows_->unhideProcess(processIdentifier); }

bool X11Workspace::activate(pid_t processIdentifier, std::uint32_t options) {
  // Only the all-windows bit is read from `options`; the others have no effect here.
  return windows_->activateProcess(processIdentifier, (options & activationOptions::activateAllWindows) != 0);
}

bool X11Workspace::openURL(std::string_view url) { return applications_ && applications_->openURL(url).has_value(); }

std::optional<std::string> X11Workspace::urlRefusalReason(std::string_view url) {
  if (!applications_)
    return core::notAvailableSentence("Links", "the desktop entries are not read");
  return applications_->handlerRefusal(url);
}

bool X11Workspace::requestTermination(pid_t processIdentifier) {
  return windows_->closeProcess(processIdentifier);
}

Subscription X11Workspace::observe(WorkspaceEvent event, WorkspaceEventHandler handler) {
  std::uint64_t id = observers_->next++;
  observers_->handlers[id] = {event, std::move(handler)};
  // Holds the observers weakly, so a subscription may outlive the workspace, and cancelling it
  // then does nothing.
  return Subscription([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto observers = weak.lock())
      observers->handlers.erase(id);
  });
}

} // namespace vesk::platform
