"""A stand-in for the desktop's notification service on the session's bus.

It owns org.freedesktop.Notifications, answers the calls of the
notification specification, and writes every call it gets as one JSON line
to the log named on the command line (flushed at once), so tests can see
what the program asked for. Tests steer it through a second interface on the
same object, org.pellix.TestNotifications:
  Click(id, action)      emits ActionInvoked(id, action), then NotificationClosed(id, 2)
  Dismiss(id)            emits NotificationClosed(id, 2)
  SetMode(mode)          "normal"; "silent": Notify and GetServerInformation
                         never answer; "error": they answer with an error
It prints "ready" on standard output once the name is owned.

Runs under the system's python3 (it needs python3-gi), not a virtual one.
Usage: notification_service.py LOG
"""

import json
import sys
import time

from gi.repository import Gio, GLib

import bus_stand_in

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.pellix.TestNotifications">
    <method name="Click"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Dismiss"><arg type="u" direction="in"/></method>
    <method name="SetMode"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
SILENCEABLE = {"Notify", "GetServerInformation"}


def plain(value):
    """A GVariant unpacked into JSON-friendly values."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


class Service:
    def __init__(self, log_path):
        self.log = open(log_path, "a", encoding="utf-8")
        self.next_id = 1
        self.mode = "normal"
        self.held = []  # invocations left unanswered in "silent" mode
        self.connection = None

    def write(self, entry):
        entry["time"] = time.time()
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def emit(self, signal, parameters):
        self.connection.emit_signal(None, PATH, NAME, signal, parameters)

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        args = plain(parameters)
        self.write({"interface": interface, "method": method, "args": args, "sender": sender,
                    "mode": self.mode})
        if interface == NAME and method in SILENCEABLE and self.mode != "normal":
            if self.mode == "silent":
                self.held.append(invocation)
            else:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "the test made it fail")
            return
        handler = getattr(self, method)
        result = handler(*args)
        invocation.return_value(result)

    # org.freedesktop.Notifications

    def GetCapabilities(self):
        return GLib.Variant("(as)", (["actions", "body", "sound"],))

    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        notification = replaces_id or self.next_id
        if not replaces_id:
            self.next_id += 1
        self.write({"event": "shown", "id": notification, "summary": summary, "body": body,
                    "actions": actions, "hints": hints})
        return GLib.Variant("(u)", (notification,))

    def CloseNotification(self, notification):
        self.emit("NotificationClosed", GLib.Variant("(uu)", (notification, 3)))
        return None

    def GetServerInformation(self):
        return GLib.Variant("(ssss)", ("pellix-test-notifications", "pellix", "1", "1.2"))

    # org.pellix.TestNotifications

    def Click(self, notification, action):
        self.emit("ActionInvoked", GLib.Variant("(us)", (notification, action)))
        self.emit("NotificationClosed", GLib.Variant("(uu)", (notification, 2)))
        return None

    def Dismiss(self, notification):
        self.emit("NotificationClosed", GLib.Variant("(uu)", (notification, 2)))
        return None

    def SetMode(self, mode):
        self.mode = mode
        return None


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    service = Service(sys.argv[1])
    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

    def on_bus(connection):
        service.connection = connection
        for interface in node.interfaces:
            connection.register_object(PATH, interface, service.on_call, None, None)

    return bus_stand_in.serve(NAME, "notification_service", on_bus)


if __name__ == "__main__":
    sys.exit(main())
