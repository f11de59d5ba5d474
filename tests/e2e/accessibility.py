"""The session's accessibility bus as an assistive tool sees it: where there is
no xdotool (Wayland), this is how a test presses a window's own title-bar
buttons, as a user with a screen reader would.

Runs under the system's python3 (GObject bindings for AT-SPI):
  accessibility.py frames PID        -> JSON list of the program's windows: name, showing, active
  accessibility.py press PID TITLE BUTTON
                                     -> presses the push button named BUTTON ("Close") in the
                                        program's window named TITLE; JSON {"pressed": true}
  accessibility.py press PID TITLE ITEM
                                     -> also chooses a menu item named ITEM of that window's menus
  accessibility.py widgets PID TITLE -> JSON list of what is showing in the window named TITLE:
                                        role, name and text (of labels and entries)
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def frames(app):
    found = []
    for index in range(app.get_child_count()):
        child = app.get_child_at_index(index)
        if child is not None and child.get_role() == Atspi.Role.FRAME:
            found.append(child)
    return found


def windows_named(app, title):
    """The program's windows (frames and dialogs) named `title`."""
    found = []
    for index in range(app.get_child_count() if app else 0):
        child = app.get_child_at_index(index)
        if child is not None and child.get_role() in (Atspi.Role.FRAME, Atspi.Role.DIALOG) \
                and child.get_name() == title:
            found.append(child)
    return found


def find_button(node, name, depth=0):
    if depth > 12:
        return None
    if node.get_role() in (Atspi.Role.PUSH_BUTTON, Atspi.Role.MENU_ITEM) and node.get_name() == name:
        return node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is None:
            continue
        found = find_button(child, name, depth + 1)
        if found is not None:
            return found
    return None


def showing(node, depth=0):
    """The nodes under `node` that are showing, depth first."""
    found = []
    if depth > 14 or not node.get_state_set().contains(Atspi.StateType.SHOWING):
        return found
    found.append(node)
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            found.extend(showing(child, depth + 1))
    return found


def describe(node):
    text = None
    try:
        interface = node.get_text_iface()
        if interface is not None:
            text = Atspi.Text.get_text(interface, 0, Atspi.Text.get_character_count(interface))
    except Exception:  # a node without text
        text = None
    return {"role": node.get_role_name(), "name": node.get_name(), "text": text}


def main(argv):
    command, pid = argv[1], int(argv[2])
    app = application(pid)
    if command == "frames":
        listed = []
        for frame in frames(app) if app else []:
            states = frame.get_state_set()
            listed.append({"name": frame.get_name(), "showing": states.contains(Atspi.StateType.SHOWING),
                           "active": states.contains(Atspi.StateType.ACTIVE)})
        print(json.dumps(listed))
        return 0
    if command == "press":
        title, name = argv[3], argv[4]
        for frame in frames(app) if app else []:
            if frame.get_name() != title:
                continue
            button = find_button(frame, name)
            if button is not None:
                button.do_action(0)
                print(json.dumps({"pressed": True}))
                return 0
        print(json.dumps({"pressed": False}))
        return 1
    if command == "widgets":
        title = argv[3]
        listed = []
        for frame in windows_named(app, title):
            listed.extend(describe(node) for node in showing(frame)
                          if node.get_role() in (Atspi.Role.LABEL, Atspi.Role.ENTRY, Atspi.Role.TEXT))
        print(json.dumps(listed))
        return 0
    print(f"unknown command {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
