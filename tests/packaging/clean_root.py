"""The .deb on a system that never built it: a minimal Debian root (the
distribution's own mmdebstrap, its "apt" variant: only the essential packages
and apt), the package installed into it with apt and nothing else, then the
program run inside it (bubblewrap) on the test session's X server and session
bus, against the local cloud service. It prints its version, shows the studio
window, hands a foreign link to the user's browser and a support mail link
to xdg-open (the default browser and mail client are recording handlers
inside the root) and sends a notification over the bus.
What the program needs and no library it links brings must therefore be
declared by the package itself: nothing else is there.

Making the root downloads and installs a few hundred packages, so the root
with the package's dependencies is kept between runs in
PELLIX_CLEAN_ROOT_CACHE (default /var/cache/pellix-studio-tests), named by
what it was made from: the suite, the mirror and the package's declared
relations. A change to any of them makes a new one. Each run installs the
package anew with apt on a copy-on-write layer over it (overlayfs), which is
thrown away afterwards. Needs root (mmdebstrap, mount, bwrap).

Environment (set by CTest): PELLIX_PACKAGES (the folder cpack wrote to) and
the end-to-end harness's own (see tests/e2e/README.md)."""

import fcntl
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402
from test_engine_faults import WEB, engine_processes  # noqa: E402
from test_sandbox import namespace  # noqa: E402
from test_studio_window import invoke  # noqa: E402

SUITE = "bookworm"
CACHE = pathlib.Path(os.environ.get("PELLIX_CLEAN_ROOT_CACHE", "/var/cache/pellix-studio-tests"))
# Bumped whenever the way the root is made changes, so an old root is not taken.
RECIPE = "1"
PACKAGES_INSIDE = "/tmp/pellix-packages"
TITLE = "Pellix Studio"


def packages():
    return pathlib.Path(os.environ.get("PELLIX_PACKAGES") or harness.build_dir() / "packages")


