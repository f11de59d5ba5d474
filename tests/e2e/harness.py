"""End-to-end harness: a private desktop session for the real program.

`Desktop` starts Xvfb on a free display, openbox, a private D-Bus session bus
and a temporary home whose XDG settings make two small scripts the user's
default web browser (http, https) and mail client (mailto). Each script
appends the address it was given to a log the tests read; the browser can
also play the user's browser through a sign-in (see `set_browser_mode`).

`Cloud` runs tools/cloud_service.py on the build's cloud origin and a second,
foreign origin, and reads its request log.

`Process` runs a program inside the session with a clean environment and
captures its output.

`TestCase` gives every test file one desktop and one cloud service, and stops
everything a test started when it ends. Nothing here sleeps for a fixed time:
every wait polls with a short interval up to a bounded timeout.

Environment (set by CTest): PELLIX_STUDIO (the program), PELLIX_BUILD_DIR,
PELLIX_CLOUD_ORIGIN, PELLIX_BARE_WINDOW (the reference window in bench/).
"""

import collections
import fcntl
import json
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.parse
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[2]
CLOUD_SERVICE = REPO / "tools" / "cloud_service.py"

# The service's own reading of a Cookie header: tests read logged headers the same way.
sys.path.insert(0, str(CLOUD_SERVICE.parent))
from cloud_service import parse_cookies  # noqa: E402
NOTIFICATION_SERVICE = pathlib.Path(__file__).resolve().parent / "notification_service.py"
STATUS_NOTIFIER = pathlib.Path(__file__).resolve().parent / "status_notifier.py"
DEFAULT_TIMEOUT = 30.0
POLL = 0.05


class HarnessError(RuntimeError):
    """A part of the session could not be set up."""


def wait_until(check, timeout=DEFAULT_TIMEOUT, what="condition", interval=POLL):
    """Polls check() until it returns something truthy, which is returned.
    Raises AssertionError naming `what` when the timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def build_dir():
    value = os.environ.get("PELLIX_BUILD_DIR")
    if value:
        return pathlib.Path(value)
    return REPO / "build" / "ci"


def cloud_origin():
    """The origin the program was built for: from CTest's environment, else
    from the build's CMake cache."""
    value = os.environ.get("PELLIX_CLOUD_ORIGIN")
    if value:
        return value
    try:
        cache = (build_dir() / "CMakeCache.txt").read_text()
    except OSError:
        raise HarnessError(f"no PELLIX_CLOUD_ORIGIN and no CMake cache in {build_dir()}") from None
    match = re.search(r"^PELLIX_CLOUD_ORIGIN:STRING=(.+)$", cache, re.M)
    if not match:
        raise HarnessError(f"the build in {build_dir()} does not name a cloud origin")
    return match.group(1).strip()


def identifier():
    """The identifier the program was built with: its name on the desktop
    (WM_CLASS, bus name, .desktop file, notification sender)."""
    value = os.environ.get("PELLIX_IDENTIFIER")
    if value:
        return value
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return re.search(r"^PELLIX_IDENTIFIER:STRING=(.+)$", cache, re.M).group(1).strip()


def cert_path():
    return build_dir() / "dev-cloud" / "cert.pem"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _read(path):
    """A file's text, or "" when it is not there."""
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except OSError:
        return ""


def read_json_lines(path):
    """The complete lines of a JSON-lines file (a line still being written is left out)."""
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    entries = []
    for line in text.split("\n")[:-1]:
        if line.strip():
            entries.append(json.loads(line))
    return entries


# -- processes -------------------------------------------------------------


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def descendants(pid):
    """pid's living descendants, children before grandchildren."""
    children = _children_map()
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found


def pids_with_home(home):
    """Processes whose environment has HOME set to this session's home: the
    session's own programs and whatever they launched, however detached."""
    marker = f"HOME={home}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = pathlib.Path(f"/proc/{entry}/environ").read_bytes()
        except OSError:
            continue
        if marker in environ.split(b"\0"):
            found.append(int(entry))
    return found


