"""The harness proves itself: the session's URI handlers, a real WebKitGTK
window (the bare reference window) loading the local cloud over the pinned
certificate, the studio page's reports, and the test browser's sign-in walk."""

import base64
import hashlib
import json
import http.server
import secrets
import threading
import unittest
import urllib.parse

import harness


class LoopbackCallback:
    """Stands in for a desktop program's sign-in listener: answers the
    callback carrying the expected state with 303 to the signed-in page and
    everything else with 400, and remembers what it got."""

    def __init__(self, state, signed_in_url):
        self.state = state
        self.requests = []
        self.codes = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                good = self.path.startswith("/callback?") and query.get("state") == [outer.state] \
                    and len(query.get("code", [])) == 1
                if good:
                    outer.codes.append(query["code"][0])
                    self.send_response(303)
                    self.send_header("Location", signed_in_url)
                else:
                    self.send_response(400)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class HarnessSelfTest(harness.TestCase):
    def test_desktop_launchers_hand_addresses_to_the_session_handlers(self):
        # GIO's default-handler lookup and xdg-open, the two ways out the
        # program uses, both reach the handlers registered in the session.
        cases = [
            (["gio", "open"], "https://example.invalid/x", "browser"),
            (["gio", "open"], "http://example.invalid/y?q=1#f", "browser"),
            (["gio", "open"], "mailto:support@pellix.app?subject=Hi&body=There", "mail"),
            (["xdg-open"], "mailto:support@pellix.app?subject=Hi%20again", "mail"),
            (["xdg-open"], "https://example.invalid/z", "browser"),
        ]
        for launcher, uri, handler in cases:
            with self.subTest(launcher=launcher[0], uri=uri):
                browser, mail = self.desktop.browser_mark(), self.desktop.mail_mark()
                self.desktop.run(launcher + [uri])
                if handler == "browser":
                    self.assertEqual(self.desktop.wait_browser(since=browser), uri)
                    self.assertEqual(self.desktop.mail_opened(mail), [])
                else:
                    self.assertEqual(self.desktop.wait_mail(since=mail), uri)
                    self.assertEqual(self.desktop.browser_opened(browser), [])

    def test_notification_service_records_and_clicks(self):
        self.desktop.start_notification_service()
        monitor = self.desktop.spawn(["gdbus", "monitor", "--session", "--dest", "org.freedesktop.Notifications"],
                                     name="bus-monitor")
        harness.wait_until(lambda: "is owned by" in monitor.stdout(), what="the bus monitor to start")
        notify = ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                  "--object-path", "/org/freedesktop/Notifications",
                  "--method", "org.freedesktop.Notifications.Notify",
                  "Pellix Studio", "0", "", "Render finished", "Scene 1", "['default', 'Open']",
                  "{'suppress-sound': <true>}", "int32 -1"]
        reply = self.desktop.run(notify).stdout.strip()
        self.assertEqual(reply, "(uint32 1,)")
        shown = self.desktop.wait_notification(summary="Render finished")
        self.assertEqual((shown["id"], shown["body"], shown["actions"], shown["hints"]),
                         (1, "Scene 1", ["default", "Open"], {"suppress-sound": True}))

        self.desktop.click_notification(1)
        signals = harness.wait_until(
            lambda: (lambda out: out if "NotificationClosed" in out else None)(monitor.stdout()),
            what="the click's signals on the bus")
        self.assertRegex(signals, r"ActionInvoked \(uint32 1, 'default'\)[\s\S]*NotificationClosed \(uint32 1, uint32 2\)")

        self.desktop.set_notification_mode("error")
        failed = self.desktop.run(notify, check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("the test made it fail", failed.stderr)
        self.assertEqual(len(self.desktop.notifications()), 1)

    def test_bare_window_loads_the_cloud_page_over_the_pinned_certificate(self):
        since = self.cloud.mark()
        window = self.start_bare_window(self.cloud.url("/"))
        page = self.cloud.wait_request("/", since)
        self.assertIn("AppleWebKit", page["user_agent"])
        load = self.cloud.wait_report(since, event="load")
        self.assertEqual(load["href"], self.cloud.url("/"))
        self.assertEqual(load["origin"], self.cloud.origin)
        self.assertEqual(load["bridge"], "undefined")
        self.assertEqual(load["innerWidth"], 1280)

        [xid] = self.desktop.wait_window("Bare Window", pid=window.pid)
        self.assertTrue(self.desktop.mapped(xid))
        self.assertEqual(self.desktop.geometry(xid)[2:], (1280, 840))
        self.desktop.screenshot(self.artifacts / "bare-window.png")

        self.desktop.close(xid)
        self.assertEqual(window.wait_exit(), 0)

    def test_bare_window_without_the_pin_never_reaches_the_cloud(self):
        # Control for the test above: TLS is really checked, so the pinned
        # certificate is what lets the page load.
        since = self.cloud.mark()
        self.start_bare_window(self.cloud.url("/page/unpinned"), pin=False)
        harness.wait_until(lambda: self.cloud.tls_failures(since), what="the refused TLS handshake")
        self.assertEqual(self.cloud.requests(since=since), [])

    def test_page_actions_are_reported(self):
        foreign_frame = self.cloud.foreign_url("/page/frame")
        actions = ["open-none", "open-empty", 'invoke:{"cmd":"app_updated","args":{}}',
                   "iframe:" + foreign_frame, "nosuch"]
        query = urllib.parse.urlencode([("auto", a) for a in actions])
        since = self.cloud.mark()
        self.start_bare_window(self.cloud.url("/?" + query))

        # Without a desktop program in between, WebKit's own behaviour shows.
        expected = {
            "open-none": {"ok": True, "result": {"kind": "null"}},
            "open-empty": {"ok": True, "result": {"kind": "null"}},
            actions[2]: {"ok": False, "error": "bridge_absent", "cmd": "app_updated"},
            "iframe:" + foreign_frame: {"ok": True, "result": {"src": foreign_frame, "id": "frame-0"}},
            "nosuch": {"ok": False, "error": "Error: unknown action nosuch"},
        }
        for action, fields in expected.items():
            with self.subTest(action=action):
                report = self.cloud.wait_report(since, event="action", action=action)
                self.assertEqual({k: report.get(k) for k in fields}, fields)
        frame = self.cloud.wait_request("/page/frame", since, port=self.cloud.foreign_port)
        self.assertIn("AppleWebKit", frame["user_agent"])

    def test_tests_drive_a_loaded_page_through_the_cloud(self):
        since = self.cloud.mark()
        self.start_bare_window(self.cloud.url("/"))
        load = self.cloud.wait_report(since, event="load")
        self.assertEqual((load["messageHandlers"], load["pellixHandler"]), ("undefined", "undefined"))

        [report] = self.cloud.run_actions(["report"], page=load["page_id"])
        self.assertEqual(report["page_id"], load["page_id"])
        self.assertEqual(report["result"]["href"], self.cloud.url("/"))

        # A sandboxed frame has an opaque origin: its parent is out of reach.
        self.cloud.run_actions(["sandbox-frame"], page=load["page_id"])
        frame = self.cloud.wait_report(since, event="sandbox-frame")
        self.assertEqual((frame["origin"], frame.get("error")), ("null", "SecurityError"))

        # A page on a blob: address of the cloud runs the same script.
        blob_actions = json.dumps(["report", 'invoke:{"cmd":"app_updated"}'])
        [moved] = self.cloud.run_actions(["blob-page:" + blob_actions], page=load["page_id"])
        self.assertTrue(moved["result"]["to"].startswith("blob:" + self.cloud.origin + "/"))
        blob_load = self.cloud.wait_report(since, event="load", href=moved["result"]["to"])
        self.assertEqual(blob_load["origin"], self.cloud.origin)
        invoked = self.cloud.wait_report(since, event="action", page_id=blob_load["page_id"],
                                         action='invoke:{"cmd":"app_updated"}')
        self.assertEqual(invoked["error"], "bridge_absent")

    def test_test_browser_walks_through_a_desktop_sign_in(self):
        state = secrets.token_urlsafe(32)
        verifier = secrets.token_urlsafe(32)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        signed_in = self.cloud.url("/_op/app-signed-in")
        self.desktop.set_browser_mode({"follow": True, "before_callback": ["/favicon.ico"],
                                       "follow_signed_in": True})
        with LoopbackCallback(state, signed_in) as listener:
            query = urllib.parse.urlencode([("next", "/projects"), ("desktop", listener.port),
                                            ("desktop_state", state), ("desktop_challenge", challenge)])
            login = self.cloud.url("/_op/login?" + query)
            since = self.desktop.browser_mark()
            self.desktop.run(["gio", "open", login])
            steps = self.desktop.wait_browser_followed(since)["steps"]

        [code] = listener.codes
        callback = f"http://127.0.0.1:{listener.port}/callback?" + urllib.parse.urlencode(
            [("state", state), ("code", code)])
        self.assertEqual([(s.get("url"), s.get("status"), s.get("location")) for s in steps], [
            (login, 303, callback),
            (f"http://127.0.0.1:{listener.port}/favicon.ico", 400, None),
            (callback, 303, signed_in),
            (signed_in, 200, None),
        ])
        self.assertEqual(listener.requests, ["/favicon.ico", callback.split(str(listener.port), 1)[1]])
        cloud_login = self.cloud.requests("/_op/login")[-1]
        self.assertEqual(cloud_login["path"], "/_op/login?" + query)
        self.assertEqual(cloud_login["user_agent"], "PellixTestBrowser/1")


if __name__ == "__main__":
    unittest.main()
