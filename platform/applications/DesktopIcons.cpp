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
#include <glib.h>
#include <librsvg/rsvg.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

struct KeyFileRelease {
  void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileRelease>;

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

std::optional<std::string> keyString(GKeyFile *file, const char *group, const char *key) {
  gchar *value = g_key_file_get_string(file, group, key, nullptr);
  if (!value)
    return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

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
  while (!text.empty()) {
    auto end = text.find(',');
    auto item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    if (!item.empty())
      list.emplace_back(item);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return list;
}

// One folder of a theme, as its index describes it.
struct ThemeDirectory {
  std::string name;
  int size = 0;
  int scale = 1;
  int minimum = 0;
  int maximum = 0;
  int threshold = 2;
  enum class Type { fixed, scalable, threshold } type = Type::threshold;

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

struct Theme {
  std::vector<ThemeDirectory> directories;
  std::vector<std::string> parents;
};

std::optional<Theme> loadTheme(const std::string &name, const IconThemeSearch &search) {
  for (const auto &folder : search.themeFolders) {
    auto index = loadKeyFile(folder / name / "index.theme");
    if (!index)
      continue;
    Theme theme;
    theme.parents = keyList(index.get(), "Icon Theme", "Inherits");
    auto names = keyList(index.get(), "Icon Theme", "Directories");
    auto scaled = keyList(index.get(), "Icon Theme", "ScaledDirectories");
    names.insert(names.end(), scaled.begin(), scaled.end());
    for (const auto &directoryName : names) {
      const char *group = directoryName.c_str();
      if (!g_key_file_has_group(index.get(), group))
        continue;
      ThemeDirectory directory;
      directory.name = directoryName;
      directory.size = keyInteger(index.get(), group, "Size", 0);
      directory.scale = keyInteger(index.get(), group, "Scale", 1);
      directory.minimum = keyInteger(index.get(), group, "MinSize", directory.size);
      directory.maximum = keyInteger(index.get(), group, "MaxSize", directory.size);
      directory.threshold = keyInteger(index.get(), group, "Threshold", 2);
      auto type = keyString(index.get(), group, "Type").value_or("Threshold");
      directory.type = type == "Fixed"      ? ThemeDirectory::Type::fixed
                       : type == "Scalable" ? ThemeDirectory::Type::scalable
                                            : ThemeDirectory::Type::threshold;
      if (directory.size > 0)
        theme.directories.push_back(std::move(directory));
    }
    return theme;
  }
  return std::nullopt;
}

constexpr std::string_view extensions[] = {".png", ".svg"};

bool isFile(const std::filesystem::path &path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::optional<std::filesystem::path> lookupInTheme(const std::string &themeName, const Theme &theme,
                                                   const std::string &icon, int size,
                                                   const IconThemeSearch &search) {
  for (const auto &directory : theme.directories) {
    if (!directory.matches(size) || directory.scale != 1)
      continue;
    for (const auto &folder : search.themeFolders)
      for (auto extension : extensions)
        if (auto path = folder / themeName / directory.name / (icon + std::string(extension)); isFile(path))
          return path;
  }
  std::optional<std::filesystem::path> closest;
  int closestDistance = INT_MAX;
  for (const auto &directory : theme.directories) {
    const int distance = directory.distance(size);
    if (distance >= closestDistance)
      continue;
    for (const auto &folder : search.themeFolders)
      for (auto extension : extensions)
        if (auto path = folder / themeName / directory.name / (icon + std::string(extension));
            distance < closestDistance && isFile(path)) {
          closest = path;
          closestDistance = distance;
        }
  }
  return closest;
}

std::optional<std::filesystem::path> lookupWithParents(const std::string &themeName, const std::string &icon,
                                                       int size, const IconThemeSearch &search,
                                                       std::set<std::string> &visited) {
  // Themes name their parents; a cycle among them ends here.
  if (!visited.insert(themeName).second)
    return std::nullopt;
  auto theme = loadTheme(themeName, search);
  if (!theme)
    return std::nullopt;
  if (auto found = lookupInTheme(themeName, *theme, icon, size, search))
    return found;
  for (const auto &parent : theme->parents)
    if (auto found = lookupWithParents(parent, icon, size, search, visited))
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
  if (bytes.size() < 24 || bytes.substr(0, 8) != signature || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  auto word = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
  };
  return std::pair{word(16), word(20)};
}

IconPixels unpremultiplied(cairo_surface_t *surface, std::uint32_t side) {
  cairo_surface_flush(surface);
  const unsigned char *data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  IconPixels icon{side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint32_t pixel = 0;
      std::copy_n(data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4,
                  reinterpret_cast<unsigned char *>(&pixel));
      const std::uint32_t alpha = pixel >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        const std::uint32_t value = (pixel >> shift) & 0xff;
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

IconThemeSearch IconThemeSearch::fromEnvironment(const std::vector<std::filesystem::path> &dataFolders) {
  IconThemeSearch search;
  std::filesystem::path configHome;
  auto home = glib::environmentText("HOME");
  if (auto config = glib::environmentText("XDG_CONFIG_HOME"); config && config->front() == '/')
    configHome = *config;
  else if (home)
    configHome = std::filesystem::path(*home) / ".config";
  if (!configHome.empty())
    if (auto settings = loadKeyFile(configHome / "gtk-3.0/settings.ini"))
      if (auto theme = keyString(settings.get(), "Settings", "gtk-icon-theme-name"); theme && !theme->empty() &&
                                                                                    *theme != "hicolor")
        search.themes.push_back(*theme);
  search.themes.emplace_back("hicolor");
  if (home)
    search.themeFolders.push_back(std::filesystem::path(*home) / ".icons");
  for (const auto &folder : dataFolders)
    search.themeFolders.push_back(folder / "icons");
  search.fallbackFolders.emplace_back("/usr/share/pixmaps");
  return search;
}

std::optional<std::filesystem::path> findIconFile(const std::string &icon, int size, const IconThemeSearch &search) {
  if (icon.empty())
    return std::nullopt;
  if (icon.front() == '/')
    return isFile(icon) ? std::optional<std::filesystem::path>(icon) : std::nullopt;
  // A name is a name, never a path into another folder.
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..")
    return std::nullopt;
  std::string name = icon;
  for (auto extension : extensions)
    if (name.size() > extension.size() && name.ends_with(extension))
      name.resize(name.size() - extension.size());
  std::set<std::string> visited;
  for (const auto &theme : search.themes)
    if (auto found = lookupWithParents(theme, name, size, search, visited))
      return found;
  for (const auto &folder : search.fallbackFolders)
    for (auto extension : extensions)
      if (auto path = folder / (name + std::string(extension)); isFile(path))
        return path;
  return std::nullopt;
}

std::optional<IconPixels> renderIconFile(const std::filesystem::path &file, std::uint32_t side) {
  auto bytes = readBounded(file);
  if (!bytes)
    return std::nullopt;
  return renderIconData(*bytes, side);
}

std::optional<IconPixels> renderIconData(std::string_view data, std::uint32_t side) {
  if (side == 0 || side > 1024 || data.empty() || data.size() > maximumIconFileBytes)
    return std::nullopt;
  SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(side), int(side)));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  CairoPtr context(cairo_create(target.get()));
  if (auto dimensions = pngDimensions(data)) {
    const auto [width, height] = *dimensions;
    if (width == 0 || height == 0 || std::uint64_t{width} * height > maximumIconPixels)
      return std::nullopt;
    std::string_view reading = data;
    SurfacePtr source(cairo_image_surface_create_from_png_stream(readFromString, &reading));
    if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS)
      return std::nullopt;
    const double scale = double(side) / double(std::max(width, height));
    cairo_translate(context.get(), (side - width * scale) / 2, (side - height * scale) / 2);
    cairo_scale(context.get(), scale, scale);
    cairo_set_source_surface(context.get(), source.get(), 0, 0);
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
    RsvgRectangle viewport{0, 0, double(side), double(side)};
    if (!rsvg_handle_render_document(handle.get(), context.get(), &viewport, &error)) {
      if (error)
        g_error_free(error);
      return std::nullopt;
    }
  }
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  return unpremultiplied(target.get(), side);
}

} // namespace vesk::platform
