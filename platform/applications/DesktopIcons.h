#pragma once

// Application icons from the desktop's icon themes: the user's theme (GTK's
// setting in $XDG_CONFIG_HOME/gtk-3.0/settings.ini, else GNOME's
// org.gnome.desktop.interface icon-theme where its schema is installed,
// else Adwaita, GTK's own default, where it is installed), the themes it
// inherits, then hicolor, then the bare icon folders (/usr/share/pixmaps), each looked
// up as the icon theme rules say: a folder of the asked size first, else
// the nearest. PNG icons are scaled, SVG ones rendered by librsvg, to a
// square of the asked side.
//
// Safe from any thread; file I/O and decoding: run it on a serial queue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// 8-bit red, green, blue and alpha, not premultiplied, rows from the top.
struct IconPixels {
  std::uint32_t side = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const IconPixels &, const IconPixels &) = default;
};

struct IconThemeSearch {
  // The user's theme first, when one is set.
  std::vector<std::string> themes;
  // Where themes live: ~/.icons, then each data folder's "icons".
  std::vector<std::filesystem::path> themeFolders;
  // Where lone icon files live, after every theme.
  std::vector<std::filesystem::path> fallbackFolders;

  // From the environment, with these data folders (the most important first).
  static IconThemeSearch fromEnvironment(const std::vector<std::filesystem::path> &dataFolders);
};

// Icon files are small; a larger file, or a picture of more pixels, is not
// decoded (a hostile file must not cost the host its memory).
inline constexpr std::size_t maximumIconFileBytes = 16 << 20;
inline constexpr std::uint64_t maximumIconPixels = 4096 * 4096;

// The themes of a search, read once: each theme's index, and the names of
// the files in each of its folders, so that a look-up asks the file system
// nothing it asked before. Made for one reading of the entries (what is
// installed since shows in the next); each answer, found or not, is
// remembered. Not for several threads at once.
class IconThemeIndex {
public:
  explicit IconThemeIndex(IconThemeSearch search);
  ~IconThemeIndex();
  IconThemeIndex(const IconThemeIndex &) = delete;
  IconThemeIndex &operator=(const IconThemeIndex &) = delete;

  // The file for an Icon key at `size`: an absolute path as it stands, else
  // the lookup above (PNG and SVG files). None when nothing is found.
  std::optional<std::filesystem::path> find(const std::string &icon, int size);

  struct Folders;

private:
  IconThemeSearch search_;
  std::unique_ptr<Folders> folders_;
};

// The same, with an index of its own (one look-up).
std::optional<std::filesystem::path> findIconFile(const std::string &icon, int size, const IconThemeSearch &search);

// The PNG or SVG file drawn into a `side` x `side` square, its aspect kept
// and centred. None when it cannot be read or decoded.
std::optional<IconPixels> renderIconFile(const std::filesystem::path &file, std::uint32_t side);
// The same from the file's bytes: PNG when they start as one, else SVG.
std::optional<IconPixels> renderIconData(std::string_view bytes, std::uint32_t side);

} // namespace vesk::platform
