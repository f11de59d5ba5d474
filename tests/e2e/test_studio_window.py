"""The studio window as a user and the cloud see it: what it loads and how it
looks, the window.open substitute of its initialisation script, and which
pages may call the page commands."""

import json
import unittest
import urllib.parse

import harness

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "PellixStudioDesktop/1")


def invoke(command, args=None):
    """The page action that calls a page command through the bridge."""
    call = {"cmd": command}
    if args is not None:
        call["args"] = args
    return "invoke:" + json.dumps(call, separators=(",", ":"))


class StudioWindowTest(harness.TestCase):
    def program_requests(self, since, port=None):
        return [e for e in self.cloud.requests(since=since)
                if e["user_agent"] == USER_AGENT and (port is None or e["port"] == port)]

    def test_window_loads_the_cloud_root_with_its_title_size_and_user_agent(self):
        program, load, since = self.launch_studio()
        # The update check asks the feed at start too; the window's first request is the root page.
        first = [e for e in self.cloud.requests(since=since) if not e["path"].startswith("/download/")][0]
        self.assertEqual((first["method"], first["path"], first["user_agent"]), ("GET", "/", USER_AGENT))
        self.assertTrue(first["user_agent"].endswith(" PellixStudioDesktop/1"))
        self.assertEqual(load["href"], self.cloud.url("/"))
        self.assertEqual(load["userAgent"], USER_AGENT)
        # The bridge is there for the page; the host's handler is not.
        self.assertEqual((load["bridge"], load["pellixHandler"]), ("function", "undefined"))
        [report] = self.cloud.run_actions(["report"], page=load["page_id"])
        self.assertEqual((report["result"]["innerWidth"], report["result"]["innerHeight"]), (1280, 840))

        self.assertEqual(self.desktop.title(self.main_window), "Pellix Studio")
        # One identity: the window class and the single-instance bus name are the identifier.
        self.assertEqual(self.desktop.wm_class(self.main_window), (harness.identifier(), harness.identifier()))
        self.assertEqual(self.desktop.bus_name_owner_pid(harness.identifier()), program.pid)
        _, _, width, height = self.desktop.geometry(self.main_window)
        self.assertEqual(width, 1280)
        self.assertGreaterEqual(height, 840)  # the web view's 840 plus the menu bar, if any
        self.cloud.wait_report(since, event="painted")
        self.desktop.screenshot(self.artifacts / "studio-window.png")

    def test_window_open_substitute(self):
        program, load, since = self.launch_studio()
        page = load["page_id"]

        # Without an address, or with an empty one, nothing happens but the
        # substitute window object comes back.
        browser = self.desktop.browser_mark()
        for action in ["open-none", "open-empty"]:
            with self.subTest(action=action):
                [report] = self.cloud.run_actions([action], page=page)
                self.assertTrue(report["ok"], report)
                result = report["result"]
                self.assertEqual(result["keys"], ["close", "location", "opener"])
                self.assertIsNone(result["opener"])
                self.assertEqual((result["close"], result["closeResult"]), ("function", "undefined"))
                self.assertEqual((result["href"], result["assign"], result["replace"]),
                                 ("undefined", "function", "function"))
        self.assert_page_stayed(load)

        # Same-origin addresses (relative, through location.href, assign and
        # replace) become extra windows; the page's own navigation to the
        # window route is cancelled and never reaches the cloud.
        opened = {
            "open:/page/opened?via=relative#frag": self.cloud.url("/page/opened?via=relative"),
            "open-href:page/opened?via=href": self.cloud.url("/page/opened?via=href"),
            "open-assign:" + self.cloud.url("/page/opened?via=assign"): self.cloud.url("/page/opened?via=assign"),
            "open-replace:/page/opened?via=replace": self.cloud.url("/page/opened?via=replace"),
        }
        for count, (action, address) in enumerate(opened.items(), start=2):
            with self.subTest(action=action):
                mark = self.cloud.mark()
                [report] = self.cloud.run_actions([action], page=page)
                self.assertTrue(report["ok"], report)
                path = urllib.parse.urlsplit(address)
                extra = self.cloud.wait_report(mark, event="load", page=path.path,
                                               href=address + ("#frag" if "#frag" in action else ""))
                self.assertEqual(extra["userAgent"], USER_AGENT)
                self.desktop.wait_window("Pellix Studio", pid=program.pid, count=count)
                self.assert_page_stayed(load)
        self.assertEqual(self.cloud.requests("/_pellix_desktop/window", since), [])
        self.assertEqual(self.desktop.browser_opened(browser), [])

        # A foreign address goes to the system browser; the page stays.
        foreign = self.cloud.foreign_url("/page/far?x=1")
        [report] = self.cloud.run_actions(["open:" + foreign], page=page)
        self.assertTrue(report["ok"], report)
        self.assertEqual(self.desktop.wait_browser(since=browser), foreign)
        self.assert_page_stayed(load)
        self.assertEqual(self.program_requests(since, port=self.cloud.foreign_port), [])

        # So does a link that asks for a new window, even to the cloud itself.
        mark = self.desktop.browser_mark()
        self.desktop.click_element(self.cloud, self.main_window, page, "blank-same")
        self.assertEqual(self.desktop.wait_browser(since=mark), self.cloud.url("/page/other"))
        self.assert_page_stayed(load)

        # An address that cannot be resolved throws to the caller.
        [report] = self.cloud.run_actions(["open:http://[broken"], page=page)
        self.assertFalse(report["ok"])
        self.assertTrue(report["error"].startswith("TypeError"), report)

    def test_page_commands_from_the_cloud_page_reach_the_host(self):
        program, load, since = self.launch_studio()
        # Past the permission check the host answers: with the command's
        # result where its handler is there, else with its unknown-command
        # error; never with a refusal.
        cases = [
            (invoke("app_updated", {}), False),
            (invoke("app_updated"), False),
            (invoke("app_restart", {}), None),
        ]
        reports = self.cloud.run_actions([action for action, _ in cases], page=load["page_id"])
        for (action, value), report in zip(cases, reports):
            with self.subTest(action=action):
                if report["ok"]:
                    self.assertEqual(report["value"], value)
                else:
                    self.assertNotIn("not allowed", report["error"])
                    self.assertNotIn("denied", report["error"])
        # Names are exact: these are not commands of the program.
        for name in ["App_Updated", "app_updated ", "nosuch"]:
            with self.subTest(command=name):
                [report] = self.cloud.run_actions([invoke(name, {})], page=load["page_id"])
                self.assertFalse(report["ok"])
                self.assertNotIn("not allowed", report["error"])
        self.assertTrue(program.running())

    def test_pages_outside_the_cloud_cannot_use_the_page_commands(self):
        program, load, since = self.launch_studio()

        # A sandboxed frame (an opaque origin) cannot reach the bridge.
        self.cloud.run_actions(["sandbox-frame"], page=load["page_id"])
        frame = self.cloud.wait_report(since, event="sandbox-frame")
        self.assertEqual((frame["origin"], frame.get("error")), ("null", "SecurityError"))

        # A document whose address is not on the cloud's pattern (blob:) gets
        # the bridge but is refused before the command runs.
        call = invoke("app_updated", {})
        [moved] = self.cloud.run_actions(["blob-page:" + json.dumps([call])], page=load["page_id"])
        blob = self.cloud.wait_report(since, event="load", href=moved["result"]["to"])
        self.assertEqual(blob["bridge"], "function")
        refused = self.cloud.wait_report(since, event="action", action=call, page_id=blob["page_id"])
        self.assertFalse(refused["ok"])
        self.assertIn("not allowed", refused["error"])

        # Pages of another origin never load in the window at all: a redirect
        # there is cancelled and handed to the system browser.
        browser = self.desktop.browser_mark()
        foreign = self.cloud.foreign_url("/page/far")
        redirect = self.cloud.url("/redirect?to=" + urllib.parse.quote(foreign, safe=""))
        self.cloud.run_actions(["nav:" + redirect], page=blob["page_id"])
        self.assertEqual(self.desktop.wait_browser(since=browser), foreign)
        self.assertEqual(self.program_requests(since, port=self.cloud.foreign_port), [])
        self.assertTrue(program.running())


if __name__ == "__main__":
    unittest.main()
