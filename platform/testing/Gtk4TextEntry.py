# A GTK 4 window holding one text entry, for the tests of the host's input
# on a GNOME Wayland session (platform/testing/GnomeWaylandSession.h). It
# writes a line for each of what the tests wait for: "focus in" once the
# entry has the keyboard, "focus out" when it loses it, and "text <text>"
# whenever its text changes.

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402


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


application = Gtk.Application()
application.connect("activate", activate)
application.run([])
