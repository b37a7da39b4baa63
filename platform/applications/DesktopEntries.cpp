#include "platform/applications/DesktopEntries.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Expected.h"
#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

using DesktopAppInfoPtr = glib::ObjectPtr<GDesktopAppInfo>;
using EntryKeysPtr = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    auto end = text.find(separator);
    auto part = text.substr(0, end);
    if (!part.empty())
      parts.emplace_back(part);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::optional<std::string> stringKey(GDesktopAppInfo *info, const char *key) {
  gchar *value = g_desktop_app_info_get_string(info, key);
  if (!value)
    return std::nullopt;
  std::string text(value);
  g_free(value);
  if (text.empty())
    return std::nullopt;
  return text;
}

std::vector<std::string> listKey(GDesktopAppInfo *info, const char *key) {
  glib::StringsPtr values(g_desktop_app_info_get_string_list(info, key, nullptr));
  std::vector<std::string> list;
  for (gchar **value = values.get(); value && *value; ++value)
    list.emplace_back(*value);
  return list;
}

// The id of each entry file below `folder`, in a stable order.
std::vector<std::pair<std::string, std::filesystem::path>> entryFiles(const std::filesystem::path &folder,
                                                                      std::size_t room, const std::stop_token &stop) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  if (error)
    return files;
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end && files.size() < room;
       walk.increment(error)) {
    if (error || stop.stop_requested())
      break;
    const auto &path = walk->path();
    if (path.extension() != ".desktop" || path.stem().empty() || !walk->is_regular_file(error))
      continue;
    std::string id = path.lexically_relative(folder).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    files.emplace_back(std::move(id), path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> entryVersion(GDesktopAppInfo *info, const std::filesystem::path &file,
                                        const std::filesystem::path &packageDatabase, const std::stop_token &stop = {}) {
  if (auto own = stringKey(info, "X-AppImage-Version"))
    return own;
  if (packageDatabase.empty())
    return std::nullopt;
  return packageVersionOfFile(file, packageDatabase, stop);
}

// What reading an entry file gave: its bytes, or why the host refuses it,
// or neither (it vanished, or may not be opened: never an entry to show).
struct EntryFile {
  std::optional<std::string> bytes;
  std::optional<std::string> refusal;
};

// The entry's bytes, read through one descriptor: a regular file of at most
// maximumDesktopEntryBytes (a FIFO would block the walk, a device never
// end). An entry that is a link is read through it: Flatpak exports its
// applications' entries as links into their installations; the checks hold
// for what the descriptor reached.
EntryFile readEntryFile(const std::filesystem::path &file, struct stat &status) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return {};
  std::unique_ptr<const int, void (*)(const int *)> closing(&fd, [](const int *open) { ::close(*open); });
  if (::fstat(fd, &status) != 0)
    return {};
  if (!S_ISREG(status.st_mode))
    return {std::nullopt, "it is not a regular file"};
  if (static_cast<std::size_t>(status.st_size) > maximumDesktopEntryBytes)
    return {std::nullopt, "it is larger than " + std::to_string(maximumDesktopEntryBytes) + " bytes"};
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return {};
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  // A file that shrank while it was read is taken as far as it went; one
  // that grew is taken at the size it had.
  bytes.resize(done);
  return {std::move(bytes), std::nullopt};
}

// GIO's application from an entry's bytes; none when it does not launch.
struct KeyedInfo {
  EntryKeysPtr keys{nullptr, &g_key_file_unref};
  DesktopAppInfoPtr info;
};
KeyedInfo keyedInfo(std::string_view bytes) {
  KeyedInfo made;
  made.keys.reset(g_key_file_new());
  if (!g_key_file_load_from_data(made.keys.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr))
    return made;
  made.info.reset(g_desktop_app_info_new_from_keyfile(made.keys.get()));
  return made;
}

// Why a kept text is refused; none when it fits.
std::optional<std::string> fieldRefusal(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.size() > limit)
    return "its " + std::string(field) + " is longer than " + std::to_string(limit) + " bytes";
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return "its " + std::string(field) + " is not valid UTF-8";
  return std::nullopt;
}

