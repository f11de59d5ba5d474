"""The engine's processes die on their own (the out-of-memory killer, a crash,
a graphics driver fault): the window brings its page back, and a page that
keeps dying ends on the program's own page instead of a loop of reloads.

Test builds started with PELLIX_TEST_OFFLINE_PROBE=1 let the program's own
page report on itself (see test_offline.py): "offline_probe: {json}" lines
on standard error, with where its button is.
"""

import json
import os
import pathlib
import shutil
import signal
import time
import unittest

import harness
from harness import wait_until
from test_offline import probes, wait_probes
from test_studio_window import invoke

WEB = "WebKitWebProces"  # the kernel keeps 15 bytes of a command's name
NETWORK = "WebKitNetworkPr"


def engine_processes(program, name):
    """The program's engine processes of one kind (inside the sandbox or not)."""
    found = []
    for pid in harness.descendants(program.pid):
        try:
            comm = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        if comm == name:
            found.append(pid)
    return found


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def gone(pids):
    wait_until(lambda: not any(harness._alive(pid) for pid in pids), 10, "the killed processes to end")


def terminations(program):
    return [line.split(": ", 1)[1] for line in program.stderr_lines()
            if line.startswith("web_process_terminated: ")]


class EngineFaultsTest(harness.TestCase):
    def start_probed(self):
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                     PELLIX_TEST_OFFLINE_PROBE="1")
        load = self.cloud.wait_report(since, event="load", page="/")
        [window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        return program, window, load, since

    def studio_loads(self, since):
        return self.cloud.reports(since, event="load", page="/")

    def stays_on_the_own_page(self, own):
        """The program's own "stopped" page loads nothing by itself (an offline
        page's countdown would have fired within 2 s). Returns the mark after
        the wait."""
        self.assertEqual((own["cause"], own["href"], own["button_text"], own["countdown"]),
                         ("stopped", "about:blank", "Reload", False), own)
        settled = self.cloud.mark()
        quiet = time.monotonic()
        wait_until(lambda: time.monotonic() - quiet >= 5, 10, "5 s to pass")
        self.assertEqual(self.cloud.reports(settled, event="load"), [])
        return settled

    def reload_from_the_own_page(self, window, own, timeout):
        """On the program's own "stopped" page, which loads nothing by itself,
        a real click on its Reload button brings the studio back. Returns the
        mark before the click and the studio's load."""
        settled = self.stays_on_the_own_page(own)
        _, _, _, height = self.desktop.geometry(window)
        at = own["button_at"]
        self.desktop.click(window, int(at["x"]), int(height - at["inner_height"] + at["y"]))
        back = self.cloud.wait_report(settled, event="load", page="/", timeout=timeout)
        self.answers(back)
        return settled, back

    def answers(self, load):
        """The page that reported `load` runs a page command and reports it."""
        [report] = self.cloud.run_actions([invoke("app_updated", {})], page=load["page_id"])
        self.assertTrue(report["ok"], report)

    def test_a_killed_web_process_brings_the_page_back_and_a_click_meanwhile_reaches_it(self):
        self.desktop.start_notification_service()
        program, window, first, since = self.start_probed()
        mark = len(self.desktop.notification_calls())
        [report] = self.cloud.run_actions(
            [invoke("notice_show", {"title": "Render finished", "body": "", "link": "#c/render/1"})],
            page=first["page_id"])
        self.assertTrue(report["ok"], report)
        notification = self.desktop.wait_notification(mark, summary="Render finished")

        killed = engine_processes(program, WEB)
        self.assertTrue(killed)
        kill(killed)
        # A click on the notification while the page comes back acts on the
        # page that comes back.
        gone(killed)
        self.desktop.click_notification(notification["id"])
        back = wait_until(lambda: [r for r in self.studio_loads(since) if r["page_id"] != first["page_id"]],
                          10, "the studio page to load again")[0]
        self.assertEqual(back["href"], self.cloud.url("/"))
        hash_report = self.cloud.wait_report(since, event="hash", page_id=back["page_id"], timeout=10)
        self.assertEqual(hash_report["hash"], "#c/render/1")
        self.answers(back)
        self.assertEqual(terminations(program), ["crashed"])
        self.assertEqual(probes(program), [], "the program's own page never showed")
        self.assertTrue(set(engine_processes(program, WEB)).isdisjoint(killed))

    def kill_the_page_until_it_stops(self, program, since):
        """Kills the page's web process five times, each time the window has
        shown something again; returns the last own page's report."""
        killed = []

        def shown():
            """Pages shown since the start: the studio's loads and the own page's."""
            return len(self.studio_loads(since)) + len(probes(program))

        for round in range(5):
            # Each time the window has shown something again, its web process goes.
            wait_until(lambda: shown() >= round + 1 and set(engine_processes(program, WEB)) - set(killed),
                       15, f"a page to show after {round} kill(s)")
            current = [pid for pid in engine_processes(program, WEB) if pid not in killed]
            kill(current)
            killed += current
            gone(current)
        return wait_probes(program, 4, timeout=20)[-1]

    def test_a_page_that_keeps_dying_ends_on_the_own_page_until_the_user_reloads(self):
        program, window, first, since = self.start_probed()
        own = self.kill_the_page_until_it_stops(program, since)
        self.assertEqual(terminations(program), ["crashed"] * 5)
        # One reload of the studio, then the program's own page: no loop.
        self.assertEqual(len(self.studio_loads(since)), 2)
        self.assertEqual(len(probes(program)), 4)
        self.assertEqual(own["why"], "The studio stopped unexpectedly.")
        self.reload_from_the_own_page(window, own, timeout=10)
        self.assertEqual(len(terminations(program)), 5)

    def test_a_notification_click_on_the_stopped_page_brings_the_studio_back_and_steers_it(self):
        self.desktop.start_notification_service()
        program, window, first, since = self.start_probed()
        mark = len(self.desktop.notification_calls())
        [report] = self.cloud.run_actions(
            [invoke("notice_show", {"title": "Render finished", "body": "", "link": "#c/render/7"})],
            page=first["page_id"])
        self.assertTrue(report["ok"], report)
        notification = self.desktop.wait_notification(mark, summary="Render finished")
        own = self.kill_the_page_until_it_stops(program, since)
        settled = self.stays_on_the_own_page(own)
        # The click is the user asking for the studio: it loads, and the
        # click steers the page that loaded.
        self.desktop.click_notification(notification["id"])
        back = self.cloud.wait_report(settled, event="load", page="/", timeout=15)
        hash_report = self.cloud.wait_report(settled, event="hash", page_id=back["page_id"], timeout=10)
        self.assertEqual(hash_report["hash"], "#c/render/7")
        self.answers(back)
        self.assertEqual(len(self.cloud.reports(settled, event="load")), 1)
        self.assertEqual(len(terminations(program)), 5)

    def test_the_newest_clicks_while_the_studio_is_down_reach_it_once_it_is_back(self):
        self.desktop.start_notification_service()
        program, window, first, since = self.start_probed()
        links = [f"#c/render/{n}" for n in range(1, 11)]
        notifications = []
        for link in links:
            mark = len(self.desktop.notification_calls())
            [report] = self.cloud.run_actions(
                [invoke("notice_show", {"title": f"Render {link}", "body": "", "link": link})],
                page=first["page_id"])
            self.assertTrue(report["ok"], report)
            notifications.append(self.desktop.wait_notification(mark, summary=f"Render {link}")["id"])
        # The studio goes down, and the page's process with it: the window
        # loads the studio again and shows the program's own page instead.
        self.cloud.set_outage(503)
        down = self.cloud.mark()
        killed = engine_processes(program, WEB)
        kill(killed)
        gone(killed)
        self.assertEqual(wait_probes(program, 1, timeout=20)[-1]["cause"], "server_error")
        # Clicks ask for the studio at once, and each attempt fails while the
        # outage lasts: the clicks wait through those failed loads.
        before = len(self.cloud.requests("/", down, method="GET"))
        for notification in notifications:
            self.desktop.click_notification(notification)
        wait_until(lambda: len(self.cloud.requests("/", down, method="GET")) >= before + 2, 20,
                   "attempts at the studio after the clicks")
        self.assertEqual(self.cloud.reports(down, event="load"), [])
        # Back up, the user tries again on the own page (its button stays in
        # one place), until the studio shows.
        self.cloud.set_outage(None)
        _, _, _, height = self.desktop.geometry(window)
        at = probes(program)[0]["button_at"]
        tried = [0.0]

        def studio_back():
            found = self.cloud.reports(down, event="load", page="/")
            if not found and time.monotonic() - tried[0] >= 3:
                tried[0] = time.monotonic()
                self.desktop.click(window, int(at["x"]), int(height - at["inner_height"] + at["y"]))
            return found[0] if found else None

        back = wait_until(studio_back, 30, "the studio to load again")
        # The newest eight, one hash change each, the last one standing.
        wait_until(lambda: len(self.cloud.reports(down, event="hash", page_id=back["page_id"])) >= 8, 30,
                   "the held clicks to reach the page")
        [state] = self.cloud.run_actions(["report"], page=back["page_id"])
        self.assertEqual(state["result"]["hash"], links[-1])
        self.assertEqual(len(self.cloud.reports(down, event="hash", page_id=back["page_id"])), 8)

    def test_a_killed_network_process_leaves_a_page_that_reaches_the_studio(self):
        program, window, first, since = self.start_probed()
        [network] = engine_processes(program, NETWORK)
        kill([network])
        gone([network])
        # The page hears from the cloud again by itself (its instructions
        # come through the cloud), and a new load works at once.
        [report] = self.cloud.run_actions(["report"], page=first["page_id"], timeout=15)
        self.assertTrue(report["ok"], report)
        program.wait_stderr("^network_process_terminated$", timeout=10)
        mark = self.cloud.mark()
        self.cloud.run_actions(["nav:" + self.cloud.url("/page/after")], page=first["page_id"])
        after = self.cloud.wait_report(mark, event="load", page="/page/after", timeout=10)
        [report] = self.cloud.run_actions(["report"], page=after["page_id"])
        self.assertTrue(report["ok"], report)
        self.assertNotIn(network, engine_processes(program, NETWORK))
        self.assertEqual(terminations(program), [])
        self.assertEqual(probes(program), [])

    def test_a_network_process_that_keeps_ending_stops_on_the_own_page_until_the_user_reloads(self):
        program, window, first, since = self.start_probed()
        [report] = self.cloud.run_actions(["cookie:kept=before-the-kills"], page=first["page_id"])
        self.assertIn("kept=before-the-kills", report["result"]["cookies"])
        killed = []
        for round in range(4):
            # Each time the engine runs a network process again, and the page
            # reaches the cloud through it, it goes. (Killed while the engine
            # still starts it, the engine itself gives up on the program.)
            wait_until(lambda: set(engine_processes(program, NETWORK)) - set(killed), 15,
                       f"a network process after {round} kill(s)")
            self.cloud.run_actions(["report"], page=first["page_id"], timeout=15)
            current = [pid for pid in engine_processes(program, NETWORK) if pid not in killed]
            kill(current)
            killed += current
            gone(current)
        own = wait_probes(program, 1, timeout=20)[-1]
        ends = [line for line in program.stderr_lines() if line == "network_process_terminated"]
        self.assertEqual(len(ends), 4, program.stderr())
        self.assertIn("network_process_failing: 4 ends within a minute", program.stderr_lines())
        # "Reload" starts one, and the studio comes back with its cookie.
        settled, _ = self.reload_from_the_own_page(window, own, timeout=15)
        request = self.cloud.requests("/", settled, method="GET")[0]
        self.assertIn("kept=before-the-kills", request["cookie"])
        self.assertEqual(terminations(program), [])

    def test_a_download_cut_by_a_killed_network_process_fails_and_leaves_nothing(self):
        folder = self.desktop.downloads
        for item in folder.iterdir():
            if item.is_dir():
                shutil.rmtree(item)
            else:
                item.unlink()
        program, window, first, since = self.start_probed()
        self.cloud.run_actions(["nav:" + self.cloud.url("/slow?name=big.bin")], page=first["page_id"])
        # Its first bytes are in the staging folder.
        wait_until(lambda: [p for p in folder.rglob("*") if p.is_file() and p.stat().st_size > 0], 15,
                   "the download to start")
        kill(engine_processes(program, NETWORK))
        program.wait_stderr("^download_failed: ", timeout=15)
        wait_until(lambda: not list(folder.iterdir()), 10, "the Downloads folder to be left empty")
        # The studio carries on.
        [report] = self.cloud.run_actions(["report"], page=first["page_id"], timeout=15)
        self.assertTrue(report["ok"], report)


if __name__ == "__main__":
    unittest.main()
