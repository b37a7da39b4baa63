#include "platform/input/GnomeWindowShortcuts.h"

#include <memory>

#include <gio/gio.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

struct SchemaRelease {
  void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaRelease>;

struct Setting {
  const char *schema;
  const char *key;
};

Setting settingOf(WindowShortcut shortcut) {
  switch (shortcut) {
  case WindowShortcut::tileLeft:
    return {"org.gnome.mutter.keybindings", "toggle-tiled-left"};
  case WindowShortcut::tileRight:
    return {"org.gnome.mutter.keybindings", "toggle-tiled-right"};
  case WindowShortcut::maximize:
    return {"org.gnome.desktop.wm.keybindings", "maximize"};
  case WindowShortcut::unmaximize:
    return {"org.gnome.desktop.wm.keybindings", "unmaximize"};
  case WindowShortcut::minimize:
    break;
  }
  return {"org.gnome.desktop.wm.keybindings", "minimize"};
}

} // namespace

core::Expected<GtkAccelerator, std::string> readGnomeWindowShortcut(WindowShortcut shortcut) {
  const Setting setting = settingOf(shortcut);
  const std::string named = std::string(setting.schema) + " " + setting.key;
  // Asking GSettings for a schema it does not know aborts the process, so
  // the schema (and its key, a list of strings) is looked up first.
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  SchemaPtr schema(source ? g_settings_schema_source_lookup(source, setting.schema, TRUE) : nullptr);
  if (!schema || !g_settings_schema_has_key(schema.get(), setting.key))
    return core::Unexpected(named + " is not installed");
  {
    GSettingsSchemaKey *key = g_settings_schema_get_key(schema.get(), setting.key);
    const bool strings = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING_ARRAY);
    g_settings_schema_key_unref(key);
    if (!strings)
      return core::Unexpected(named + " is not a list of shortcuts");
  }
  glib::ObjectPtr<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  glib::StringsPtr values(g_settings_get_strv(settings.get(), setting.key));
  const char *first = values && values.get()[0] ? values.get()[0] : "";
  auto accelerator = parseGtkAccelerator(first);
  if (!accelerator)
    return core::Unexpected(named + ": " + accelerator.error());
  return *accelerator;
}

} // namespace vesk::platform
