"""Key presses as a user makes them (xdotool, real X input): the page sees
every key combination first, as in a browser; only what it leaves alone
reaches the window's menus, and the keys that close and quit stay the
window's."""

import json
import unittest

import harness

TITLE = "Pellix Studio"
# The web view's width at 100 %, in CSS pixels.
WIDTH = 1280
# What an editor page with its own undo, selection and clipboard claims.
EDITING_KEYS = ["ctrl+z", "ctrl+shift+z", "ctrl+a", "ctrl+c", "ctrl+x", "ctrl+v"]
# xdotool's names for them, in the same order.
XDOTOOL_NAMES = {"ctrl+z": "ctrl+z", "ctrl+shift+z": "ctrl+shift+z", "ctrl+a": "ctrl+a", "ctrl+c": "ctrl+c",
                 "ctrl+x": "ctrl+x", "ctrl+v": "ctrl+v", "ctrl+w": "ctrl+w", "ctrl+=": "ctrl+equal"}


class KeysTest(harness.TestCase):
    def launch(self):
        program, load, _ = self.launch_studio()
        return program, load["page_id"]

    def act(self, page, action):
        [report] = self.cloud.run_actions([action], page=page)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def field(self, page, element="paste"):
        return self.act(page, "value:" + element)

    def clipboard(self):
        result = self.desktop.run(["xclip", "-o", "-selection", "clipboard"], check=False)
        return result.stdout if result.returncode == 0 else None

    def hold_clipboard(self, text):
        """Another program owns the clipboard with `text` (and serves it until
        another takes it)."""
        path = self.root / "clipboard.txt"
        path.write_text(text)
        self.desktop.spawn(["xclip", "-selection", "clipboard", "-i", path], name="xclip")
        harness.wait_until(lambda: self.clipboard() == text, what="the clipboard to hold the text")

    def type_into(self, page, element, text):
        """Clicks the field as a user would, then types `text` key by key."""
        self.desktop.click_element(self.cloud, self.main_window, page, element)
        harness.wait_until(lambda: self.field(page, element)["focused"], what=f"{element} to have the focus")
        self.desktop.key(self.main_window, *list(text))
        harness.wait_until(lambda: self.field(page, element)["value"].endswith(text), what=f"{text!r} typed")

    def press_seen(self, page, combo):
        """Presses `combo`; returns the page's record of its keydown, once seen."""
        self.desktop.key(self.main_window, XDOTOOL_NAMES[combo])
        seen = []

        def arrived():
            seen.extend(self.act(page, "keys")["keys"])
            return [entry for entry in seen if entry["key"] == combo]

        [entry] = harness.wait_until(arrived, what=f"the page's keydown of {combo}")
        return entry

    def test_a_page_that_claims_the_editing_keys_gets_them_and_the_engine_does_nothing(self):
        program, page = self.launch()
        self.hold_clipboard("held by another program")
        self.type_into(page, "paste", "typedtext")
        self.act(page, "claim-keys:" + json.dumps(EDITING_KEYS + ["ctrl+w"]))
        selected = self.act(page, 'select-range:{"id":"paste","start":2,"end":5}')
        self.assertEqual((selected["value"], selected["start"], selected["end"]), ("typedtext", 2, 5))

        for combo in EDITING_KEYS:
            with self.subTest(key=combo):
                self.assertEqual(self.press_seen(page, combo), {"key": combo, "prevented": True})
                # Given time to act, the engine's own editing did nothing: the
                # text, its selection and the clipboard are as they were.
                self.act(page, "wait:300")
                state = self.field(page)
                self.assertEqual((state["value"], state["start"], state["end"]), ("typedtext", 2, 5))
                self.assertEqual(self.clipboard(), "held by another program")

        # The key that closes the window stays the window's: it hides the
        # window, and the page never hears it.
        since = self.cloud.mark()
        self.desktop.key(self.main_window, "ctrl+w")
        self.cloud.wait_report(since, event="visibility", page_id=page, visibility="hidden")
        self.assertEqual([e for e in self.act(page, "keys")["keys"] if e["key"] == "ctrl+w"], [])
        self.assertTrue(program.running())

    def test_keys_the_page_leaves_alone_work_as_before(self):
        program, page = self.launch()
        self.act(page, "claim-keys:[]")
        self.type_into(page, "paste", "abc")

        def value_becomes(expected, what):
            harness.wait_until(lambda: self.field(page)["value"] == expected, what=what)

        # Each key: the page hears it (and leaves it alone), then the text
        # field or the window does what it always did.
        steps = [
            ("ctrl+z", lambda: value_becomes("", "the typing undone")),
            ("ctrl+shift+z", lambda: value_becomes("abc", "the typing redone")),
            ("ctrl+a", lambda: harness.wait_until(lambda: (self.field(page)["start"], self.field(page)["end"])
                                                  == (0, 3), what="all of the text selected")),
            ("ctrl+c", lambda: harness.wait_until(lambda: self.clipboard() == "abc", what="the text copied")),
            ("ctrl+x", lambda: value_becomes("", "the text cut")),
            ("ctrl+v", lambda: value_becomes("abc", "the text pasted back")),
            ("ctrl+=", lambda: harness.wait_until(
                lambda: abs(self.act(page, "report")["innerWidth"] - WIDTH / 1.25) < 1, what="zoom to 125 %")),
        ]
        for combo, done in steps:
            with self.subTest(key=combo):
                self.assertEqual(self.press_seen(page, combo), {"key": combo, "prevented": False})
                done()

        # Close Window hides it to the tray (or, with no tray, minimises it).
        since = self.cloud.mark()
        self.desktop.key(self.main_window, "ctrl+w")
        self.cloud.wait_report(since, event="visibility", page_id=page, visibility="hidden")
        self.assertTrue(program.running())
        self.assertNotIn("view_action_failed", program.stderr())


if __name__ == "__main__":
    unittest.main()
