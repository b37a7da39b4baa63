/*
 * Copies the desktop's favourites out of GSettings into a vector of strings, in stored order,
 * giving nothing when installedSettings yields no settings.
 */
#include "platform/applications/DesktopFavourites.h"

#include <algorithm>

#include <gio/gio.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

constexpr const char *shellSchema = "org.gnome.shell";
constexpr const char *favouritesKey = "favorite-apps";

} // namespace

std::optional<std::vector<std::string>> readFavouriteApplications() {
  auto settings = glib::installedSettings(shellSchema, favouritesKey, G_VARIANT_TYPE_STRING_ARRAY);
  if (!settings)
    return std::nullopt;
  glib::StringsPtr values(g_settings_get_strv(settings->get(), favouritesKey));
  std::vector<std::string> favourites;
  // The bound counts kept ids, so blanks and repeats use none of it: "a", "", "a", "b" gives "a",
  // "b".
  for (gchar **value = values.get(); value && *value && favourites.size() < maximumFavouriteApplications; ++value)
    if (**value && std::find(favourites.begin(), favourites.end(), *value) == favourites.end())
      favourites.emplace_back(*value);
  return favourites;
}

} // namespace vesk::platform
