#include "platform/input/GnomeWindowShortcuts.h"

#include <gio/gio.h>

#include "platform/applications/GLibSupport.h"

namespace vesk::platform {

namespace {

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
  auto settings = glib::installedSettings(setting.schema, setting.key, G_VARIANT_TYPE_STRING_ARRAY);
  if (!settings)
    return core::Unexpected(named + (settings.error() == glib::SettingMissing::notInstalled
                                         ? " is not installed"
                                         : " is not a list of shortcuts"));
  glib::StringsPtr values(g_settings_get_strv(settings->get(), setting.key));
  const char *first = values && values.get()[0] ? values.get()[0] : "";
  auto accelerator = parseGtkAccelerator(first);
  if (!accelerator)
    return core::Unexpected(named + ": " + accelerator.error());
  return *accelerator;
}

} // namespace vesk::platform
