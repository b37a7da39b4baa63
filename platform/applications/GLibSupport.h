#pragma once

// What the desktop-application sources share: owners for GLib's objects and
// strings, and reading one environment variable.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <glib-object.h>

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

} // namespace vesk::platform::glib
