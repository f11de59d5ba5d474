"""The studio window over the life of the program: a close request only hides
it (behind the tray; where the desktop shows no tray, it minimises it); the
tray item and a second launch bring it back in front with its page as it was; one program runs however often it is launched; the tray ends it; and
the zoom keys act on the focused window alone, while extra windows close for
real.

The session's bus gets a stand-in for a panel's tray (status_notifier.py):
the program's tray item registers with it, and the tests read and click the
item's menu over com.canonical.dbusmenu, as a panel does."""

import json
import os
import pathlib
import re
import secrets
import signal
import subprocess
import sys
import unittest
import urllib.parse

import harness

STATUS_NOTIFIER = pathlib.Path(__file__).resolve().parent / "status_notifier.py"
# The tray helper needs GObject bindings: the system's python3 has them.
SYSTEM_PYTHON = "/usr/bin/python3"
TITLE = "Pellix Studio"
OPEN_ITEM = "Open Pellix Studio"
QUIT_ITEM = "Quit Pellix Studio"
# The web view's width at 100 %, in CSS pixels.
WIDTH = 1280
# The sizes in which windows offer the program's icon (icons/icon.png, 512
# pixels square) to the window manager.
ICON_SIZES = [256, 128, 64, 48, 32, 16]
# Prints whether a client owns the X selection named by the argument.
X_SELECTION_OWNER = """
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
display = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(display, x.XInternAtom(display, sys.argv[1].encode(), 0)) != 0)
"""


class TrayHost:
    """The tray's side for a test: the panel's watcher, and what it saw and clicked."""

    def start_tray_host(self):
        """The panel's side of the tray: a watcher that tray items register with."""
        self.tray_log = self.desktop.logs / f"tray-{self._testMethodName}.jsonl"
        return self.desktop.start_tray_host(self.tray_log)

    def tray_events(self, event):
        return [e for e in harness.read_json_lines(self.tray_log) if e["event"] == event]

    def tray_items(self):
        """Registered tray items, as "<bus name><object path>", one per registering connection."""
        items = {}
        for entry in self.tray_events("registered"):
            service = entry["service"]
            items.setdefault(entry["sender"], entry["sender"] + service if service.startswith("/") else service)
        return list(items.values())

    def wait_tray_item(self, program):
        """The program's one tray item, once registered; checks that it is the
        program's own connection that registered it."""
        [item] = harness.wait_until(self.tray_items, what="the tray item to register")
        self.assertEqual(item.split("/", 1)[0], self.bus_name(program))
        return item

    def bus_name(self, program):
        """The unique name of the program's connection to the session bus."""
        bus = ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method"]
        names = self.desktop.run(bus + ["org.freedesktop.DBus.ListNames"]).stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            result = self.desktop.run(bus + ["org.freedesktop.DBus.GetConnectionUnixProcessID", name], check=False)
            if result.stdout.strip() == f"(uint32 {program.pid},)":
                return name
        return None

    def tray(self, *args):
        result = self.desktop.run([SYSTEM_PYTHON, STATUS_NOTIFIER, *args])
        return json.loads(result.stdout)

    def click_tray(self, item, label):
        self.tray("click", item, label)


