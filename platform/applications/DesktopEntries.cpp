#include "platform/applications/DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

using DesktopAppInfoPtr = glib::ObjectPtr<GDesktopAppInfo>;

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
                                                                      std::size_t room) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  if (error)
    return files;
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end && files.size() < room;
       walk.increment(error)) {
    if (error)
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
                                        const std::filesystem::path &packageDatabase) {
  if (auto own = stringKey(info, "X-AppImage-Version"))
    return own;
  if (packageDatabase.empty())
    return std::nullopt;
  return packageVersionOfFile(file, packageDatabase);
}

std::optional<DesktopApplication> loadEntry(const std::string &id, const std::filesystem::path &file,
                                            const DesktopEntrySearch &search) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || static_cast<std::size_t>(status.st_size) > maximumDesktopEntryBytes)
    return std::nullopt;
  DesktopAppInfoPtr info(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info || g_desktop_app_info_get_is_hidden(info.get()))
    return std::nullopt;
  DesktopApplication application;
  application.id = id;
  application.file = file;
  const char *name = g_app_info_get_name(G_APP_INFO(info.get()));
  application.name = name ? name : "";
  if (const char *wmClass = g_desktop_app_info_get_startup_wm_class(info.get()); wmClass && *wmClass)
    application.startupWMClass = wmClass;
  application.icon = stringKey(info.get(), "Icon");
  application.version = entryVersion(info.get(), file, search.packageDatabase);
  application.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  // GIO's own show-in test takes one desktop name, not the session's list.
  application.listed = !g_desktop_app_info_get_nodisplay(info.get()) &&
                       shownOnDesktops(listKey(info.get(), "OnlyShowIn"), listKey(info.get(), "NotShowIn"),
                                       search.currentDesktops);
  return application;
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
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > maximumDesktopEntryBytes)
    return std::nullopt;
  DesktopAppInfoPtr info(g_desktop_app_info_new_from_filename(file.c_str()));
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

std::vector<DesktopApplication> scanDesktopEntries(const DesktopEntrySearch &search) {
  std::map<std::string, std::optional<DesktopApplication>> byId;
  for (const auto &folder : search.applicationFolders) {
    if (byId.size() >= maximumDesktopEntries)
      break;
    for (auto &[id, file] : entryFiles(folder, maximumDesktopEntries - byId.size())) {
      if (byId.count(id) != 0)
        continue;
      byId[id] = loadEntry(id, file, search);
    }
  }
  std::vector<DesktopApplication> applications;
  for (auto &[id, application] : byId)
    if (application)
      applications.push_back(std::move(*application));
  return applications;
}

} // namespace vesk::platform
