# A GTK 4 application with a desktop entry, for the tests of what the host
# reads of and does with the windows of a GNOME Wayland session
# (platform/testing/GnomeWaylandSession.h). Its application id is its first
# argument; its lines go to the file its second argument names, where one
# is given (a launch from its desktop entry has no output of its own), else
# to its output. It opens a window when it starts, and when activated again
# (launched while it runs, as GApplication hands a second launch to the
# first instance) presents the window it has, as applications do; it opens
# one more each time its "new-window" action is activated, and destroys its
# active window when its "close-window" action is (GApplication exports
# its actions on the session bus). Each window, titled "window 1", "window 2", ..., holds a
# text entry. It writes a line for each of what the tests wait for:
#   "started <pid>" as it starts (a test ends what the host launched),
#   "shown <title>" once a window is mapped,
#   "active <title> true|false" when a window becomes active or stops being
#   so,
#   "state <title> <states>" when its tiled, maximised or minimised state
#   changes (the states among "maximized", "tiled-left", "tiled-right",
#   "minimized", joined by commas; "none" for none),
#   "text <title> <text>" whenever an entry's text changes,
#   "key <title> <name>" for each key pressed in a window (its keysym's
#   name: "Return", "Shift_L").
# Where VESK_WINDOW_LOG_BUSY_MS names a number, its first window, once
# active, holds its main loop that many milliseconds, answering nothing
# meanwhile, as an application busy finishing its start does; it writes
# "busy <ms>" before and "idle" after.

import os
import sys
import time

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

STATES = [
    (Gdk.ToplevelState.MAXIMIZED, "maximized"),
    (Gdk.ToplevelState.LEFT_TILED, "tiled-left"),
    (Gdk.ToplevelState.RIGHT_TILED, "tiled-right"),
    (Gdk.ToplevelState.MINIMIZED, "minimized"),
]


OUTPUT = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else sys.stdout


def say(line):
    print(line, file=OUTPUT, flush=True)


class WindowLog(Gtk.Application):
    def __init__(self, application_id):
        super().__init__(application_id=application_id)
        self.count = 0
        self.busy_ms = int(os.environ.get("VESK_WINDOW_LOG_BUSY_MS", "0") or "0")
        self.connect("activate", lambda application: self.activated())
        new_window = Gio.SimpleAction.new("new-window", None)
        new_window.connect("activate", lambda action, parameter: self.open_window())
        self.add_action(new_window)
        close_window = Gio.SimpleAction.new("close-window", None)
        close_window.connect("activate", lambda action, parameter: self.close_window())
        self.add_action(close_window)

    def activated(self):
        window = self.get_active_window()
        if window:
            window.present()
        else:
            self.open_window()

    def close_window(self):
        window = self.get_active_window()
        if window:
            window.destroy()

    def open_window(self):
        self.count += 1
        title = "window %d" % self.count
        window = Gtk.ApplicationWindow(application=self, title=title)
        window.set_default_size(480, 320)
        entry = Gtk.Entry()
        window.set_child(entry)
        keys = Gtk.EventControllerKey()
        keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
        keys.connect("key-pressed", lambda controller, keyval, code, state: self.key(title, keyval))
        window.add_controller(keys)
        entry.connect("changed", lambda field: say("text %s %s" % (title, field.get_text())))
        window.connect("notify::is-active", lambda w, _: self.active_changed(w, title))
        window.connect("map", lambda w: say("shown " + title))
        window.connect("realize", lambda w: self.follow_state(w, title))
        window.present()

    def key(self, title, keyval):
        say("key %s %s" % (title, Gdk.keyval_name(keyval)))
        return False

    def active_changed(self, window, title):
        say("active %s %s" % (title, str(window.is_active()).lower()))
        if window.is_active() and self.busy_ms > 0:
            busy, self.busy_ms = self.busy_ms, 0
            say("busy %d" % busy)
            time.sleep(busy / 1000)
            say("idle")

    def follow_state(self, window, title):
        surface = window.get_surface()
        said = [None]

        def changed(*_):
            state = surface.get_state()
            names = [name for flag, name in STATES if state & flag]
            line = ",".join(names) or "none"
            if line != said[0]:
                said[0] = line
                say("state %s %s" % (title, line))

        surface.connect("notify::state", changed)
        changed()


say("started %d" % os.getpid())
WindowLog(sys.argv[1]).run([])
