"""The three ways the program ships, as a user gets them from `cpack`: the .deb
and the .rpm each unpacked into a root of its own (as dpkg and rpm would lay
them out under /usr) and the .tar.gz bundle unpacked elsewhere. Each starts and shows the studio window,
whose window class is the launcher's StartupWMClass and whose icon comes
from the installed icon theme; only the bundle, the
tree an update may replace, asks the update feed. Without a display the
bundle ends with one line and asks nothing.

The packages come from the `packages_make` test, which CTest runs first: in a
test build it builds the programs again without test hooks, in
<build>/shipped, and runs cpack there (tests/packaging/CMakeLists.txt); they
go to <build>/packages. Nothing here needs a hook: the update tests, which
do, install the test build itself (test_update.py)."""

import os
import pathlib
import struct
import subprocess
import unittest
import zlib

import harness

FEED = "/download/latest.json"


def packages():
    return pathlib.Path(os.environ.get("PELLIX_PACKAGES") or harness.build_dir() / "packages")


RED_ARGB = 0xFFFF0000


def solid_png(size, rgba):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgba) * size for _ in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def desktop_entry(path):
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


class PackagesTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        [deb] = packages().glob("*.deb")
        [bundle] = packages().glob("*.tar.gz")
        [rpm] = packages().glob("*.rpm")
        cls.system_root = cls.root / "system"
        subprocess.run(["dpkg-deb", "-x", deb, cls.system_root], check=True)
        cls.rpm_root = cls.root / "rpm-system"
        cls.rpm_root.mkdir()
        subprocess.run(f"rpm2cpio '{rpm}' | cpio -idm --quiet", shell=True, cwd=cls.rpm_root, check=True)
        (cls.root / "opt").mkdir()
        subprocess.run(["tar", "-xzf", bundle, "-C", cls.root / "opt"], check=True)
        cls.bundle = cls.root / "opt" / "pellix-studio"

    def start_installed(self, share, program, **env):
        """Starts an installed program with its tree's share folder among the
        desktop's data folders, as a system install or an added bundle is."""
        data_dirs = f"{share}:/usr/local/share:/usr/share"
        return self.desktop.spawn([program], name="pellix-studio", XDG_DATA_DIRS=data_dirs, **env)

    def check_window(self, share, program):
        icon = share / "icons" / "hicolor" / "48x48" / "apps" / f"{harness.identifier()}.png"
        icon.write_bytes(solid_png(48, (255, 0, 0, 255)))
        since = self.cloud.mark()
        started = self.start_installed(share, program)
        load = self.cloud.wait_report(since, event="load", page="/")
        [window] = self.desktop.wait_window("Pellix Studio", pid=started.pid)
        entry = desktop_entry(share / "applications" / f"{harness.identifier()}.desktop")
        self.assertEqual(self.desktop.wm_class(window), (entry["StartupWMClass"], entry["StartupWMClass"]))
        self.assertEqual(entry["Icon"], harness.identifier())
        # The window shows the installed icon from the theme, not the picture
        # built into the program: the tree's 48 x 48 icon was made red.
        [red] = [pixels for w, h, pixels in self.desktop.window_icons(window) if (w, h) == (48, 48)]
        self.assertEqual(set(red), {RED_ARGB})
        self.cloud.wait_report(since, event="painted", page_id=load["page_id"])
        return started, since

    def test_the_system_installs_start_and_never_ask_the_update_feed(self):
        for form, root in (("deb", self.system_root), ("rpm", self.rpm_root)):
            with self.subTest(form=form):
                started, since = self.check_window(root / "usr" / "share", root / "usr" / "bin" / "pellix-studio")
                # A bundle asks the feed when its update task starts, before
                # its window opens (the other test); this one has loaded and
                # painted its page and asked nothing by the time it is stopped.
                started.stop()
                self.assertEqual(self.cloud.requests(FEED, since=since), [])
                self.assertNotIn("update_failed", started.stderr())

    def test_the_bundle_starts_and_asks_the_update_feed(self):
        since = self.cloud.mark()
        self.check_window(self.bundle / "share", self.bundle / "bin" / "pellix-studio")
        self.cloud.wait_request(FEED, since=since)

    def test_the_bundle_without_a_display_ends_with_one_line_and_asks_nothing(self):
        since = self.cloud.mark()
        started = self.desktop.spawn([self.bundle / "bin" / "pellix-studio"], name="pellix-studio",
                                     DISPLAY="", WAYLAND_DISPLAY="")
        self.assertEqual(started.wait_exit(), 1)
        self.assertRegex(started.stderr(), r"\Adisplay_unavailable: [^\n]+\n\Z")
        self.assertEqual(self.cloud.requests(FEED, since=since), [])


if __name__ == "__main__":
    unittest.main()
