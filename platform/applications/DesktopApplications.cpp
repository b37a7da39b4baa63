#include "platform/applications/DesktopApplications.h"

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "platform/applications/DesktopFavourites.h"
#include "platform/applications/GLibSupport.h"
#include "platform/applications/InstalledPackages.h"

namespace vesk::platform {

namespace {

template <typename T> using GObjectPtr = glib::ObjectPtr<T>;

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

GObjectPtr<GAppLaunchContext> launchContext(const std::vector<std::pair<std::string, std::string>> &environment,
                                            const std::vector<std::string> &unset) {
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  for (const auto &name : unset)
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  for (const auto &[name, value] : environment)
    g_app_launch_context_setenv(context.get(), name.c_str(), value.c_str());
  return context;
}

// Starts `info` (with `uris`, if any) with the null device as its input,
// output and errors: what a program prints (xclock's warnings) is not the
// host's to print, and whether it started is told by its launch. `started`
// gets its process id, when GLib starts it itself.
gboolean launchQuietly(GDesktopAppInfo *info, GList *uris, GAppLaunchContext *context, std::optional<pid_t> &started,
                       GError **error) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "the null device cannot be opened");
    return FALSE;
  }
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
  // intermediate child that it reaps, so no zombie is left behind; the
  // callback still gets the program's own process id.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, uris, context, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      [](GDesktopAppInfo *, GPid pid, gpointer data) { *static_cast<std::optional<pid_t> *>(data) = pid; },
      &started, null, null, null, error);
  ::close(null);
  return launched;
}

std::string errorText(GError *error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error)
    g_error_free(error);
  return text;
}

// The scheme as URLs spell it: a letter, then letters, digits, "+", "-", ".".
std::optional<std::string> urlScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (char &c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

} // namespace

DesktopApplications::DesktopApplications(Options options) : options_(std::move(options)) {}

DesktopApplications::~DesktopApplications() { stopReading(); }

core::Expected<std::shared_ptr<DesktopApplications>, core::ThreadRefused>
DesktopApplications::start(Options options, const core::QueueFactory &makeQueue) {
  std::shared_ptr<DesktopApplications> applications(new DesktopApplications(std::move(options)));
  // In the order the members are joined in reverse (see the header).
  for (auto [queue, label] : {std::pair{&applications->iconQueue_, "desktop icons"},
                              std::pair{&applications->queue_, "desktop applications"},
                              std::pair{&applications->packages_, "desktop packages"}}) {
    auto made = makeQueue(label);
    if (!made)
      return core::Unexpected(made.error());
    *queue = std::move(*made);
  }
  applications->queue_->post([raw = applications.get()] {
    DesktopEntrySearch withoutPackages = raw->options_.entries;
    withoutPackages.packageDatabase.clear();
    raw->scan(withoutPackages);
  });
  // The queues are the last members: they are joined before anything their
  // tasks use goes, so they hold the object by plain pointer. (A task
  // holding the last owner would end the object, and join the queue, on the
  // queue.) The package database's first reading runs on a queue of its
  // own: it can take seconds, and opening an application or serving its
  // icon must not wait behind it.
  applications->queue_->post([raw = applications.get()] { raw->queueIcons(); });
  applications->packages_->post([raw = applications.get()] {
    if (!raw->options_.entries.packageDatabase.empty())
      packageVersionOfFile({}, raw->options_.entries.packageDatabase, raw->stop_.get_token());
    if (!raw->stop_.stop_requested())
      raw->queue_->post([raw] { raw->scan(raw->options_.entries); });
  });
  return applications;
}

