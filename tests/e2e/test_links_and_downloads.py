"""What leaves the studio window and what stays: foreign pages and frames go
to the system browser, the support mail link to the mail client, data: pages
nowhere, the window route opens extra windows, and downloads land in the
Downloads folder under names that never replace a file."""

import json
import pathlib
import shutil
import socket
import unittest
import urllib.parse

import harness

SUPPORT_MAIL = "support@pellix.app"


class LinksAndDownloadsTest(harness.TestCase):
    def program_requests(self, since, port):
        return [e for e in self.cloud.entries(since)
                if e["port"] == port and e["user_agent"].endswith("PellixStudioDesktop/1")]

    def test_foreign_pages_and_frames_go_to_the_system_browser(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        cases = [
            self.cloud.foreign_url("/page/far?x=1&y=%C3%A9#part"),
            "http://127.0.0.1:%d/plain/http?q=a+b" % harness.free_port(),
        ]
        for address in cases:
            with self.subTest(address=address):
                mark = self.desktop.browser_mark()
                self.cloud.run_actions(["nav:" + address], page=page)
                self.assertEqual(self.desktop.wait_browser(since=mark), address)
                self.assert_page_stayed(load)

        # A cross-origin frame is not loaded in the page; its address goes out.
        mark = self.desktop.browser_mark()
        frame = self.cloud.foreign_url("/page/frame")
        self.cloud.run_actions(["iframe:" + frame], page=page)
        self.assertEqual(self.desktop.wait_browser(since=mark), frame)
        self.assert_page_stayed(load)
        self.assertEqual(self.program_requests(since, self.cloud.foreign_port), [])
        self.assertEqual(program.stderr(), "")

    def test_data_pages_and_frames_go_nowhere(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        report = ("<script>fetch(%s,{method:'POST',mode:'no-cors',body:JSON.stringify({event:'data-loaded'})})"
                  "</script>" % json.dumps(self.cloud.url("/_report")))
        browser, mail = self.desktop.browser_mark(), self.desktop.mail_mark()
        self.cloud.run_actions(["iframe:data:text/html," + urllib.parse.quote(report)], page=page)
        self.cloud.run_actions(["nav:data:text/html," + urllib.parse.quote(report)], page=page)
        # A frame of the cloud loaded after them: by then a data: document would have reported.
        self.cloud.run_actions(["iframe:" + self.cloud.url("/page/after")], page=page)
        self.cloud.wait_report(since, event="load", page="/page/after")
        self.assert_page_stayed(load)
        self.assertEqual(self.cloud.reports(since, event="data-loaded"), [])
        self.assertEqual((self.desktop.browser_opened(browser), self.desktop.mail_opened(mail)), ([], []))

    def test_only_the_support_mail_link_reaches_the_mail_client(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        allowed = f"mailto:{SUPPORT_MAIL}?subject=Help%20me&body=It%20broke"
        dropped = [
            f"mailto:{SUPPORT_MAIL}?subject=Help&cc=boss@example.com",
            f"mailto:{SUPPORT_MAIL.upper()}?subject=Help",
            "mailto:someone@example.com?subject=Help",
            "tel:+15550100",
        ]
        mail, browser = self.desktop.mail_mark(), self.desktop.browser_mark()
        for address in dropped + [allowed]:
            self.cloud.run_actions(["nav:" + address], page=page)
        self.assertEqual(self.desktop.wait_mail(since=mail), allowed)
        self.assert_page_stayed(load)
        self.assertEqual(self.desktop.mail_opened(mail), [allowed])
        self.assertEqual(self.desktop.browser_opened(browser), [])

        # A mail client that fails is reported, and the program carries on.
        self.desktop.set_mail_mode({"exit": 1})
        try:
            self.cloud.run_actions(["nav:" + allowed], page=page)
            program.wait_stderr("^open_link_failed: open refused the mail link$")
        finally:
            self.desktop.set_mail_mode({})
        self.assert_page_stayed(load)
        self.assertTrue(program.running())

    def test_a_mail_client_left_open_holds_nothing_up_and_gets_no_descriptor(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        # A sign-in waits for the browser: its loopback listener is open.
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login"], page=page)
        login = self.desktop.wait_browser(lambda uri: "/_op/login" in uri, since=browser)
        port = int(urllib.parse.parse_qs(urllib.parse.urlsplit(login).query)["desktop"][0])
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

        # The mail client stays open for a while, as one the user has not closed.
        self.desktop.set_mail_mode({"stay": 15, "exit": 1})
        try:
            mail = self.desktop.mail_mark()
            allowed = f"mailto:{SUPPORT_MAIL}?subject=Help"
            self.cloud.run_actions(["nav:" + allowed], page=page)
            self.assertEqual(self.desktop.wait_mail(since=mail), allowed)
            [client] = self.desktop.mail_events(mail)
            # Meanwhile the window answers a page command (carried out on its
            # main thread) at once, and the mail client is still open.
            [answer] = self.cloud.run_actions(['invoke:{"cmd":"app_updated","args":{}}'], page=page, timeout=5)
            self.assertEqual((answer["ok"], answer["value"]), (True, False))
            self.assertTrue(harness._alive(client["pid"]), "the mail client closed before the window answered")
            self.assert_page_stayed(load)
        finally:
            self.desktop.set_mail_mode({})
        # Only the standard streams reach the mail client and the browser.
        for opened in (client, self.desktop.browser_events(browser)[0]):
            with self.subTest(handler=opened["uri"]):
                self.assertEqual(sorted(opened["fds"]), ["0", "1", "2"], opened["fds"])
        # Its failure, when it ends, is still reported.
        program.wait_stderr("^open_link_failed: open refused the mail link$")

    def test_the_window_route_opens_extra_windows_on_cloud_pages(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]
        for n, path in enumerate(["/page/first?n=1", "/page/second?n=2"], start=1):
            with self.subTest(path=path):
                mark = self.cloud.mark()
                route = "/_pellix_desktop/window?u=" + urllib.parse.quote(self.cloud.url(path), safe="")
                self.cloud.run_actions(["nav:" + route], page=page)
                extra = self.cloud.wait_report(mark, event="load", href=self.cloud.url(path))
                self.assertTrue(extra["top"])
                self.desktop.wait_window("Pellix Studio", pid=program.pid, count=1 + n)
                self.assert_page_stayed(load)

        # Routes that name no cloud page open nothing.
        windows = len(self.desktop.windows("^Pellix Studio$", program.pid))
        browser = self.desktop.browser_mark()
        for target in ["", "?u=%2Fpage%2Frelative", "?u=" + urllib.parse.quote(self.cloud.foreign_url("/"), safe="")]:
            self.cloud.run_actions(["nav:/_pellix_desktop/window" + target], page=page)
        self.assert_page_stayed(load)
        self.assertEqual(len(self.desktop.windows("^Pellix Studio$", program.pid)), windows)
        self.assertEqual(self.desktop.browser_opened(browser), [])
        self.assertEqual(self.cloud.requests("/_pellix_desktop/window", since), [])
        self.assertEqual(program.stderr(), "")

    def downloaded(self, names, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until the Downloads folder holds exactly these names, each
        file complete; returns their contents by name."""
        folder = self.desktop.downloads

        def listing():
            return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else "no folder"

        def done():
            present = listing()
            if present != sorted(names):
                return None
            contents = {p.name: p.read_text(errors="replace") for p in folder.iterdir()}
            return contents if all(contents.values()) else None

        try:
            return harness.wait_until(done, timeout, f"downloads {sorted(names)}")
        except AssertionError:
            raise AssertionError(f"Downloads holds {listing()}, "
                                 f"expected {sorted(names)}") from None

    def test_downloads_land_in_the_downloads_folder_without_replacing_anything(self):
        program, load, since = self.launch_studio()
        folder = self.desktop.downloads
        for item in folder.iterdir():
            item.unlink()
        (folder / "README").write_text("mine\n")
        expected = {"README": "mine\n"}

        # A download attribute link, then two of them started together.
        self.cloud.run_actions(["click:dl-attr"], page=load["page_id"])
        expected["Quarterly report.pdf"] = "file report.bin\n"
        self.assertEqual(self.downloaded(expected), expected)
        self.cloud.run_actions(["click:dl-attr", "click:dl-attr"], page=load["page_id"])
        expected["Quarterly report (2).pdf"] = expected["Quarterly report (3).pdf"] = "file report.bin\n"
        self.assertEqual(self.downloaded(expected), expected)
        self.assert_page_stayed(load)

        # Attachments (Content-Disposition) of a navigation: each is saved,
        # and the page that started it stays, still running (it answers the
        # next command) rather than replaced by the file or an error page.
        steps = [
            ("dl-report", "Quarterly report (4).pdf", "Contents of Quarterly report.pdf\n"),
            ("dl-env", "env", "Contents of .env\n"),
            ("dl-tar", "archive.tar.gz", "Contents of archive.tar.gz\n"),
            ("dl-tar", "archive.tar (2).gz", "Contents of archive.tar.gz\n"),
            ("dl-export", "export", "exported\n"),
        ]
        for element, name, content in steps:
            with self.subTest(element=element, name=name):
                self.cloud.command(["click:" + element], page=load["page_id"])
                expected[name] = content
                self.assertEqual(self.downloaded(expected), expected)
                self.assert_page_stayed(load)
        self.assertEqual(program.stderr(), "")

    def empty_downloads(self):
        folder = self.desktop.downloads
        folder.mkdir(exist_ok=True)
        for item in folder.iterdir():
            if item.is_dir() and not item.is_symlink():
                shutil.rmtree(item)
            else:
                item.unlink()
        return folder

    def attach(self, name):
        return "nav:/attach?name=" + urllib.parse.quote(name, safe="")

    def test_a_missing_downloads_folder_is_made_and_a_failed_download_leaves_nothing(self):
        folder = self.empty_downloads()
        folder.rmdir()
        program, load, since = self.launch_studio()
        self.cloud.run_actions([self.attach("first.txt")], page=load["page_id"])
        self.assertEqual(self.downloaded({"first.txt": "Contents of first.txt\n"}), {"first.txt": "Contents of first.txt\n"})
        self.assertEqual(folder.stat().st_mode & 0o777, 0o755)

        # The connection drops halfway: one line says so, and no file (empty
        # or partial) nor any other trace of it stays in the folder.
        self.cloud.run_actions(["nav:/broken?name=half.bin"], page=load["page_id"])
        line = program.wait_stderr("^download_failed: ")
        self.assertGreater(len(line), len("download_failed: "))
        harness.wait_until(lambda: sorted(p.name for p in folder.iterdir()) == ["first.txt"], what="nothing left")
        self.assert_page_stayed(load)
        self.assertEqual(program.stderr_lines(), [line])

    def test_downloads_write_only_files_of_their_own_and_fit_any_name(self):
        folder = self.empty_downloads()
        outside = self.desktop.home / "outside.txt"
        outside.write_text("the user's own file\n")
        # Things planted where the web view puts a download while it runs.
        (folder / "Quarterly report.pdf.wkdownload").symlink_to(outside)
        (folder / "archive.tar.gz.wkdownload").write_text("mine\n")
        program, load, since = self.launch_studio()
        page = load["page_id"]
        expected = {"Quarterly report.pdf.wkdownload": "the user's own file\n",
                    "archive.tar.gz.wkdownload": "mine\n"}

        # Names too long for the file system are shortened to fit, keeping the
        # extension and the numbering.
        for name, saved in [
            ("r" * 246 + ".bin", "r" * 246 + ".bin"),                  # 250 bytes: fits
            ("r" * 246 + ".bin", "r" * 246 + " (2).bin"),              # its second copy: 254 bytes
            ("s" * 296 + ".bin", "s" * 251 + ".bin"),                  # 300 bytes: cut to 255
            ("s" * 296 + ".bin", "s" * 247 + " (2).bin"),
            ("\u00e9" * 150 + ".csv", "\u00e9" * 125 + ".csv"),        # two bytes a character, never split
        ]:
            with self.subTest(name=name[:8], length=len(name.encode())):
                self.cloud.run_actions([self.attach(name)], page=page)
                expected[saved] = f"Contents of {name}\n"
                self.assertEqual(self.downloaded(expected), expected)

        # What was planted stays as it was; the downloads land beside it.
        for name in ("Quarterly report.pdf", "archive.tar.gz"):
            with self.subTest(name=name):
                self.cloud.run_actions([self.attach(name)], page=page)
                expected[name] = f"Contents of {name}\n"
                self.assertEqual(self.downloaded(expected), expected)
                self.assertEqual(outside.read_text(), "the user's own file\n")
                self.assertTrue((folder / "Quarterly report.pdf.wkdownload").is_symlink())
        self.assert_page_stayed(load)
        self.assertEqual(program.stderr(), "")

    def test_download_links_download_whatever_their_address(self):
        folder = self.empty_downloads()
        program, load, since = self.launch_studio()
        page = load["page_id"]
        browser = self.desktop.browser_mark()
        expected = {}
        # An export made in the page: a data: or blob: address with a
        # download attribute, clicked by script without being in the document,
        # or from within it.
        for link, name, content in [
            ({"href": "data:text/plain,made%20in%20the%20page", "name": "export.txt"}, "export.txt",
             "made in the page"),
            ({"href": "data:text/csv,a%2Cb", "name": "table.csv", "attached": True}, "table.csv", "a,b"),
            ({"blob": "from a blob", "name": "blob.txt"}, "blob.txt", "from a blob"),
            ({"href": "/files/same.bin", "name": ".hidden report.pdf"}, "hidden report.pdf", "file same.bin\n"),
        ]:
            with self.subTest(name=name):
                self.cloud.run_actions(["download-link:" + json.dumps(link)], page=page)
                expected[name] = content
                self.assertEqual(self.downloaded(expected), expected)
                self.assert_page_stayed(load)
        # A data: link without the attribute still opens nothing and saves nothing.
        report = ("<script>fetch(%s,{method:'POST',mode:'no-cors',body:JSON.stringify({event:'data-loaded'})})"
                  "</script>" % json.dumps(self.cloud.url("/_report")))
        self.cloud.run_actions(["download-link:" + json.dumps({"href": "data:text/html," + urllib.parse.quote(report),
                                                               "attached": True, "name": None})], page=page)
        # Nor does one of a type the engine cannot show: it is not a download
        # unless the link asks for one.
        self.cloud.run_actions(["download-link:" + json.dumps({"href": "data:application/x-unshowable,secret",
                                                               "attached": True, "name": None})], page=page)
        # A download link to another origin is an ordinary link, as in a
        # browser, which ignores the attribute there: it goes to the system browser.
        foreign = self.cloud.foreign_url("/files/foreign.bin")
        self.cloud.run_actions(["download-link:" + json.dumps({"href": foreign, "name": "foreign.txt"})], page=page)
        self.assertEqual(self.desktop.wait_browser(since=browser), foreign)
        self.cloud.run_actions(["iframe:" + self.cloud.url("/page/after")], page=page)
        self.cloud.wait_report(since, event="load", page="/page/after")
        self.assertEqual(self.cloud.reports(since, event="data-loaded"), [])
        self.assertEqual(self.downloaded(expected), expected)
        self.assert_page_stayed(load)
        self.assertEqual(program.stderr(), "")


if __name__ == "__main__":
    unittest.main()
