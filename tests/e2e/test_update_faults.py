"""Self-update faults end to end, on the real program installed as a bundle in a
temporary folder: the privileged path (through a stand-in for the administrator
prompt) installs the package's tree with its modes and a refused prompt
changes nothing; packages signed by the right key that are no bundle, whose
program does not start, or whose bytes do not decode exactly are refused with
one line each and leave the bundle as it was; a feed whose text carries line
breaks gives one line; a hostile feed neither ends the program nor swells it."""

import gzip
import io
import re
import shutil
import sys
import tarfile
import unittest

import harness
from test_update import CURRENT, NEWER, UPDATE_TIMEOUT, UpdateFixture, files_of, modes_of, peak_memory_kib, tar_bytes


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
        # A program that needs a library the system does not have.
        lacking = cls.root / "lacking" / "Pellix Studio"
        shutil.copytree(cls.newer, lacking, symlinks=True)
        binary = lacking / "bin" / "pellix-studio"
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
             re.escape(does_not_start + "exit status 127: ") + ".*libsodiuX.so.23.*"),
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
                self.assertEqual(files_of(self.bundle), self.old_files)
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
        print(f"peak memory (VmHWM, KiB): {peaks}", file=sys.stderr)
        baseline = peaks[cases[0][0]]
        for name, _, _ in cases[1:]:
            self.assertLess(peaks[name] - baseline, 16 * 1024, f"{name}: {peaks}")



if __name__ == "__main__":
    unittest.main()
