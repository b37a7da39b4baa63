#include <cstddef>
#include <cstdint>
#include <string>

#include <gio/gio.h>

#include "platform/dbus/DBusConnection.h"

// A bus peer's error as the host reads it: the input is the error's name,
// a NUL, then its message (a Python service's whole traceback, say). The
// reason quoted is one line of at most 160 bytes and the "…" after a cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const auto split = input.find('\0');
  const std::string name = split == std::string::npos ? "org.freedesktop.DBus.Python.ValueError" : input.substr(0, split);
  const std::string message = split == std::string::npos ? input : input.substr(split + 1);
  GError *error = g_dbus_error_new_for_dbus_error(name.c_str(), message.c_str());
  const auto read = vesk::platform::dbusCallError(error, "Inhibit", vesk::platform::DBusConnection::answerTimeout);
  g_error_free(error);
  if (read.reason.size() > 160 + std::string("\u2026").size() || read.reason.find_first_of("\r\n") != std::string::npos)
    __builtin_trap();
  (void)read.sentence("The screensaver", "keep the computer awake");
  return 0;
}
