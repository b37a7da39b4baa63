#pragma once

// The applications the desktop keeps as favourites, where it keeps such a
// list: GNOME Shell's dash, the "favorite-apps" key of the org.gnome.shell
// settings schema, read through GSettings (so from whichever backend the
// session uses: dconf, or the one GSETTINGS_BACKEND names).
//
// Slow on first use (GSettings opens its schemas and backend): call it on a
// serial queue.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

// A dash holds a few dozen; the key is another program's, of any length.
inline constexpr std::size_t maximumFavouriteApplications = 1000;

// The favourites' desktop-file ids in the desktop's order, each once; none
// when the schema is not installed (not a GNOME desktop).
std::optional<std::vector<std::string>> readFavouriteApplications();

} // namespace vesk::platform
