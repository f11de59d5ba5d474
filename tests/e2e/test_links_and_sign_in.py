"""What leaves the studio window and what comes back: links handed to the
system browser and mail client, the desktop sign-in through the system
browser and the loopback callback, and downloads into the Downloads folder."""

import base64
import hashlib
import unittest
import urllib.parse

import harness

USER_AGENT_TOKEN = "PellixStudioDesktop/1"
SUPPORT = "support@pellix.app"


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class LinksAndSignInTest(harness.TestCase):
    def launch(self):
        since = self.cloud.mark()
        program = self.start_studio()
        load = self.cloud.wait_report(since, event="load", page="/")
        [self.main_window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        return program, load, since

    def assert_page_stayed(self, load):
        [report] = self.cloud.run_actions(["report"], page=load["page_id"])
        self.assertEqual(report["result"]["href"], load["href"])

    def test_links_leave_for_the_browser_and_the_mail_client(self):
        program, load, since = self.launch()
        page = load["page_id"]
        browser, mail = self.desktop.browser_mark(), self.desktop.mail_mark()
        foreign = self.cloud.foreign_url("/page/far?q=1#f")
        allowed_mail = f"mailto:{SUPPORT}?body=Hello%20there&subject=Help&body=again"
        capital_mail = f"MAILTO:{SUPPORT}?subject=Caps"
        # In order: what the page navigates to, and where it must end up
        # (None: dropped silently).
        cases = [
            (foreign, "browser"),
            ("http://example.invalid/plain", "browser"),
            (allowed_mail, "mail"),
            (capital_mail, "mail"),
            (f"mailto:{SUPPORT}?subject=Hi&cc=boss@example.com", None),
            (f"mailto:{SUPPORT.upper()}?subject=Hi", None),
            ("mailto:someone@example.com?subject=Hi", None),
            ("tel:+15551234", None),
            ("data:text/html,<p>data page</p>", None),
            ("pellix-custom://open", None),
        ]
        for address, _ in cases:
            self.cloud.run_actions(["nav:" + address], page=page)
        # A last link to each handler marks the end: everything before it
        # has been decided by then.
        self.cloud.run_actions(["nav:" + self.cloud.foreign_url("/page/last"),
                                "nav:" + f"mailto:{SUPPORT}?subject=Last"], page=page)
        self.desktop.wait_browser(lambda u: u.endswith("/page/last"), since=browser)
        self.desktop.wait_mail(lambda u: u.endswith("subject=Last"), since=mail)
        self.desktop.settle_handlers()

        # Each address starts its own handler process, so they may log in any order.
        self.assertCountEqual(self.desktop.browser_opened(browser),
                              [a for a, where in cases if where == "browser"] + [self.cloud.foreign_url("/page/last")])
        self.assertCountEqual(self.desktop.mail_opened(mail),
                              [allowed_mail, f"mailto:{SUPPORT}?subject=Caps", f"mailto:{SUPPORT}?subject=Last"])
        self.assert_page_stayed(load)
        self.assertEqual([e for e in self.cloud.entries(since) if e["port"] == self.cloud.foreign_port], [])
        self.assertTrue(program.running())

    def test_frames_of_other_origins_go_to_the_browser(self):
        program, load, since = self.launch()
        browser = self.desktop.browser_mark()
        frame = self.cloud.foreign_url("/page/frame")
        self.cloud.run_actions(["iframe:data:text/html,<p>data frame</p>", "iframe:" + frame, "iframe:/page/own"],
                               page=load["page_id"])
        self.assertEqual(self.desktop.wait_browser(since=browser), frame)
        own = self.cloud.wait_request("/page/own", since)
        self.assertTrue(own["user_agent"].endswith(USER_AGENT_TOKEN))
        self.desktop.settle_handlers()
        self.assertEqual(self.desktop.browser_opened(browser), [frame])
        self.assertEqual(self.cloud.requests(since=since, port=self.cloud.foreign_port), [])

    def test_sign_in_through_the_system_browser(self):
        program, load, since = self.launch()
        self.desktop.set_browser_mode({"follow": True, "before_callback": ["/favicon.ico"],
                                       "follow_signed_in": True})
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login?next=%2Fprojects&desktop=1"], page=load["page_id"])

        # The browser got the login page with the three desktop parameters.
        opened = self.desktop.wait_browser(since=browser)
        url = urllib.parse.urlsplit(opened)
        self.assertEqual((url.scheme + "://" + url.netloc, url.path), (self.cloud.origin, "/_op/login"))
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        self.assertEqual([name for name, _ in pairs], ["next", "desktop", "desktop_state", "desktop_challenge"])
        query = dict(pairs)
        self.assertEqual(query["next"], "/projects")
        self.assertRegex(query["desktop"], r"^[1-9][0-9]*$")
        self.assertRegex(query["desktop_state"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(query["desktop_challenge"], r"^[A-Za-z0-9_-]{43}$")

        # It went through the loopback listener: the stray request first got
        # 400, the callback 303 on to the cloud's signed-in page.
        steps = self.desktop.wait_browser_followed(since=browser)["steps"]
        port = query["desktop"]
        self.assertEqual([(s["status"], (s.get("location") or "").split("?")[0]) for s in steps], [
            (303, f"http://127.0.0.1:{port}/callback"),
            (400, ""),
            (303, self.cloud.url("/_op/app-signed-in")),
            (200, ""),
        ])
        code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(steps[0]["location"]).query))["code"]

        # The window comes to the app-signin page with the code, carrying the
        # verifier of the challenge in its cookie; the cloud signs it in.
        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        request = self.cloud.requests("/_op/app-signin", since)[0]
        self.assertEqual(request["path"], "/_op/app-signin?" + urllib.parse.urlencode({"code": code}))
        self.assertTrue(request["user_agent"].endswith(USER_AGENT_TOKEN))
        verifier = harness.parse_cookie_header(request["cookie"])["__Host-pellix_op_desktop"]
        self.assertEqual(challenge_of(verifier), query["desktop_challenge"])
        # The navigation to the login route itself never reached the cloud from the window.
        self.assertEqual([e for e in self.cloud.requests("/_op/login", since)
                          if e["user_agent"].endswith(USER_AGENT_TOKEN)], [])
        harness.wait_until(lambda: self.desktop.focused() == self.main_window, what="the window to have focus")

        # Signed in for good: the studio page now comes with the session.
        mark = self.cloud.mark()
        self.cloud.run_actions(["nav:/"], page=signed["page_id"])
        studio = self.cloud.wait_request("/", mark)
        self.assertIn("__Host-pellix_session", harness.parse_cookie_header(studio["cookie"]))

    def test_downloads_land_in_the_downloads_folder(self):
        program, load, since = self.launch()
        downloads = self.desktop.downloads
        # Link on the page, then the names it saves under: free, then taken.
        cases = [
            ("dl-report", "Quarterly report.pdf", "Quarterly report (2).pdf"),
            ("dl-env", "env", "env (2)"),
            # The web view keeps only what follows the last "/" of a
            # suggested name; the backslash is the program's to replace.
            ("dl-slashes", "b_c.txt", "b_c (2).txt"),
            ("dl-tar", "archive.tar.gz", "archive.tar (2).gz"),
            ("dl-export", "export", "export (2)"),
            ("dl-attr", "Quarterly report (3).pdf", "Quarterly report (4).pdf"),
        ]
        for link, *names in cases:
            for name in names:
                with self.subTest(link=link, name=name):
                    # One at a time: a second navigation would cancel the first.
                    before = {p.name for p in downloads.iterdir()}

                    def saved():
                        # WebKit writes to "<name>.wkdownload" and renames it when done.
                        new = {p.name for p in downloads.iterdir()} - before
                        return new if new and not any(n.endswith(".wkdownload") for n in new) else None

                    self.cloud.run_actions(["click:" + link], page=load["page_id"])
                    self.assertEqual(harness.wait_until(saved, what=f"the download of {link}"), {name})
        self.assertEqual((downloads / "export (2)").read_text(), "exported\n")
        self.assertEqual((downloads / "Quarterly report.pdf").read_text(), "Contents of Quarterly report.pdf\n")
        self.assert_page_stayed(load)


if __name__ == "__main__":
    unittest.main()
