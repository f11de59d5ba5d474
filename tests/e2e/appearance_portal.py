"""A stand-in for the desktop portal's settings on the session's bus.

It owns org.freedesktop.portal.Desktop and answers
org.freedesktop.portal.Settings (Read, ReadOne, ReadAll) at
/org/freedesktop/portal/desktop with one setting, org.freedesktop.appearance
color-scheme, starting at the value given on the command line. Every call
is written as one JSON line to the log (flushed at once). Tests steer it
through org.pellix.TestPortal on the same object:
  SetColourScheme(u)   stores the value and emits SettingChanged with it
It prints "ready" on standard output once the name is owned.

Runs under the system's python3 (it needs python3-gi), not a virtual one.
Usage: appearance_portal.py LOG INITIAL-VALUE [--no-read-one]
(--no-read-one plays an older portal that has Read only.)
"""

import json
import sys
import time

from gi.repository import Gio, GLib

import bus_stand_in

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
KEY = "color-scheme"
INTROSPECTION = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.pellix.TestPortal">
    <method name="SetColourScheme"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""


class Portal:
    def __init__(self, log_path, value, read_one):
        self.log = open(log_path, "a", encoding="utf-8")
        self.value = value
        self.read_one = read_one
        self.connection = None

    def write(self, entry):
        entry["time"] = time.time()
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        self.write({"interface": interface, "method": method, "args": list(args)})
        if interface == SETTINGS:
            self.settings_call(method, args, invocation)
        elif method == "SetColourScheme":
            self.value = args[0]
            connection.emit_signal(None, PATH, SETTINGS, "SettingChanged",
                                   GLib.Variant("(ssv)", (APPEARANCE, KEY, GLib.Variant("u", self.value))))
            invocation.return_value(None)

    def settings_call(self, method, args, invocation):
        if method == "ReadOne" and not self.read_one:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "No such method ReadOne")
            return
        if method == "ReadAll":
            invocation.return_value(GLib.Variant("(a{sa{sv}})", ({APPEARANCE: {KEY: GLib.Variant("u", self.value)}},)))
            return
        if tuple(args) != (APPEARANCE, KEY):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        value = GLib.Variant("u", self.value)
        # Read wraps the value in one more variant than ReadOne, as portals do.
        invocation.return_value(GLib.Variant("(v)", (value if method == "ReadOne" else GLib.Variant("v", value),)))

    def get_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 2 if self.read_one else 1)


def main():
    if len(sys.argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    portal = Portal(sys.argv[1], int(sys.argv[2]), "--no-read-one" not in sys.argv[3:])
    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

    def on_bus(connection):
        portal.connection = connection
        for interface in node.interfaces:
            connection.register_object(PATH, interface, portal.on_call, portal.get_property, None)

    return bus_stand_in.serve(NAME, "appearance_portal", on_bus)


if __name__ == "__main__":
    sys.exit(main())
