"""When the studio cannot be reached: the program's own page, its retries, and
a certificate it must not get past.

The page the program shows in place of the studio is local: nothing is
requested to draw it, so the cloud service never sees it. Test builds let it
report on itself (PELLIX_TEST_OFFLINE_PROBE): once loaded it calls a page
command through the bridge and writes what it showed and how the call ended
to the console, which the web view then copies to the program's standard
error as an "offline_probe: {json}" line.
"""

import json
import pathlib
import subprocess
import time
import unittest

import harness
from harness import wait_until


def probes(program):
    """The offline page's reports so far, in order."""
    found = []
    for line in program.stderr_lines():
        at = line.find("offline_probe: ")
        if at >= 0:
            found.append(json.loads(line[at + len("offline_probe: "):]))
    return found


def wait_probes(program, count=1, timeout=harness.DEFAULT_TIMEOUT):
    def enough():
        if program.returncode() is not None:
            raise AssertionError(f"the program ended ({program.returncode()}):\n" + program.stderr()[-3000:])
        found = probes(program)
        return found if len(found) >= count else None

    return wait_until(enough, timeout, f"{count} report(s) of the offline page")


class OfflineTest(harness.TestCase):
    def start_probed(self):
        return self.desktop.spawn([harness.studio_program()], name="pellix-studio", PELLIX_TEST_OFFLINE_PROBE="1")

    def assert_own_page(self, probe, cause):
        self.assertEqual(probe["cause"], cause, probe)
        # Local, on no origin at all, and the icon is part of the page.
        self.assertEqual(probe["href"], "about:blank", probe)
        self.assertEqual(probe["origin"], "null", probe)
        self.assertTrue(probe["icon"], probe)
        self.assertEqual(probe["title"], "Pellix Studio", probe)
        # The page commands are not for it: the call is refused by the
        # permission check, and no command ran.
        self.assertEqual(probe["bridge"], "refused", probe)
        self.assertNotIn("value", probe)

    def assert_no_critical(self, program):
        # A sandboxed page process whose bus proxy went away first (the engine
        # replaces both) may say so as it ends: the engine's children, not ours.
        bad = [line for line in program.stderr_lines()
               if ("CRITICAL" in line or "WARNING" in line) and "Error writing credentials to socket" not in line]
        self.assertEqual(bad, [], program.stderr())

    def test_a_cloud_down_at_start_loads_by_itself_once_it_is_up(self):
        self.cloud.stop()
        try:
            since = self.cloud.mark()
            program = self.start_probed()
            first, second = wait_probes(program, 2)[:2]
            self.assert_own_page(first, "refused")
            self.assertIn("not accepting connections", first["why"])
            self.assertTrue(first["retry_button"])
            # Backing off: 2 s, then 4 s.
            self.assertEqual([first["retry_in"], second["retry_in"]], [2, 4])
        finally:
            self.cloud.start()
        # No input from here on: the next attempt finds the studio.
        load = self.cloud.wait_report(since, event="load", page="/", timeout=30)
        self.assertEqual(load["href"], self.cloud.url("/"))
        # The studio is a working page again, page commands included.
        [report] = self.cloud.run_actions(['invoke:{"cmd":"app_updated","args":{}}'], page=load["page_id"])
        self.assertTrue(report["ok"], report)
        self.assert_no_critical(program)

    def test_a_server_error_at_start_shows_the_page_until_the_studio_recovers(self):
        self.cloud.set_outage(502)
        try:
            since = self.cloud.mark()
            program = self.start_probed()
            [probe] = wait_probes(program, 1)
            self.assert_own_page(probe, "server_error")
            self.assertIn("error 502", probe["why"])
            self.assertGreaterEqual(len(self.cloud.requests("/", since)), 1)
            self.assertEqual(self.cloud.reports(since, event="load"), [], "the 502 answer's own page is never shown")
        finally:
            self.cloud.set_outage(None)
        load = self.cloud.wait_report(since, event="load", page="/", timeout=30)
        self.assertEqual(load["href"], self.cloud.url("/"))
        self.assert_no_critical(program)

    def test_reloading_the_page_tries_the_studio_at_once(self):
        self.cloud.set_outage(502)
        try:
            since = self.cloud.mark()
            program = self.start_probed()
            shown = wait_probes(program, 4, timeout=40)
            # Backed off to 16 s before the next attempt of its own.
            self.assertEqual([probe["retry_in"] for probe in shown[:4]], [2, 4, 8, 16])
        finally:
            self.cloud.set_outage(None)
        [window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        self.desktop.key(window, "ctrl+r")
        # Half the wait the page itself would have kept to.
        load = self.cloud.wait_report(since, event="load", page="/", timeout=8)
        self.assertEqual(load["href"], self.cloud.url("/"))
        self.assertEqual(len(probes(program)), 4, "the page was not drawn anew")
        self.assert_no_critical(program)

    def test_a_bad_certificate_is_shown_as_such_without_a_retry_storm(self):
        folder = self.root / "bad-cert"
        folder.mkdir(exist_ok=True)
        cert, key = folder / "cert.pem", folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        self.cloud.stop()
        impostor = harness.Cloud(self.root / "cloud", cert=cert)
        try:
            impostor.start()
            since = impostor.mark()
            program = self.start_probed()
            [probe] = wait_probes(program, 1)
            self.assert_own_page(probe, "certificate")
            self.assertIn("certificate is not valid", probe["why"])
            self.assertFalse(probe["retry_button"], "no way past a bad certificate")
            self.assertEqual(probe["retry_in"], 60)
            # The handshakes of the first attempt (the update check's among
            # them) are over by now; a back-off storm would try again after 2,
            # 4, 8 and 16 s. Nothing may come within the minute.
            shown = time.monotonic()
            settled = impostor.mark()
            wait_until(lambda: time.monotonic() - shown >= 25, 30, "25 s to pass")
            self.assertEqual(impostor.tls_failures(settled), [])
            self.assertEqual(impostor.requests(since=since), [], "nothing got past the certificate")
            self.assertGreaterEqual(len(impostor.tls_failures(since)), 1)
            self.assertEqual(len(probes(program)), 1)
            self.assert_no_critical(program)
        finally:
            impostor.stop()
            self.cloud.start()


if __name__ == "__main__":
    unittest.main()
