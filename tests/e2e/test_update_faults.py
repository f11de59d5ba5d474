"""Self-update faults end to end, on the real program installed as a bundle in a
temporary folder: the privileged path (through a stand-in for the administrator
prompt) installs the package's tree with its modes, a refused prompt changes
nothing, a helper that claims success without installing is caught, another
user trying to change the helper's files at each of its steps changes nothing
installed, a helper killed at any step leaves a bundle that starts, a
temporary folder mounted noexec does not matter, and a quit during the prompt
ends it; packages signed by the right key that are no bundle, whose program
does not start, or whose bytes do not decode exactly are refused with one line
each and leave the bundle as it was; a feed whose text carries line breaks
gives one line; a hostile feed or package host neither ends the program nor
swells it; what earlier attempts and downloads left behind goes at start."""

import collections
import fcntl
import gzip
import io
import json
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
from test_studio_window import invoke
from test_update import CURRENT, NEWER, UPDATE_TIMEOUT, UpdateFixture, files_of, modes_of, peak_memory_kib, tar_bytes

# The user that stands in for the administrator in the tests that keep the
# helper out of the program's reach.
NOBODY = 65534
# Another local user, neither the program's nor the administrator's (a user
# ID needs no entry in the user database to run a process).
INTRUDER = 4242
INTRUDER_SCRIPT = pathlib.Path(__file__).resolve().parent / "intruder.py"
# The helper's steps, in order (its test hook stops it at those it is given).
HELPER_STEPS = ["staged", "unpacked", "checked", "synced", "replaced"]