class WindowLifecycleTest(TrayHost, harness.TestCase):
    # -- the window and its page ---------------------------------------------

    def launch(self):
        """Starts the program; returns it with the page id of its first page.
        The studio window's X id is kept in self.main_window."""
        since = self.cloud.mark()
        program = self.start_studio()
        load = self.cloud.wait_report(since, event="load", page="/")
        [self.main_window] = self.desktop.wait_window(TITLE, pid=program.pid)
        return program, load["page_id"]

    def page_state(self, page):
        [report] = self.cloud.run_actions(["report"], page=page)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def mark_page(self, page):
        """Leaves a mark in the page (its location hash) that only this
        document holds: a reload or a new page would lose it."""
        mark = "#kept-" + secrets.token_hex(4)
        [report] = self.cloud.run_actions(["nav:" + mark], page=page)
        self.assertTrue(report["ok"], report)
        harness.wait_until(lambda: self.page_state(page)["hash"] == mark, what="the page's mark")
        return mark

    def active_window(self):
        """The window the window manager holds active."""
        return self.desktop.focused()

    def input_focus_window(self):
        """The top-level window that holds the X input focus."""
        result = self.desktop.run(["xdotool", "getwindowfocus"], check=False)
        return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else None

    def wm_state(self, window):
        """The window's state as the window manager keeps it (ICCCM WM_STATE):
        "Normal", "Iconic" (minimised) or None once the program has hidden
        (withdrawn) it."""
        out = self.desktop.run(["xprop", "-id", window, "WM_STATE"], check=False).stdout
        match = re.search(r"window state: (\w+)", out)
        return match.group(1) if match and match.group(1) != "Withdrawn" else None

    def x_selection_owner(self, selection):
        """Whether some client owns the X selection."""
        return self.desktop.run([sys.executable, "-c", X_SELECTION_OWNER, selection]).stdout.strip() == "True"

    def windows_of(self, program, listing):
        """The windows that `xwininfo` printed as children in `listing` and
        that the program made (_NET_WM_PID), with their properties."""
        found = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+)\s", listing, re.M):
            props = self.desktop.run(["xprop", "-id", window, "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_XEMBED_INFO"],
                                     check=False).stdout
            if re.search(rf"^_NET_WM_PID\(CARDINAL\) = {program.pid}$", props, re.M):
                found.append((int(window, 16), props))
        return found

    def docked_icon(self, tray, program):
        """The program's tray icon where an old-style tray has docked it: an
        XEmbed client window of the program's, somewhere inside one of the
        tray's own windows; None until then."""
        for panel in self.desktop.windows(pid=tray.pid, visible=False):
            tree = self.desktop.run(["xwininfo", "-tree", "-id", panel], check=False).stdout
            for window, props in self.windows_of(program, tree):
                if "_XEMBED_INFO(" in props and self.desktop.mapped(window):
                    return window
        return None

    def popup_menus(self, program):
        """The program's pop-up menus on the screen."""
        listing = self.desktop.run(["xwininfo", "-root", "-children"]).stdout
        return [window for window, props in self.windows_of(program, listing)
                if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in props and self.desktop.mapped(window)]

    def hide_by_closing(self, window):
        """A real close request, as the title bar's button sends, while the
        desktop shows a tray: the window is hidden, not minimised."""
        self.desktop.close(window)
        harness.wait_until(lambda: not self.desktop.mapped(window) and self.wm_state(window) is None,
                           what="the studio window to be hidden")

    def minimise_by_closing(self, window):
        """A real close request while the desktop shows no tray: the window is
        minimised, still listed by the window manager."""
        self.desktop.close(window)
        harness.wait_until(lambda: self.wm_state(window) == "Iconic", what="the studio window to be minimised")
        self.assertIn(window, self.studio_windows(visible=False))

    def assert_back_in_front(self, window, page, mark, since):
        """The window is shown and focused, with the same page, as it was."""
        harness.wait_until(lambda: self.desktop.mapped(window), what="the studio window to come back")
        harness.wait_until(lambda: self.active_window() == window, what="the studio window to be active")
        harness.wait_until(lambda: self.input_focus_window() == window, what="the input focus on the studio window")
        state = self.page_state(page)
        self.assertEqual((state["hash"], state["href"]), (mark, self.cloud.url("/" + mark)))
        self.assertEqual(self.cloud.reports(since, event="load"), [], "the page was loaded again")

    def startup_id(self, window):
        """The window's _NET_STARTUP_ID: the launch it last answered."""
        out = self.desktop.run(["xprop", "-id", window, "-notype", "_NET_STARTUP_ID"]).stdout
        match = re.search(r'"([^"]*)"', out)
        return match.group(1) if match else None

    def put_another_window_in_front(self):
        """Another program's window takes the focus from the studio window."""
        title = "Another program"
        if not self.desktop.windows("^" + title + "$"):
            self.desktop.spawn(["xmessage", "-title", title, "another program"], name="xmessage")
        [other] = self.desktop.wait_window(title)
        self.desktop.activate(other)
        harness.wait_until(lambda: self.active_window() == other, what="the other window to be active")

    def gone(self, window):
        """The X window no longer exists (destroyed, not merely hidden)."""
        return self.desktop.run(["xwininfo", "-id", window], check=False).returncode != 0

    def studio_windows(self, visible=True):
        return self.desktop.windows("^" + TITLE + "$", visible=visible)

    # -- tests ---------------------------------------------------------------

    def test_closing_hides_the_window_and_the_tray_brings_it_back_then_quits(self):
        self.start_tray_host()
        program, page = self.launch()
        item = self.wait_tray_item(program)
        menu = self.tray("menu", item)
        self.assertEqual([(e["label"], e["enabled"], e["visible"]) for e in menu["entries"]],
                         [(OPEN_ITEM, True, True), (QUIT_ITEM, True, True)])

        since = self.cloud.mark()
        mark = self.mark_page(page)
        self.hide_by_closing(self.main_window)
        # Hidden, not closed: the window still exists and the program runs,
        # and so does the page inside it.
        self.assertIn(self.main_window, self.studio_windows(visible=False))
        self.assertTrue(program.running())
        self.assertEqual(self.page_state(page)["hash"], mark)
        self.put_another_window_in_front()

        self.click_tray(item, OPEN_ITEM)
        self.assert_back_in_front(self.main_window, page, mark, since)

        # Open once more while it is visible: it only comes to the front.
        self.put_another_window_in_front()
        self.click_tray(item, OPEN_ITEM)
        self.assert_back_in_front(self.main_window, page, mark, since)

        # The File menu's Close Window (Ctrl+W) hides it too. Then quit from
        # the tray while the window is hidden.
        self.desktop.key(self.main_window, "ctrl+w")
        harness.wait_until(lambda: not self.desktop.mapped(self.main_window), what="the studio window to be hidden")
        self.assertTrue(program.running())
        self.click_tray(item, QUIT_ITEM)
        self.assertEqual(program.wait_exit(), 0)
        harness.wait_until(lambda: self.tray_events("vanished"), what="the tray item to leave the bus")
        self.assertNotIn("hide_window_failed", program.stderr())
        self.assertNotIn("show_window_failed", program.stderr())

    def test_a_second_launch_hands_over_to_the_running_program(self):
        self.start_tray_host()
        program, page = self.launch()
        item = self.wait_tray_item(program)
        since = self.cloud.mark()
        mark = self.mark_page(page)

        self.hide_by_closing(self.main_window)
        self.put_another_window_in_front()
        # The launcher's startup-notification id travels with the hand-over
        # to the window brought back, as the desktop expects of it.
        # It hands over before it loads the toolkit or the web engine: the
        # dynamic loader's trace shows what it loaded.
        trace = self.root / "second-launch-loader"
        trace.mkdir()
        second = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                    DESKTOP_STARTUP_ID="pellix-e2e-launch-2", **harness.loader_trace(trace))
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        self.assert_back_in_front(self.main_window, page, mark, since)
        self.assertEqual(self.startup_id(self.main_window), "pellix-e2e-launch-2")
        loaded = harness.loaded_libraries(trace, second.pid)
        self.assertIn("libgio-2.0.so.0", loaded)
        self.assertEqual(sorted(name for name in loaded if harness.GUI_LIBRARIES.search(name)), [])
        self.assertNotIn("pellix-studio-gui.so", loaded)

        # While the window is visible, a launch only brings it to the front;
        # a Wayland launcher's activation token is handed on the same way.
        self.put_another_window_in_front()
        third = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                   XDG_ACTIVATION_TOKEN="pellix-e2e-launch-3")
        self.assertEqual(third.wait_exit(), 0, third.stderr())
        self.assert_back_in_front(self.main_window, page, mark, since)
        self.assertEqual(self.startup_id(self.main_window), "pellix-e2e-launch-3")

        # No second window, tray item or page ever came from the other launches.
        self.assertEqual(self.studio_windows(visible=False), [self.main_window])
        self.assertEqual(self.tray_items(), [item])
        self.assertEqual(self.cloud.requests("/", since, method="GET"), [])
        self.assertTrue(program.running())

        # The tray ends the program with status 0 while the window is visible.
        self.click_tray(item, QUIT_ITEM)
        self.assertEqual(program.wait_exit(), 0)

    def test_launches_at_the_same_moment_leave_one_program(self):
        self.start_tray_host()
        since = self.cloud.mark()
        launches = [self.start_studio() for _ in range(3)]

        def settled():
            ended = [p for p in launches if not p.running()]
            return ended if len(ended) == len(launches) - 1 else None

        ended = harness.wait_until(settled, what="all launches but one to end")
        for process in ended:
            self.assertEqual(process.returncode(), 0, process.stderr())
        [program] = [p for p in launches if p.running()]
        load = self.cloud.wait_report(since, event="load", page="/")
        [window] = self.desktop.wait_window(TITLE, pid=program.pid)
        item = self.wait_tray_item(program)

        harness.wait_until(lambda: self.active_window() == window, what="the studio window to be active")
        self.assertEqual(self.studio_windows(visible=False), [window])
        self.assertEqual(self.tray_items(), [item])
        self.assertEqual(len(self.cloud.reports(since, event="load", page="/")), 1)
        self.assertEqual(self.page_state(load["page_id"])["href"], self.cloud.url("/"))
        self.assertTrue(program.running())

    def test_a_launch_carries_on_when_the_running_program_does_not_answer(self):
        program, page = self.launch()
        # The running program holds its name on the bus but answers nothing.
        os.kill(program.pid, signal.SIGSTOP)
        try:
            since = self.cloud.mark()
            launch = self.start_studio()

            def started():
                if not launch.running():
                    raise AssertionError(f"the launch ended ({launch.returncode()}) instead of starting:\n"
                                         + launch.stderr())
                return self.desktop.windows("^" + TITLE + "$", pid=launch.pid)

            # It waits a while for an answer first (a program still starting
            # up answers late).
            harness.wait_until(started, timeout=120, what="the launch to open its own window")
            self.cloud.wait_report(since, event="load", page="/")
        finally:
            os.kill(program.pid, signal.SIGCONT)
        self.assertTrue(launch.running())
        self.assertTrue(program.running())

    def test_without_a_tray_closing_minimises_and_the_choice_follows_the_tray(self):
        program, page = self.launch()
        since = self.cloud.mark()
        mark = self.mark_page(page)

        # No tray on the desktop: closing minimises the window, which stays
        # on the desktop's list of windows for the user to bring back. The
        # item's menu is on the bus all the same, and brings it back too.
        self.minimise_by_closing(self.main_window)
        self.assertTrue(program.running())
        self.put_another_window_in_front()
        [item] = harness.wait_until(lambda: self.tray("find", self.bus_name(program)),
                                    what="the tray item on the bus")
        self.click_tray(item, OPEN_ITEM)
        self.assert_back_in_front(self.main_window, page, mark, since)

        # A panel that starts now shows the item: closing hides the window.
        panel = self.start_tray_host()
        self.assertEqual(self.wait_tray_item(program), item)
        self.hide_by_closing(self.main_window)

        # The panel goes away while the window is hidden behind it: the
        # window comes back minimised, so that the user can still reach it,
        # and closing minimises again.
        panel.stop()
        harness.wait_until(lambda: self.wm_state(self.main_window) == "Iconic",
                           what="the hidden window to come back minimised")
        self.put_another_window_in_front()
        self.click_tray(item, OPEN_ITEM)
        self.assert_back_in_front(self.main_window, page, mark, since)
        self.minimise_by_closing(self.main_window)
        second = self.desktop.spawn([harness.studio_program()], name="pellix-studio")
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        self.assert_back_in_front(self.main_window, page, mark, since)
        self.assertNotIn("minimize_window_failed", program.stderr())

    def test_an_old_style_system_tray_counts_as_a_tray(self):
        program, page = self.launch()
        # trayer: a panel with only an XEmbed system tray (no status-notifier
        # host on the bus), as older desktops have.
        tray = self.desktop.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request"],
                                  name="trayer")
        harness.wait_until(lambda: self.x_selection_owner("_NET_SYSTEM_TRAY_S0"), what="trayer to own the tray")
        # The icon docks there: a window of the program's inside the tray's.
        icon = harness.wait_until(lambda: self.docked_icon(tray, program), what="the icon docked in the tray")
        self.hide_by_closing(self.main_window)

        # The user clicks the icon in the tray, and in the menu that pops up
        # there its first entry. The menu's two entries are rows of one
        # height, so the first is the menu's top half.
        [item] = harness.wait_until(lambda: self.tray("find", self.bus_name(program)), what="the tray item")
        self.assertEqual([(e["label"], e["type"], e["visible"]) for e in self.tray("menu", item)["entries"]],
                         [(OPEN_ITEM, "standard", True), (QUIT_ITEM, "standard", True)])
        _, _, width, height = self.desktop.geometry(icon)
        self.desktop.run(["xdotool", "mousemove", "--window", icon, width // 2, height // 2, "click", "1"])
        [menu] = harness.wait_until(lambda: self.popup_menus(program), what="the icon's menu")
        _, _, width, height = self.desktop.geometry(menu)
        self.desktop.run(["xdotool", "mousemove", "--window", menu, width // 2, height // 4, "click", "1"])
        harness.wait_until(lambda: self.active_window() == self.main_window, what="the studio window to be active")
        self.assertTrue(self.desktop.mapped(self.main_window))

        tray.stop()
        self.minimise_by_closing(self.main_window)
        self.assertTrue(program.running())

    def test_where_no_gpu_renders_the_engine_draws_without_compositing(self):
        def environment(pid):
            fields = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            return dict(f.decode(errors="replace").split("=", 1) for f in fields if b"=" in f)

        def web_processes(program):
            return [pid for pid in program.tree()
                    if pathlib.Path(f"/proc/{pid}/comm").read_text().strip().startswith("WebKitWebProces")]

        def render_node_opens():
            for node in pathlib.Path("/dev/dri").glob("renderD*"):
                try:
                    os.close(os.open(node, os.O_RDWR))
                    return True
                except OSError:
                    pass
            return False

        expected = None if render_node_opens() else "1"
        program, _ = self.launch()
        [web] = harness.wait_until(lambda: web_processes(program), what="the page's web process")
        # The engine's processes are started with the program's environment
        # as it is then, so they show the choice the program made.
        self.assertEqual(environment(web).get("WEBKIT_DISABLE_COMPOSITING_MODE"), expected)
        program.stop()

        # A choice of the user's own stands.
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                     WEBKIT_DISABLE_COMPOSITING_MODE="0")
        self.cloud.wait_report(since, event="load", page="/")
        [web] = harness.wait_until(lambda: web_processes(program), what="the page's web process")
        self.assertEqual(environment(web).get("WEBKIT_DISABLE_COMPOSITING_MODE"), "0")

    def test_windows_show_the_programs_icon(self):
        program, page = self.launch()
        # icons/icon.png, scaled as the largest icon the windows offer, with
        # colours weighted by opacity (hidden colours of transparent pixels
        # do not count).
        png = harness.REPO / "icons" / "icon.png"
        largest = ICON_SIZES[0]
        decoded = subprocess.run(["convert", png, "-resize", f"{largest}x{largest}", "-depth", "8", "rgba:-"],
                                 capture_output=True, check=True).stdout
        expected = [(r * a, g * a, b * a, a * 255)
                    for r, g, b, a in zip(decoded[0::4], decoded[1::4], decoded[2::4], decoded[3::4])]

        since = self.cloud.mark()
        route = "/_pellix_desktop/window?u=" + urllib.parse.quote(self.cloud.url("/page/icon"), safe="")
        self.cloud.run_actions(["nav:" + route], page=page)
        self.cloud.wait_report(since, event="load", page="/page/icon")
        windows = self.desktop.wait_window(TITLE, pid=program.pid, count=2)
        for window in windows:
            with self.subTest(window=window):
                icons = self.desktop.window_icons(window)
                self.assertEqual([(w, h) for w, h, _ in icons], [(s, s) for s in ICON_SIZES])
                shown = [((p >> 16 & 255) * (p >> 24), (p >> 8 & 255) * (p >> 24), (p & 255) * (p >> 24),
                          (p >> 24) * 255) for p in icons[0][2]]
                # Two scalers never agree to the last bit; another image is
                # far off.
                difference = sum(abs(x - y) for a, b in zip(shown, expected) for x, y in zip(a, b))
                mean = difference / (len(expected) * 4 * 255)
                self.assertLess(mean, 2, "the window's icon is not icons/icon.png")

    def test_zoom_keys_work_by_position_on_layouts_where_equals_needs_a_modifier(self):
        program, page = self.launch()

        def press(key, factor):
            self.desktop.key(self.main_window, key)
            expected = WIDTH / factor
            harness.wait_until(lambda: abs(self.page_state(page)["innerWidth"] - expected) < 1,
                               what=f"innerWidth {expected:.1f} after {key} (zoom {factor})")

        # Key names are the layout's own: xdotool finds the key that types
        # each, with the modifiers it needs ("equal" is Shift+0 in German).
        layouts = {
            "de": [("ctrl+dead_acute", 1.25),  # the key right of ß, where US has "="
                   ("ctrl+equal", 1.5),        # Shift+0: the layout's "=" still zooms in
                   ("ctrl+ssharp", 1.25),      # where US has "-"
                   ("ctrl+minus", 1.0),        # the layout's own "-"
                   ("ctrl+equal", 1.25), ("ctrl+0", 1.0)],
            "fr": [("ctrl+equal", 1.25),       # "=" needs no modifier here
                   ("ctrl+parenright", 1.0),   # where US has "-"
                   ("ctrl+parenright", 0.75),
                   ("ctrl+agrave", 1.0)],      # where US has "0" (digits need Shift)
        }
        try:
            for layout, steps in layouts.items():
                self.desktop.run(["setxkbmap", "-layout", layout])
                for key, factor in steps:
                    with self.subTest(layout=layout, key=key, factor=factor):
                        press(key, factor)
        finally:
            self.desktop.run(["setxkbmap", "-layout", "us"])
        self.assertEqual(program.stderr(), "")

    def test_zoom_keys_act_on_the_focused_window_and_extra_windows_close(self):
        program, page = self.launch()

        def width_of(page_id):
            return self.page_state(page_id)["innerWidth"]

        def press(window, page_id, key, factor):
            """Presses a key in the window; waits for the page's width at that factor."""
            self.desktop.key(window, key)
            expected = WIDTH / factor

            def reached():
                return abs(width_of(page_id) - expected) < 1

            harness.wait_until(reached, what=f"innerWidth {expected:.1f} after {key} (zoom {factor})")

        # Up through every step to the limit, where Zoom In leaves the factor
        # as it is (the Zoom Out after it gives 2.5), then down to the lower
        # limit likewise; "+" and the keypad's signs zoom as well.
        steps = [("ctrl+equal", f) for f in (1.25, 1.5, 1.75, 2.0, 2.5, 3.0)]
        steps += [("ctrl+equal", None), ("ctrl+minus", 2.5), ("ctrl+0", 1.0)]
        steps += [("ctrl+minus", 0.75), ("ctrl+minus", 0.5), ("ctrl+minus", None), ("ctrl+equal", 0.75)]
        steps += [("ctrl+plus", 1.0), ("ctrl+KP_Add", 1.25), ("ctrl+KP_Subtract", 1.0), ("ctrl+equal", 1.25),
                  ("ctrl+equal", 1.5)]
        for key, factor in steps:
            with self.subTest(key=key, factor=factor):
                if factor is None:
                    self.desktop.key(self.main_window, key)
                else:
                    press(self.main_window, page, key, factor)

        # Reload keeps the window's factor: the new page is at 1.5 and Zoom
        # Out goes on from there.
        since = self.cloud.mark()
        self.desktop.key(self.main_window, "ctrl+r")
        page = self.cloud.wait_report(since, event="load", page="/")["page_id"]
        self.assertAlmostEqual(width_of(page), WIDTH / 1.5, delta=1)
        press(self.main_window, page, "ctrl+minus", 1.25)

        # An extra window (studio-1) has a factor of its own.
        def open_extra(path):
            since = self.cloud.mark()
            route = "/_pellix_desktop/window?u=" + urllib.parse.quote(self.cloud.url(path), safe="")
            self.cloud.run_actions(["nav:" + route], page=page)
            load = self.cloud.wait_report(since, event="load", page=urllib.parse.urlsplit(path).path)
            windows = self.desktop.wait_window(TITLE, pid=program.pid, count=2)
            [window] = [w for w in windows if w != self.main_window]
            return window, load["page_id"]

        extra, extra_page = open_extra("/page/extra?n=1")
        self.assertAlmostEqual(width_of(extra_page), WIDTH, delta=1)
        press(extra, extra_page, "ctrl+equal", 1.25)
        press(extra, extra_page, "ctrl+equal", 1.5)
        self.assertAlmostEqual(width_of(page), WIDTH / 1.25, delta=1)
        press(self.main_window, page, "ctrl+equal", 1.5)
        press(self.main_window, page, "ctrl+equal", 1.75)
        self.assertAlmostEqual(width_of(extra_page), WIDTH / 1.5, delta=1)
        press(extra, extra_page, "ctrl+0", 1.0)
        self.assertAlmostEqual(width_of(page), WIDTH / 1.75, delta=1)

        # A close request really closes an extra window; the studio window
        # stays as it is.
        self.desktop.close(extra)
        harness.wait_until(lambda: self.gone(extra), what="the extra window to be destroyed")
        self.assertTrue(self.desktop.mapped(self.main_window))
        self.assertTrue(program.running())
        self.assertAlmostEqual(width_of(page), WIDTH / 1.75, delta=1)

        # The next extra window (studio-2) starts at 100 %.
        second_extra, second_page = open_extra("/page/extra?n=2")
        self.assertNotEqual(second_extra, extra)
        self.assertAlmostEqual(width_of(second_page), WIDTH, delta=1)
        press(second_extra, second_page, "ctrl+equal", 1.25)

        # Close Window (Ctrl+W) closes an extra window for real too, and Quit
        # (Ctrl+Q) ends the program with status 0.
        self.desktop.key(second_extra, "ctrl+w")
        harness.wait_until(lambda: self.gone(second_extra), what="the second extra window to be destroyed")
        self.assertTrue(self.desktop.mapped(self.main_window))
        self.desktop.key(self.main_window, "ctrl+q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertNotIn("view_action_failed", program.stderr())
        self.assertNotIn("view_zoom_owner_poisoned", program.stderr())


if __name__ == "__main__":
    unittest.main()
