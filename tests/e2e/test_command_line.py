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
