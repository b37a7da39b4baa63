# An application on the accessibility bus that tells of a new active window
# every millisecond and never of one that went back, as a runaway or hostile
# one may, for the tests of what the host holds of the windows' words
# (platform/testing/GnomeWaylandSession.h). It answers its own name
# ("Flood") on its root, and nothing of its windows. Its first argument is
# how many windows it tells of. It writes "ready" once it is on the bus,
# starts on SIGUSR1, and writes "flooded <n>" once it told of them all.

import os
import signal
import sys

from gi.repository import Gio, GLib

COUNT = int(sys.argv[1])
ROOT = "/org/a11y/atspi/accessible/root"
INTROSPECTION = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.a11y.atspi.Accessible'>"
    "<property name='Name' type='s' access='read'/></interface></node>")


def say(line):
    print(line, flush=True)


session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                            GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
bus.register_object(ROOT, INTROSPECTION.interfaces[0], None,
                    lambda *arguments: GLib.Variant("s", "Flood"), None)
told = [0]


def tell():
    told[0] += 1
    bus.emit_signal(None, "/org/example/Flood/window/%d" % told[0], "org.a11y.atspi.Event.Object",
                    "StateChanged", GLib.Variant("(siiva{sv})", ("active", 1, 0, GLib.Variant("i", 0), {})))
    if told[0] < COUNT:
        return GLib.SOURCE_CONTINUE
    bus.flush_sync(None)
    say("flooded %d" % told[0])
    return GLib.SOURCE_REMOVE


def start():
    GLib.timeout_add(1, tell)
    return GLib.SOURCE_REMOVE


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, start)
say("ready %d" % os.getpid())
GLib.MainLoop().run()