void DesktopApplications::scan(const DesktopEntrySearch &search) {
  DesktopEntrySearch stoppable = search;
  stoppable.stop = stop_.get_token();
  auto scanned = readDesktopEntries(stoppable, options_.bounds);
  // A reading given up is no catalogue: nothing is published.
  if (stop_.stop_requested())
    return;
  auto favourites = readFavouriteApplications();
  auto read = summary(scanned);
  {
    std::lock_guard lock(mutex_);
    applications_ = std::move(scanned.applications);
    favourites_ = std::move(favourites);
    read_ = true;
    ++readings_;
  }
  if (options_.onRead)
    options_.onRead(read);
  // GIO reads every applications folder and mimeapps.list on its first
  // look-up of a URL's handler (and again once its folder monitors saw them
  // change): one look-up here does that reading on this queue, so that the
  // look-ups openURL makes on its caller's thread answer from memory. It
  // comes after the entries are published: its reading follows folder
  // links, which can take long.
  if (stop_.stop_requested())
    return;
  GObjectPtr<GAppInfo> warm(g_app_info_get_default_for_uri_scheme("https"));
}

DesktopApplicationsRead DesktopApplications::summary(const DesktopEntryScan &scanned) {
  DesktopApplicationsRead read;
  read.entries = scanned.applications.size();
  for (const auto &application : scanned.applications) {
    if (application.listed)
      ++read.shown;
    else if (!application.forThisDesktop)
      ++read.otherDesktops;
    else
      ++read.noDisplay;
  }
  read.hidden = scanned.hidden;
  read.skipped = scanned.skipped.size();
  std::set<std::filesystem::path> skippedNow;
  for (const auto &skipped : scanned.skipped) {
    skippedNow.insert(skipped.file);
    if (skippedFiles_.contains(skipped.file))
      continue;
    if (read.newlySkipped.size() < maximumReportedSkips)
      read.newlySkipped.push_back(skipped);
    else
      ++read.newlySkippedUnreported;
  }
  skippedFiles_ = std::move(skippedNow);
  return read;
}

void DesktopApplications::queueIcons() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(iconsQueued_, true))
      return;
  }
  iconQueue_->post([this] {
    {
      std::lock_guard lock(mutex_);
      iconsQueued_ = false;
    }
    renderIcons();
  });
}

void DesktopApplications::renderIcons() {
  std::map<std::filesystem::path, IconPixels> rendered;
  // The themes' folders are read once for the whole rendering: thousands
  // of entries naming an icon no theme has would otherwise look in every
  // folder of every theme once each.
  IconThemeIndex themes(options_.icons);
  for (const auto &application : applications()) {
    if (stop_.stop_requested())
      return;
    if (!application.icon)
      continue;
    auto file = themes.find(*application.icon, static_cast<int>(options_.iconSide));
    if (!file)
      continue;
    if (auto pixels = renderIconFile(*file, options_.iconSide))
      rendered[application.file] = std::move(*pixels);
  }
  std::lock_guard lock(mutex_);
  icons_ = std::move(rendered);
}

void DesktopApplications::refresh(std::function<void(std::uint64_t reading)> read) {
  {
    std::lock_guard lock(mutex_);
    if (read)
      rescanWaiters_.push_back(std::move(read));
    // A reading queued and not begun is one that begins after this call.
    if (std::exchange(rescanQueued_, true))
      return;
  }
  queue_->post([this] {
    std::vector<std::function<void(std::uint64_t reading)>> waiters;
    {
      std::lock_guard lock(mutex_);
      rescanQueued_ = false;
      waiters.swap(rescanWaiters_);
    }
    scan(options_.entries);
    std::uint64_t reading = 0;
    {
      std::lock_guard lock(mutex_);
      reading = readings_;
    }
    // A reading given up (the host stops) still answers: what was read
    // before stays, and no waiter is left waiting.
    for (auto &waiter : waiters)
      waiter(reading);
    queueIcons();
  });
}

void DesktopApplications::sync() {
  packages_->sync();
  queue_->sync();
  iconQueue_->sync();
}

std::vector<DesktopApplication> DesktopApplications::applications() const {
  std::lock_guard lock(mutex_);
  return applications_;
}

std::optional<std::vector<std::string>> DesktopApplications::favourites() const {
  std::lock_guard lock(mutex_);
  return favourites_;
}

std::optional<DesktopApplication> DesktopApplications::application(std::string_view id) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto &application : applications_)
      if (application.id == id)
        return application;
    if (read_)
      return std::nullopt;
  }
  DesktopEntrySearch withoutPackages = options_.entries;
  withoutPackages.packageDatabase.clear();
  return findDesktopEntry(withoutPackages, std::string(id), options_.bounds);
}

