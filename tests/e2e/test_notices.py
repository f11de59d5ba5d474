"""Native notifications for the studio page: the page's notification
commands reach the desktop's notification service on the session bus, and a
click on a notification brings the studio window back and steers its page."""

import json
import unittest

import harness
from test_studio_window import invoke

NO_ANSWER = "the system did not answer"


class NoticesTest(harness.TestCase):
    def launch(self):
        """Starts the program; returns it with the page id of its first page."""
        since = self.cloud.mark()
        program = self.start_studio()
        load = self.cloud.wait_report(since, event="load", page="/")
        [self.main_window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        return program, load["page_id"]

    def call(self, page, command, args=None):
        """Calls a page command from the page; returns its report."""
        [report] = self.cloud.run_actions([invoke(command, args)], page=page)
        return report

    def active_window(self):
        """The window the window manager holds active (the top level, where
        xdotool's focus query names GTK's inner focus window)."""
        result = self.desktop.run(["xdotool", "getactivewindow"], check=False)
        return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else None

    def service_calls(self, since, method):
        return [c for c in self.desktop.notification_calls(since) if c.get("method") == method]

    def test_page_notifications_reach_the_service_and_a_click_steers_the_studio_page(self):
        self.desktop.start_notification_service()
        # A tray to close the window to.
        self.desktop.start_tray_host(self.desktop.logs / "tray.jsonl")
        program, page = self.launch()

        # The desktop asks nothing: a service that answers means "granted".
        mark = len(self.desktop.notification_calls())
        for ask in (False, True):
            with self.subTest(ask=ask):
                report = self.call(page, "notice_permission", {"ask": ask})
                self.assertEqual((report["ok"], report["value"]), (True, "granted"))
        self.assertEqual(len(self.service_calls(mark, "GetServerInformation")), 2)

        # Sound: the default sound unless the page says silent.
        cases = [
            ({"title": "Render finished", "body": "Scene 1", "link": "#c/render/1"},
             {"sound-name": "message-new-instant"}),
            ({"title": "Quiet", "body": "", "link": "", "silent": True}, {"suppress-sound": True}),
            ({"title": "Loud", "body": " spaced ", "link": "#d", "silent": False},
             {"sound-name": "message-new-instant"}),
            ({"title": "Loud", "body": " spaced ", "link": "#d", "silent": None},
             {"sound-name": "message-new-instant"}),
        ]
        shown = {}
        for args, hints in cases:
            with self.subTest(args=args):
                mark = len(self.desktop.notification_calls())
                report = self.call(page, "notice_show", args)
                self.assertEqual((report["ok"], report["value"]), (True, None), report)
                notification = self.desktop.wait_notification(mark, summary=args["title"])
                self.assertEqual((notification["body"], notification["actions"], notification["hints"]),
                                 (args["body"], ["default", "Open"],
                                  {**hints, "desktop-entry": harness.identifier()}))
                [notify] = self.service_calls(mark, "Notify")
                self.assertEqual(notify["args"][:3], ["Pellix Studio", 0, ""])
                shown.setdefault(args["link"], notification["id"])
        # The two identical "Loud" calls are two notifications.
        louds = [n["id"] for n in self.desktop.notifications() if n["summary"] == "Loud"]
        self.assertEqual(len(set(louds)), 2)

        # Closing the window hides it; a click on a notification brings it
        # back in front and the page sees the link as its location hash.
        self.desktop.close(self.main_window)
        harness.wait_until(lambda: not self.desktop.mapped(self.main_window), what="the studio window to hide")
        since = self.cloud.mark()
        self.desktop.click_notification(shown["#c/render/1"])
        harness.wait_until(lambda: self.desktop.mapped(self.main_window), what="the studio window to come back")
        harness.wait_until(lambda: self.active_window() == self.main_window, what="the studio window's focus")
        hash_report = self.cloud.wait_report(since, event="hash")
        self.assertEqual(hash_report["hash"], "#c/render/1")

        # A link with quotes, a backslash, a line break and a line separator
        # reaches the page whole (as the address bar writes it), not as script.
        tricky = '#c/q"s\\b\n\u2028'
        mark = len(self.desktop.notification_calls())
        self.assertTrue(self.call(page, "notice_show", {"title": "Tricky", "body": "b", "link": tricky})["ok"])
        tricky_id = self.desktop.wait_notification(mark, summary="Tricky")["id"]
        since = self.cloud.mark()
        self.desktop.click_notification(tricky_id)
        hash_report = self.cloud.wait_report(since, event="hash")
        self.assertEqual(hash_report["hash"], "#c/q%22s\\b%E2%80%A8")

        # Links not of the page's form bring the window back and leave the page alone.
        self.desktop.close(self.main_window)
        harness.wait_until(lambda: not self.desktop.mapped(self.main_window), what="the studio window to hide")
        self.desktop.click_notification(shown["#d"])
        harness.wait_until(lambda: self.desktop.mapped(self.main_window), what="the studio window to come back")
        [state] = self.cloud.run_actions(["report"], page=page)
        self.assertEqual(state["result"]["hash"], "#c/q%22s\\b%E2%80%A8")
        self.assertNotIn("notice_open_failed", program.stderr())
        self.assertTrue(program.running())

    def test_the_services_failures_reach_the_page(self):
        self.desktop.start_notification_service()
        program, page = self.launch()
        args = {"title": "t", "body": "b", "link": "#c"}

        # Texts the bus cannot carry (a NUL) are refused rather than cut short.
        mark = len(self.desktop.notification_calls())
        report = self.call(page, "notice_show", {"title": "before\u0000after", "body": "b", "link": "#c"})
        self.assertEqual((report["ok"], report["error"]), (False, "notice_text_invalid"))
        self.assertEqual(self.service_calls(mark, "Notify"), [])

        self.desktop.set_notification_mode("error")
        report = self.call(page, "notice_show", args)
        self.assertEqual((report["ok"], report["error"]), (False, "the test made it fail"))
        # A status the service will not give is "default", never an error.
        report = self.call(page, "notice_permission", {"ask": True})
        self.assertEqual((report["ok"], report["value"]), (True, "default"))

        # A service that never answers: the page's call ends after the wait.
        self.desktop.set_notification_mode("silent")
        report = self.call(page, "notice_show", args)
        self.assertEqual((report["ok"], report["error"]), (False, NO_ANSWER))
        self.assertTrue(program.running())

    def test_without_a_notification_service(self):
        program, page = self.launch()
        report = self.call(page, "notice_show", {"title": "t", "body": "b", "link": "#c"})
        self.assertEqual((report["ok"], report["error"]), (False, NO_ANSWER))
        for ask in (False, True):
            with self.subTest(ask=ask):
                report = self.call(page, "notice_permission", {"ask": ask})
                self.assertEqual((report["ok"], report["value"]), (True, "default"))
        self.assertTrue(program.running())

    def test_calls_the_commands_refuse(self):
        self.desktop.start_notification_service()
        program, page = self.launch()
        mark = len(self.desktop.notification_calls())
        args = {"title": "t", "body": "b", "link": "#c", "ask": True}
        for name in ["Notice_show", "notice_Permission", "notice_shows", "noticeshow"]:
            with self.subTest(command=name):
                report = self.call(page, name, args)
                self.assertEqual((report["ok"], report["error"]), (False, f"command {name} not found"))
        cases = [
            ("notice_show", {"title": "t", "body": "b"},
             "invalid args `link` for command `notice_show`: missing required key link"),
            ("notice_show", {"title": "t", "body": 5, "link": "#c"},
             "invalid args `body` for command `notice_show`: invalid type: number, expected a string"),
            ("notice_show", {"title": "t", "body": "b", "link": "#c", "silent": "no"},
             "invalid args `silent` for command `notice_show`: invalid type: string, expected a boolean"),
            ("notice_permission", {}, "invalid args `ask` for command `notice_permission`: missing required key ask"),
        ]
        for command, call_args, error in cases:
            with self.subTest(command=command, args=call_args):
                report = self.call(page, command, call_args)
                self.assertEqual((report["ok"], report["error"]), (False, error))

        # A document of another origin (a blob: address) gets the bridge but
        # is refused before the command runs.
        call = invoke("notice_show", {"title": "t", "body": "b", "link": "#c"})
        since = self.cloud.mark()
        [moved] = self.cloud.run_actions(["blob-page:" + json.dumps([call])], page=page)
        blob = self.cloud.wait_report(since, event="load", href=moved["result"]["to"])
        refused = self.cloud.wait_report(since, event="action", action=call, page_id=blob["page_id"])
        self.assertEqual((refused["ok"], refused["error"]), (False, "notice_show not allowed on window studio"))
        self.assertEqual(self.desktop.notification_calls(mark), [])
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
