"""The program on a Wayland desktop: a headless Weston with no Xwayland, so the
program speaks Wayland or nothing.

There is no xdotool here. The tests observe through the page (its size, its
visibility, its location), the cloud service, the session bus (tray and
notifications) and the accessibility bus, through which they press the
window's own Close button as an assistive tool would. Standard error must
hold no critical or warning.
"""

import json
import pathlib
import re
import unittest

import harness

HERE = pathlib.Path(__file__).resolve().parent
STATUS_NOTIFIER = HERE / "status_notifier.py"
ACCESSIBILITY = HERE / "accessibility.py"
# The helpers need GObject bindings: the system's python3 has them.
SYSTEM_PYTHON = "/usr/bin/python3"
TITLE = "Pellix Studio"
QUIT_ITEM = "Quit Pellix Studio"


# A headless Weston has no seat at all (no keyboard, no pointer), and GTK asks
# the missing seat for its keyboard's keymap as it starts and as widgets are
# made. A desktop always has a seat; this line is the test compositor's, not
# the program's.
SEATLESS = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed"
# The page's web process runs in the engine's sandbox, where GTK reads the
# desktop's settings from the desktop portal, as sandboxed programs do. A
# desktop runs the portal; this test session has none, and GTK says so once
# per web process. (The program's own process reads them directly.)
PORTALLESS = "(WebKitWebProcess:2): Gdk-WARNING **: "
PORTALLESS_WHY = ("Failed to read portal settings: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                  "The name org.freedesktop.portal.Desktop was not provided by any .service files")


class WaylandTest(harness.TestCase):
    display_server = "wayland"

    def launch(self, **env):
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio", **env)
        load = self.cloud.wait_report(since, event="load", page="/")
        return program, load

    def assert_quiet(self, program):
        """No critical or warning on standard error, GTK's or anyone's."""
        noisy = [line for line in program.stderr_lines()
                 if re.search(r"CRITICAL|WARNING|Gtk-|Gdk-|GLib-|assertion", line) and SEATLESS not in line
                 and not (line.startswith(PORTALLESS) and line.endswith(PORTALLESS_WHY))]
        self.assertEqual(noisy, [], program.stderr()[-4000:])

    def page_state(self, page):
        [report] = self.cloud.run_actions(["report"], page=page)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def accessibility(self, *args):
        result = self.desktop.run([SYSTEM_PYTHON, ACCESSIBILITY, *[str(a) for a in args]], check=False)
        return json.loads(result.stdout or "null")

    def press_close(self, program):
        """The window's own Close button, pressed through the accessibility bus."""
        pressed = harness.wait_until(lambda: (self.accessibility("press", program.pid, TITLE, "Close") or {})
                                     .get("pressed"), what="the Close button of the studio window")
        self.assertTrue(pressed)

    def wait_visibility(self, page, since, visibility):
        return self.cloud.wait_report(since, event="visibility", page_id=page, visibility=visibility)

    def start_tray_host(self):
        log = self.desktop.logs / f"tray-{self._testMethodName}.jsonl"
        self.desktop.start_tray_host(log)
        return log

    def tray_item(self, log):
        def registered():
            entries = [e for e in harness.read_json_lines(log) if e["event"] == "registered"]
            if not entries:
                return None
            entry = entries[0]
            service = entry["service"]
            return entry["sender"] + service if service.startswith("/") else service

        return harness.wait_until(registered, what="the tray item to register")

    def tray(self, *args):
        return json.loads(self.desktop.run([SYSTEM_PYTHON, STATUS_NOTIFIER, *args]).stdout)

    # -- tests ---------------------------------------------------------------

    def test_the_window_loads_at_its_size_under_its_app_id(self):
        # The protocol log shows what the program told the compositor.
        program, load = self.launch(WAYLAND_DEBUG="client")
        self.assertEqual((load["innerWidth"], load["innerHeight"]), (1280, 840))
        self.assertEqual(load["visibility"], "visible")
        app_ids = set(re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', program.stderr()))
        self.assertEqual(app_ids, {harness.identifier()})
        titles = set(re.findall(r'xdg_toplevel@\d+\.set_title\("([^"]*)"\)', program.stderr()))
        self.assertEqual(titles, {TITLE})
        # Nothing tried X11: there is none.
        self.assertNotIn("cannot open display", program.stderr())

    def test_close_hides_and_a_second_launch_brings_it_back(self):
        self.start_tray_host()
        program, load = self.launch()
        page = load["page_id"]
        [mark] = self.cloud.run_actions(["nav:#kept"], page=page)
        self.assertTrue(mark["ok"], mark)

        since = self.cloud.mark()
        self.press_close(program)
        self.wait_visibility(page, since, "hidden")
        self.assertTrue(program.running())
        self.assertEqual(self.accessibility("frames", program.pid), [],
                         "the hidden window is not on the desktop")

        # A second launch hands over its activation token and ends; the same
        # page comes back, as it was.
        since = self.cloud.mark()
        second = self.desktop.spawn([harness.studio_program()], name="second-launch",
                                    XDG_ACTIVATION_TOKEN="pellix-e2e-token")
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        self.wait_visibility(page, since, "visible")
        self.assertEqual(self.page_state(page)["hash"], "#kept")
        self.assertEqual(self.cloud.reports(since, event="load"), [], "no page was loaded again")
        frames = harness.wait_until(lambda: self.accessibility("frames", program.pid),
                                    what="the studio window on the desktop again")
        self.assertEqual([(f["name"], f["showing"]) for f in frames], [(TITLE, True)])
        self.assert_quiet(program)
        self.assert_quiet(second)

    def test_without_a_tray_close_minimises(self):
        # The protocol log shows what the program asked of the compositor.
        program, load = self.launch(WAYLAND_DEBUG="client")
        page = load["page_id"]
        self.press_close(program)
        harness.wait_until(lambda: re.search(r"xdg_toplevel@\d+\.set_minimized\(\)", program.stderr()),
                           what="the window to be minimised")
        # Still on the desktop, for the user to bring back.
        frames = self.accessibility("frames", program.pid)
        self.assertEqual([f["name"] for f in frames], [TITLE])
        self.assertEqual(self.cloud.reports(event="visibility", page_id=page, visibility="hidden"), [])

        # Once a panel shows the tray, closing hides the window.
        self.start_tray_host()
        since = self.cloud.mark()
        self.press_close(program)
        self.wait_visibility(page, since, "hidden")
        self.assertTrue(program.running())

    def test_a_notification_click_steers_the_page_and_the_tray_quits(self):
        tray_log = self.start_tray_host()
        self.desktop.start_notification_service()
        program, load = self.launch()
        page = load["page_id"]
        item = self.tray_item(tray_log)

        mark = len(self.desktop.notification_calls())
        [report] = self.cloud.run_actions(
            ['invoke:{"cmd":"notice_show","args":{"title":"Render finished","body":"Scene 1","link":"#c/render/1"}}'],
            page=page)
        self.assertTrue(report["ok"], report)
        shown = self.desktop.wait_notification(mark, summary="Render finished")

        since = self.cloud.mark()
        self.press_close(program)
        self.wait_visibility(page, since, "hidden")
        since = self.cloud.mark()
        self.desktop.click_notification(shown["id"])
        self.wait_visibility(page, since, "visible")
        self.assertEqual(self.cloud.wait_report(since, event="hash", page_id=page)["hash"], "#c/render/1")

        self.tray("click", item, QUIT_ITEM)
        self.assertEqual(program.wait_exit(), 0)
        self.assert_quiet(program)


class WaylandKeysTest(harness.TestCase):
    """Real key presses on Wayland: Weston with a keyboard (its x11 backend on
    a private X server that xdotool types on); the program speaks Wayland."""

    display_server = "wayland-keyboard"

    def act(self, page, action):
        [report] = self.cloud.run_actions([action], page=page)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def test_a_key_the_page_claims_stays_the_pages_on_wayland(self):
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio")
        page = self.cloud.wait_report(since, event="load", page="/")["page_id"]
        self.act(page, 'claim-keys:["ctrl+z"]')
        self.act(page, 'select-range:{"id":"paste","start":0,"end":0}')
        self.desktop.wayland_key("x", "y")
        harness.wait_until(lambda: self.act(page, "value:paste")["value"] == "xy", what="the typed text")

        # The page claims Ctrl+Z: it hears it, and the text field's own undo
        # (the Edit menu's, before) does nothing.
        self.desktop.wayland_key("ctrl+z")
        seen = []
        harness.wait_until(lambda: seen.extend(self.act(page, "keys")["keys"]) or
                           [e for e in seen if e["key"] == "ctrl+z"], what="the page's keydown of ctrl+z")
        self.assertEqual([e for e in seen if e["key"] == "ctrl+z"], [{"key": "ctrl+z", "prevented": True}])
        self.act(page, "wait:300")
        self.assertEqual(self.act(page, "value:paste")["value"], "xy")

        # A key it leaves alone reaches the View menu: Ctrl+= zooms in.
        self.desktop.wayland_key("ctrl+equal")
        harness.wait_until(lambda: abs(self.act(page, "report")["innerWidth"] - 1280 / 1.25) < 1,
                           what="zoom to 125 %")
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
