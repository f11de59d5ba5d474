"""Self-update faults end to end, on the real program installed as a bundle in a
temporary folder: the privileged path (through a stand-in for the administrator
prompt) installs the package's tree with its modes, a refused prompt changes
nothing, a helper that claims success without installing is caught, files
changed by another program after the approval change nothing installed, a
temporary folder mounted noexec does not matter, and a quit during the prompt
ends it; packages signed by the right key that are no bundle, whose program
does not start, or whose bytes do not decode exactly are refused with one line
each and leave the bundle as it was; a feed whose text carries line breaks
gives one line; a hostile feed or package host neither ends the program nor
swells it; what earlier attempts and downloads left behind goes at start."""

import fcntl
import gzip
import io
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

import harness
import test_window_lifecycle as lifecycle
from test_update import CURRENT, NEWER, UPDATE_TIMEOUT, UpdateFixture, files_of, modes_of, peak_memory_kib, tar_bytes

# The user that stands in for the administrator in the tests that keep the
# helper out of the program's reach.
NOBODY = 65534


class UpdateFaultTest(UpdateFixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Signed by the right key, and still not to be installed.
        cls.bad = {}
        # Paths starting with "./": the bundle unpacks one level too deep.
        cls.bad["dot"] = cls.make_package("dot", gzip.compress(tar_bytes(cls.newer, "./" + cls.newer.name)))
        # This build as it is: it reports the version it was built as, not the announced one.
        cls.bad["other_version"] = cls.make_package(
            "other-version", gzip.compress(tar_bytes(cls.installed, "Pellix Studio")))
        # A program that needs a library the system does not have (its GUI
        # part does; the launcher alone would still answer --version).
        lacking = cls.root / "lacking" / "Pellix Studio"
        shutil.copytree(cls.newer, lacking, symlinks=True)
        binary = lacking / "lib" / "pellix-studio" / "pellix-studio-gui.so"
        data = binary.read_bytes()
        assert data.count(b"libsodium.so.23\0") == 1, "the program does not name libsodium once"
        binary.write_bytes(data.replace(b"libsodium.so.23\0", b"libsodiuX.so.23\0"))
        cls.bad["lacking"] = cls.make_package("lacking", gzip.compress(tar_bytes(lacking, lacking.name)))
        # Bytes that do not decode exactly: one byte of the program changed inside a
        # stored deflate block (the CRC-32 no longer matches), a wrong length in the
        # gzip trailer, a damaged tar header.
        plain = tar_bytes(cls.newer, cls.newer.name)
        stored = bytearray(gzip.compress(plain, compresslevel=0))
        at = bytes(stored).index(NEWER.encode())
        stored[at] ^= 1
        cls.bad["crc"] = cls.make_package("crc", bytes(stored))
        length = bytearray(gzip.compress(plain))
        length[-1] ^= 1
        cls.bad["length"] = cls.make_package("length", bytes(length))
        with tarfile.open(fileobj=io.BytesIO(plain)) as tar:
            offset = tar.getmembers()[3].offset
        header = bytearray(plain)
        header[offset] ^= 1
        cls.bad["header"] = cls.make_package("header", gzip.compress(bytes(header)))

    # The tray, to quit as a user does.
    start_tray_host = lifecycle.WindowLifecycleTest.start_tray_host
    tray_events = lifecycle.WindowLifecycleTest.tray_events
    tray_items = lifecycle.WindowLifecycleTest.tray_items
    wait_tray_item = lifecycle.WindowLifecycleTest.wait_tray_item
    bus_name = lifecycle.WindowLifecycleTest.bus_name
    tray = lifecycle.WindowLifecycleTest.tray
    click_tray = lifecycle.WindowLifecycleTest.click_tray

    def elevator(self, name, body, interpreter="/bin/sh"):
        """A stand-in for the administrator prompt: a script that runs `body` and is
        given the helper and its arguments (the package on its standard input)."""
        path = self.root / f"elevator-{name}"
        path.write_text(f"#!{interpreter}\n{body}")
        path.chmod(0o755)
        return path

    def assertPeaksNearTheFirst(self, peaks, slack_kib):
        """Every case's peak memory stays within `slack_kib` of the first case's."""
        print(f"peak memory (VmHWM, KiB): {peaks}", file=sys.stderr)
        first, *others = peaks
        for name in others:
            self.assertLess(peaks[name] - peaks[first], slack_kib, f"{name}: {peaks}")

    def failures(self, program):
        return [line for line in program.stderr_lines() if "update_failed" in line]

    def publish_bad(self, name):
        path, signature = self.bad[name]
        self.publish(signature=signature, source=path)

    def test_the_privileged_path_installs_the_same_tree_and_a_refused_prompt_changes_nothing(self):
        # A stand-in for the administrator prompt: it grants, and runs what it was asked to.
        calls = self.root / "elevator-calls"
        granting = self.root / "elevator-grants"
        granting.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{calls}"\nexec "$@"\n')
        granting.chmod(0o755)
        refusing = self.root / "elevator-refuses"
        refusing.write_text("#!/bin/sh\nexit 126\n")
        refusing.chmod(0o755)

        self.publish()
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=granting)
        harness.wait_until(lambda: files_of(self.bundle) == self.new_files, UPDATE_TIMEOUT,
                           "the bundle to hold the newer build")
        [call] = calls.read_text().splitlines()
        self.assertTrue(call.startswith(f"{self.bundle}/libexec/pellix-studio/pellix-studio-update-helper "), call)
        self.assertEqual(modes_of(self.bundle), self.new_modes)
        harness.wait_until(lambda: self.beside() == ["Pellix Studio"], what="the staging folders to go")
        program.stop()
        self.assertNotIn("update_failed", program.stderr())

        shutil.rmtree(self.bundle)
        shutil.copytree(self.installed, self.bundle, symlinks=True)
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=refusing)
        program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
        failures = [line for line in program.stderr_lines() if line.startswith("update_failed: ")]
        self.assertEqual(failures, ["update_failed: Failed to move the new app into place"])
        self.assertEqual(files_of(self.bundle), self.old_files)
        self.assertEqual(self.beside(), ["Pellix Studio"])
        program.stop()

        # A prompt (or helper) that reports success without installing anything:
        # the bundle is looked at before the update counts as installed.
        claims = self.elevator("claims", "exit 0\n")
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=claims)
        program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
        [failure] = self.failures(program)
        self.assertTrue(failure.startswith(f"update_failed: the bundle does not hold version {NEWER} after the "
                                           "installation: "), failure)
        self.assertFiles(self.bundle, self.old_files)

    def test_files_changed_after_the_approval_change_nothing_installed(self):
        # Between the administrator's approval and the helper's work, another program
        # of the same user changes every file it can reach where the program stages
        # an update (its temporary folder and the bundle's folder): it appends to each
        # and puts a link to a secret in place of the new program.
        secret = self.root / "secret"
        secret.write_text("root only\n")
        temp = self.root / "tmp-tampered"
        temp.mkdir()
        tampers = self.elevator("tampers", f"""import os, pathlib, sys
bundle = pathlib.Path({str(self.bundle)!r})
for folder in [pathlib.Path({str(temp)!r}), bundle.parent]:
    for path in folder.rglob("*"):
        if path == bundle or bundle in path.parents or path.is_symlink() or not path.is_file():
            continue
        if path.name == "pellix-studio":
            path.unlink()
            path.symlink_to({str(secret)!r})
        else:
            with open(path, "ab") as out:
                out.write(b"changed")
os.execv(sys.argv[1], sys.argv[1:])
""", interpreter=sys.executable)
        self.publish()
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=tampers, TMPDIR=temp)
        harness.wait_until(lambda: files_of(self.bundle) != self.old_files or self.failures(program),
                           UPDATE_TIMEOUT, "the installation to end")
        harness.wait_until(lambda: self.beside() == ["Pellix Studio"], what="the staging folders to go")
        self.assertFiles(self.bundle, self.new_files)
        self.assertEqual(self.failures(program), [])

    def test_a_noexec_temporary_folder_does_not_stop_an_update(self):
        # A hardened system: the temporary folder is a tmpfs mounted noexec, and the
        # bundle's folder is one only the administrator may change (immutable until
        # the stand-in for the prompt, acting as the administrator, lifts that).
        temp = self.root / "tmp-noexec"
        temp.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,size=512m", "tmpfs", temp]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", temp])
        folder = self.bundle.parent
        if subprocess.run(["chattr", "+i", folder], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("the file system has no immutable folders")
        self.addCleanup(subprocess.run, ["chattr", "-i", folder])
        lifts = self.elevator("lifts", f'chattr -i "{folder}"\nexec "$@"\n')
        self.publish()
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=lifts, TMPDIR=temp)
        harness.wait_until(lambda: files_of(self.bundle) != self.old_files or self.failures(program),
                           UPDATE_TIMEOUT, "the installation to end")
        self.assertEqual(self.failures(program), [])
        self.assertFiles(self.bundle, self.new_files)

    def test_a_quit_during_the_prompt_ends_it_and_installs_nothing(self):
        self.start_tray_host()
        pid_file = self.root / "prompt.pid"
        # The administrator would approve after six seconds.
        waits = self.elevator("waits", f'echo $$ > "{pid_file}"\nsleep 6\nexec "$@"\n')
        self.publish()
        program = self.start_bundle(PELLIX_TEST_UPDATE_ELEVATOR=waits)
        item = self.wait_tray_item(program)
        harness.wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), UPDATE_TIMEOUT,
                           "the prompt to show")
        prompt = int(pid_file.read_text())
        self.click_tray(item, lifecycle.QUIT_ITEM)
        self.assertEqual(program.wait_exit(4), 0)
        self.assertFalse(harness._alive(prompt))
        # Past the moment the prompt would have approved: nothing was swapped in.
        time.sleep(7)
        self.assertFiles(self.bundle, self.old_files)
        self.assertEqual(self.beside(), ["Pellix Studio"])

    # -- the helper out of the program's reach, as with a real administrator prompt --

    def start_as_a_user(self, prompt_seconds=0):
        """The program without the right to signal processes of other users (no
        CAP_KILL), and a stand-in for the administrator prompt that becomes another
        user (nobody, standing in for root: the bundle's folder is given to it) at
        once, waits `prompt_seconds` (the prompt) and runs the helper. So the
        program's signals do not reach the prompt or the helper, and no death signal
        set before the change of user reaches the helper: as with a real prompt."""
        self.assertEqual(self.installation_processes(), [])
        folder = self.bundle.parent
        subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", folder], check=True)
        # The helper opens the folders above the bundle's one by one.
        for above in [folder.parent, *folder.parent.parents]:
            if self.root not in [above, *above.parents]:
                break
            mode = os.stat(above).st_mode
            os.chmod(above, mode | 0o055)
            self.addCleanup(os.chmod, above, mode)
        self.prompt_pid = self.root / f"prompt-{self._testMethodName}.pid"
        stand_in = self.elevator(self._testMethodName, f"""import os, pathlib, sys, time
pathlib.Path({str(self.prompt_pid)!r}).write_text(str(os.getpid()))
os.setgroups([])
os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
time.sleep({prompt_seconds})
os.execv(sys.argv[1], sys.argv[1:])
""", interpreter=sys.executable)
        return self.desktop.spawn(["setpriv", "--bounding-set", "-kill", "--inh-caps", "-kill",
                                   self.bundle / "bin" / "pellix-studio"], name="pellix-studio",
                                  PELLIX_TEST_UPDATE_ELEVATOR=stand_in)

    @staticmethod
    def installation_processes():
        """Living processes of the stand-in administrator: the helper and what it started."""
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            try:
                status = (entry / "status").read_text() if entry.name.isdigit() else ""
            except OSError:
                continue
            uid = re.search(r"^Uid:\s+(\d+)", status, re.M)
            if uid and int(uid.group(1)) == NOBODY and harness._alive(int(entry.name)):
                found.append(int(entry.name))
        return found

    def start_checks(self):
        """The new version's start checks the helper runs: (the check's process, the process
        of the helper's that runs it)."""
        found = []
        for pid in self.installation_processes():
            try:
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                continue
            if b"--check-start" in argv:
                found.append((pid, int(stat[stat.rfind(")") + 2:].split()[1])))
        return found

    def assertNothingInstalled(self):
        harness.wait_until(lambda: not self.installation_processes(), 5, "the helper and all it started to end")
        self.assertFiles(self.bundle, self.old_files)
        harness.wait_until(lambda: self.beside() == ["Pellix Studio"], 5, "the helper's staging folder to go")

    def test_a_quit_during_the_prompt_out_of_reach_installs_nothing(self):
        # The prompt, out of the program's reach, is approved after six seconds, when
        # the program has long ended: the helper it then starts does nothing.
        self.start_tray_host()
        self.publish()
        program = self.start_as_a_user(prompt_seconds=6)
        item = self.wait_tray_item(program)
        harness.wait_until(lambda: self.prompt_pid.exists(), UPDATE_TIMEOUT, "the prompt to show")
        self.click_tray(item, lifecycle.QUIT_ITEM)
        self.assertEqual(program.wait_exit(4), 0)
        harness.wait_until(lambda: not harness._alive(int(self.prompt_pid.read_text())), 15,
                           "the prompt and the helper it started to end")
        self.assertNothingInstalled()

    def test_a_quit_during_the_helpers_start_check_ends_it_and_installs_nothing(self):
        self.start_tray_host()
        self.publish()
        program = self.start_as_a_user()
        item = self.wait_tray_item(program)
        [(check, _)] = harness.wait_until(self.start_checks, UPDATE_TIMEOUT, "the helper's start check")
        # Held, so that the quit surely comes while it runs.
        os.kill(check, signal.SIGSTOP)
        self.click_tray(item, lifecycle.QUIT_ITEM)
        self.assertEqual(program.wait_exit(4), 0)
        self.assertNothingInstalled()

    def test_a_start_check_that_never_answers_is_ended_by_its_deadline(self):
        self.publish()
        program = self.start_as_a_user()
        [(check, runner)] = harness.wait_until(self.start_checks, UPDATE_TIMEOUT, "the helper's start check")
        # What the user it runs as may do to it: stop the check and the process running it.
        for pid in (check, runner):
            os.kill(pid, signal.SIGSTOP)
        program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
        self.assertEqual(self.failures(program), ["update_failed: Failed to move the new app into place: the new "
                                                  "version does not start: no answer within 10 seconds"])
        self.assertNothingInstalled()
        self.assertTrue(program.running())

    def test_failures_are_one_line_each_and_leave_the_bundle(self):
        does_not_start = "update_failed: the new version does not start: "
        not_a_bundle = "update_failed: the package is not a bundle for this system: it has no "
        cases = [
            ("a package that is not there", lambda: self.publish(package="absent.tar.gz"),
             re.escape("update_failed: `Download request failed with status: 404 Not Found`")),
            ("a signature of other bytes", lambda: self.publish(signature=self.wrong_signature),
             re.escape("update_failed: The signature verification failed")),
            ("a package whose paths start with ./", lambda: self.publish_bad("dot"),
             re.escape(not_a_bundle + "share/pellix-studio/bundle")),
            ("a program of another version", lambda: self.publish_bad("other_version"),
             re.escape(does_not_start + f'it answers "pellix-studio {CURRENT}" instead of "pellix-studio {NEWER}"')),
            ("a program lacking a library", lambda: self.publish_bad("lacking"),
             re.escape(does_not_start + "exit status 1: gui_unavailable: ") + ".*libsodiuX.so.23.*"),
            ("a changed byte in a stored block", lambda: self.publish_bad("crc"),
             re.escape("update_failed: incorrect data check")),
            ("a wrong length in the gzip trailer", lambda: self.publish_bad("length"),
             re.escape("update_failed: incorrect length check")),
            ("a damaged tar header", lambda: self.publish_bad("header"),
             re.escape("update_failed: Damaged tar archive")),
            ("a feed whose text carries line breaks",
             lambda: self.publish(pub_date="2026-01-01\nT00:00:00Z\r\nupdate_failed: forged"),
             re.escape("update_failed: invalid RFC 3339 date-time `2026-01-01\\nT00:00:00Z\\r\\n"
                       "update_failed: forged`") + ".*"),
        ]
        for name, publish, pattern in cases:
            with self.subTest(name):
                publish()
                program = self.start_bundle()
                program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
                failures = [l for l in program.stderr_lines() if "update_failed" in l]
                self.assertEqual(len(failures), 1, failures)
                self.assertRegex(failures[0], "^" + pattern + "$")
                self.assertFiles(self.bundle, self.old_files)
                self.assertEqual(self.beside(), ["Pellix Studio"])
                self.assertTrue(program.running())
                program.stop()

    def test_a_hostile_feed_costs_no_memory(self):
        # The program's peak with a feed body that is not JSON, against feeds nested
        # deeply: below the size limit (refused for its depth) and above it.
        cases = [
            ("not JSON, 50 KB", "x" * 50_000, "update_failed: error decoding response body: "),
            ("25,000 levels, 50 KB", "[" * 25_000 + "]" * 25_000,
             "update_failed: error decoding response body: nested deeper than 64 levels"),
            ("1,000,000 levels, 2 MB", "[" * 1_000_000 + "]" * 1_000_000,
             "update_failed: error decoding response body: larger than 1048576 bytes"),
            # Naming each repeat by its whole path would take 45 GB.
            ("a 500 KB key holding 90,000 repeats, 950 KB", '{"' + "k" * 500_000 + '":{' + '"":0,' * 90_000 + '"":0}}',
             "update_failed: missing field `version`"),
        ]
        peaks = {}
        for name, body, start in cases:
            with self.subTest(name):
                (self.cloud.packages / "latest.json").write_text(body)
                since = self.cloud.mark()
                program = self.start_bundle()
                self.cloud.wait_report(since, event="load", page="/")
                program.wait_stderr("^update_failed: ", UPDATE_TIMEOUT)
                peaks[name] = peak_memory_kib(program.pid)
                failures = [l for l in program.stderr_lines() if "update_failed" in l]
                self.assertEqual(len(failures), 1, failures)
                self.assertTrue(failures[0].startswith(start), failures[0])
                self.assertTrue(program.running())
                program.stop()
        self.assertPeaksNearTheFirst(peaks, 16 * 1024)

    def test_a_hostile_package_host_costs_no_memory(self):
        # The package goes to a file as it arrives: a body without end is cut at the
        # limit (lowered here from 1 GiB to 256 MiB, to keep the test short), and a
        # body announced as larger than the limit is refused before it is read. The
        # program's peak stays near the one of an attempt whose package is missing.
        limit = 256 << 20
        cases = [
            ("a missing package", "absent.tar.gz",
             "update_failed: `Download request failed with status: 404 Not Found`"),
            ("a body without end", "endless.tar.gz", f"update_failed: the package is larger than {limit} bytes"),
            ("4 GiB announced", "announced-huge.tar.gz",
             f"update_failed: the package is larger than {limit} bytes"),
        ]
        peaks = {}
        for name, package, line in cases:
            with self.subTest(name):
                self.publish(package=package)
                since = self.cloud.mark()
                program = self.start_bundle(PELLIX_TEST_UPDATE_PACKAGE_LIMIT=limit)
                self.cloud.wait_report(since, event="load", page="/")
                # The announced size alone ends it, long before any time-out.
                program.wait_stderr("^update_failed: ", 60)
                peaks[name] = peak_memory_kib(program.pid)
                self.assertEqual(self.failures(program), [line])
                self.assertFiles(self.bundle, self.old_files)
                self.assertEqual(self.beside(), ["Pellix Studio"])
                program.stop()
        self.assertPeaksNearTheFirst(peaks, 32 * 1024)

    def test_leftovers_of_earlier_attempts_and_downloads_go_at_start(self):
        # What a killed installation left in the temporary folder (earlier versions
        # unpacked there) and beside the bundle, and what a killed download left in
        # Downloads, goes; a download that another instance is running stays.
        temp = self.root / "tmp-leftovers"
        (temp / "pellix-studio-update-abc123" / "new" / "bin").mkdir(parents=True)
        (temp / "pellix-studio-update-abc123" / "new" / "bin" / "pellix-studio").write_bytes(b"half")
        (temp / "unrelated").mkdir()
        beside = self.bundle.parent / ".Pellix Studio.update-abc123"
        (beside / "new").mkdir(parents=True)
        # Left by an earlier start: older than the minute a just-made staging
        # folder is left alone for.
        earlier = time.time() - 120
        for leftover in (temp / "pellix-studio-update-abc123", beside):
            os.utime(leftover, (earlier, earlier))
        downloads = self.desktop.downloads
        killed = downloads / ".pellix-download-kiLLed"
        running = downloads / ".pellix-download-RunNin"
        for staging in (killed, running):
            staging.mkdir(parents=True)
            (staging / "file.wkdownload").write_bytes(b"part")
        held = os.open(running, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)

        since = self.cloud.mark()
        program = self.start_bundle(TMPDIR=temp)
        self.cloud.wait_report(since, event="load", page="/")
        harness.wait_until(lambda: self.feed_requests(since, CURRENT), what="the feed request")
        harness.wait_until(lambda: sorted(p.name for p in temp.iterdir()) == ["unrelated"],
                           what="the temporary folder's leftovers to go")
        self.assertEqual(self.beside(), ["Pellix Studio"])
        self.assertFalse(killed.exists())
        self.assertEqual((running / "file.wkdownload").read_bytes(), b"part")
        self.assertEqual(self.failures(program), [])


if __name__ == "__main__":
    unittest.main()