// A key's text, or why it is refused: GKeyFile gives no text for a value
// that is not UTF-8, with an error saying so.
core::Expected<std::optional<std::string>, std::string> keyText(GKeyFile *keys, const char *key, bool localized,
                                                                std::string_view field, std::size_t limit) {
  GError *error = nullptr;
  gchar *value = localized ? g_key_file_get_locale_string(keys, G_KEY_FILE_DESKTOP_GROUP, key, nullptr, &error)
                           : g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, key, &error);
  if (!value) {
    const bool encoding = error && g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING);
    if (error)
      g_error_free(error);
    if (encoding)
      return core::Unexpected("its " + std::string(field) + " is not valid UTF-8");
    return std::optional<std::string>();
  }
  std::string text(value);
  g_free(value);
  if (auto refusal = fieldRefusal(field, text, limit))
    return core::Unexpected(std::move(*refusal));
  if (text.empty())
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::size_t keptBytes(const DesktopApplication &application) {
  return application.id.size() + application.file.native().size() + application.name.size() +
         application.startupWMClass.value_or("").size() + application.icon.value_or("").size() +
         application.version.value_or("").size();
}

} // namespace

DesktopEntryReading readDesktopEntry(const std::string &id, const std::filesystem::path &file, std::string_view bytes,
                                     const DesktopEntrySearch &search, const DesktopEntryBounds &bounds) {
  DesktopEntryReading reading;
  auto skip = [&reading](std::string reason) {
    reading.skipped = std::move(reason);
    return reading;
  };
  if (bytes.size() > maximumDesktopEntryBytes)
    return skip("it is larger than " + std::to_string(maximumDesktopEntryBytes) + " bytes");
  if (auto refusal = fieldRefusal("desktop-file id", id, bounds.id))
    return skip(std::move(*refusal));
  // GIO's own rules decide what launches (the type, TryExec, Exec on PATH).
  // A key file gives the info no id and no file name: both come from the
  // path here, and launching reads the file by name again.
  auto [keys, info] = keyedInfo(bytes);
  if (!info)
    return reading;
  if (g_desktop_app_info_get_is_hidden(info.get())) {
    reading.hidden = true;
    return reading;
  }
  DesktopApplication application;
  application.id = id;
  application.file = file;
  auto name = keyText(keys.get(), G_KEY_FILE_DESKTOP_KEY_NAME, true, "name", bounds.name);
  if (!name)
    return skip(std::move(name).error());
  // An entry without a name is GIO's "Unnamed", as before.
  if (*name) {
    application.name = std::move(**name);
  } else {
    const char *unnamed = g_app_info_get_name(G_APP_INFO(info.get()));
    application.name = unnamed ? unnamed : "";
  }
  auto windowClass =
      keyText(keys.get(), G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, false, "window class", bounds.windowClass);
  if (!windowClass)
    return skip(std::move(windowClass).error());
  application.startupWMClass = std::move(*windowClass);
  auto icon = keyText(keys.get(), G_KEY_FILE_DESKTOP_KEY_ICON, false, "icon", bounds.icon);
  if (!icon)
    return skip(std::move(icon).error());
  application.icon = std::move(*icon);
  application.version = entryVersion(info.get(), file, search.packageDatabase, search.stop);
  if (application.version)
    if (auto refusal = fieldRefusal("version", *application.version, bounds.version))
      return skip(std::move(*refusal));
  // GIO's own show-in test takes one desktop name, not the session's list.
  application.forThisDesktop =
      shownOnDesktops(listKey(info.get(), "OnlyShowIn"), listKey(info.get(), "NotShowIn"), search.currentDesktops);
  application.listed = !g_desktop_app_info_get_nodisplay(info.get()) && application.forThisDesktop;
  reading.application = std::move(application);
  return reading;
}

namespace {

DesktopEntryReading loadEntry(const std::string &id, const std::filesystem::path &file,
                              const DesktopEntrySearch &search, const DesktopEntryBounds &bounds) {
  struct stat status {};
  auto read = readEntryFile(file, status);
  if (!read.bytes) {
    DesktopEntryReading reading;
    reading.skipped = std::move(read.refusal);
    return reading;
  }
  auto reading = readDesktopEntry(id, file, *read.bytes, search, bounds);
  if (reading.application)
    reading.application->modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  return reading;
}

} // namespace

