# A Qt 6 window (PyQt6), for the tests of what the host reads of the windows
# of a GNOME Wayland session (platform/testing/GnomeWaylandSession.h). Its
# application and window are named by its first argument; it shows one
# window holding a text field, and writes a line for each of what the
# tests wait for:
#   "started <pid>" as it starts (a test ends what the host launched),
#   "active true|false" when its window becomes active or stops being so,
#   "key <text>" for each key pressed in the text field.
# Where it runs (Wayland or XWayland) and whether it publishes
# accessibility are its environment's (QT_QPA_PLATFORM,
# QT_LINUX_ACCESSIBILITY_ALWAYS_ON).

import os
import sys

from PyQt6.QtCore import QEvent
from PyQt6.QtWidgets import QApplication, QLineEdit, QMainWindow


def say(line):
    print(line, flush=True)


class Field(QLineEdit):
    def keyPressEvent(self, event):
        say("key %d" % event.key())
        super().keyPressEvent(event)


class Window(QMainWindow):
    def changeEvent(self, event):
        if event.type() == QEvent.Type.ActivationChange:
            say("active %s" % str(self.isActiveWindow()).lower())
        super().changeEvent(event)


say("started %d" % os.getpid())
application = QApplication(sys.argv[:1])
application.setApplicationName(sys.argv[1])
window = Window()
window.setWindowTitle(sys.argv[1])
window.setCentralWidget(Field())
window.resize(480, 320)
window.show()
application.exec()
