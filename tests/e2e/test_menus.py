"""What the window's menus and the page's right-click menu offer, used as a
user does (xdotool, real X input): find in page, print, and the right-click
menu held to the program's rules.

The find bar is read through the accessibility bus, as a screen reader
reads it: the program is started with its accessibility bridge on."""

import base64
import json
import pathlib
import re
import subprocess
import unittest

import harness

ACCESSIBILITY = pathlib.Path(__file__).resolve().parent / "accessibility.py"
# The helper needs GObject bindings: the system's python3 has them.
SYSTEM_PYTHON = "/usr/bin/python3"
TITLE = "Pellix Studio"
WORD = "lighthouse"
# The word in the page, in every case the bar should find it in.
PARAGRAPHS = ["the lighthouse keeper", "LIGHTHOUSE", "a Lighthouse, a lighthouse and one more lighthouse",
              "nothing here", "lighthouses"]
MATCHES = 6


class MenusTest(harness.TestCase):
    def launch(self, **env):
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio", NO_AT_BRIDGE="0", **env)
        load = self.cloud.wait_report(since, event="load", page="/")
        [self.main_window] = self.desktop.wait_window(TITLE, pid=program.pid)
        return program, load["page_id"]

    def act(self, page, action):
        [report] = self.cloud.run_actions([action], page=page)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def add_text(self, page, text):
        self.act(page, "add-text:" + base64.b64encode(text.encode()).decode())

    def widgets(self, program):
        result = self.desktop.run([SYSTEM_PYTHON, ACCESSIBILITY, "widgets", program.pid, TITLE], check=False)
        return json.loads(result.stdout or "[]")

    def find_status(self, program):
        """What the find bar shows: its text and its count, or None while it is closed."""
        shown = self.widgets(program)
        entries = [w for w in shown if w["role"] in ("entry", "text") and w["name"] != TITLE]
        if not entries:
            return None
        labels = [w["text"] or w["name"] for w in shown if w["role"] == "label"]
        counts = [t for t in labels if t and re.fullmatch(r"\d+ of \d+|No matches", t)]
        return entries[0]["text"], counts[0] if counts else ""

    def wait_status(self, program, expected, what):
        return harness.wait_until(lambda: self.find_status(program) == expected, what=what)

    def right_click(self, page, element):
        [report] = self.cloud.run_actions(["rect:" + element], page=page)
        self.assertTrue(report["ok"], report)
        box = report["result"]
        _, _, _, height = self.desktop.geometry(self.main_window)
        top = height - box["innerHeight"]
        self.desktop.click(self.main_window, int(box["x"] + box["width"] / 2),
                           int(top + box["y"] + box["height"] / 2), button=3)

    def menu_key(self, key):
        """A key for the open menu (it has the keyboard grab, not the window)."""
        self.desktop.run(["xdotool", "sleep", "0.5", "key", key])

    # -- find ------------------------------------------------------------------

    def test_find_bar_counts_matches_steps_through_them_and_gives_the_focus_back(self):
        program, page = self.launch()
        for text in PARAGRAPHS:
            self.add_text(page, text)
        # The user was typing in a text field of the page.
        self.desktop.click_element(self.cloud, self.main_window, page, "paste")
        harness.wait_until(lambda: self.act(page, "value:paste")["focused"], what="the text field to have the focus")
        self.assertIsNone(self.find_status(program))

        self.desktop.key(self.main_window, "ctrl+f")
        self.wait_status(program, ("", ""), "the find bar to open, empty")
        self.desktop.key(self.main_window, *WORD)
        self.wait_status(program, (WORD, f"1 of {MATCHES}"), "the matches counted as the word is typed")
        # Enter and F3 go on, Shift+Enter and Shift+F3 back; both wrap around.
        steps = [("Return", 2), ("F3", 3), ("shift+Return", 2), ("shift+F3", 1), ("shift+F3", MATCHES),
                 ("F3", 1)]
        for key, index in steps:
            with self.subTest(key=key):
                self.desktop.key(self.main_window, key)
                self.wait_status(program, (WORD, f"{index} of {MATCHES}"), f"match {index} after {key}")
        self.desktop.key(self.main_window, "x")
        self.wait_status(program, (WORD + "x", "No matches"), "no match for a word not in the page")

        # Escape closes the bar; the next letter lands in the page's field.
        self.desktop.key(self.main_window, "Escape")
        harness.wait_until(lambda: self.find_status(program) is None, what="the find bar to close")
        self.desktop.key(self.main_window, "q")
        harness.wait_until(lambda: self.act(page, "value:paste")["value"] == "q", what="the letter in the field")

    def test_a_page_that_claims_ctrl_f_keeps_it_and_the_edit_menu_still_finds(self):
        program, page = self.launch()
        self.act(page, 'claim-keys:["ctrl+f"]')
        self.desktop.key(self.main_window, "ctrl+f")
        seen = harness.wait_until(lambda: self.act(page, "keys")["keys"], what="the page's keydown")
        self.assertEqual(seen, [{"key": "ctrl+f", "prevented": True}])
        self.act(page, "wait:500")
        self.assertIsNone(self.find_status(program))
        # F3, which the page leaves alone, opens the bar as Edit → Find Next.
        self.desktop.key(self.main_window, "F3")
        self.wait_status(program, ("", ""), "the find bar to open")

    # -- print -----------------------------------------------------------------

    def test_ctrl_p_and_window_print_print_the_page(self):
        for how in ["ctrl+p", "window.print()"]:
            with self.subTest(how=how):
                pdf = self.root / f"printed-{how.replace('.', '-').replace('()', '')}.pdf"
                program, page = self.launch(PELLIX_TEST_PRINT_TO=pdf)
                marker = f"printed by {how} for the lighthouse scene"
                self.add_text(page, marker)
                if how == "ctrl+p":
                    self.desktop.key(self.main_window, "ctrl+p")
                else:
                    self.act(page, "print")

                def printed():
                    if not pdf.exists() or pdf.stat().st_size == 0:
                        return None
                    result = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True)
                    return result.stdout if result.returncode == 0 and marker in result.stdout else None

                text = harness.wait_until(printed, what="the printed PDF with the page's text")
                self.assertIn("Pellix Studio (local cloud)", text)
                program.stop()

    def test_ctrl_p_opens_the_print_dialog_on_the_window(self):
        program, page = self.launch()
        self.desktop.key(self.main_window, "ctrl+p")
        [dialog] = harness.wait_until(
            lambda: [w for w in self.desktop.windows("^Print$", pid=program.pid) if w != self.main_window],
            what="the print dialog")
        # Modal, and to the studio window alone.
        state = self.desktop.run(["xprop", "-id", dialog, "WM_TRANSIENT_FOR", "_NET_WM_STATE"]).stdout
        self.assertIn(f"window id # {hex(self.main_window)}", state)
        self.assertIn("_NET_WM_STATE_MODAL", state)
        self.desktop.key(dialog, "Escape")
        harness.wait_until(lambda: dialog not in self.desktop.windows("^Print$", pid=program.pid),
                           what="the dialog to close")
        self.assertTrue(program.running())

    # -- About -----------------------------------------------------------------

    def test_help_about_shows_the_program_and_its_version_over_its_window(self):
        program, page = self.launch()
        about = "About " + TITLE

        def accessibility(*args):
            result = self.desktop.run([SYSTEM_PYTHON, ACCESSIBILITY, *[str(a) for a in args]], check=False)
            return json.loads(result.stdout or "null") or {}

        pressed = harness.wait_until(lambda: accessibility("press", program.pid, TITLE, about).get("pressed"),
                                     what="Help → About Pellix Studio")
        self.assertTrue(pressed)
        [box] = harness.wait_until(
            lambda: [w for w in self.desktop.windows("^" + about + "$", pid=program.pid) if w != self.main_window],
            what="the About box")
        state = self.desktop.run(["xprop", "-id", box, "WM_TRANSIENT_FOR", "_NET_WM_STATE"]).stdout
        self.assertIn(f"window id # {hex(self.main_window)}", state)

        def texts():
            result = self.desktop.run([SYSTEM_PYTHON, ACCESSIBILITY, "widgets", program.pid, about], check=False)
            return [w["text"] or w["name"] or "" for w in json.loads(result.stdout or "[]")]

        shown = harness.wait_until(lambda: texts() or None, what="the About box's text")
        joined = "\n".join(shown)
        for expected in [TITLE, "Copyright © 2026 Pellix", "Support: support@pellix.app", "Website"]:
            with self.subTest(text=expected):
                self.assertIn(expected, joined)
        self.assertTrue(any(re.fullmatch(r"\d+\.\d+\.\d+.*", t) for t in shown), shown)

    # -- the right-click menu --------------------------------------------------

    def test_right_click_opens_a_foreign_link_in_the_browser_and_downloads_into_downloads(self):
        program, page = self.launch()
        browser = self.desktop.browser_mark()
        self.right_click(page, "foreign")
        self.menu_key("b")  # Open Link in _Browser
        self.assertEqual(self.desktop.wait_browser(since=browser), self.cloud.foreign_url("/page/other"))
        self.act(page, "wait:1000")
        self.assertEqual(len(self.desktop.windows("^" + TITLE + "$", pid=program.pid)), 1)
        [report] = self.cloud.run_actions(["report"], page=page)
        self.assertEqual(report["result"]["href"], self.cloud.url("/"))

        # Download Linked File: into Downloads, never over a file there.
        existing = self.desktop.downloads / "Quarterly report.pdf"
        existing.write_text("kept")
        self.right_click(page, "dl-report")
        self.menu_key("d")  # _Download Linked File
        saved = self.desktop.downloads / "Quarterly report (2).pdf"
        harness.wait_until(lambda: saved.exists() and saved.stat().st_size > 0, what="the download in Downloads")
        self.assertEqual(existing.read_text(), "kept")
        self.assertEqual(len(self.desktop.windows("^" + TITLE + "$", pid=program.pid)), 1)


if __name__ == "__main__":
    unittest.main()