std::optional<DesktopApplication> DesktopApplications::applicationAt(const std::filesystem::path &file) const {
  std::lock_guard lock(mutex_);
  for (const auto &application : applications_)
    if (application.file == file)
      return application;
  return std::nullopt;
}

std::optional<IconPixels> DesktopApplications::icon(const std::filesystem::path &file) const {
  std::lock_guard lock(mutex_);
  if (auto found = icons_.find(file); found != icons_.end())
    return found->second;
  return std::nullopt;
}

std::optional<std::string> DesktopApplications::idForWindowClass(std::string_view instance,
                                                                 std::string_view className) const {
  std::lock_guard lock(mutex_);
  for (auto name : {className, instance})
    for (const auto &application : applications_)
      if (!name.empty() && application.startupWMClass == name)
        return application.id;
  for (auto name : {className, instance})
    for (const auto &application : applications_)
      if (!name.empty() && application.id.size() == name.size() + 8 &&
          equalIgnoringAsciiCase(std::string_view(application.id).substr(0, name.size()), name))
        return application.id;
  return std::nullopt;
}

void DesktopApplications::launch(const std::filesystem::path &file, LaunchCompletion done,
                                 std::optional<std::string> startupId) {
  auto environment = options_.launchEnvironment;
  if (startupId) {
    environment.emplace_back("DESKTOP_STARTUP_ID", *startupId);
    environment.emplace_back("XDG_ACTIVATION_TOKEN", *startupId);
  }
  queue_->post([file, done = std::move(done), environment = std::move(environment), unset = options_.launchUnset] {
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
    if (!info) {
      done(core::Unexpected(file.string() + " is not a launchable desktop entry"));
      return;
    }
    auto context = launchContext(environment, unset);
    std::optional<pid_t> started;
    GError *error = nullptr;
    if (!launchQuietly(info.get(), nullptr, context.get(), started, &error)) {
      done(core::Unexpected(errorText(error, "the program could not be started")));
      return;
    }
    if (started && *started <= 0)
      started.reset();
    done(started);
  });
}

namespace {

// GIO keeps what it read of the entries and mimeapps.list, and reads them
// again only once a folder monitor saw them change: after the first call
// this is a look-up in memory.
core::Expected<GObjectPtr<GAppInfo>, std::string> schemeHandler(std::string_view url) {
  auto scheme = urlScheme(url);
  if (!scheme)
    return core::Unexpected(std::string("The URL has no scheme"));
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme->c_str()));
  if (!handler)
    return core::Unexpected("No application on this desktop opens " + *scheme + " URLs");
  return handler;
}

} // namespace

std::optional<std::string> DesktopApplications::handlerRefusal(std::string_view url) const {
  auto handler = schemeHandler(url);
  if (handler)
    return std::nullopt;
  return handler.error();
}

core::Expected<void, std::string> DesktopApplications::openURL(std::string_view url) {
  auto handler = schemeHandler(url);
  if (!handler)
    return core::Unexpected(handler.error());
  queue_->post([handler = std::shared_ptr<GAppInfo>(handler->release(), glib::ObjectRelease()), url = std::string(url),
               environment = options_.launchEnvironment, unset = options_.launchUnset] {
    auto context = launchContext(environment, unset);
    GList uris{const_cast<char *>(url.c_str()), nullptr, nullptr};
    GError *error = nullptr;
    std::optional<pid_t> started;
    // A handler started through D-Bus activation prints where its own
    // service does.
    const gboolean opened = G_IS_DESKTOP_APP_INFO(handler.get())
                                ? launchQuietly(G_DESKTOP_APP_INFO(handler.get()), &uris, context.get(), started,
                                                &error)
                                : g_app_info_launch_uris(handler.get(), &uris, context.get(), &error);
    if (!opened)
      g_warning("opening a URL failed: %s", errorText(error, "unknown").c_str());
  });
  return {};
}

} // namespace vesk::platform