def _signal(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def _alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return state[state.rfind(")") + 2] != "Z"


def terminate(pids, grace=5.0):
    """SIGTERM, then SIGKILL for whatever is still there after `grace` seconds."""
    pids = [p for p in pids if _alive(p)]
    _signal(pids, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(POLL)
    _signal([p for p in pids if _alive(p)], signal.SIGKILL)


class Process:
    """A program started in the session; its standard output and error go to files."""

    def __init__(self, argv, env, directory, name, cwd=None):
        self.name = name
        self.argv = [str(a) for a in argv]
        self.stdout_path = pathlib.Path(directory) / f"{name}.stdout"
        self.stderr_path = pathlib.Path(directory) / f"{name}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(self.argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          cwd=cwd, start_new_session=True)
        self.pid = self.popen.pid
        self.started = time.monotonic()

    def stdout(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def stderr_lines(self):
        return self.stderr().splitlines()

    def wait_stderr(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits for a line of standard error matching the regular expression; returns the line."""
        regex = re.compile(pattern)

        def found():
            for line in self.stderr_lines():
                if regex.search(line):
                    return line
            if self.returncode() is not None:
                raise AssertionError(f"{self.name} exited ({self.returncode()}) before printing {pattern!r}:\n"
                                     + self.stderr()[-4000:])
            return None

        try:
            return wait_until(found, timeout, f"{self.name} to print {pattern!r}")
        except AssertionError as error:
            if self.returncode() is not None:
                raise  # its standard error is in the message already
            # What it did print instead is what tells a slow program from a wrong one.
            raise AssertionError(f"{error}; its standard error ends with:\n" + self.stderr()[-4000:]) from None

    def returncode(self):
        return self.popen.poll()

    def running(self):
        return self.popen.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout:.0f} s") from None

    def tree(self):
        """The process and all its living descendants (web, network processes...)."""
        return ([self.pid] if _alive(self.pid) else []) + descendants(self.pid)

    def stop(self, grace=5.0):
        if self.popen.poll() is not None:
            terminate(descendants(self.pid), grace)
            return self.popen.returncode
        pids = self.tree()
        try:
            os.killpg(self.pid, signal.SIGTERM)
        except (ProcessLookupError, PermissionError):
            pass
        terminate(pids, grace)
        try:
            return self.popen.wait(grace)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            return self.popen.wait()


# -- the local cloud -------------------------------------------------------


class Cloud:
    """The local cloud service on the build's origin plus a foreign origin one port up."""

    def __init__(self, directory, origin=None, foreign_port=None, packages=None, lock_port=True, cert=None,
                 extra_args=()):
        self.origin = (origin or cloud_origin()).rstrip("/")
        parsed = urllib.parse.urlsplit(self.origin)
        self.port = parsed.port or 443
        self.foreign_port = foreign_port or self.port + 1
        self.foreign_origin = f"{parsed.scheme}://{parsed.hostname}:{self.foreign_port}"
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log_path = self.directory / "cloud-requests.jsonl"
        self.packages = pathlib.Path(packages) if packages else self.directory / "packages"
        self.packages.mkdir(parents=True, exist_ok=True)
        # Another certificate than the one the build trusts plays a server
        # whose certificate is bad.
        self.cert = pathlib.Path(cert) if cert else cert_path()
        self.key = self.cert.parent / "key.pem"
        self.process = None
        self.lock_port = lock_port  # False for ports picked free just now
        self._lock = None
        self.extra_args = list(extra_args)  # more of cloud_service.py's options (--bench DIR)

    def start(self, timeout=15.0, lock_timeout=900.0):
        if not self.cert.exists():
            raise HarnessError(f"no certificate at {self.cert}: configure a dev or ci build first")
        if self.lock_port:
            self._lock_port(lock_timeout)
        argv = [sys.executable, CLOUD_SERVICE, "--port", self.port, "--foreign-port", self.foreign_port,
                "--cert", self.cert, "--key", self.key, "--log", self.log_path, "--packages", self.packages,
                "--quiet", *self.extra_args]
        self.process = Process(argv, dict(os.environ), self.directory, "cloud-service")

        def ready():
            if self.process.returncode() is not None:
                raise HarnessError("the cloud service did not start (is the port taken?):\n"
                                   + self.process.stderr())
            return "listening on" in self.process.stdout()

        wait_until(ready, timeout, "the cloud service to listen")
        return self

    def _lock_port(self, timeout):
        """Several work trees on one machine share the cloud's fixed port: the
        second session waits for the first instead of failing to bind."""
        self._lock = open(f"/tmp/pellix-cloud-{self.port}.lock", "w")
        deadline = time.monotonic() + timeout
        told = False
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise HarnessError(f"port {self.port} stayed locked by another session") from None
                if not told:
                    sys.stderr.write(f"harness: waiting for another session using port {self.port}\n")
                    told = True
                time.sleep(0.2)

    def stop(self):
        if self.process:
            self.process.stop()
            self.process = None
        if self._lock:
            self._lock.close()
            self._lock = None

    def url(self, path="/"):
        return self.origin + path

    def foreign_url(self, path="/"):
        return self.foreign_origin + path

    # Driving pages. A loaded page long-polls the service for actions (see
    # tools/studio_page.js for the list); a test queues them here, and each
    # action's outcome comes back as a report with event "action".

    def _control(self, route, payload):
        context = ssl.create_default_context(cafile=str(self.cert))
        request = urllib.request.Request(self.url("/_control/" + route), data=json.dumps(payload).encode(),
                                         method="POST", headers={"Content-Type": "application/json",
                                                                 "User-Agent": "PellixTestHarness/1"})
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            if response.status != 204:
                raise HarnessError(f"the cloud refused the {route} control: {response.status}")

    def command(self, actions, page):
        """Queues actions for the page with this id (the "page_id" of its reports)."""
        self._control("commands", {"page": page, "actions": list(actions)})

    def set_outage(self, status):
        """From now on the cloud origin answers every request with `status`
        (502, say); None ends the outage."""
        self._control("outage", {"status": status})

    def run_actions(self, actions, page, timeout=DEFAULT_TIMEOUT):
        """Queues actions and returns their reports, in order."""
        since = self.mark()
        self.command(actions, page)
        return [self.wait_report(since, timeout, event="action", action=a) for a in actions]

    # Reading the request log.

    def entries(self, since=0):
        return read_json_lines(self.log_path)[since:]

    def mark(self):
        """A position in the log: pass it as `since` to see only later requests."""
        return len(read_json_lines(self.log_path))

    def requests(self, path=None, since=0, port=None, method=None):
        """Logged requests, filtered. `path` matches the path without query when
        it has no "?", else the path and query exactly."""
        found = []
        for entry in self.entries(since):
            if "method" not in entry:  # a failed TLS handshake, not a request
                continue
            if port is not None and entry["port"] != port:
                continue
            if method is not None and entry["method"] != method:
                continue
            if path is not None:
                target = entry["path"] if "?" in path else entry["path"].split("?", 1)[0]
                if target != path:
                    continue
            found.append(entry)
        return found

    def wait_request(self, path, since=0, timeout=DEFAULT_TIMEOUT, port=None, where=None):
        def found():
            for entry in self.requests(path, since, port or self.port):
                if where is None or where(entry):
                    return entry
            return None

        return wait_until(found, timeout, f"a request for {path} at the cloud")

    def tls_failures(self, since=0):
        """Connections whose TLS handshake failed (the client refused the certificate)."""
        return [e for e in self.entries(since) if e.get("event") == "tls_failed"]

    def reports(self, since=0, port=None, **match):
        """Reports posted by pages, as dicts, whose fields equal `match`."""
        found = []
        for entry in self.requests("/_report", since, port or self.port, "POST"):
            report = entry.get("report")
            if isinstance(report, dict) and all(report.get(k) == v for k, v in match.items()):
                found.append(report)
        return found

    def wait_report(self, since=0, timeout=DEFAULT_TIMEOUT, port=None, **match):
        def found():
            reports = self.reports(since, port, **match)
            return reports[0] if reports else None

        return wait_until(found, timeout, f"a page report with {match}")


# -- the desktop session ---------------------------------------------------

# What a handler was started with, read before it opens anything itself: its
# descriptors and what each one is (the listing's own descriptor is gone by
# the time it is read, so it does not show).
DESCRIPTORS = r'''
def descriptors():
    found = {{}}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[fd] = os.readlink(f"/proc/self/fd/{{fd}}")
        except OSError:
            pass
    return found


FDS = descriptors()
'''

BROWSER_SCRIPT = r'''
import json, os, ssl, sys, time, urllib.error, urllib.parse, urllib.request
''' + DESCRIPTORS + r'''

LOG = {log!r}
MODE = {mode!r}
CERT = {cert!r}


def write(entry):
    entry["time"] = time.time()
    entry["pid"] = os.getpid()
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def get(url):
    """One GET without following redirects: status and Location, or the error."""
    context = ssl.create_default_context(cafile=CERT)
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))
    request = urllib.request.Request(url, headers={{"User-Agent": "PellixTestBrowser/1"}})
    try:
        with opener.open(request, timeout=10) as response:
            return {{"url": url, "status": response.status, "location": response.headers.get("Location")}}
    except urllib.error.HTTPError as error:
        return {{"url": url, "status": error.code, "location": error.headers.get("Location")}}
    except Exception as error:
        return {{"url": url, "error": str(error)}}


def play_user(uri, mode):
    """Goes through the sign-in as the user's browser would: the login page
    redirects to the program's loopback callback, which redirects back."""
    time.sleep(float(mode.get("delay", 0)))
    steps = [get(uri)]
    callback = steps[-1].get("location")
    if not callback or not callback.startswith("http://127.0.0.1:"):
        return steps
    parts = urllib.parse.urlsplit(callback)
    for extra in mode.get("before_callback", []):
        steps.append(get(f"{{parts.scheme}}://{{parts.netloc}}{{extra}}"))
    steps.append(get(callback))
    if mode.get("follow_signed_in") and steps[-1].get("location"):
        steps.append(get(steps[-1]["location"]))
    return steps


uri = sys.argv[1] if len(sys.argv) > 1 else ""
write({{"event": "open", "uri": uri, "argv": sys.argv[1:], "fds": FDS,
       "env": {{k: os.environ.get(k) for k in ("XDG_CACHE_HOME", "WEBKIT_DISABLE_COMPOSITING_MODE")}}}})
try:
    with open(MODE, encoding="utf-8") as f:
        mode = json.load(f)
except (OSError, ValueError):
    mode = {{}}
if mode.get("follow") and urllib.parse.urlsplit(uri).path == "/_op/login":
    write({{"event": "followed", "uri": uri, "steps": play_user(uri, mode)}})
'''

MAIL_SCRIPT = r'''
import json, os, sys, time
''' + DESCRIPTORS + r'''
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps({{"event": "open", "uri": sys.argv[1] if len(sys.argv) > 1 else "",
                         "argv": sys.argv[1:], "time": time.time(), "pid": os.getpid(), "fds": FDS}}) + "\n")
try:
    with open({mode!r}, encoding="utf-8") as f:
        mode = json.load(f)
except (OSError, ValueError):
    mode = {{}}
time.sleep(float(mode.get("stay", 0)))
sys.exit(int(mode.get("exit", 0)))
'''

DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={runtime}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    """Xvfb + openbox + a private session bus + a temporary XDG home; or, with
    display_server="wayland", a headless Weston (no Xwayland) in their place.
    With display_server="wayland-keyboard", Weston runs as a client of a
    private Xvfb instead of headless: its seat then has a real keyboard, fed
    by xdotool on that X server (wayland_key); programs still get Wayland
    alone.

    Under Wayland there is no xdotool: tests observe through the page, the
    cloud service, the session bus and the accessibility bus (accessibility.py),
    and the window methods below that speak X11 are not for them."""

    def __init__(self, root, screen="1920x1200x24", display_server="x11"):
        if display_server not in ("x11", "wayland", "wayland-keyboard"):
            raise HarnessError(f"unknown display server {display_server!r}")
        self.root = pathlib.Path(root)
        self.screen = screen
        self.display_server = display_server
        self.wayland_display = None
        self.home = self.root / "home"
        self.logs = self.root / "logs"
        self.runtime = self.root / "run"
        self.config = self.home / ".config"
        self.data = self.home / ".local" / "share"
        self.cache = self.home / ".cache"
        self.downloads = self.home / "Downloads"
        self.browser_log = self.logs / "browser.jsonl"
        self.mail_log = self.logs / "mail.jsonl"
        self.browser_mode = self.home / ".test-browser-mode.json"
        self.mail_mode = self.home / ".test-mail-mode.json"
        self.display = None
        self.bus_address = None
        self._services = []  # Xvfb, openbox, dbus-daemon, in start order
        self._processes = []  # what tests started

    # Setting up.

    def start(self):
        try:
            self._make_home()
            if self.display_server == "wayland":
                self._start_weston()
            elif self.display_server == "wayland-keyboard":
                self._start_xvfb()
                self._start_weston(backend="x11-backend.so")
            else:
                self._start_xvfb()
                self._start_window_manager()
            self._start_bus()
        except BaseException:
            self.stop()
            raise
        return self

    def _make_home(self):
        for folder in (self.home, self.logs, self.config, self.data / "applications", self.cache,
                       self.downloads, self.root / "bin", self.root / "dbus-services"):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        (self.config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        # The accessibility bus, started on demand inside this session.
        (self.root / "dbus-services" / "org.a11y.Bus.service").write_text(
            "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n")
        (self.config / "user-dirs.locale").write_text("C\n")
        self._install_handler("pellix-test-browser", "Test Browser",
                              BROWSER_SCRIPT.format(log=str(self.browser_log), mode=str(self.browser_mode),
                                                    cert=str(cert_path())),
                              ["x-scheme-handler/http", "x-scheme-handler/https"])
        self._install_handler("pellix-test-mail", "Test Mail",
                              MAIL_SCRIPT.format(log=str(self.mail_log), mode=str(self.mail_mode)),
                              ["x-scheme-handler/mailto"])
        (self.config / "mimeapps.list").write_text(textwrap.dedent("""\
            [Default Applications]
            x-scheme-handler/http=pellix-test-browser.desktop
            x-scheme-handler/https=pellix-test-browser.desktop
            x-scheme-handler/mailto=pellix-test-mail.desktop
            """))
        self.set_browser_mode({})
        self.set_mail_mode({})

    def _install_handler(self, name, title, script, mime_types):
        path = self.root / "bin" / f"{name}.py"
        path.write_text(script)
        desktop = self.data / "applications" / f"{name}.desktop"
        desktop.write_text(textwrap.dedent(f"""\
            [Desktop Entry]
            Type=Application
            Name={title}
            Exec={sys.executable} {path} %u
            MimeType={';'.join(mime_types)};
            NoDisplay=true
            Terminal=false
            """))

    def _start_xvfb(self, timeout=15.0):
        read_end, write_end = os.pipe()
        argv = ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
                "-noreset"]
        with open(self.logs / "xvfb.log", "wb") as log:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     pass_fds=(write_end,), start_new_session=True, env=self._base_env())
        os.close(write_end)
        self._services.append(popen)
        text = b""
        deadline = time.monotonic() + timeout
        try:
            while not text.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or popen.poll() is not None:
                    raise HarnessError("Xvfb did not start: " + (self.logs / "xvfb.log").read_text())
                ready, _, _ = select.select([read_end], [], [], remaining)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        raise HarnessError("Xvfb closed its display pipe: "
                                           + (self.logs / "xvfb.log").read_text())
                    text += chunk
        finally:
            os.close(read_end)
        self.display = ":" + text.decode().strip()

    def _start_weston(self, timeout=15.0, backend="headless-backend.so"):
        """A Weston with its desktop shell and no Xwayland, so a program that
        tried X11 would find no display at all: headless, or with the x11
        backend as a window on this session's Xvfb, whose keyboard and
        pointer become its seat."""
        width, height = self.screen.split("x")[:2]
        name = f"wayland-pellix-{os.getpid()}"
        argv = ["weston", f"--backend={backend}", f"--socket={name}", "--idle-time=0",
                f"--width={width}", f"--height={height}", "--no-config", f"--log={self.logs / 'weston.log'}"]
        env = self._base_env()
        if backend == "x11-backend.so":
            argv.append("--use-pixman")
            env["DISPLAY"] = self.display
        with open(self.logs / "weston.stderr", "wb") as log:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True, env=env)
        self._services.append(popen)
        socket_path = self.runtime / name

        def listening():
            if popen.poll() is not None:
                raise HarnessError("weston exited: " + _read(self.logs / "weston.stderr")
                                   + _read(self.logs / "weston.log"))
            return socket_path.exists() and "launching" in _read(self.logs / "weston.log")

        wait_until(listening, timeout, "weston to listen")
        self.wayland_display = name

    def _start_window_manager(self, timeout=15.0):
        with open(self.logs / "openbox.log", "wb") as log:
            popen = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     env=self.env(), start_new_session=True)
        self._services.append(popen)

        def managing():
            if popen.poll() is not None:
                raise HarnessError("openbox exited: " + (self.logs / "openbox.log").read_text())
            return self.run(["wmctrl", "-m"], check=False).returncode == 0

        wait_until(managing, timeout, "openbox to manage the display")

    def _start_bus(self, timeout=15.0):
        config = self.root / "dbus-session.conf"
        config.write_text(DBUS_CONFIG.format(runtime=self.runtime, services=self.root / "dbus-services"))
        popen = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=self._base_env(), start_new_session=True)
        self._services.append(popen)
        ready, _, _ = select.select([popen.stdout], [], [], timeout)
        line = popen.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("unix:"):
            raise HarnessError(f"dbus-daemon did not start: {line!r}")
        self.bus_address = line

    # Environment.

    def _base_env(self):
        return {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_DIRS": str(self.root / "xdg-config-dirs"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
        }

    def env(self, **extra):
        """The clean environment programs get: only the session's own variables.
        No accessibility bus and in-memory settings, so nothing outside the
        session is activated."""
        env = self._base_env()
        env["GSETTINGS_BACKEND"] = "memory"
        if self.display_server.startswith("wayland"):
            # Programs join the session's accessibility bus: it is how tests
            # press a window's title-bar buttons without xdotool.
            env.update({"WAYLAND_DISPLAY": self.wayland_display or "", "GDK_BACKEND": "wayland"})
        else:
            env.update({"DISPLAY": self.display or "", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"})
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, argv, check=True, timeout=DEFAULT_TIMEOUT, **extra_env):
        """Runs a short command in the session and returns the completed process."""
        result = subprocess.run([str(a) for a in argv], env=self.env(**extra_env), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    def spawn(self, argv, name=None, **extra_env):
        """Starts a program in the session; it is stopped when the session stops."""
        name = name or pathlib.Path(str(argv[0])).name
        taken = {p.name for p in self._processes}
        unique, n = name, 1
        while unique in taken:
            n += 1
            unique = f"{name}-{n}"
        process = Process(argv, self.env(**extra_env), self.logs, unique, cwd=self.home)
        self._processes.append(process)
        return process

    # The system browser and mail client.

    def set_browser_mode(self, mode):
        """How the test browser treats sign-in pages. {} only records; with
        {"follow": True} it requests the login URL, follows the cloud's
        redirect to the loopback callback and records every answer.
        Options: "before_callback": paths requested at the loopback listener
        first; "follow_signed_in": also load the page the callback sends it
        to; "delay": seconds to wait before starting."""
        self.browser_mode.write_text(json.dumps(mode))

    def set_mail_mode(self, mode):
        """How the test mail client ends: {"exit": 1} makes it fail after
        recording the address; {"stay": 10} keeps it open for 10 seconds
        first, as a mail client the user has not closed yet; {} succeeds."""
        self.mail_mode.write_text(json.dumps(mode))

    def browser_opened(self, since=0):
        """Addresses the system browser was asked to open, in order."""
        return [e["uri"] for e in read_json_lines(self.browser_log)[since:] if e["event"] == "open"]

    def browser_events(self, since=0):
        return read_json_lines(self.browser_log)[since:]

    def mail_opened(self, since=0):
        return [e["uri"] for e in read_json_lines(self.mail_log)[since:]]

    def mail_events(self, since=0):
        """The mail client's records: uri, argv, pid and the descriptors it
        was started with ("fds": number -> what it refers to)."""
        return read_json_lines(self.mail_log)[since:]

    def browser_mark(self):
        return len(read_json_lines(self.browser_log))

    def mail_mark(self):
        return len(read_json_lines(self.mail_log))

    def settle_handlers(self, timeout=DEFAULT_TIMEOUT):
        """Waits until no browser or mail handler (nor xdg-open) is running, so
        the handler logs are complete for everything launched so far."""
        markers = (str(self.root / "bin"), "xdg-open", "xdg-mime")

        def busy():
            for pid in pids_with_home(self.home):
                try:
                    cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
                except OSError:
                    continue
                if _alive(pid) and any(marker in cmdline for marker in markers):
                    return True
            return False

        wait_until(lambda: not busy(), timeout, "the URI handlers to finish")

    def wait_browser(self, predicate=lambda uri: True, since=0, timeout=DEFAULT_TIMEOUT):
        def found():
            return next((u for u in self.browser_opened(since) if predicate(u)), None)

        return wait_until(found, timeout, "the system browser to be asked to open an address")

    def wait_browser_followed(self, since=0, timeout=DEFAULT_TIMEOUT):
        def found():
            return next((e for e in self.browser_events(since) if e["event"] == "followed"), None)

        return wait_until(found, timeout, "the system browser to go through the sign-in")

    def wait_mail(self, predicate=lambda uri: True, since=0, timeout=DEFAULT_TIMEOUT):
        def found():
            return next((u for u in self.mail_opened(since) if predicate(u)), None)

        return wait_until(found, timeout, "the mail client to be asked to open an address")

    # The notification service (tests/e2e/notification_service.py).

    def start_bus_service(self, argv, name, what, timeout=DEFAULT_TIMEOUT):
        """Starts a helper that owns a name on the session bus and prints
        "ready" once it does; returns it when ready."""
        service = self.spawn(argv, name=name)

        def ready():
            if service.returncode() is not None:
                raise HarnessError(f"{what} did not start:\n" + service.stderr())
            return "ready" in service.stdout()

        wait_until(ready, timeout, f"{what} to own its name")
        return service

    def start_notification_service(self, timeout=DEFAULT_TIMEOUT):
        """Owns org.freedesktop.Notifications on the session bus until the test
        ends. It runs under the system's python3, which has GObject bindings."""
        self.notification_log = self.logs / "notifications.jsonl"
        return self.start_bus_service(["/usr/bin/python3", NOTIFICATION_SERVICE, self.notification_log],
                                      "notification-service", "the notification service", timeout)

    def start_tray_host(self, log, timeout=DEFAULT_TIMEOUT):
        """A panel's tray on the session bus (status_notifier.py watcher), which
        tray items register with (logged to `log`) and which tells them that
        it shows them. Returns the process: stopping it takes the tray away."""
        return self.start_bus_service(["/usr/bin/python3", STATUS_NOTIFIER, "watcher", log], "status-notifier",
                                      "the tray watcher", timeout)

    def notification_calls(self, since=0):
        """Every call the notification service got, in order."""
        return read_json_lines(self.notification_log)[since:]

    def notifications(self, since=0):
        """The notifications shown: id, summary, body, actions and hints."""
        return [e for e in self.notification_calls(since) if e.get("event") == "shown"]

    def wait_notification(self, since=0, timeout=DEFAULT_TIMEOUT, **match):
        def found():
            return next((n for n in self.notifications(since) if all(n.get(k) == v for k, v in match.items())),
                        None)

        return wait_until(found, timeout, f"a notification with {match}")

    def _notification_control(self, method, *args):
        self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                  "--object-path", "/org/freedesktop/Notifications",
                  "--method", f"org.pellix.TestNotifications.{method}", *args])

    def click_notification(self, notification_id, action="default"):
        """The user clicks the notification (ActionInvoked, then NotificationClosed)."""
        self._notification_control("Click", str(notification_id), action)

    def dismiss_notification(self, notification_id):
        self._notification_control("Dismiss", str(notification_id))

    def set_notification_mode(self, mode):
        """"normal", "silent" (Notify never answers) or "error" (Notify fails)."""
        self._notification_control("SetMode", mode)

    # Windows.

    def windows(self, name=None, pid=None, visible=True):
        """X window ids (ints) of top-level client windows matching a title
        regular expression, a process id, or both."""
        argv = ["xdotool", "search"]
        if name is not None and pid is not None:
            argv.append("--all")  # both conditions: xdotool's search takes either by default
        if visible:
            argv.append("--onlyvisible")
        if pid is not None:
            argv += ["--pid", pid]
        if name is not None:
            argv += ["--name", name]
        elif pid is None:
            argv += ["--name", ""]
        result = self.run(argv, check=False)
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, title, pid=None, timeout=DEFAULT_TIMEOUT, count=1):
        """Waits for `count` visible windows titled exactly `title`; returns their ids."""
        pattern = "^" + re.escape(title) + "$"

        def enough():
            found = self.windows(pattern, pid)
            return found if len(found) >= count else None

        return wait_until(enough, timeout, f"{count} window(s) titled {title!r}")

    def window_icons(self, window):
        """The window's icons as the window manager reads them (_NET_WM_ICON):
        (width, height, pixels as ARGB numbers row by row) for each."""
        out = self.run(["xprop", "-id", window, "-len", 1 << 22, "-notype", "-f", "_NET_WM_ICON", "32c",
                        " $0+", "_NET_WM_ICON"]).stdout
        values = [int(v) for v in re.findall(r"\d+", out.partition(" ")[2])]
        icons = []
        while len(values) >= 2:
            width, height = values[:2]
            icons.append((width, height, values[2:2 + width * height]))
            values = values[2 + width * height:]
        return icons

    def wm_class(self, window):
        """The window's WM_CLASS as (instance, class)."""
        out = self.run(["xprop", "-id", window, "-notype", "WM_CLASS"]).stdout
        return tuple(re.findall(r'"([^"]*)"', out))

    def bus_name_owner_pid(self, name):
        """The process id of the session bus connection that owns `name`, or None."""
        bus = ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method"]
        owner = self.run(bus + ["org.freedesktop.DBus.GetNameOwner", name], check=False)
        match = re.search(r"'(:[0-9.]+)'", owner.stdout)
        if not match:
            return None
        pid = self.run(bus + ["org.freedesktop.DBus.GetConnectionUnixProcessID", match.group(1)]).stdout
        return int(re.search(r"uint32 (\d+)", pid).group(1))

    def title(self, window):
        return self.run(["xdotool", "getwindowname", window]).stdout.rstrip("\n")

    def geometry(self, window):
        """(x, y, width, height) of the window's client area, from the X server."""
        out = self.run(["xwininfo", "-id", window]).stdout
        value = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("width", "Width"), ("height", "Height")):
            match = re.search(rf"^\s*{label}:\s*(-?\d+)", out, re.M)
            value[key] = int(match.group(1))
        return value["x"], value["y"], value["width"], value["height"]

    def mapped(self, window):
        result = self.run(["xwininfo", "-id", window], check=False)
        return result.returncode == 0 and "IsViewable" in result.stdout

    def focused(self):
        """The window the window manager has made active (_NET_ACTIVE_WINDOW),
        or None. (The X input focus itself sits on a child window of GTK's.)"""
        result = self.run(["xdotool", "getactivewindow"], check=False)
        return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else None

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", window])

    def key(self, window, *keys):
        """Types key chords (xdotool names, e.g. "ctrl+plus") into the window as
        real input: the window is activated first, so GTK does not treat the
        keys as synthetic."""
        self.activate(window)
        self.run(["xdotool", "key", "--clearmodifiers", *keys])

    def wayland_key(self, *keys):
        """Types key chords (xdotool names) on the keyboard of Weston's seat
        ("wayland-keyboard" sessions): real key events on the X server under
        Weston, which hands them to the Wayland window it has focused."""
        width, height = (int(v) for v in self.screen.split("x")[:2])
        self.run(["xdotool", "mousemove", width // 2, height // 2, "sleep", "0.2", "key", "--delay", "100",
                  *keys], DISPLAY=self.display)

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) relative to the window's client area."""
        self.activate(window)
        self.run(["xdotool", "mousemove", "--window", window, x, y, "click", button])

    def click_element(self, cloud, window, page, element):
        """Clicks an element of the page (by id) as the user would, with the
        pointer. The web view fills the bottom of the window (a menu bar may
        sit above it); the page's own zoom is taken to be 1."""
        [report] = cloud.run_actions(["rect:" + element], page=page)
        if not report["ok"]:
            raise AssertionError(f"cannot find {element!r}: {report['error']}")
        box = report["result"]
        _, _, _, height = self.geometry(window)
        top = height - box["innerHeight"]
        self.click(window, int(box["x"] + box["width"] / 2), int(top + box["y"] + box["height"] / 2))

    def close(self, window):
        """Asks the window manager to close the window, as the title-bar button does."""
        self.run(["wmctrl", "-i", "-c", hex(window)])

    def screenshot(self, path, window="root"):
        """The whole screen, or one window as it shows on it, as PNG."""
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run(["import", "-window", window, path])
        return path

    @staticmethod
    def colours(png, bottom=None):
        """How many pixels of the picture, or of its `bottom` rows, have each
        colour: (r, g, b) -> count."""
        crop = ["-gravity", "South", "-crop", f"0x{bottom}+0+0", "+repage"] if bottom else []
        rgb = subprocess.run(["convert", str(png), *crop, "-depth", "8", "rgb:-"], capture_output=True,
                             check=True).stdout
        return collections.Counter(zip(rgb[0::3], rgb[1::3], rgb[2::3]))

    # Tearing down.

    def stop_processes(self):
        for process in reversed(self._processes):
            process.stop()
        self._processes.clear()
        # Whatever they launched (handlers, web processes) and left behind;
        # the session's own services carry the same home and stay, with what
        # they run themselves (Weston's shell, say, without which it quits).
        services = set()
        for popen in self._services:
            services.add(popen.pid)
            services.update(descendants(popen.pid))
        terminate([pid for pid in pids_with_home(self.home) if pid not in services])

    def stop(self):
        self.stop_processes()
        for popen in reversed(self._services):
            if popen.poll() is None:
                popen.terminate()
                try:
                    popen.wait(5)
                except subprocess.TimeoutExpired:
                    popen.kill()
                    popen.wait()
            if popen.stdout:
                popen.stdout.close()
        self._services.clear()
        terminate(pids_with_home(self.home))


