#pragma once

// What the desktop-application sources share: owners for GLib's objects and
// strings, reading one environment variable, and opening a setting that
// may not be installed.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <glib-object.h>

#include "core/Expected.h"

namespace vesk::platform::glib {

struct ObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectRelease>;

struct StringsRelease {
  void operator()(gchar **strings) const { g_strfreev(strings); }
};
using StringsPtr = std::unique_ptr<gchar *, StringsRelease>;

// The variable's value; none when it is unset or empty.
inline std::optional<std::string> environmentText(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value)
    return std::nullopt;
  return std::string(value);
}

// Why a setting could not be opened: its schema or key is not installed,
// or the key holds another type than the one asked for.
enum class SettingMissing { notInstalled, otherType };

// The settings of `schema`, where it is installed with `key` holding
// `type`. Asking GSettings for a schema it does not know aborts the
// process, so the schema, its key and the key's type are looked up first.
inline core::Expected<ObjectPtr<GSettings>, SettingMissing> installedSettings(const char *schema, const char *key,
                                                                              const GVariantType *type) {
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  std::unique_ptr<GSettingsSchema, decltype(&g_settings_schema_unref)> found(
      source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr, g_settings_schema_unref);
  if (!found || !g_settings_schema_has_key(found.get(), key))
    return core::Unexpected(SettingMissing::notInstalled);
  GSettingsSchemaKey *schemaKey = g_settings_schema_get_key(found.get(), key);
  const bool typed = g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey), type);
  g_settings_schema_key_unref(schemaKey);
  if (!typed)
    return core::Unexpected(SettingMissing::otherType);
  return ObjectPtr<GSettings>(g_settings_new_full(found.get(), nullptr, nullptr));
}

} // namespace vesk::platform::glib