class UpdateFaultTest(lifecycle.TrayHost, UpdateFixture):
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

    def give_the_folder_to_the_administrator(self):
        """The bundle's folder belongs to the stand-in administrator (nobody), and the
        folders above it may be passed through by anyone (the helper opens them one
        by one)."""
        folder = self.bundle.parent
        subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", folder], check=True)
        for above in [folder.parent, *folder.parent.parents]:
            if self.root not in [above, *above.parents]:
                break
            mode = os.stat(above).st_mode
            os.chmod(above, mode | 0o055)
            self.addCleanup(os.chmod, above, mode)

    def start_as_a_user(self, prompt_seconds=0, helper_steps=(), helper_log=None, **env):
        """The program without the right to signal processes of other users (no
        CAP_KILL), and a stand-in for the administrator prompt that becomes another
        user (nobody, standing in for root: the bundle's folder is given to it) at
        once, waits `prompt_seconds` (the prompt) and runs the helper. So the
        program's signals do not reach the prompt or the helper, and no death signal
        set before the change of user reaches the helper: as with a real prompt.
        The helper stops at each of `helper_steps` (its test hook) and writes its
        standard error to `helper_log` when given."""
        self.assertEqual(self.installation_processes(), [])
        self.give_the_folder_to_the_administrator()
        self.prompt_pid = self.root / f"prompt-{self._testMethodName}.pid"
        stand_in = self.elevator(self._testMethodName, f"""import os, pathlib, sys, time
pathlib.Path({str(self.prompt_pid)!r}).write_text(str(os.getpid()))
if {",".join(helper_steps)!r}:
    os.environ["PELLIX_TEST_UPDATE_STOP_AT"] = {",".join(helper_steps)!r}
if {str(helper_log or "")!r}:
    os.dup2(os.open({str(helper_log or "")!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644), 2)
os.setgroups([])
os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
time.sleep({prompt_seconds})
os.execv(sys.argv[1], sys.argv[1:])
""", interpreter=sys.executable)
        return self.desktop.spawn(["setpriv", "--bounding-set", "-kill", "--inh-caps", "-kill",
                                   self.bundle / "bin" / "pellix-studio"], name="pellix-studio",
                                  PELLIX_TEST_UPDATE_ELEVATOR=stand_in, **env)

    def held_helper(self, log, count):
        """The helper's process ID once it has stopped at the `count`th step it was given."""
        steps = [line for line in log.read_text().splitlines()
                 if line.startswith("update_test_step: ")] if log.exists() else []
        if len(steps) < count:
            return None
        for pid, argv, stat in self.installation_processes_with_status():
            if argv[0].endswith(b"/pellix-studio-update-helper") and stat[stat.rfind(")") + 2] == "T":
                return pid
        return None

    def build_in_bundle(self):
        """Which build the bundle's path holds, whole: "old", "new", or "mixed"."""
        files = files_of(self.bundle)
        if files == self.old_files:
            return "old"
        if files == self.new_files:
            return "new"
        return "mixed"

    def wait_update_end(self, program, load):
        """Until the program says an update is installed (app_updated, asked from its
        page `load`) or reports a failure."""
        def ended():
            if self.failures(program):
                return True
            return self.cloud.run_actions([invoke("app_updated")], page=load["page_id"])[0].get("value") is True
        harness.wait_until(ended, UPDATE_TIMEOUT, "the update to end", interval=0.5)

    def intrude(self, report, step, temp, victim, pids):
        """Runs the intruder (intruder.py) as another local user, as an ordinary user
        would: no groups, no capabilities, an environment of its own, and the system's
        Python (the one running the tests may sit in a folder only root may enter)."""
        subprocess.run(["setpriv", f"--reuid={INTRUDER}", f"--regid={INTRUDER}", "--clear-groups",
                        "--inh-caps=-all", "--bounding-set=-all", "/usr/bin/python3", "-I", "-",
                        report, step, self.bundle, temp, victim, *map(str, pids)],
                       input=INTRUDER_SCRIPT.read_bytes(), cwd="/", env={"PATH": "/usr/bin:/bin", "HOME": "/"},
                       check=True, timeout=60)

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

    @classmethod
    def installation_processes_with_status(cls):
        """(pid, argv, /proc stat line) of each of installation_processes() still there."""
        found = []
        for pid in cls.installation_processes():
            try:
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                continue
            found.append((pid, argv, stat))
        return found

    def start_checks(self):
        """The new version's start checks the helper runs: (the check's process, the process
        of the helper's that runs it)."""
        found = []
        for pid, argv, stat in self.installation_processes_with_status():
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

    def test_another_user_changes_nothing_the_helper_installs(self):
        # Another local user (neither the program's user nor the administrator) is
        # let loose at each step of the helper's installation, the helper held there,
        # and once before the program starts: it tries to change everything of the
        # installation it finds (see intruder.py). The update installs the signed
        # package's tree exactly, and nothing a planted link leads to changes.
        temp = self.root / "tmp-shared"
        temp.mkdir()
        temp.chmod(0o1777)
        victim = self.root / "victim"
        victim.mkdir()
        (victim / "keep.txt").write_text("the user's own\n")
        victim_before = (files_of(victim), modes_of(victim))
        report = self.root / "intrusions.jsonl"
        report.touch()
        report.chmod(0o666)
        log = self.root / "helper-intruded.log"
        self.give_the_folder_to_the_administrator()
        self.intrude(report, "before", temp, victim, [])
        self.publish()
        since = self.cloud.mark()
        program = self.start_as_a_user(helper_steps=HELPER_STEPS, helper_log=log, TMPDIR=temp)
        for count, step in enumerate(HELPER_STEPS, 1):
            helper = harness.wait_until(lambda: self.held_helper(log, count) or self.failures(program),
                                        UPDATE_TIMEOUT, f"the helper to stop at {step}")
            self.assertIsInstance(helper, int, f"the helper ended before {step}: {log.read_text()}")
            self.intrude(report, step, temp, victim, [helper, program.pid])
            os.kill(helper, signal.SIGCONT)
        self.wait_update_end(program, self.cloud.wait_report(since, event="load", page="/"))
        harness.wait_until(lambda: not self.installation_processes(), 10, "the helper to end")

        attempts = [json.loads(line) for line in report.read_text().splitlines()]
        print(f"intruder: {collections.Counter((a['action'], a['result']) for a in attempts)}", file=sys.stderr)
        # It was there while the helper worked: at every step it found the helper's
        # staging folder and tried to change what is in it, and from the unpacking to
        # the swap it reached the new tree's program.
        staging = f"{self.bundle.parent}/.{self.bundle.name}.update-"
        changes = {"append", "replace", "move", "link", "plant"}
        for step in HELPER_STEPS:
            at_step = [a for a in attempts if a["step"] == step and a["path"].startswith(staging)]
            self.assertIn(("look", "ok"), {(a["action"], a["result"]) for a in at_step}, step)
            self.assertTrue([a for a in at_step if a["action"] in changes], step)
            # The helper's package file has no name: its descriptors are the way to it.
            self.assertTrue([a for a in attempts if a["step"] == step and a["action"] == "list"
                             and re.fullmatch(r"/proc/\d+/fd", a["path"])], step)
        for step in ["unpacked", "checked", "synced"]:
            self.assertTrue([a for a in attempts if a["step"] == step and a["action"] == "append"
                             and a["path"].startswith(staging) and a["path"].endswith("/new/bin/pellix-studio")], step)
        # What it could change: links to the victim planted in the shared temporary
        # folder, under the names the clean-ups look for. Nothing else.
        changed = [(a["action"], a["path"]) for a in attempts if a["action"] in changes and a["result"] == "ok"]
        planted = {temp / "pellix-studio-update-intruder", temp / ".pellix-studio-package-intruder"}
        self.assertEqual({pathlib.Path(path) for _, path in changed}, planted, changed)
        self.assertTrue(all(path.is_symlink() for path in planted))

        self.assertEqual(self.failures(program), [], log.read_text())
        self.assertFiles(self.bundle, self.new_files)
        self.assertEqual(modes_of(self.bundle), self.new_modes)
        self.assertEqual(self.beside(), ["Pellix Studio"])
        self.assertEqual((files_of(victim), modes_of(victim)), victim_before)

    def test_a_helper_killed_at_any_step_leaves_a_bundle_that_starts(self):
        # The helper killed (as a power cut or the kernel's out-of-memory killer ends
        # root's processes) at each step of its installation: the bundle's path holds
        # one whole bundle, the old one before the swap and the new one after it, and
        # it starts; the next installation sweeps what the killed helper left.
        holds = {"staged": "old", "unpacked": "old", "checked": "old", "synced": "old", "replaced": "new"}
        for step in HELPER_STEPS:
            with self.subTest(step=step):
                # Each step from the same start, whatever an earlier one left.
                self.desktop.stop_processes()
                harness.wait_until(lambda: not self.installation_processes(), 10, "the helpers to end")
                shutil.rmtree(self.bundle.parent)
                shutil.copytree(self.installed, self.bundle, symlinks=True)
                log = self.root / f"helper-killed-{step}.log"
                self.publish()
                since = self.cloud.mark()
                program = self.start_as_a_user(helper_steps=[step], helper_log=log)
                load = self.cloud.wait_report(since, event="load", page="/")
                helper = harness.wait_until(lambda: self.held_helper(log, 1), UPDATE_TIMEOUT,
                                            f"the helper to stop at {step}")
                os.kill(helper, signal.SIGKILL)
                harness.wait_until(lambda: not self.installation_processes(), 10, "the killed helper to end")
                self.wait_update_end(program, load)
                if holds[step] == "new":
                    # The new version is in place whatever became of the helper: that is
                    # an installed update, not a failure.
                    self.assertEqual(self.failures(program), [])
                else:
                    self.assertNotEqual(self.failures(program), [])
                self.assertTrue(program.running())
                program.stop()
                self.assertEqual(self.build_in_bundle(), holds[step])
                # The helper's staging folder stays until the next installation.
                [leftover] = [self.bundle.parent / name for name in self.beside() if name != "Pellix Studio"]
                self.assertTrue(leftover.name.startswith(f".{self.bundle.name}.update-"), leftover)

                if holds[step] == "new":
                    # The new bundle starts: it loads the studio and asks the feed as the new version.
                    (self.cloud.packages / "latest.json").unlink()
                    since = self.cloud.mark()
                    started = self.start_as_a_user()
                    self.cloud.wait_report(since, event="load", page="/")
                    harness.wait_until(lambda: self.feed_requests(since, NEWER), what="the feed request")
                    self.assertEqual(self.failures(started), [])
                    started.stop()
                    # A later release comes: here the old build is put back, so that the
                    # same package is newer again.
                    shutil.rmtree(self.bundle)
                    shutil.copytree(self.installed, self.bundle, symlinks=True)

                # The next start, later than the minute of grace a staging folder just
                # made is left alone for: the bundle starts, and its update installs and
                # sweeps the killed helper's folder.
                earlier = time.time() - 120
                os.utime(leftover, (earlier, earlier), follow_symlinks=False)
                self.publish()
                since = self.cloud.mark()
                again = self.start_as_a_user()
                load = self.cloud.wait_report(since, event="load", page="/")
                harness.wait_until(lambda: self.feed_requests(since, CURRENT), what="the feed request")
                self.wait_update_end(again, load)
                self.assertEqual(self.failures(again), [])
                self.assertEqual(self.build_in_bundle(), "new")
                harness.wait_until(lambda: self.beside() == ["Pellix Studio"], 10, "the leftover to be swept")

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