# -- test cases ------------------------------------------------------------


def studio_program():
    value = os.environ.get("PELLIX_STUDIO")
    return pathlib.Path(value) if value else build_dir() / "src" / "pellix-studio"


# The toolkit's and the web engine's libraries (and what only they bring): a
# process that loaded one of them paid for loading them all.
GUI_LIBRARIES = re.compile(r"lib(gtk-3|gdk-3|webkit2gtk-|javascriptcoregtk-|soup-3|ayatana-appindicator3|X11)\b")


def loader_trace(folder):
    """Environment that has the dynamic loader of every process started with
    it write the files it loads to `folder`/trace.<pid>."""
    return {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(pathlib.Path(folder) / "trace")}


def loaded_libraries(folder, pid):
    """The file names the loader of process `pid` loaded, by the trace that
    loader_trace asked for."""
    text = (pathlib.Path(folder) / f"trace.{pid}").read_text()
    return {pathlib.Path(name).name for name in re.findall(r"file=(\S+) \[\d+\];\s+(?:needed|dynamically)", text)}


def bare_window_program():
    value = os.environ.get("PELLIX_BARE_WINDOW")
    return pathlib.Path(value) if value else build_dir() / "tests" / "e2e" / "pellix-bare-window"


def artifacts_dir(name):
    folder = build_dir() / "e2e-artifacts" / name
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class TestCase(unittest.TestCase):
    """One desktop session and one cloud service per test class; every program
    a test starts is stopped after it. Logs and screenshots are copied to
    <build>/e2e-artifacts/<class>/ when the class ends."""

    desktop = None
    cloud = None
    display_server = "x11"  # "wayland": a headless Weston instead of Xvfb + openbox

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="pellix-e2e-"))
        cls.artifacts = artifacts_dir(cls.__name__)
        # A subclass whose own set-up fails after this one gets no tearDownClass;
        # a class clean-up still stops the session, so no service outlives it.
        cls.addClassCleanup(cls._tear_down_session)
        try:
            cls.desktop = Desktop(cls.root, display_server=cls.display_server).start()
            cls.cloud = Cloud(cls.root / "cloud").start()
        except BaseException:
            cls._tear_down_session()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._tear_down_session()
        super().tearDownClass()

    @classmethod
    def _tear_down_session(cls):
        try:
            if cls.desktop:
                cls.desktop.stop()
            if cls.cloud:
                cls.cloud.stop()
        finally:
            cls._keep_logs()
            if not os.environ.get("PELLIX_E2E_KEEP"):
                shutil.rmtree(cls.root, ignore_errors=True)
            cls.desktop = cls.cloud = None

    @classmethod
    def _keep_logs(cls):
        for folder in (cls.root / "logs", cls.root / "cloud"):
            if folder.is_dir():
                for item in folder.iterdir():
                    if item.is_file():
                        shutil.copy2(item, cls.artifacts / item.name)

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success
        if failed:
            try:
                self.desktop.screenshot(self.artifacts / f"{self._testMethodName}-failed.png")
            except Exception:
                pass
            for process in self.desktop._processes:
                sys.stderr.write(f"--- {process.name} stderr (last 3000 bytes) ---\n{process.stderr()[-3000:]}\n")
        self.desktop.stop_processes()
        super().tearDown()

    # Starting programs.

    def start_studio(self, *args, **env):
        """Starts the program with `args`, and `env` added to the session's environment."""
        program = studio_program()
        if not program.exists():
            self.fail(f"the program is not built: {program}")
        return self.desktop.spawn([program, *args], name="pellix-studio", **env)

    def launch_studio(self, **env):
        """Starts the program (with `env` added to its environment); returns
        it with the load report of its first page and the cloud log mark
        before it. The main window's X id is kept in self.main_window."""
        since = self.cloud.mark()
        program = self.start_studio(**env)
        load = self.cloud.wait_report(since, event="load", page="/")
        [self.main_window] = self.desktop.wait_window("Pellix Studio", pid=program.pid)
        return program, load, since

    def assert_page_stayed(self, load):
        """The page that reported `load` is still the window's document: a
        navigation it started was cancelled rather than carried out."""
        [report] = self.cloud.run_actions(["report"], page=load["page_id"])
        self.assertEqual(report["result"]["href"], load["href"])

    def start_bare_window(self, url, pin=True):
        program = bare_window_program()
        if not program.exists():
            self.fail(f"the bare window is not built: {program}")
        argv = [program, url] + ([cert_path()] if pin else [])
        return self.desktop.spawn(argv, name="bare-window")
