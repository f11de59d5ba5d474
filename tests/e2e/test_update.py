"""Self-update end to end: the program, installed as a bundle in a temporary
folder, checks the local feed at start, downloads and verifies a signed
package of a newer build, replaces its own bundle, tells the page, and starts
the new version on app_restart, with the package's modes on both the ordinary
and the privileged path. Faults (a package that is not a bundle, one whose
program does not start, one whose bytes do not decode exactly, a feed that
is hostile or carries line breaks) leave the bundle as it was and give one
line each, and an installation killed between any two of its steps, with an
exchange of paths or without one, leaves a bundle that starts.

The newer build is this build with its version text changed in the
launcher and in the GUI part it loads (same length, so nothing else moves):
the code is the same, the version it reports and compares with is the next
one."""

import base64
import gzip
import io
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time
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


def modes_of(folder):
    """Relative path -> permission bits of everything in a folder, the folder itself as "."."""
    found = {".": stat.S_IMODE(os.lstat(folder).st_mode)}
    for path in pathlib.Path(folder).rglob("*"):
        if not path.is_symlink():
            found[str(path.relative_to(folder))] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def tar_bytes(folder, arcname):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        tar.add(folder, arcname=arcname)
    return buffer.getvalue()


def peak_memory_kib(pid):
    """The process's peak resident set (VmHWM), in KiB."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def with_children(calls, log):
    """`calls` with the calls of each child they started (traced into `log`.<pid>)
    right after the call that started it."""
    merged = []
    for line in calls:
        merged.append(line)
        started = re.fullmatch(r"(clone|clone3|fork|vfork)\(.*\) = (\d+)", line)
        child = log.parent / f"{log.name}.{started[2]}" if started else None
        if child is not None and child.exists():
            merged.extend(child.read_text().splitlines())
    return merged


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


class UpdateFixture(harness.TestCase):
    """The installed bundle, the newer build's package, and the feed; no tests."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.installed = cls.root / "installed"
        install_bundle(cls.installed)
        cls.old_files = files_of(cls.installed)

        # The newer build, under another top-level name than the installed bundle's,
        # whose folder has a mode no folder gets by default.
        newer = cls.root / "newer" / "Pellix Studio Next"
        shutil.copytree(cls.installed, newer, symlinks=True)
        newer.chmod(0o751)
        # The launcher answers --version (the start check); the GUI part
        # asks the feed and compares.
        for part in (newer / "bin" / "pellix-studio", newer / "lib" / "pellix-studio" / "pellix-studio-gui.so"):
            data = part.read_bytes()
            # Besides the text itself the compiler may copy it into code (a short
            # string built in place): every copy changes, each as long as before.
            assert CURRENT.encode() in data, f"the version text is not in {part.name}"
            part.write_bytes(data.replace(CURRENT.encode(), NEWER.encode()))
        cls.new_files = files_of(newer)
        cls.new_modes = modes_of(newer)

        cls.package, cls.signature = cls.make_package("package", gzip.compress(tar_bytes(newer, newer.name)))
        # A signature by the right key, of other bytes.
        other = cls.root / "other.bin"
        other.write_bytes(b"not the package")
        cls.wrong_signature = cls.sign(other, f"version:{NEWER}")

        cls.newer = newer

    @classmethod
    def make_package(cls, name, data):
        """Writes a package, signs it for the newer version; (path, signature)."""
        path = cls.root / "packages" / f"{name}.tar.gz"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        return path, cls.sign(path, f"timestamp:0\tfile:{path.name}\tversion:{NEWER}")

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

    def publish(self, signature=None, package="package.tar.gz", source=None, pub_date="2026-01-01T00:00:00Z"):
        """Puts a package (this build's newer one unless `source` names another) and a
        manifest announcing the newer version on the feed."""
        shutil.copy(source or self.package, self.cloud.packages / "package.tar.gz")
        manifest = {
            "version": f"v{NEWER}",
            "notes": "The next one",
            "pub_date": pub_date,
            "platforms": {PLATFORM_KEY: {"url": self.cloud.url(f"/download/{package}"),
                                         "signature": signature or self.signature}},
        }
        (self.cloud.packages / "latest.json").write_text(json.dumps(manifest))

    def beside(self):
        return sorted(p.name for p in self.bundle.parent.iterdir())

    def start_bundle(self, **env):
        return self.desktop.spawn([self.bundle / "bin" / "pellix-studio"], name="pellix-studio", **env)

    def assertFiles(self, folder, expected):
        """`folder` holds exactly `expected` (files_of); a failure names the paths that
        differ rather than comparing megabytes of bytes in its message."""
        found = files_of(folder)
        differing = sorted(name for name in found.keys() | expected.keys() if found.get(name) != expected.get(name))
        self.assertEqual(differing, [], f"{folder} differs")

    def feed_requests(self, since, version):
        return [e for e in self.cloud.requests(FEED, since=since)
                if e["user_agent"] == f"pellix-studio-desktop-updater/{version}"]


