"""Self-update end to end: the program, installed as a bundle in a temporary
folder, checks the local feed at start, downloads and verifies a signed
package of a newer build, replaces its own bundle, tells the page, and starts
the new version on app_restart. Faults leave the bundle as it was, and an
installation killed between any two of its steps leaves a bundle that starts.

The newer build is this build with its version text changed in the
executable (same length, so nothing else moves): the code is the same, the
version it reports and compares with is the next one."""

import base64
import json
import os
import pathlib
import platform
import shutil
import signal
import subprocess
import tarfile
import unittest

import harness
from test_studio_window import invoke

CURRENT = "0.2.5808"
NEWER = "0.2.5809"
FEED = "/download/latest.json"
PLATFORM_KEY = f"linux-{platform.machine()}-bundle"
UPDATE_TIMEOUT = 120.0


def install_bundle(prefix):
    """`cmake --install` of this build, with the bundle marker."""
    build = harness.build_dir()
    for extra in ([], ["--component", "bundle"]):
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, *extra], check=True,
                       stdout=subprocess.DEVNULL)


def files_of(folder):
    """Relative path -> bytes (or link target) of everything in a folder."""
    found = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_file():
            found[name] = path.read_bytes()
    return found


class UpdateTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.installed = cls.root / "installed"
        install_bundle(cls.installed)
        cls.old_files = files_of(cls.installed)

        # The newer build, under another top-level name than the installed bundle's.
        newer = cls.root / "newer" / "Pellix Studio Next"
        shutil.copytree(cls.installed, newer, symlinks=True)
        program = newer / "bin" / "pellix-studio"
        data = program.read_bytes()
        assert data.count(CURRENT.encode()) == 1, "the version text is not in the executable once"
        program.write_bytes(data.replace(CURRENT.encode(), NEWER.encode()))
        cls.new_files = files_of(newer)

        cls.package = cls.root / "package.tar.gz"
        with tarfile.open(cls.package, "w:gz") as tar:
            tar.add(newer, arcname=newer.name)
        cls.signature = cls.sign(cls.package, f"timestamp:0\tfile:package.tar.gz\tversion:{NEWER}")
        # A signature by the right key, of other bytes.
        other = cls.root / "other.bin"
        other.write_bytes(b"not the package")
        cls.wrong_signature = cls.sign(other, f"version:{NEWER}")

    @classmethod
    def sign(cls, path, trusted_comment):
        key = harness.build_dir() / "dev-cloud" / "updater.key"
        signature = path.with_suffix(".minisig")
        subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", signature, "-t", trusted_comment],
                       check=True, stdout=subprocess.DEVNULL)
        return base64.b64encode(signature.read_bytes()).decode()

    def setUp(self):
        self.bundle = self.root / "apps" / self.id().rsplit(".", 1)[-1] / "Pellix Studio"
        shutil.copytree(self.installed, self.bundle, symlinks=True)
        for entry in self.cloud.packages.iterdir():
            entry.unlink()

    def publish(self, signature=None, package="package.tar.gz"):
        """Puts the package and a manifest announcing the newer version on the feed."""
        shutil.copy(self.package, self.cloud.packages / "package.tar.gz")
        manifest = {
            "version": f"v{NEWER}",
            "notes": "The next one",
            "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {PLATFORM_KEY: {"url": self.cloud.url(f"/download/{package}"),
                                         "signature": signature or self.signature}},
        }
        (self.cloud.packages / "latest.json").write_text(json.dumps(manifest))

    def start_bundle(self, **env):
        return self.desktop.spawn([self.bundle / "bin" / "pellix-studio"], name="pellix-studio", **env)

    def feed_requests(self, since, version):
        return [e for e in self.cloud.requests(FEED, since=since)
                if e["user_agent"] == f"pellix-studio-desktop-updater/{version}"]

    def test_a_newer_release_replaces_the_bundle_and_starts_on_restart(self):
        self.publish()
        since = self.cloud.mark()
        program = self.start_bundle()
        load = self.cloud.wait_report(since, event="load", page="/")
        harness.wait_until(lambda: files_of(self.bundle) == self.new_files, UPDATE_TIMEOUT,
                           "the bundle to hold the newer build")
        [feed] = self.feed_requests(since, CURRENT)
        self.assertEqual(feed["headers"]["Accept"], "application/json")
        [package] = self.cloud.requests("/download/package.tar.gz", since=since)
        self.assertEqual(package["headers"]["Accept"], "application/octet-stream")
        # Only the bundle is there: no staging folder left beside it.
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["Pellix Studio"])

        harness.wait_until(lambda: self.cloud.run_actions([invoke("app_updated")], page=load["page_id"])[0]
                           .get("value") is True, UPDATE_TIMEOUT, "app_updated to answer true")
        self.assertNotIn("update_failed", program.stderr())

        since = self.cloud.mark()
        self.cloud.command([invoke("app_restart")], page=load["page_id"])
        # The same process starts the new version: it asks the feed as 0.2.5809
        # and loads the studio again; the old page never gets an answer.
        harness.wait_until(lambda: self.feed_requests(since, NEWER), UPDATE_TIMEOUT,
                           "the new version to ask the feed")
        self.cloud.wait_report(since, event="load", page="/")
        self.assertEqual(self.cloud.reports(since, event="action", action=invoke("app_restart")), [])
        self.assertTrue(program.running())

    def test_a_release_that_is_not_newer_is_left_alone(self):
        manifest = {"version": CURRENT, "platforms": {PLATFORM_KEY: {"url": self.cloud.url("/download/x"),
                                                                      "signature": self.signature}}}
        (self.cloud.packages / "latest.json").write_text(json.dumps(manifest))
        since = self.cloud.mark()
        program = self.start_bundle()
        self.cloud.wait_report(since, event="load", page="/")
        harness.wait_until(lambda: self.feed_requests(since, CURRENT), what="the feed request")
        self.assertEqual(self.cloud.requests("/download/x", since=since), [])
        self.assertEqual(files_of(self.bundle), self.old_files)
        self.assertNotIn("update_failed", program.stderr())

    def test_failures_are_one_line_each_and_leave_the_bundle(self):
        cases = [
            ("a package that is not there", {"package": "absent.tar.gz"},
             "update_failed: `Download request failed with status: 404 Not Found`"),
            ("a signature of other bytes", {"signature": None},
             "update_failed: The signature verification failed"),
        ]
        for name, options, line in cases:
            with self.subTest(name):
                options = dict(options)
                if "signature" in options:
                    options["signature"] = self.wrong_signature
                self.publish(**options)
                program = self.start_bundle()
                program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
                failures = [l for l in program.stderr_lines() if l.startswith("update_failed: ")]
                self.assertEqual(failures, [line])
                self.assertEqual(files_of(self.bundle), self.old_files)
                self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["Pellix Studio"])
                program.stop()

    def test_an_installation_killed_at_any_step_leaves_a_bundle_that_starts(self):
        # "moved_aside" happens only where the file system cannot exchange two
        # paths; here every step of the exchange path is interrupted.
        for step in ["staged", "unpacked", "replaced"]:
            with self.subTest(step):
                self.publish()
                program = self.start_bundle(PELLIX_TEST_UPDATE_STOP_AT=step)
                program.wait_stderr(f"^update_test_step: {step}$", UPDATE_TIMEOUT)
                pids = program.tree()
                harness._signal(pids, signal.SIGKILL)
                harness.wait_until(lambda: not any(harness._alive(p) for p in pids), what="the kill")
                program.stop()
                files = files_of(self.bundle)
                self.assertIn(files, [self.old_files, self.new_files])

                # Nothing to update now: the bundle on its own must start and load the studio.
                (self.cloud.packages / "latest.json").unlink()
                since = self.cloud.mark()
                again = self.start_bundle()
                self.cloud.wait_report(since, event="load", page="/")
                self.assertNotIn("update_failed", again.stderr())
                again.stop()
                shutil.rmtree(self.bundle.parent)
                shutil.copytree(self.installed, self.bundle, symlinks=True)


if __name__ == "__main__":
    unittest.main()