DesktopEntrySearch DesktopEntrySearch::fromEnvironment() {
  DesktopEntrySearch search;
  std::filesystem::path dataHome;
  if (auto home = glib::environmentText("XDG_DATA_HOME"); home && home->front() == '/')
    dataHome = *home;
  else if (auto userHome = glib::environmentText("HOME"))
    dataHome = std::filesystem::path(*userHome) / ".local/share";
  if (!dataHome.empty())
    search.dataFolders.push_back(dataHome);
  auto dirs = glib::environmentText("XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
  for (auto &dir : split(dirs, ':'))
    if (dir.front() == '/') // relative entries are invalid and ignored
      search.dataFolders.emplace_back(dir);
  for (const auto &folder : search.dataFolders)
    search.applicationFolders.push_back(folder / "applications");
  search.currentDesktops = split(glib::environmentText("XDG_CURRENT_DESKTOP").value_or(""), ':');
  return search;
}

std::optional<std::string> desktopEntryVersion(const std::filesystem::path &file,
                                               const std::filesystem::path &packageDatabase) {
  struct stat status {};
  auto read = readEntryFile(file, status);
  if (!read.bytes)
    return std::nullopt;
  auto [keys, info] = keyedInfo(*read.bytes);
  if (!info)
    return std::nullopt;
  return entryVersion(info.get(), file, packageDatabase);
}

bool shownOnDesktops(const std::vector<std::string> &onlyShowIn, const std::vector<std::string> &notShowIn,
                     const std::vector<std::string> &desktops) {
  auto names = [](const std::vector<std::string> &list, const std::string &desktop) {
    return std::find(list.begin(), list.end(), desktop) != list.end();
  };
  for (const auto &desktop : desktops) {
    if (names(onlyShowIn, desktop))
      return true;
    if (names(notShowIn, desktop))
      return false;
  }
  return onlyShowIn.empty();
}

DesktopEntryScan readDesktopEntries(const DesktopEntrySearch &search, const DesktopEntryBounds &bounds) {
  DesktopEntryScan scan;
  std::map<std::string, std::optional<DesktopApplication>> byId;
  std::size_t kept = 0;
  for (const auto &folder : search.applicationFolders) {
    if (byId.size() >= maximumDesktopEntries)
      break;
    for (auto &[id, file] : entryFiles(folder, maximumDesktopEntries - byId.size(), search.stop)) {
      if (search.stop.stop_requested())
        break;
      if (byId.count(id) != 0)
        continue;
      auto reading = loadEntry(id, file, search, bounds);
      // The most important folders come first, so a full catalogue keeps
      // the user's own entries and the system's first ones.
      if (reading.application && kept + keptBytes(*reading.application) > bounds.catalogue)
        reading = DesktopEntryReading{std::nullopt,
                                      "the catalogue already holds " + std::to_string(bounds.catalogue) + " bytes"};
      if (reading.skipped)
        scan.skipped.push_back({file, std::move(*reading.skipped)});
      if (reading.hidden)
        ++scan.hidden;
      if (reading.application)
        kept += keptBytes(*reading.application);
      // A skipped entry still hides its id in later folders, as a hidden
      // one does: what it stands for is not shown from elsewhere instead.
      byId[id] = std::move(reading.application);
    }
  }
  for (auto &[id, application] : byId)
    if (application)
      scan.applications.push_back(std::move(*application));
  return scan;
}

std::optional<DesktopApplication> findDesktopEntry(const DesktopEntrySearch &search, const std::string &id,
                                                   const DesktopEntryBounds &bounds) {
  if (id.empty() || id.find('/') != std::string::npos || !id.ends_with(".desktop"))
    return std::nullopt;
  for (const auto &folder : search.applicationFolders) {
    const auto file = folder / id;
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      continue;
    return loadEntry(id, file, search, bounds).application;
  }
  return std::nullopt;
}

std::vector<DesktopApplication> scanDesktopEntries(const DesktopEntrySearch &search) {
  return readDesktopEntries(search).applications;
}

} // namespace vesk::platform
