/*
 * Finds the file for an icon name and turns icon files into square RGBA pixels. fromEnvironment
 * gathers the theme names and folders, and IconThemeIndex::find walks them: the themes in order
 * with their parents depth first, then the fallback folders. What it reads on the way stays in the
 * index's Folders, filled on demand, so later look-ups reuse theme indexes, folder listings and
 * answers. Drawing is separate and keeps no state: renderIconFile loads bounded bytes,
 * renderIconData draws them with cairo or librsvg, and unpremultiplied converts the result.
 */
#include "platform/applications/DesktopIcons.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>
#include <librsvg/rsvg.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

// Named, not anonymous: the index keeps these in its own members.
namespace desktop_icons_internal {

struct KeyFileRelease {
  void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileRelease>;

// Serves both theme indexes and GTK's settings.ini. The size is asked before GLib loads the file,
// so an oversized one costs no memory; a missing, oversized or malformed file gives null alike.
KeyFilePtr loadKeyFile(const std::filesystem::path &path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error || size > maximumIconFileBytes)
    return nullptr;
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return file;
}

// GLib hands over a string the caller must free, so it is copied and released here. A missing
// group or key gives none.
std::optional<std::string> keyString(GKeyFile *file, const char *group, const char *key) {
  gchar *value = g_key_file_get_string(file, group, key, nullptr);
  if (!value)
    return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

// GLib returns 0 both for a real 0 and for a failure, so the error decides whether the fallback is
// used.
int keyInteger(GKeyFile *file, const char *group, const char *key, int fallback) {
  GError *error = nullptr;
  int value = g_key_file_get_integer(file, group, key, &error);
  if (error) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

// Theme indexes separate their lists with commas, not the semicolons GLib
// reads as lists.
std::vector<std::string> keyList(GKeyFile *file, const char *group, const char *key) {
  std::vector<std::string> list;
  std::string_view text;
  auto value = keyString(file, group, key);
  if (value)
    text = *value;
  // The views point into `value`, which outlives the loop. Blank items are dropped: "16x16/apps,
  // ,scalable/apps," gives two names.
  while (!text.empty()) {
    auto end = text.find(',');
    auto item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    if (!item.empty())
      list.emplace_back(item);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever on the last item.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return list;
}

// One folder of a theme, as its index describes it.
struct ThemeDirectory {
  // Both the folder's path below the theme and the name of its group in the index.
  std::string name;
  int size = 0;
  int scale = 1;
  int minimum = 0;
  int maximum = 0;
  int threshold = 2;
  enum class Type { fixed, scalable, threshold } type = Type::threshold;

  // Compares sizes without the scale; lookupInTheme checks separately that the scale is 1. A
  // threshold folder of size 48 and threshold 2 takes 46 to 50.
  bool matches(int wanted) const {
    switch (type) {
    case Type::fixed:
      return size == wanted;
    case Type::scalable:
      return minimum <= wanted && wanted <= maximum;
    case Type::threshold:
      return size - threshold <= wanted && wanted <= size + threshold;
    }
    return false;
  }
  // How far the folder is from the wanted size in real pixels, so the scale counts here: a fixed
  // folder of size 24 at scale 2 is at distance 0 from 48. A threshold folder of size 32,
  // threshold 2 and scale 1 is at 48 - 34 = 14.
  int distance(int wanted) const {
    switch (type) {
    case Type::fixed:
      return std::abs(size * scale - wanted);
    case Type::scalable:
      if (wanted < minimum * scale)
        return minimum * scale - wanted;
      if (wanted > maximum * scale)
        return wanted - maximum * scale;
      return 0;
    case Type::threshold:
      // The distance to the threshold's range (the range's ends, not the
      // folder's MinSize and MaxSize, which such folders rarely set).
      if (wanted < (size - threshold) * scale)
        return (size - threshold) * scale - wanted;
      if (wanted > (size + threshold) * scale)
        return wanted - (size + threshold) * scale;
      return 0;
    }
    return INT_MAX;
  }
};

// The directories keep the order of the index, which settles ties in lookupInTheme.
struct Theme {
  std::vector<ThemeDirectory> directories;
  std::vector<std::string> parents;
};

// The first theme folder with a loadable index describes the theme, and later indexes of the same
// name are not read. The icons themselves may still come from any of the theme folders, since
// lookupInTheme tries them all.
std::optional<Theme> loadTheme(const std::string &name, const IconThemeSearch &search) {
  for (const auto &folder : search.themeFolders) {
    auto index = loadKeyFile(folder / name / "index.theme");
    if (!index)
      continue;
    Theme theme;
    theme.parents = keyList(index.get(), "Icon Theme", "Inherits");
    auto names = keyList(index.get(), "Icon Theme", "Directories");
    auto scaled = keyList(index.get(), "Icon Theme", "ScaledDirectories");
    // Scaled folders go after the plain ones, so a plain folder wins when both are equally near.
    names.insert(names.end(), scaled.begin(), scaled.end());
    for (const auto &directoryName : names) {
      const char *group = directoryName.c_str();
      // A folder named in the list but without a group of its own has no size to match, so it is
      // left out.
      if (!g_key_file_has_group(index.get(), group))
        continue;
      ThemeDirectory directory;
      directory.name = directoryName;
      directory.size = keyInteger(index.get(), group, "Size", 0);
      directory.scale = keyInteger(index.get(), group, "Scale", 1);
      // Without MinSize and MaxSize the range shrinks to Size itself, so this default needs Size
      // to be read first.
      directory.minimum = keyInteger(index.get(), group, "MinSize", directory.size);
      directory.maximum = keyInteger(index.get(), group, "MaxSize", directory.size);
      directory.threshold = keyInteger(index.get(), group, "Threshold", 2);
      auto type = keyString(index.get(), group, "Type").value_or("Threshold");
      // A missing or unknown Type counts as Threshold.
      directory.type = type == "Fixed"      ? ThemeDirectory::Type::fixed
                       : type == "Scalable" ? ThemeDirectory::Type::scalable
                                            : ThemeDirectory::Type::threshold;
      // A missing or unreadable Size became 0 above; such a folder cannot be ranked and is
      // dropped.
      if (directory.size > 0)
        theme.directories.push_back(std::move(directory));
    }
    return theme;
  }
  return std::nullopt;
}

// The order is the preference: in the same folder a PNG wins over an SVG. find also strips these
// endings from icon names.
constexpr std::string_view extensions[] = {".png", ".svg"};

// Follows links, and gives false rather than throwing when the path is missing or cannot be
// examined.
bool isFile(const std::filesystem::path &path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// A folder of icons holds a few thousand files; past this many its names
// are not kept, and each look-up in it asks the file system.
constexpr std::size_t maximumListedFiles = 1 << 16;

// The names of a folder's files, read once; none kept when it holds more
// than the bound.
struct ListedFolder {
  std::filesystem::path path;
  std::set<std::string, std::less<>> files;
  bool complete = true;

  // A folder that cannot be opened is kept as an empty, complete list. Most theme folders lack
  // many of the index's directories, and has() then answers no for them without asking the file
  // system again.
  explicit ListedFolder(std::filesystem::path folder) : path(std::move(folder)) {
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    if (error)
      return;
    for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      if (error)
        break;
      // A partial list would deny files that exist, so the names are thrown away and has() asks
      // the file system instead.
      if (files.size() >= maximumListedFiles) {
        complete = false;
        files.clear();
        return;
      }
      // A separate error code, so an entry that cannot be examined is passed over without ending
      // the walk.
      std::error_code kind;
      if (entry->is_regular_file(kind))
        files.insert(entry->path().filename().string());
    }
  }
  bool has(const std::string &name) const { return complete ? files.contains(name) : isFile(path / name); }
};

} // namespace desktop_icons_internal

using namespace desktop_icons_internal;

// The index's memory, filled by find as look-ups need it. Nothing is dropped or refreshed while
// the index lives, so files installed later may go unseen.
struct IconThemeIndex::Folders {
  struct LoadedTheme {
    Theme theme;
    // Per directory of the theme, per theme folder: its files, once read.
    std::vector<std::vector<std::unique_ptr<ListedFolder>>> listed;
  };
  // An empty value records a theme that was looked for and not found, so its absence is not
  // checked again.
  std::map<std::string, std::optional<LoadedTheme>, std::less<>> themes;
  // Stays empty until a look-up gets past the themes; find takes emptiness as "not made yet".
  std::vector<std::unique_ptr<ListedFolder>> fallback;
  // Keyed by the icon's name without its extension and the asked size; an empty path records a
  // failed look-up.
  std::map<std::pair<std::string, int>, std::optional<std::filesystem::path>> answers;
};

namespace {

using Folders = IconThemeIndex::Folders;

// Gives a pointer into the map, or null for a theme that is not installed. Map nodes do not move,
// so the pointer stays good while parents are added during the recursion.
Folders::LoadedTheme *loadedTheme(Folders &folders, const std::string &name, const IconThemeSearch &search) {
  auto found = folders.themes.find(name);
  if (found == folders.themes.end()) {
    std::optional<Folders::LoadedTheme> loaded;
    if (auto theme = loadTheme(name, search)) {
      loaded.emplace();
      loaded->theme = std::move(*theme);
      // One row per directory and one slot per theme folder, all null: the table costs no file
      // access until listed() fills a slot.
      loaded->listed.resize(loaded->theme.directories.size());
      for (auto &perFolder : loaded->listed)
        perFolder.resize(search.themeFolders.size());
    }
    found = folders.themes.emplace(name, std::move(loaded)).first;
  }
  return found->second ? &*found->second : nullptr;
}

// Reads the folder on first use. The two indexes must come from the same theme and search the
// table was sized for.
const ListedFolder &listed(Folders::LoadedTheme &theme, const std::string &themeName, std::size_t directory,
                           std::size_t folder, const IconThemeSearch &search) {
  auto &slot = theme.listed[directory][folder];
  if (!slot)
    slot = std::make_unique<ListedFolder>(search.themeFolders[folder] / themeName /
                                          theme.theme.directories[directory].name);
  return *slot;
}

// Two passes: first a folder that matches the size at scale 1, then the nearest one that holds the
// icon. Within a directory the theme folders go in order, so a file in ~/.icons wins over the same
// one in a data folder.
std::optional<std::filesystem::path> lookupInTheme(const std::string &themeName, Folders::LoadedTheme &theme,
                                                   const std::string &icon, int size,
                                                   const IconThemeSearch &search) {
  const auto &directories = theme.theme.directories;
  for (std::size_t directory = 0; directory < directories.size(); ++directory) {
    if (!directories[directory].matches(size) || directories[directory].scale != 1)
      continue;
    for (std::size_t folder = 0; folder < search.themeFolders.size(); ++folder)
      for (auto extension : extensions) {
        const auto name = icon + std::string(extension);
        if (const auto &files = listed(theme, themeName, directory, folder, search); files.has(name))
          return files.path / name;
      }
  }
  std::optional<std::filesystem::path> closest;
  int closestDistance = INT_MAX;
  for (std::size_t directory = 0; directory < directories.size(); ++directory) {
    const int distance = directories[directory].distance(size);
    // A folder no nearer than the best hit is skipped, so ties go to the earlier one. For 48 with
    // fixed folders of 32, 64 and 256, the distances are 16, 16 and 208: 32 wins if it is listed
    // first and has the icon, else 64.
    if (distance >= closestDistance)
      continue;
    for (std::size_t folder = 0; folder < search.themeFolders.size(); ++folder)
      for (auto extension : extensions) {
        const auto name = icon + std::string(extension);
        // The distance is tested again because a hit in this same directory makes it equal to the
        // best; later theme folders and the SVG then cannot replace that hit.
        if (const auto &files = listed(theme, themeName, directory, folder, search);
            distance < closestDistance && files.has(name)) {
          closest = files.path / name;
          closestDistance = distance;
        }
      }
  }
  return closest;
}

// Depth first: an icon of any size in this theme beats an exact size in a parent. `visited` is
// shared by the whole look-up, so a theme reached by two routes is searched once, at its first
// place.
std::optional<std::filesystem::path> lookupWithParents(Folders &folders, const std::string &themeName,
                                                       const std::string &icon, int size,
                                                       const IconThemeSearch &search,
                                                       std::set<std::string> &visited) {
  // Themes name their parents; a cycle among them ends here.
  if (!visited.insert(themeName).second)
    return std::nullopt;
  auto *theme = loadedTheme(folders, themeName, search);
  if (!theme)
    return std::nullopt;
  if (auto found = lookupInTheme(themeName, *theme, icon, size, search))
    return found;
  // Copied: loading a parent may add to the map, never moving this entry.
  for (const auto &parent : theme->theme.parents)
    if (auto found = lookupWithParents(folders, parent, icon, size, search, visited))
      return found;
  return std::nullopt;
}

struct SurfaceRelease {
  void operator()(cairo_surface_t *surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
struct CairoRelease {
  void operator()(cairo_t *context) const { cairo_destroy(context); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoRelease>;

// An empty file is refused like an oversized one, and a file that shrinks between the size check
// and the read gives none rather than zero padding.
std::optional<std::string> readBounded(const std::filesystem::path &file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  if (error || size == 0 || size > maximumIconFileBytes)
    return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return std::nullopt;
  return bytes;
}

// cairo's read callback: copies the next `length` bytes and moves the view past them. Too few
// bytes left is an error, which is how a truncated PNG fails.
cairo_status_t readFromString(void *closure, unsigned char *data, unsigned int length) {
  auto *view = static_cast<std::string_view *>(closure);
  if (view->size() < length)
    return CAIRO_STATUS_READ_ERROR;
  std::copy_n(view->data(), length, data);
  view->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

// The PNG's own width and height from its header, before cairo allocates.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngDimensions(std::string_view bytes) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the signature (8), the chunk's length and type (4 each), then width and height
  // (4 each), so both reads below stay in bounds.
  if (bytes.size() < 24 || bytes.substr(0, 8) != signature || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  // PNG numbers are big-endian: bytes 0, 0, 1, 0 give 256. The cast to unsigned char keeps bytes
  // above 127 from turning negative.
  auto word = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
  };
  return std::pair{word(16), word(20)};
}

// Expects an ARGB32 image surface of at least side x side; neither is checked here.
IconPixels unpremultiplied(cairo_surface_t *surface, std::uint32_t side) {
  // cairo may hold drawing back; the flush must come before the pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char *data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  IconPixels icon{side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint32_t pixel = 0;
      // Rows are `stride` bytes apart, which may be more than side * 4. The pixel is copied as a
      // native 32-bit word, so the shifts below work on either byte order.
      std::copy_n(data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4,
                  reinterpret_cast<unsigned char *>(&pixel));
      const std::uint32_t alpha = pixel >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        const std::uint32_t value = (pixel >> shift) & 0xff;
        // Undoes the multiplication by alpha, rounding to nearest: value 64 at alpha 128 gives (64
        // * 255 + 64) / 128 = 128. Alpha 0 would divide by zero, and the cap keeps a value above
        // its alpha within a byte.
        return alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
      };
      auto *out = &icon.pixels[(std::size_t{y} * side + x) * 4];
      out[0] = channel(16);
      out[1] = channel(8);
      out[2] = channel(0);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  return icon;
}

} // namespace

namespace {

// GNOME's icon theme, where its schema is installed.
std::optional<std::string> gnomeIconTheme() {
  constexpr const char *schemaName = "org.gnome.desktop.interface";
  constexpr const char *keyName = "icon-theme";
  auto settings = glib::installedSettings(schemaName, keyName, G_VARIANT_TYPE_STRING);
  if (!settings)
    return std::nullopt;
  gchar *value = g_settings_get_string(settings->get(), keyName);
  std::string theme = value ? value : "";
  g_free(value);
  // A theme's name names a folder, never a path.
  if (theme.empty() || theme.find('/') != std::string::npos || theme == "." || theme == "..")
    return std::nullopt;
  return theme;
}

} // namespace

IconThemeSearch IconThemeSearch::fromEnvironment(const std::vector<std::filesystem::path> &dataFolders) {
  IconThemeSearch search;
  std::filesystem::path configHome;
  auto home = glib::environmentText("HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. With neither usable, configHome
  // stays empty and settings.ini is not consulted.
  if (auto config = glib::environmentText("XDG_CONFIG_HOME"); config && config->front() == '/')
    configHome = *config;
  else if (home)
    configHome = std::filesystem::path(*home) / ".config";
  if (home)
    search.themeFolders.push_back(std::filesystem::path(*home) / ".icons");
  for (const auto &folder : dataFolders)
    search.themeFolders.push_back(folder / "icons");
  std::optional<std::string> theme;
  if (!configHome.empty())
    if (auto settings = loadKeyFile(configHome / "gtk-3.0/settings.ini"))
      theme = keyString(settings.get(), "Settings", "gtk-icon-theme-name");
  if (!theme || theme->empty())
    theme = gnomeIconTheme();
  // GTK's own default, where it is installed.
  if (!theme || theme->empty())
    for (const auto &folder : search.themeFolders)
      if (isFile(folder / "Adwaita/index.theme")) {
        theme = "Adwaita";
        break;
      }
  // The name is joined to folder paths later, so one that could lead elsewhere is dropped;
  // settings.ini's value has had no such check yet. hicolor is left out because it is added next
  // in any case.
  if (theme && !theme->empty() && *theme != "hicolor" && theme->find('/') == std::string::npos && *theme != "." &&
      *theme != "..")
    search.themes.push_back(*theme);
  search.themes.emplace_back("hicolor");
  search.fallbackFolders.emplace_back("/usr/share/pixmaps");
  return search;
}

IconThemeIndex::IconThemeIndex(IconThemeSearch search)
    : search_(std::move(search)), folders_(std::make_unique<Folders>()) {}

// Defined here because destroying the unique_ptr needs Folders to be a complete type.
IconThemeIndex::~IconThemeIndex() = default;

std::optional<std::filesystem::path> IconThemeIndex::find(const std::string &icon, int size) {
  if (icon.empty())
    return std::nullopt;
  // The asked size plays no part for an absolute path, and the answer is not remembered: the file
  // is checked on each call.
  if (icon.front() == '/')
    return isFile(icon) ? std::optional<std::filesystem::path>(icon) : std::nullopt;
  // A name is a name, never a path into another folder.
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..")
    return std::nullopt;
  std::string name = icon;
  // Some entries write "editor.png" where a bare name is meant; both then share one answer. The
  // length test keeps a name that is just ".png" from becoming empty.
  for (auto extension : extensions)
    if (name.size() > extension.size() && name.ends_with(extension))
      name.resize(name.size() - extension.size());
  const auto key = std::pair(name, size);
  if (auto known = folders_->answers.find(key); known != folders_->answers.end())
    return known->second;
  // A lambda, so that its several returns all reach the line that remembers the answer, failures
  // included.
  auto answer = [&]() -> std::optional<std::filesystem::path> {
    std::set<std::string> visited;
    for (const auto &theme : search_.themes)
      if (auto found = lookupWithParents(*folders_, theme, name, size, search_, visited))
        return found;
    if (folders_->fallback.empty())
      for (const auto &folder : search_.fallbackFolders)
        folders_->fallback.push_back(std::make_unique<ListedFolder>(folder));
    // Lone files have no size in their folder, so the first name that fits is taken whatever size
    // was asked.
    for (const auto &folder : folders_->fallback)
      for (auto extension : extensions)
        if (const auto file = name + std::string(extension); folder->has(file))
          return folder->path / file;
    return std::nullopt;
  }();
  folders_->answers.emplace(key, answer);
  return answer;
}

std::optional<std::filesystem::path> findIconFile(const std::string &icon, int size, const IconThemeSearch &search) {
  return IconThemeIndex(search).find(icon, size);
}

std::optional<IconPixels> renderIconFile(const std::filesystem::path &file, std::uint32_t side) {
  auto bytes = readBounded(file);
  if (!bytes)
    return std::nullopt;
  return renderIconData(*bytes, side);
}

std::optional<IconPixels> renderIconData(std::string_view data, std::uint32_t side) {
  // The limit on side keeps the square to at most 1024 * 1024 * 4 bytes (4 MiB) and makes the
  // casts to int exact.
  if (side == 0 || side > 1024 || data.empty() || data.size() > maximumIconFileBytes)
    return std::nullopt;
  SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(side), int(side)));
  // cairo reports failure through the surface's status, not a null pointer.
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  // Declared after the target so that it is destroyed first. The new surface starts transparent,
  // and margins the picture does not cover stay so.
  CairoPtr context(cairo_create(target.get()));
  if (auto dimensions = pngDimensions(data)) {
    const auto [width, height] = *dimensions;
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
    if (width == 0 || height == 0 || std::uint64_t{width} * height > maximumIconPixels)
      return std::nullopt;
    // A copy of the view, because readFromString consumes it.
    std::string_view reading = data;
    SurfacePtr source(cairo_image_surface_create_from_png_stream(readFromString, &reading));
    if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS)
      return std::nullopt;
    const double scale = double(side) / double(std::max(width, height));
    // The longer side fills the square: 200 x 100 into 64 has scale 0.32, is drawn 64 x 32 and
    // moves by 0 and 16. The move comes before the scaling, so it is in target pixels.
    cairo_translate(context.get(), (side - width * scale) / 2, (side - height * scale) / 2);
    cairo_scale(context.get(), scale, scale);
    cairo_set_source_surface(context.get(), source.get(), 0, 0);
    // The filter belongs to the source pattern, so it can be set only once the surface is the
    // source.
    cairo_pattern_set_filter(cairo_get_source(context.get()), CAIRO_FILTER_GOOD);
    cairo_paint(context.get());
  } else {
    GError *error = nullptr;
    std::unique_ptr<RsvgHandle, glib::ObjectRelease> handle(rsvg_handle_new_from_data(
        reinterpret_cast<const guint8 *>(data.data()), data.size(), &error));
    if (!handle) {
      if (error)
        g_error_free(error);
      return std::nullopt;
    }
    // librsvg fits the document into this rectangle, keeping its proportions.
    RsvgRectangle viewport{0, 0, double(side), double(side)};
    if (!rsvg_handle_render_document(handle.get(), context.get(), &viewport, &error)) {
      if (error)
        g_error_free(error);
      return std::nullopt;
    }
  }
  // Drawing calls return nothing; an error stays in the context, so one check here covers those
  // made before it.
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  return unpremultiplied(target.get(), side);
}

} // namespace vesk::platform
