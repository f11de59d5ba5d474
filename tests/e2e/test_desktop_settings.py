"""What the desktop publishes reaches the page: spelling in the user's
languages and the desktop's dark or light style."""

import json
import pathlib
import time
import unittest

import harness

PORTAL = pathlib.Path(__file__).resolve().parent / "appearance_portal.py"


class SpellingTest(harness.TestCase):
    WORDS = "Helo wrold "

    def context_menu_on_first_word(self, program, load):
        """Types the words into the page's text area as the user would, puts
        the caret into the first (misspelled) one and opens the context menu
        on it; returns the menu's items as the engine offered them."""
        page = load["page_id"]
        self.cloud.wait_report(event="painted", page="/")
        self.desktop.click_element(self.cloud, self.main_window, page, "notes")
        self.desktop.run(["xdotool", "type", "--delay", "60", self.WORDS])
        [typed] = self.cloud.run_actions(["value:notes"], page=page)
        self.assertEqual(typed["result"]["value"], self.WORDS)
        [report] = self.cloud.run_actions(["rect:notes"], page=page)
        box = report["result"]
        _, _, _, height = self.desktop.geometry(self.main_window)
        top = height - box["innerHeight"]
        # Inside "Helo": past the padding, two characters in, mid-line.
        x, y = int(box["x"] + 4 + 24), int(top + box["y"] + 4 + 12)
        self.desktop.click(self.main_window, x, y)
        before = len(program.stderr_lines())
        self.desktop.click(self.main_window, x, y, button=3)
        line = harness.wait_until(
            lambda: next((l for l in program.stderr_lines()[before:] if l.startswith("context_menu: ")), None),
            what="the context menu")
        self.desktop.run(["xdotool", "key", "Escape"])
        return json.loads(line[len("context_menu: "):])["items"]

    def test_a_misspelled_word_gets_suggestions_in_the_context_menu(self):
        # C.UTF-8 is the one locale built on this machine; LANGUAGE names the
        # user's language as a desktop session would.
        program, load, _ = self.launch_studio(LANGUAGE="en_US", PELLIX_TEST_CONTEXT_MENU="1")
        items = self.context_menu_on_first_word(program, load)
        guesses = [item["label"] for item in items if item["action"] == "spelling-guess"]
        self.assertIn("Hello", guesses, items)
        actions = {item["action"] for item in items}
        self.assertTrue({"ignore-spelling", "learn-spelling"} <= actions, items)

    def test_a_language_without_a_dictionary_checks_nothing_and_says_nothing(self):
        # Japanese has no hunspell dictionary here: the same word gets no
        # suggestion, and the program writes no line about it.
        program, load, _ = self.launch_studio(LANGUAGE="ja_JP", PELLIX_TEST_CONTEXT_MENU="1")
        items = self.context_menu_on_first_word(program, load)
        actions = {item["action"] for item in items}
        self.assertFalse(actions & {"spelling-guess", "no-guesses-found", "ignore-spelling", "learn-spelling"},
                         items)
        self.assertTrue(items, "the context menu had no items at all")
        others = [l for l in program.stderr_lines() if not l.startswith("context_menu: ")]
        self.assertEqual(others, [])


class ColourSchemeTest(harness.TestCase):
    def start_portal(self, value, *flags):
        self.portal_log = self.desktop.logs / f"portal-{self._testMethodName}.jsonl"
        return self.desktop.start_bus_service(["/usr/bin/python3", PORTAL, self.portal_log, str(value), *flags],
                                              "appearance-portal", "the appearance portal")

    def set_scheme(self, value):
        self.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                          "--object-path", "/org/freedesktop/portal/desktop",
                          "--method", "org.pellix.TestPortal.SetColourScheme", str(value)])

    def page_dark(self, page):
        [report] = self.cloud.run_actions(["watch-scheme"], page=page)
        return report["result"]["dark"]

    def wait_page_dark(self, page, dark):
        harness.wait_until(lambda: self.page_dark(page) is dark, what=f"the page's dark style to be {dark}")

    def check_follows_the_portal(self, *flags):
        self.start_portal(1, *flags)
        program, load, started = self.launch_studio()
        page = load["page_id"]
        # Read without waiting at start: the page turns dark once the answer is in.
        self.wait_page_dark(page, True)
        for value, dark in [(2, False), (1, True), (0, False)]:
            with self.subTest(value=value):
                since = self.cloud.mark()
                self.set_scheme(value)
                self.cloud.wait_report(since, event="colour-scheme", dark=dark, page_id=page)
        # The same document all along: no reload.
        self.assertEqual(self.cloud.reports(started, event="load", page="/"), [load])
        self.assertEqual(program.stderr_lines(), [])
        return [e["method"] for e in harness.read_json_lines(self.portal_log)
                if e["interface"] == "org.freedesktop.portal.Settings"]

    def test_the_page_follows_the_desktops_colour_scheme(self):
        self.assertEqual(self.check_follows_the_portal(), ["ReadOne"])

    def test_an_older_portal_is_read_with_read(self):
        self.assertEqual(self.check_follows_the_portal("--no-read-one"), ["ReadOne", "Read"])

    def test_without_a_portal_the_theme_decides_and_nothing_is_said(self):
        program, load, _ = self.launch_studio()
        self.cloud.wait_report(event="painted", page="/")
        time.sleep(2)  # room for an answer that must not come
        self.assertFalse(self.page_dark(load["page_id"]))
        self.assertEqual(program.stderr_lines(), [])


if __name__ == "__main__":
    unittest.main()
