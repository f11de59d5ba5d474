"""The desktop's tray, as far as the tests need it, on the session's bus.

  status_notifier.py watcher LOG
      Owns org.kde.StatusNotifierWatcher (the service a panel runs, with
      which a tray item registers) and writes every registration as one JSON
      line to LOG: {"event": "registered", "sender": <unique name>,
      "service": <what the item passed>}, and {"event": "vanished", ...} when
      a registered sender leaves the bus. Prints "ready" once the name is
      owned. It reports a host as present, so items do not fall back to an
      older kind of tray.

  status_notifier.py find NAME
      Prints, as a JSON list, the tray items that the connection NAME (a
      unique bus name) exports, found by introspection, whether or not a
      watcher knows of them.

  status_notifier.py menu ITEM
      Prints, as JSON, the menu of a registered tray item (ITEM as the
      watcher lists it: "<bus name><object path>", or a bus name whose item
      sits at /StatusNotifierItem): the object path from the item's "Menu"
      property and every entry of its com.canonical.dbusmenu layout (id,
      label, enabled, visible, type), depth first.

  status_notifier.py click ITEM LABEL
      Clicks the entry with that label in that item's menu, as a panel does
      when the user chooses it: com.canonical.dbusmenu.Event(id, "clicked").

Runs under the system's python3 (it needs python3-gi), not a virtual one.
"""

import json
import sys
import time

from gi.repository import Gio, GLib

import bus_stand_in

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
INTROSPECTION = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
TIMEOUT_MS = 10000


class Watcher:
    def __init__(self, log_path):
        self.log = open(log_path, "a", encoding="utf-8")
        self.items = {}  # sender -> the name under which its item is listed
        self.connection = None

    def write(self, entry):
        entry["time"] = time.time()
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            # An item may pass its object path or its bus name; listed it is
            # "<bus name><object path>", as panels expect.
            listed = sender + service if service.startswith("/") else service
            self.write({"event": "registered", "sender": sender, "service": service})
            self.items.setdefault(sender, listed)
            self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (listed,)))
        invocation.return_value(None)

    def on_get(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.items.values()))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def emit(self, signal, parameters):
        self.connection.emit_signal(None, WATCHER_PATH, WATCHER, signal, parameters)

    def on_owner_changed(self, connection, sender, path, interface, signal, parameters):
        name, _, new_owner = parameters.unpack()
        if new_owner or name not in self.items:
            return
        listed = self.items.pop(name)
        self.write({"event": "vanished", "sender": name})
        self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (listed,)))


def run_watcher(log_path):
    watcher = Watcher(log_path)
    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

    def on_bus(connection):
        watcher.connection = connection
        connection.register_object(WATCHER_PATH, node.interfaces[0], watcher.on_call, watcher.on_get, None)
        connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                    "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                    watcher.on_owner_changed)

    return bus_stand_in.serve(WATCHER, "status_notifier", on_bus)


def exported_items(bus, name, path="/"):
    """The StatusNotifierItem objects that `name` exports under `path`, found
    by introspection, as "<bus name><object path>"."""
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    node = Gio.DBusNodeInfo.new_for_xml(reply.unpack()[0])
    found = [name + path] if any(i.name == ITEM for i in node.interfaces) else []
    for child in node.nodes:
        found += exported_items(bus, name, path.rstrip("/") + "/" + child.path)
    return found


def split_item(item):
    """A listed item, "<bus name><object path>" or a bare bus name, as (name, path)."""
    slash = item.find("/")
    if slash < 0:
        return item, "/StatusNotifierItem"
    return item[:slash], item[slash:]


def menu_path(bus, item):
    name, path = split_item(item)
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM, "Menu")), GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE,
                          TIMEOUT_MS, None)
    return name, reply.unpack()[0]


def entries(layout):
    """(id, properties, children) and its children, depth first, without the root."""
    found = []
    for child in layout[2]:
        node = child.unpack() if isinstance(child, GLib.Variant) else child
        item_id, props, _ = node
        found.append({"id": item_id, "label": props.get("label"), "enabled": props.get("enabled", True),
                      "visible": props.get("visible", True), "type": props.get("type", "standard")})
        found += entries(node)
    return found


def read_menu(bus, item):
    name, path = menu_path(bus, item)
    reply = bus.call_sync(name, path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                          Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    _, layout = reply.unpack()
    return {"name": name, "path": path, "entries": entries(layout)}


def click(bus, item, label):
    menu = read_menu(bus, item)
    matches = [e for e in menu["entries"] if e["label"] == label]
    if len(matches) != 1:
        raise SystemExit(f"status_notifier: {len(matches)} entries labelled {label!r} in {menu['entries']}")
    bus.call_sync(menu["name"], menu["path"], MENU, "Event",
                  GLib.Variant("(isvu)", (matches[0]["id"], "clicked", GLib.Variant("s", ""), 0)), None,
                  Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    return matches[0]


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "watcher":
        return run_watcher(args[1])
    if len(args) == 2 and args[0] == "find":
        print(json.dumps(exported_items(Gio.bus_get_sync(Gio.BusType.SESSION, None), args[1])))
        return 0
    if len(args) == 2 and args[0] == "menu":
        print(json.dumps(read_menu(Gio.bus_get_sync(Gio.BusType.SESSION, None), args[1])))
        return 0
    if len(args) == 3 and args[0] == "click":
        print(json.dumps(click(Gio.bus_get_sync(Gio.BusType.SESSION, None), args[1], args[2])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
