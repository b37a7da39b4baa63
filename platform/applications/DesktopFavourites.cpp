#include "platform/applications/DesktopFavourites.h"

#include <algorithm>
#include <memory>

#include <gio/gio.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

constexpr const char *shellSchema = "org.gnome.shell";
constexpr const char *favouritesKey = "favorite-apps";

struct SchemaRelease {
  void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaRelease>;

} // namespace

std::optional<std::vector<std::string>> readFavouriteApplications() {
  // Asking GSettings for a schema it does not know aborts the process, so
  // the schema (and its key) is looked up first.
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  if (!source)
    return std::nullopt;
  SchemaPtr schema(g_settings_schema_source_lookup(source, shellSchema, TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), favouritesKey))
    return std::nullopt;
  {
    GSettingsSchemaKey *key = g_settings_schema_get_key(schema.get(), favouritesKey);
    const bool strings = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING_ARRAY);
    g_settings_schema_key_unref(key);
    if (!strings)
      return std::nullopt;
  }
  glib::ObjectPtr<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  glib::StringsPtr values(g_settings_get_strv(settings.get(), favouritesKey));
  std::vector<std::string> favourites;
  for (gchar **value = values.get(); value && *value && favourites.size() < maximumFavouriteApplications; ++value)
    if (**value && std::find(favourites.begin(), favourites.end(), *value) == favourites.end())
      favourites.emplace_back(*value);
  return favourites;
}

} // namespace vesk::platform
