"""The packages `cpack` made, checked as a distribution would check them: the
desktop files of each installed tree pass desktop-file-validate and
`appstreamcli validate --pedantic`, the icons are PNGs of their folder's size,
the polkit policy reads, lintian finds no error in the .deb and rpmlint none
in the .rpm (their warnings are printed), each package holds exactly the files
it should, no file of any names a test hook, and each system package declares
what the program needs.

Environment (set by CTest): PELLIX_PACKAGES (the folder cpack wrote to),
PELLIX_IDENTIFIER, PELLIX_VERSION, PELLIX_UPDATER (ON or OFF), and in a build
with test hooks PELLIX_HOOKED_GUI (that build's own GUI part, which has them)."""

import gzip
import os
import pathlib
import re
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

PACKAGES = pathlib.Path(os.environ["PELLIX_PACKAGES"])
IDENTIFIER = os.environ["PELLIX_IDENTIFIER"]
VERSION = os.environ["PELLIX_VERSION"]
UPDATER = os.environ.get("PELLIX_UPDATER", "ON").upper() in ("ON", "1", "TRUE", "YES")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
RPMLINT_CONFIG = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "linux" / "rpmlint.toml"
# Every test hook is an environment variable by this prefix (src/update/test_hooks.h).
TEST_HOOK_PREFIX = b"PELLIX_TEST_"
HOOKED_GUI = os.environ.get("PELLIX_HOOKED_GUI")


def program_files(share="share", bin="bin"):
    # The launcher and, in a private folder beside bin, the GUI part it loads.
    files = {f"{bin}/pellix-studio", "lib/pellix-studio/pellix-studio-gui.so",
             f"{share}/applications/{IDENTIFIER}.desktop", f"{share}/man/man1/pellix-studio.1.gz",
             f"{share}/metainfo/{IDENTIFIER}.metainfo.xml"}
    files |= {f"{share}/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png" for n in ICON_SIZES}
    return files


