#include "platform/input/GnomeWindowShortcuts.h"

#include <gio/gio.h>

#include <optional>
#include <string_view>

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
  // The first binding the host can press: a list may start with one
  // whose key or modifier it has not (<Super>KP_5, <Hyper>Up) while a
  // later one works. A user's list holds a few; more are not read.
  constexpr int maximumBindings = 64;
  std::optional<std::string> reason;
  bool reasonIsRemoval = true;
  for (int index = 0; values && index < maximumBindings && values.get()[index]; ++index) {
    const std::string_view binding = values.get()[index];
    auto accelerator = parseGtkAccelerator(binding);
    if (accelerator)
      return *accelerator;
    // Why one cannot be pressed says more than a removed one beside it.
    const bool removal = binding.empty() || binding == "disabled";
    if (!reason || (reasonIsRemoval && !removal)) {
      reason = accelerator.error();
      reasonIsRemoval = removal;
    }
  }
  if (!reason)
    reason = parseGtkAccelerator("").error();
  return core::Unexpected(named + ": " + *reason);
}

} // namespace vesk::platform