class UpdateTest(UpdateFixture):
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
        self.assertEqual(self.beside(), ["Pellix Studio"])
        # Every mode as the package has it, the bundle's folder taking its top-level folder's.
        self.assertEqual(modes_of(self.bundle), self.new_modes)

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

    def test_an_installation_killed_at_any_step_leaves_a_bundle_that_starts(self):
        # Each step of the exchange, and of the two renames a file system without an
        # exchange gets, is interrupted; the next start puts things right.
        swaps = [("exchange", {}), ("no exchange", {"PELLIX_TEST_UPDATE_NO_EXCHANGE": "1"})]
        for swap, env in swaps:
            for step in ["staged", "unpacked", "checked", "synced", "replaced"]:
                with self.subTest(swap=swap, step=step):
                    self.publish()
                    program = self.start_bundle(PELLIX_TEST_UPDATE_STOP_AT=step, **env)
                    program.wait_stderr(f"^update_test_step: {step}$", UPDATE_TIMEOUT)
                    pids = program.tree()
                    harness._signal(pids, signal.SIGKILL)
                    harness.wait_until(lambda: not any(harness._alive(p) for p in pids), what="the kill")
                    program.stop()
                    files = files_of(self.bundle)
                    self.assertIn(files, [self.old_files, self.new_files])
                    # The next start comes later than the minute of grace a staging
                    # folder just made is left alone for.
                    earlier = time.time() - 120
                    for leftover in self.bundle.parent.glob(".Pellix Studio.update-*"):
                        os.utime(leftover, (earlier, earlier), follow_symlinks=False)

                    # Nothing to update now: the bundle on its own must start and load the
                    # studio, and its check clears what the killed installation left.
                    (self.cloud.packages / "latest.json").unlink()
                    since = self.cloud.mark()
                    again = self.start_bundle()
                    self.cloud.wait_report(since, event="load", page="/")
                    version = NEWER if files == self.new_files else CURRENT
                    harness.wait_until(lambda: self.feed_requests(since, version), what="the feed request")
                    self.assertEqual(self.beside(), ["Pellix Studio"])
                    self.assertNotIn("update_failed", again.stderr())
                    again.stop()
                    shutil.rmtree(self.bundle.parent)
                    shutil.copytree(self.installed, self.bundle, symlinks=True)

    def test_the_new_bundle_is_on_disk_before_it_is_swapped_in(self):
        # Under strace: the file system holding the unpacked tree is synced before
        # the rename that swaps it in, the bundle's folder after it, and only then
        # does anything of the staging folder (the old bundle) go.
        self.publish()
        log = self.root / "strace" / self.id().rsplit(".", 1)[-1]
        log.parent.mkdir(exist_ok=True)
        program = self.desktop.spawn(
            ["strace", "-ff", "-qq", "--seccomp-bpf", "-y", "-s", "4096", "-o", log,
             "-e", "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,unlink,unlinkat,rmdir,"
                   "write,pwrite64,writev,close,clone,clone3,fork,vfork",
             self.bundle / "bin" / "pellix-studio"], name="pellix-studio")
        harness.wait_until(lambda: files_of(self.bundle) == self.new_files, UPDATE_TIMEOUT,
                           "the bundle to hold the newer build")
        harness.wait_until(lambda: self.beside() == ["Pellix Studio"], what="the staging folder to go")
        program.stop()
        # One thread does the installation: its calls, in order, are in its own
        # file. It writes to disk through children it waits for: their calls
        # come in where it started them.
        cwd = r"AT_FDCWD(<[^>]*>)?"
        exchange = re.compile(rf'renameat2\({cwd}, "(?P<staging>{re.escape(str(self.bundle.parent))}/\.Pellix '
                              rf'Studio\.update-\w+)/new", {cwd}, "{re.escape(str(self.bundle))}", RENAME_EXCHANGE\) = 0')
        [calls] = [lines for lines in (path.read_text().splitlines() for path in log.parent.glob(log.name + ".*"))
                   if any(exchange.match(line) for line in lines)]
        calls = with_children(calls, log)
        [(swap, staging)] = [(i, m["staging"]) for i, m in enumerate(map(exchange.match, calls)) if m]
        synced = [i for i, c in enumerate(calls) if c.startswith(f"syncfs(") and c.endswith(f"<{staging}>) = 0")]
        parent = [i for i, c in enumerate(calls) if re.fullmatch(rf"fsync\(\d+<{re.escape(str(self.bundle.parent))}>\) = 0", c)]
        removed = [i for i, c in enumerate(calls) if c.startswith(("unlinkat(", "rmdir(")) and staging in c]
        # Every write to, and close of, a file of the new tree comes before that sync.
        written = [i for i, c in enumerate(calls[:swap])
                   if re.match(rf"(write|pwrite64|writev|close)\(\d+<{re.escape(staging)}/new/", c)]
        self.assertTrue(synced and synced[-1] < swap, calls)
        self.assertTrue(written, "no write to the new tree was traced")
        self.assertLess(written[-1], synced[-1], calls[written[-1]])
        self.assertTrue(parent and swap < parent[0], calls)
        self.assertTrue(removed and parent[0] < removed[0], calls)


if __name__ == "__main__":
    unittest.main()
