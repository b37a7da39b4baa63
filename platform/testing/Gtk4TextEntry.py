# A GTK 4 window holding one text entry, for the tests of the host's input
# on a GNOME Wayland session (platform/testing/GnomeWaylandSession.h). It
# writes a line for each of what the tests wait for: "focus in" once the
# entry has the keyboard, "focus out" when it loses it, and "text <text>"
# whenever its text changes. Where VESK_TEXT_ENTRY_SLOW_MS names a number,
# its main loop is held that many milliseconds at a time, free for a moment
# between: it answers every call, each within about that long, as a busy
# application does.

import os
import time

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def activate(application):
    window = Gtk.ApplicationWindow(application=application, title="text entry")
    entry = Gtk.Entry()
    window.set_child(entry)
    entry.connect("changed", lambda field: say("text " + field.get_text()))
    focus = Gtk.EventControllerFocus()
    focus.connect("enter", lambda controller: say("focus in"))
    focus.connect("leave", lambda controller: say("focus out"))
    entry.add_controller(focus)
    window.present()


def hold(milliseconds):
    time.sleep(milliseconds / 1000)
    return True


slow = int(os.environ.get("VESK_TEXT_ENTRY_SLOW_MS", "0") or "0")
if slow > 0:
    GLib.timeout_add(20, hold, slow)

application = Gtk.Application()
application.connect("activate", activate)
application.run([])