def files_in(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def binaries_in(root):
    """The ELF files under root, relative to it."""
    return {name for name in files_in(root) if (root / name).is_file() and (root / name).read_bytes()[:4] == b"\x7fELF"}


def naming_test_hooks(root):
    """The files under root, read byte for byte, that hold a test hook's name."""
    return sorted(name for name in files_in(root)
                  if (root / name).is_file() and TEST_HOOK_PREFIX in (root / name).read_bytes())


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", data[16:24])


def query(package, form):
    """A field of an .rpm, by rpm's query format."""
    return subprocess.run(["rpm", "-qp", "--qf", form, str(package)], capture_output=True, text=True,
                          check=True).stdout


def run(argv):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=600)


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="pellix-packages-"))
        [cls.deb] = PACKAGES.glob("*.deb")
        cls.deb_root = cls.work / "deb"
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.deb_root], check=True)
        cls.trees = {"deb": cls.deb_root / "usr"}
        [cls.rpm] = PACKAGES.glob("*.rpm")
        cls.rpm_root = cls.work / "rpm"
        cls.rpm_root.mkdir()
        subprocess.run(f"rpm2cpio '{cls.rpm}' | cpio -idm --quiet", shell=True, cwd=cls.rpm_root, check=True)
        cls.trees["rpm"] = cls.rpm_root / "usr"
        if UPDATER:
            [cls.bundle_archive] = PACKAGES.glob("*.tar.gz")
            (cls.work / "bundle").mkdir()
            subprocess.run(["tar", "-xzf", cls.bundle_archive, "-C", cls.work / "bundle"], check=True)
            cls.trees["bundle"] = cls.work / "bundle" / "pellix-studio"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_each_package_holds_exactly_its_files(self):
        expected = {f"usr/{name}" for name in program_files()}
        expected |= {"usr/share/doc/pellix-studio/copyright", "usr/share/doc/pellix-studio/changelog.gz",
                     f"usr/share/pellix-studio/apparmor/{IDENTIFIER}"}
        self.assertEqual(files_in(self.deb_root), expected)
        print(f"\n{self.deb.name}:", *sorted("/" + f for f in expected), sep="\n  ")
        self.assertEqual(self.deb.name, f"pellix-studio_{VERSION}_{run(['dpkg', '--print-architecture']).stdout.strip()}.deb")
        # The same files in the .rpm, with the licence where rpm-based systems keep it.
        expected = {f"usr/{name}" for name in program_files()} | {"usr/share/licenses/pellix-studio/copyright",
                                                                 f"usr/share/pellix-studio/apparmor/{IDENTIFIER}"}
        self.assertEqual(files_in(self.rpm_root), expected)
        self.assertEqual(query(self.rpm, "[%{FILEFLAGS:fflags} %{FILENAMES}\n]").count("l /usr/share/licenses"), 1,
                         "the licence is marked as one")
        # The package owns its files and its licence's folder, none of the
        # system's folders.
        self.assertEqual(set(query(self.rpm, "[%{FILENAMES}\n]").split()),
                         {"/" + f for f in expected} | {"/usr/share/licenses/pellix-studio", "/usr/share/pellix-studio",
                                                        "/usr/share/pellix-studio/apparmor", "/usr/lib/pellix-studio"})
        # Its scriptlets put the AppArmor profile into place and take it away.
        scripts = run(["rpm", "-qp", "--scripts", self.rpm]).stdout
        self.assertIn('"/usr/share/pellix-studio/apparmor/$profile" "/etc/apparmor.d/$profile"', scripts)
        self.assertIn("profile=" + IDENTIFIER, scripts)
        self.assertEqual(self.rpm.name, f"pellix-studio-{VERSION}-1.{run(['uname', '-m']).stdout.strip()}.rpm")
        print(f"{self.rpm.name}:", *sorted("/" + f for f in expected), sep="\n  ")
        if UPDATER:
            expected = program_files() | {"libexec/pellix-studio/pellix-studio-update-helper",
                                          f"share/polkit-1/actions/{IDENTIFIER}.update.policy",
                                          "share/pellix-studio/bundle"}
            self.assertEqual(files_in(self.trees["bundle"]), expected)
            with tarfile.open(self.bundle_archive) as archive:
                tops = {name.split("/", 1)[0] for name in archive.getnames()}
            self.assertEqual(tops, {"pellix-studio"}, "the bundle is one folder")
            print(f"{self.bundle_archive.name}:", *sorted("pellix-studio/" + f for f in expected), sep="\n  ")

    def test_no_file_of_any_package_names_a_test_hook(self):
        # The programs are among the files read: the launcher, the GUI part
        # and, in the bundle, the update helper.
        programs = {"bin/pellix-studio", "lib/pellix-studio/pellix-studio-gui.so"}
        roots = {"deb": (self.deb_root, {"usr/" + p for p in programs}),
                 "rpm": (self.rpm_root, {"usr/" + p for p in programs})}
        if UPDATER:
            roots["bundle"] = (self.trees["bundle"], programs | {"libexec/pellix-studio/pellix-studio-update-helper"})
        for form, (root, binaries) in roots.items():
            with self.subTest(form=form):
                self.assertEqual(binaries_in(root), binaries)
                self.assertEqual(naming_test_hooks(root), [])
        # A build with the hooks names them in its own GUI part, stripped or
        # not (they are strings the program looks up): the packages made from
        # it are clean because they come from a build without them.
        if HOOKED_GUI:
            self.assertIn(TEST_HOOK_PREFIX, pathlib.Path(HOOKED_GUI).read_bytes())

    def test_desktop_files_validate(self):
        for form, tree in self.trees.items():
            with self.subTest(form=form):
                desktop = tree / "share" / "applications" / f"{IDENTIFIER}.desktop"
                result = run(["desktop-file-validate", desktop])
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
                entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
                self.assertEqual((entry["Icon"], entry["StartupWMClass"], entry["Exec"], entry["Terminal"]),
                                 (IDENTIFIER, IDENTIFIER, "pellix-studio", "false"))

                metainfo = tree / "share" / "metainfo" / f"{IDENTIFIER}.metainfo.xml"
                result = run(["appstreamcli", "validate", "--pedantic", "--no-net", "--no-color", metainfo])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                # Only an identifier with a capital (a development build's ".Devel") may leave a remark.
                remarks = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")]
                allowed = ["cid-contains-uppercase-letter"] if IDENTIFIER != IDENTIFIER.lower() else []
                self.assertEqual([r for r in remarks if not any(a in r for a in allowed)], [], result.stdout)
                component = ElementTree.parse(metainfo).getroot()
                self.assertEqual(component.findtext("id"), IDENTIFIER)
                self.assertEqual(component.find("launchable").text, f"{IDENTIFIER}.desktop")
                self.assertEqual([r.get("version") for r in component.iter("release")], [VERSION])
                self.assertTrue(component.findtext("screenshots/screenshot/caption"))

                for n in ICON_SIZES:
                    icon = tree / "share" / "icons" / "hicolor" / f"{n}x{n}" / "apps" / f"{IDENTIFIER}.png"
                    self.assertEqual(png_size(icon), (n, n), icon)

    def test_the_update_helpers_policy_names_the_helper(self):
        if not UPDATER:
            self.skipTest("built without the updater")
        policy = self.trees["bundle"] / "share" / "polkit-1" / "actions" / f"{IDENTIFIER}.update.policy"
        action = ElementTree.parse(policy).getroot().find("action")
        self.assertEqual(action.get("id"), f"{IDENTIFIER}.update")
        self.assertIn("Pellix Studio", action.findtext("message"))
        [path] = [a.text for a in action.iter("annotate") if a.get("key") == "org.freedesktop.policykit.exec.path"]
        self.assertTrue(path.endswith("/libexec/pellix-studio/pellix-studio-update-helper"), path)

    def test_the_system_packages_declare_what_the_program_needs(self):
        # The .deb: the engine's library as dpkg-shlibdeps found it, and
        # xdg-open (mail links), which no library brings.
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        print(f"\n{self.deb.name} Depends: {depends.strip()}")
        names = {d.strip().split(" ")[0] for d in depends.split(",")}
        self.assertLessEqual({"libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "xdg-utils"}, names)
        # The .rpm: what rpmbuild found the program linking, and the same xdg-open.
        requires = run(["rpm", "-qRp", self.rpm]).stdout.split("\n")
        print(f"{self.rpm.name} Requires:", *requires, sep="\n  ")
        for need in ("libwebkit2gtk-4.1.so.0()(64bit)", "libayatana-appindicator3.so.1()(64bit)",
                     "libsodium.so.23()(64bit)", "xdg-utils"):
            self.assertIn(need, requires)

    def test_a_spelling_dictionary_is_a_weak_dependency_only(self):
        recommends = run(["dpkg-deb", "-f", self.deb, "Recommends"]).stdout.strip()
        self.assertEqual(recommends, "hunspell-en-us | hunspell-dictionary")
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        self.assertNotIn("hunspell", depends)
        suggests = run(["rpm", "-qp", "--suggests", self.rpm]).stdout.split()
        self.assertEqual(suggests, ["hunspell-en-US"])
        self.assertNotIn("hunspell", run(["rpm", "-qRp", self.rpm]).stdout)

    def test_each_system_package_has_its_changelog(self):
        with gzip.open(self.deb_root / "usr/share/doc/pellix-studio/changelog.gz", "rt") as changelog:
            self.assertRegex(changelog.readline(), rf"^pellix-studio \({re.escape(VERSION)}\) ")
        changelog = run(["rpm", "-qp", "--changelog", self.rpm]).stdout
        self.assertRegex(changelog, rf"\A\* \w{{3}} \w{{3}} \d\d \d{{4}} Pellix <[^>]+> - {re.escape(VERSION)}-1\n"
                                    rf"- Release {re.escape(VERSION)}\.\n")

    def test_rpmlint_is_clean(self):
        # packaging/linux/rpmlint.toml names what is kept, and why.
        if not shutil.which("rpmlint"):
            self.fail("rpmlint is not installed (scripts/setup installs it)")
        result = run(["rpmlint", "-c", RPMLINT_CONFIG, self.rpm])
        found = [line for line in result.stdout.splitlines() if re.match(r"^\S+: [EW]: ", line)]
        self.assertEqual(found, [], result.stdout + result.stderr)
        self.assertIn("0 errors, 0 warnings", result.stdout)

    def test_lintian_finds_no_error(self):
        if not shutil.which("lintian"):
            self.fail("lintian is not installed (scripts/setup installs it)")
        result = run(["lintian", "--allow-root", "--no-tag-display-limit", self.deb])
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "N:", "P:")]
        print("\nlintian:", *(tags or ["(nothing)"]), sep="\n  ")
        self.assertEqual([t for t in tags if t.startswith("E:")], [], result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