def debian_mirror():
    """The Debian mirror this machine's apt uses (deb822 or one-line sources)."""
    sources = [pathlib.Path("/etc/apt/sources.list"), *sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*"))]
    for path in sources:
        try:
            text = path.read_text()
        except OSError:
            continue
        for stanza in re.split(r"\n\s*\n", text):
            suites = re.search(r"^Suites:\s*(.+)$", stanza, re.M)
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            if suites and uris and SUITE in suites.group(1).split():
                return uris.group(1)
        for line in text.splitlines():
            match = re.match(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", line)
            if match:
                return match.group(1)
    return "http://deb.debian.org/debian"


def relations(deb):
    """The package's declared relations, as dpkg-deb reads them."""
    fields = ["Pre-Depends", "Depends", "Recommends"]
    out = subprocess.run(["dpkg-deb", "-f", deb, *fields], capture_output=True, text=True, check=True).stdout
    return out


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)


def use_cache():
    """Holds the cache for use until the returned file is closed. Roots are
    made and removed under the exclusive lock only, so a run never loses the
    root it uses to another run (a build of another checkout) that wants
    another one; made_root takes it itself."""
    CACHE.mkdir(parents=True, exist_ok=True)
    lock = open(CACHE / ".lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def made_root(deb, mirror, lock):
    """The cached root for this package's relations, made first if there is
    none: the minimal system, the package installed into it with apt (without
    recommended packages: what it depends on must be enough), then the
    package itself removed again, so that its dependencies stay. Returns the
    root and the seconds spent making it (0 when it was cached). `lock` (from
    use_cache) is held exclusively on entry and shared on return."""
    key = hashlib.sha256("\n".join([RECIPE, SUITE, mirror, relations(deb)]).encode()).hexdigest()[:16]
    root = CACHE / f"{SUITE}-{key}"
    try:
        return root, made_under_lock(deb, mirror, root)
    finally:
        fcntl.flock(lock, fcntl.LOCK_SH)


def made_under_lock(deb, mirror, root):
    if (root / ".made").exists():
        return 0.0
    # Roots made for other relations are no longer wanted.
    for old in CACHE.glob(f"{SUITE}-*"):
        shutil.rmtree(old, ignore_errors=True)
    started = time.monotonic()
    partial = CACHE / f".{root.name}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    inside = f"/tmp/{deb.name}"
    hooks = [f"copy-in {deb.resolve()} /tmp",
             f'chroot "$1" apt-get install -y --no-install-recommends {inside}',
             'chroot "$1" dpkg --purge pellix-studio',
             f'rm "$1{inside}"']
    result = run(["mmdebstrap", "--variant=apt", "--mode=root", "--aptopt=APT::Install-Recommends \"false\"",
                  *[f"--customize-hook={hook}" for hook in hooks], SUITE, partial, mirror], timeout=1500)
    if result.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        raise AssertionError(f"mmdebstrap failed ({result.returncode}):\n{result.stderr[-6000:]}")
    (partial / ".made").write_text(relations(deb))
    partial.rename(root)
    return time.monotonic() - started


RECORDING_HANDLER = """\
#!/bin/sh
# A handler of the user's in the root: writes down each address it is given.
printf '{name} %s\\n' "$1" >> {log}
"""
SUPPORT_MAIL = "support@pellix.app"


@unittest.skipUnless(os.geteuid() == 0, "needs root: mmdebstrap, mount and bwrap make and enter the root")
class CleanRootTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            [cls.deb] = packages().glob("*.deb")
            cls.mirror = debian_mirror()
            cls.cache_lock = use_cache()
            cls.lower, cls.made_in = made_root(cls.deb, cls.mirror, cls.cache_lock)
            # The copy-on-write layer this run installs into.
            cls.layer = pathlib.Path(tempfile.mkdtemp(prefix="pellix-clean-root-"))
            for name in ("upper", "work", "merged"):
                (cls.layer / name).mkdir()
            cls.install_seconds = None
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "layer", None):
            shutil.rmtree(cls.layer, ignore_errors=True)
        if getattr(cls, "cache_lock", None):
            cls.cache_lock.close()

    def in_root(self, argv):
        """argv, to run `argv` inside the root: the cached root with this
        run's layer over it, in a mount namespace of its own (gone with the
        process), with the session's X socket, its folder (home, runtime
        folder with the bus) and the packages bound in."""
        mount = 'mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4" && shift 4 && exec bwrap "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", mount, "sh",
                self.lower, self.layer / "upper", self.layer / "work", self.layer / "merged",
                "--bind", self.layer / "merged", "/", "--proc", "/proc", "--dev", "/dev", "--ro-bind", "/sys", "/sys",
                "--tmpfs", "/run",
                "--bind", "/tmp/.X11-unix", "/tmp/.X11-unix", "--bind", self.root, self.root,
                "--ro-bind", packages(), PACKAGES_INSIDE, "--die-with-parent", "--", *argv]

    def install(self):
        """apt installs the package, as a user would; once per run."""
        if self.install_seconds is not None:
            return
        started = time.monotonic()
        inside = f"{PACKAGES_INSIDE}/{self.deb.name}"
        result = run(self.in_root(["apt-get", "install", "-y", "--no-install-recommends", inside]),
                     env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"},
                     timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
        type(self).install_seconds = time.monotonic() - started
        print(f"\nclean root: made in {self.made_in:.0f} s ({'cold' if self.made_in else 'cached'}), "
              f"package installed with apt in {type(self).install_seconds:.1f} s", file=sys.stderr)

    def record_handlers_in_root(self):
        """The user's default browser and mail client become shell scripts,
        which the root can run (the session's own recorders are Python
        scripts of this machine). Returns the log they write to."""
        log = self.desktop.logs / "root-handlers.log"
        for name, title, schemes in (("pellix-test-browser", "Test Browser", ["http", "https"]),
                                     ("pellix-test-mail", "Test Mail", ["mailto"])):
            script = self.root / "bin" / f"{name}.sh"
            script.write_text(RECORDING_HANDLER.format(log=log, name=name))
            script.chmod(0o755)
            mime_types = "".join(f"x-scheme-handler/{scheme};" for scheme in schemes)
            (self.desktop.data / "applications" / f"{name}.desktop").write_text(textwrap.dedent(f"""\
                [Desktop Entry]
                Type=Application
                Name={title}
                Exec={script} %u
                MimeType={mime_types}
                NoDisplay=true
                Terminal=false
                """))
        return log

    def test_the_package_installs_with_apt_and_runs(self):
        self.install()
        version = run(self.in_root(["/usr/bin/pellix-studio", "--version"]), env=self.desktop.env(), timeout=60)
        self.assertEqual((version.returncode, version.stderr), (0, ""))
        self.assertRegex(version.stdout, r"\Apellix-studio \d+\.\d+\.\d+\n\Z")
        # What apt brought besides the package is only what it declared, and
        # what that depends on: no browser, no Python (the session's own
        # recorders cannot run there).
        installed = run(self.in_root(["dpkg-query", "-W", "-f", "${Package}\\n"])).stdout.split()
        for absent in ("firefox-esr", "chromium", "python3"):
            self.assertNotIn(absent, installed)

        log = self.record_handlers_in_root()
        self.desktop.start_notification_service()
        since = self.cloud.mark()
        program = self.desktop.spawn(self.in_root(["/usr/bin/pellix-studio"]), name="pellix-studio")
        load = self.cloud.wait_report(since, event="load", page="/", timeout=60)
        [window] = self.desktop.wait_window(TITLE)
        self.cloud.wait_report(since, event="painted", page_id=load["page_id"])
        page = load["page_id"]

        # The page runs confined there too, in the engine's sandbox: its web
        # process in a mount namespace other than the program's, and no word
        # of the sandbox being unavailable.
        [studio] = harness.wait_until(lambda: engine_processes(program, "pellix-studio"), what="the program")
        [web] = harness.wait_until(lambda: engine_processes(program, WEB), what="the page's web process")
        self.assertNotEqual(namespace(web), namespace(studio))
        self.assertNotIn("renderer_sandbox_unavailable", program.stderr())
        # And the window shows the page drawn: the web view (the bottom of
        # the window, below the menu bar) holds text in many shades, and its
        # background is far from all of it (a blank view is one colour).
        shot = self.desktop.screenshot(self.artifacts / "clean-root-window.png", window=window)
        colours = self.desktop.colours(shot, bottom=load["innerHeight"])
        self.assertGreaterEqual(len(colours), 16, f"{shot}: {len(colours)} colours")
        self.assertLess(max(colours.values()) / sum(colours.values()), 0.97, f"{shot} is nearly one colour")

        # A foreign link goes to the user's browser (through GIO), and the
        # support mail link to the mail client through xdg-open, which only
        # the package's own dependency brings into the root.
        foreign = self.cloud.foreign_url("/page/elsewhere?from=clean-root")
        mail = f"mailto:{SUPPORT_MAIL}?subject=From%20the%20clean%20root"
        for link, handler in ((foreign, "pellix-test-browser"), (mail, "pellix-test-mail")):
            self.cloud.run_actions(["nav:" + link], page=page)
            harness.wait_until(lambda: log.exists() and f"{handler} {link}" in log.read_text().split("\n"),
                               what=f"{link} to reach {handler}")

        # A notification reaches the desktop's notification service.
        mark = len(self.desktop.notification_calls())
        [report] = self.cloud.run_actions(
            [invoke("notice_show", {"title": "From the clean root", "body": "b", "link": "#n"})], page=page)
        self.assertTrue(report["ok"], report)
        self.desktop.wait_notification(mark, summary="From the clean root")

        self.assertTrue(program.running(), program.stderr())
        self.assertNotIn("open_link_failed", program.stderr())


if __name__ == "__main__":
    unittest.main()
