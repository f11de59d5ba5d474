"""The command line: `--version` and `--help` are answered before anything
starts, in an environment as bare as the update helper's (PATH and HOME
only), and a start without a display ends with one line and a failing status.

A display and a session bus that merely listen stand by at addresses the
program is given: a program that opened the display or the bus would leave a
connection waiting in their queues."""

import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness

TIMEOUT = 60


def project_version():
    text = (harness.REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text).group(1)


class Listener:
    """A TCP socket on 127.0.0.1 that accepts nothing and tells whether anyone called."""

    def __init__(self, ports=range(0, 1)):
        self.socket = None
        for port in ports:
            candidate = socket.socket()
            try:
                candidate.bind(("127.0.0.1", port))
            except OSError:
                candidate.close()
                continue
            candidate.listen(8)
            self.socket = candidate
            break
        if self.socket is None:
            raise harness.HarnessError(f"no free port in {ports}")
        self.port = self.socket.getsockname()[1]

    def called(self):
        ready, _, _ = select.select([self.socket], [], [], 0)
        return bool(ready)

    def close(self):
        self.socket.close()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.program = harness.studio_program()
        if not self.program.exists():
            self.fail(f"the program is not built: {self.program}")
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="pellix-cli-"))
        # X11 display n listens on TCP port 6000 + n.
        self.display = Listener(range(6050, 6100))
        self.bus = Listener()
        self.addCleanup(self.display.close)
        self.addCleanup(self.bus.close)
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.home)])

    def run_program(self, *args, **env):
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home)}
        base.update(env)
        return subprocess.run([str(self.program), *args], env=base, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def listeners(self):
        return {"DISPLAY": f"127.0.0.1:{self.display.port - 6000}",
                "DBUS_SESSION_BUS_ADDRESS": f"tcp:host=127.0.0.1,port={self.bus.port}",
                "XDG_RUNTIME_DIR": str(self.home)}

    def assert_untouched(self):
        self.assertFalse(self.display.called(), "the program connected to the display")
        self.assertFalse(self.bus.called(), "the program connected to the session bus")

    def test_version_in_a_bare_environment(self):
        result = self.run_program("--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, f"pellix-studio {project_version()}\n", ""))

    def test_version_and_help_touch_neither_display_nor_bus(self):
        version = self.run_program("--version", **self.listeners())
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, f"pellix-studio {project_version()}\n", ""))
        help = self.run_program("--help", **self.listeners())
        self.assertEqual((help.returncode, help.stderr), (0, ""))
        self.assertTrue(help.stdout.startswith("Usage: pellix-studio [--version | --help]\n"), help.stdout)
        self.assertIn("  --version", help.stdout)
        self.assertIn("  --help", help.stdout)
        self.assert_untouched()

    def run_traced(self, *args, **env):
        """Runs the program with the dynamic loader's trace: its result and the
        libraries it loaded."""
        trace = self.home / "loader"
        trace.mkdir(exist_ok=True)
        for old in trace.iterdir():
            old.unlink()
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home)}
        base.update(harness.loader_trace(trace), **env)
        # Its own trace, not those of the helpers it may start.
        with subprocess.Popen([str(self.program), *args], env=base, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
            stdout, stderr = process.communicate(timeout=TIMEOUT)
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
        return result, harness.loaded_libraries(trace, process.pid)

    def test_only_a_launch_that_runs_loads_the_toolkit_and_the_engine(self):
        without_display = self.listeners()
        del without_display["DISPLAY"]
        # --check-start, the update's start check, loads the whole program
        # and answers as --version does, starting nothing.
        for args, env, status, runs in [(["--version"], self.listeners(), 0, False),
                                        (["--help"], self.listeners(), 0, False),
                                        (["--version"], {}, 0, False),
                                        (["--check-start"], self.listeners(), 0, True),
                                        ([], without_display, 1, True)]:
            with self.subTest(args=args, display="DISPLAY" in env):
                result, libraries = self.run_traced(*args, **env)
                self.assertEqual(result.returncode, status, result.stderr)
                if args in (["--version"], ["--check-start"]):
                    self.assertEqual(result.stdout, f"pellix-studio {project_version()}\n")
                # The trace saw what the process loaded (the C library, at least).
                self.assertIn("libc.so.6", libraries)
                gui = sorted(name for name in libraries if harness.GUI_LIBRARIES.search(name))
                if runs:
                    self.assertIn("pellix-studio-gui.so", libraries)
                    self.assertTrue({"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"} <= set(gui), gui)
                else:
                    self.assertEqual(gui, [])
                    self.assertNotIn("pellix-studio-gui.so", libraries)
        self.assert_untouched()

    def test_a_tree_without_its_gui_part_fails_even_the_version(self):
        # What an update's start check asks of a staged tree: a launcher
        # whose GUI part is missing must not pass for a program that starts.
        tree = self.home / "tree"
        (tree / "bin").mkdir(parents=True)
        launcher = tree / "bin" / "pellix-studio"
        shutil.copy2(self.program, launcher)
        self.program = launcher
        for args in (["--version"], ["--help"], []):
            with self.subTest(args=args):
                result = self.run_program(*args, **self.listeners())
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertRegex(result.stderr, r"\Agui_unavailable: [^\n]*pellix-studio-gui\.so: [^\n]+\n\Z")
        self.assert_untouched()

    def test_without_a_display_one_line_and_a_failing_status(self):
        env = self.listeners()
        del env["DISPLAY"]
        result = self.run_program(**env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, r"\Adisplay_unavailable: [^\n]+\n\Z")
        # Ended before the single-instance claim and before any update check.
        self.assertFalse(self.bus.called(), "the program connected to the session bus")


if __name__ == "__main__":
    unittest.main()
