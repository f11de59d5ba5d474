#!/usr/bin/env python3
"""The local cloud service: a stand-in for the cloud studio on 127.0.0.1.

It serves the studio page that exercises the desktop program, the sign-in
routes the program relies on, the update feed and its packages, and a few
plain pages for the end-to-end tests. Every request is written to a log as
one JSON line (flushed at once) so that tests can watch what the program did.

The same service also listens on a second port: that is another origin, a
"foreign" site for links, frames and pages that must not reach the program's
page commands.

In bench mode (--bench DIR, the repository's bench/ folder after its set-up
step) the studio's address serves a heavy third-party application instead of
the studio page, with its files under "/vs/", so the program loads it
unchanged; every other route stays as it is.

Python standard library only.
"""

import argparse
import base64
import hashlib
import html
import http.server
import json
import pathlib
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

DEFAULT_PORT = 47443
DEFAULT_FOREIGN_PORT = 47444
DESKTOP_COOKIE = "__Host-pellix_op_desktop"
SESSION_COOKIE = "__Host-pellix_session"
SUPPORT_MAIL = "support@pellix.app"
COMMAND_POLL_SECONDS = 5

ROOT = pathlib.Path(__file__).resolve().parent
PAGE_SCRIPT = (ROOT / "studio_page.js").read_text(encoding="utf-8")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def challenge_of(verifier):
    """S256 challenge of a verifier: SHA-256 of its ASCII text, base64url without padding."""
    return b64url(hashlib.sha256(verifier.encode("ascii", "replace")).digest())


def parse_cookies(header):
    """Cookie header -> dict of the first value of each name."""
    cookies = {}
    for part in (header or "").split(";"):
        name, sep, value = part.strip().partition("=")
        if sep and name not in cookies:
            cookies[name] = value
    return cookies


class RequestLog:
    """JSON lines, one per request, flushed as they come so readers see them at once."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self._file is None:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


class SignIns:
    """Codes handed out by the login route, each bound to the challenge it came with."""

    def __init__(self):
        self._lock = threading.Lock()
        self._codes = {}
        self._sessions = set()

    def issue(self, challenge, state, port):
        code = secrets.token_urlsafe(24)
        with self._lock:
            self._codes[code] = {"challenge": challenge, "state": state, "port": port}
        return code

    def redeem(self, code, verifier):
        """One-time: a code is gone after its first use, right or wrong."""
        with self._lock:
            grant = self._codes.pop(code, None)
        if grant is None or verifier is None:
            return None
        if not secrets.compare_digest(challenge_of(verifier), grant["challenge"]):
            return None
        session = secrets.token_urlsafe(24)
        with self._lock:
            self._sessions.add(session)
        return session

    def signed_in(self, session):
        with self._lock:
            return session in self._sessions


class Commands:
    """Actions queued by tests for pages to run. A page long-polls for the
    actions addressed to its own id (which it reports with everything it
    posts); this is how a test makes a loaded page act by itself, as page
    script rather than as a user. Each page's actions are kept in order and
    never taken away: the page asks for those after the last one it has, so
    an answer lost on the way is simply asked for again."""

    def __init__(self):
        self._ready = threading.Condition()
        self._queues = {}

    def put(self, page_id, actions):
        with self._ready:
            self._queues.setdefault(page_id, []).extend(actions)
            self._ready.notify_all()

    def after(self, page_id, known, timeout):
        """(count of actions so far, those past the first `known`), waiting
        up to `timeout` seconds for some to arrive."""
        deadline = time.monotonic() + timeout
        with self._ready:
            while True:
                queue = self._queues.get(page_id, [])
                remaining = deadline - time.monotonic()
                if len(queue) > known or remaining <= 0:
                    return len(queue), queue[known:]
                self._ready.wait(remaining)


class Service:
    """State shared by both listeners."""

    def __init__(self, args):
        self.port = args.port
        self.foreign_port = args.foreign_port
        self.packages = pathlib.Path(args.packages).resolve() if args.packages else None
        self.log = RequestLog(args.log)
        self.sign_ins = SignIns()
        self.commands = Commands()
        self.quiet = args.quiet
        # A status the cloud origin answers everything but the control routes
        # with (an outage behind a gateway, say); None when it is healthy.
        self.outage = args.outage
        self.bench = BenchApp(pathlib.Path(args.bench)) if args.bench else None

    def origin(self, port):
        return f"https://127.0.0.1:{port}"


STYLE = ("<style>body{font-family:sans-serif;margin:1.5em;max-width:60em}"
         "pre{white-space:pre-wrap;word-break:break-all;font-size:small}"
         "button{margin:0.2em}</style>")


def page(title, body, script=True, head=""):
    tag = f"<script>{PAGE_SCRIPT}</script>" if script else ""
    return (
        "<!doctype html><html><head><meta charset='utf-8'>"
        f"<title>{html.escape(title)}</title>{STYLE}{head}{tag}</head>"
        f"<body data-page='{html.escape(title)}'>{body}</body></html>"
    )


class BenchApp:
    """The benchmark's page: a code editor from the npm registry (bench/
    node_modules) holding a large document, with the studio page's script and
    the benchmark's own (bench/page/editor.js) beside it."""

    TYPES = {".js": "text/javascript", ".css": "text/css", ".ttf": "font/ttf", ".json": "application/json",
             ".svg": "image/svg+xml", ".html": "text/html; charset=utf-8"}

    def __init__(self, folder):
        self.files = (folder / "node_modules" / "monaco-editor" / "min" / "vs").resolve()
        if not (self.files / "loader.js").is_file():
            raise SystemExit(f"cloud_service: no editor under {self.files}: run bench/setup first")
        self.script = (folder / "page" / "editor.js").read_text(encoding="utf-8")

    def page(self):
        head = ("<style>html,body{margin:0;height:100%;overflow:hidden}body{display:flex;flex-direction:column}"
                "#bar{font:13px sans-serif;padding:4px 8px;display:flex;gap:12px;align-items:center}"
                "#spinner{width:12px;height:12px;background:#50a06e}#editor{flex:1;min-height:0}</style>"
                "<link rel='stylesheet' data-name='vs/editor/editor.main' href='/vs/editor/editor.main.css'>"
                f"<script>{PAGE_SCRIPT}</script><script src='/vs/loader.js'></script>")
        body = ("<div id='bar'><b>Pellix Studio (bench)</b><span id='clock'></span><span id='spinner'></span>"
                "<span id='log' hidden></span></div><div id='editor'></div>"
                f"<script>{self.script}</script>")
        return ("<!doctype html><html><head><meta charset='utf-8'><title>Pellix Studio</title>"
                f"{head}</head><body data-page='bench'>{body}</body></html>")

    def file(self, rest):
        """(bytes, content type) of a file of the editor, None outside it."""
        path = (self.files / urllib.parse.unquote(rest)).resolve()
        if not path.is_relative_to(self.files) or not path.is_file():
            return None
        return path.read_bytes(), self.TYPES.get(path.suffix, "application/octet-stream")


def studio_body(service, port, signed_in):
    own = service.origin(port)
    foreign = service.origin(service.foreign_port) if service.foreign_port else "https://example.invalid"
    mail = f"mailto:{SUPPORT_MAIL}?subject=Help&body=Hello%20there"
    state = "signed in" if signed_in else "not signed in"
    which = "cloud" if port == service.port else "foreign"

    def button(action, label):
        return f"<button data-action='{html.escape(action)}'>{html.escape(label)}</button>"

    def attach(name):
        return f"/attach?name={urllib.parse.quote(name)}"

    return f"""
<h1>Pellix Studio (local cloud)</h1>
<p>Origin: <code id='origin'>{own}</code> ({which}) &middot; <span id='session'>{state}</span></p>
<p>User agent: <code id='ua'></code></p>
<p>Window: <code id='size'></code> &middot; bridge: <code id='bridge'></code></p>
<h2>Notifications</h2>
<p>{button('invoke:{"cmd":"notice_permission","args":{"ask":true}}', "Ask permission")}
{button('invoke:{"cmd":"notice_show","args":{"title":"Render finished","body":"Scene 1 is ready","link":"#c-scene-1"}}', "Show notification")}
{button('invoke:{"cmd":"app_updated","args":{}}', "Update installed?")}
{button('invoke:{"cmd":"app_restart","args":{}}', "Restart into update")}</p>
<h2>Windows</h2>
<p>{button("open:/page/other", "window.open same origin")}
{button("open:" + foreign + "/page/other", "window.open foreign")}
{button("open-none", "window.open()")}
{button("open-href:/page/other?via=href", "window.open() then location.href")}</p>
<h2>Downloads</h2>
<p><a id='dl-attr' href='/files/report.bin' download='Quarterly report.pdf'>download attribute</a> &middot;
<a id='dl-report' href='{attach("Quarterly report.pdf")}'>Quarterly report.pdf</a> &middot;
<a id='dl-env' href='{attach(".env")}'>.env</a> &middot;
<a id='dl-slashes' href='{attach("a/b" + chr(92) + "c.txt")}'>a/b\\c.txt</a> &middot;
<a id='dl-tar' href='{attach("archive.tar.gz")}'>archive.tar.gz</a> &middot;
<a id='dl-export' href='/export'>export (no name)</a></p>
<h2>Links</h2>
<p><a id='sign-in' href='/_op/login'>Sign in</a> &middot;
<a id='support' href='{mail}'>Mail support</a> &middot;
<a id='foreign' href='{foreign}/page/other'>Foreign page</a> &middot;
<a id='blank-same' href='/page/other' target='_blank'>Same origin, new window</a></p>
<h2>Files and clipboard</h2>
<p><input type='file' id='upload-file'> &middot; <input id='clip' value='copied in the studio'>
&middot; <input id='paste' value=''></p>
<p><button id='paste-text' data-action='clipboard-read-text'>Paste text</button>
<button id='paste-any' data-action='clipboard-read'>Paste</button>
<button id='record' data-action='media:{{"audio":true,"video":true}}'>Record a voice-over</button>
<button id='record-screen' data-action='media:{{"display":true}}'>Share the screen</button></p>
<p><textarea id='notes' spellcheck='true' rows='2' cols='40'
 style='font: 20px monospace; padding: 4px; margin: 0'></textarea></p>
<h2>Frames</h2>
<p>{button("iframe:" + foreign + "/page/frame", "Cross-origin frame")}
{button("iframe:data:text/html,<p>data frame</p>", "data: frame")}</p>
<div id='frames'></div>
<h2>Log</h2>
<pre id='log'></pre>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PellixLocalCloud/1"

    def version_string(self):
        return self.server_version

    # -- plumbing ---------------------------------------------------------

    @property
    def service(self):
        return self.server.service

    @property
    def port(self):
        return self.server.server_address[1]

    def log_message(self, fmt, *args):
        if not self.service.quiet:
            sys.stderr.write("cloud_service: %s %s\n" % (self.port, fmt % args))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body):
        entry = {
            "time": time.time(),
            "port": self.port,
            "origin": self.service.origin(self.port),
            "method": self.command,
            "path": self.path,
            "user_agent": self.headers.get("User-Agent", ""),
            "cookie": self.headers.get("Cookie", ""),
            "headers": {k: v for k, v in self.headers.items()},
        }
        if body:
            text = body.decode("utf-8", "replace")
            entry["body"] = text
            try:
                entry["report"] = json.loads(text)
            except ValueError:
                pass
        self.service.log.write(entry)

    def send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, location, status=303):
        self.send(status, "", content_type=None, headers=[("Location", location)])

    # -- dispatch ---------------------------------------------------------

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/_control/commands" and self.command == "POST":
            return self.queue_commands(query, body)
        if url.path == "/_control/outage" and self.command == "POST":
            return self.set_outage(body)
        if self.service.outage and self.port == self.service.port:
            status = self.service.outage
            return self.send(status, page("Unavailable", f"<h1>{status}</h1><p>The studio is unavailable.</p>",
                                          script=False))
        route = ROUTES.get(url.path)
        if route is not None:
            return route(self, query)
        for prefix, prefixed in PREFIX_ROUTES:
            if url.path.startswith(prefix):
                return prefixed(self, url.path[len(prefix):], query)
        self.send(404, page("Not found", "<p>Not found</p>"))

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = handle_any

    # -- routes -----------------------------------------------------------

    def studio(self, query):
        if self.service.bench is not None and self.port == self.service.port:
            return self.send(200, self.service.bench.page())
        session = parse_cookies(self.headers.get("Cookie")).get(SESSION_COOKIE)
        signed_in = bool(session) and self.service.sign_ins.signed_in(session)
        self.send(200, page("Pellix Studio", studio_body(self.service, self.port, signed_in)))

    def report(self, query):
        # The body was logged already; the answer carries nothing.
        self.send(204, content_type=None)

    def next_commands(self, query):
        """Long poll: {"next": n, "actions": [...]} with the page's actions past
        the first "after" ones, or none after a while."""
        page_id = (query.get("page") or [""])[-1]
        known = (query.get("after") or ["0"])[-1]
        if not page_id or not known.isdigit():
            return self.send(400, "expected page=<id>&after=<count>\n", "text/plain")
        count, actions = self.service.commands.after(page_id, int(known), COMMAND_POLL_SECONDS)
        self.send(200, json.dumps({"next": count, "actions": actions}), "application/json")

    def queue_commands(self, query, body):
        """Tests queue actions here: {"page": page id, "actions": [...]}."""
        try:
            request = json.loads(body or b"null")
            target = request["page"]
            actions = request["actions"]
            if not isinstance(target, str) or not all(isinstance(a, str) for a in actions):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            return self.send(400, "expected {\"page\": text, \"actions\": [text...]}\n", "text/plain")
        self.service.commands.put(target, list(actions))
        self.send(204, content_type=None)

    def set_outage(self, body):
        """Tests start or end an outage here: {"status": 502} or {"status": null}."""
        try:
            status = json.loads(body or b"null")["status"]
            if status is not None and not (isinstance(status, int) and 400 <= status <= 599):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            return self.send(400, "expected {\"status\": 400..599 or null}\n", "text/plain")
        self.service.outage = status
        self.send(204, content_type=None)

    def echo(self, query):
        answer = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "cookies": parse_cookies(self.headers.get("Cookie")),
        }
        self.send(200, json.dumps(answer), "application/json")

    def login(self, query):
        """The login page. A desktop sign-in (the three desktop parameters)
        goes straight back to the program's loopback callback with a fresh
        code: the user counts as signed in here already. The optional
        "outcome" parameter lets a test ask for a failing answer."""
        port = (query.get("desktop") or [""])[-1]
        state = (query.get("desktop_state") or [""])[-1]
        challenge = (query.get("desktop_challenge") or [""])[-1]
        if not (port.isdigit() and state and challenge):
            return self.send(200, page("Sign in", "<h1>Sign in</h1><p>Sign in to Pellix Studio.</p>"))
        outcome = (query.get("outcome") or ["ok"])[-1]
        code = self.service.sign_ins.issue(challenge, state, port)
        pairs = {
            "ok": [("state", state), ("code", code)],
            "error": [("state", state), ("error", "access_denied")],
            "stale": [("state", "stale-" + state), ("code", code)],
            "empty-code": [("state", state), ("code", "")],
        }.get(outcome, [("state", state), ("code", code)])
        target = f"http://127.0.0.1:{int(port)}/callback?" + urllib.parse.urlencode(pairs)
        self.redirect(target)

    def app_signed_in(self, query):
        self.send(200, page("Signed in", "<h1>You are signed in</h1><p>Return to Pellix Studio.</p>"))

    def app_signin(self, query):
        code = (query.get("code") or [""])[-1]
        verifier = parse_cookies(self.headers.get("Cookie")).get(DESKTOP_COOKIE)
        session = self.service.sign_ins.redeem(code, verifier)
        if session is None:
            return self.send(403, page("Sign-in refused", "<h1>sign-in refused</h1>"))
        cookie = f"{SESSION_COOKIE}={session}; Path=/; Secure; HttpOnly; SameSite=Lax"
        self.send(200, page("Signed in", "<h1>signed in</h1><p><a href='/'>Back to the studio</a></p>"),
                  headers=[("Set-Cookie", cookie)])

    def desktop_window(self, query):
        # The program cancels this navigation; reaching here means it did not.
        self.send(404, page("Not for the service", "<p>This route belongs to the desktop program.</p>"))

    def attach(self, query):
        """A download with the name given in "name" (Content-Disposition: attachment)."""
        name = (query.get("name") or ["download"])[-1]
        quoted = urllib.parse.quote(name, safe="")
        fallback = name.encode("ascii", "replace").decode("ascii").replace("\\", "\\\\").replace('"', '\\"')
        disposition = f"attachment; filename=\"{fallback}\"; filename*=UTF-8''{quoted}"
        body = f"Contents of {name}\n"
        self.send(200, body, "application/octet-stream", headers=[("Content-Disposition", disposition)])

    def broken(self, query):
        """An attachment whose connection drops halfway: the download fails."""
        name = (query.get("name") or ["broken.bin"])[-1]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", "100000")
        self.send_header("Content-Disposition", f"attachment; filename*=UTF-8''{urllib.parse.quote(name, safe='')}")
        self.end_headers()
        self.wfile.write(b"only the start\n")
        self.wfile.flush()
        self.close_connection = True
        # Drop the connection outright rather than end it cleanly.
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def slow(self, query):
        """An attachment that trickles in for half a minute: a download still
        under way when a test acts."""
        name = (query.get("name") or ["slow.bin"])[-1]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(64 * 1024 * 100))
        self.send_header("Content-Disposition", f"attachment; filename*=UTF-8''{urllib.parse.quote(name, safe='')}")
        self.end_headers()
        self.close_connection = True
        try:
            for _ in range(100):
                self.wfile.write(b"x" * 64 * 1024)
                self.wfile.flush()
                time.sleep(0.3)
        except OSError:
            pass

    def endless_body(self, most):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = bytes(range(256)) * 4096
        sent = 0
        try:
            while sent < most:
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            pass

    def announced_body(self, length, seconds):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        time.sleep(seconds)

    def redirect_to(self, query):
        """Sends the requester on to "to" (any address)."""
        target = (query.get("to") or ["/"])[-1]
        self.redirect(target, int((query.get("status") or ["303"])[-1]))

    def plain_page(self, rest, query):
        """A plain page; each "button" parameter adds a button (id b0, b1, ...)
        that runs that action, and "fill" makes the first fill the page, so a
        click anywhere in a small frame of it presses it."""
        name = html.escape(rest or "page")
        fill = " style='position:fixed;left:0;top:0;width:100%;height:100%;margin:0'"
        buttons = "".join(f"<button id='b{i}' data-action='{html.escape(action)}'{fill if i == 0 and 'fill' in query else ''}>"
                          f"{html.escape(action)}</button>" for i, action in enumerate(query.get("button", [])))
        self.send(200, page(f"Page {name}", f"{buttons}<h1>Page {name}</h1><p id='origin'></p>"))

    def files(self, rest, query):
        """Downloadable bytes without a suggested name (the URL's last segment names them)."""
        self.send(200, f"file {rest}\n", "application/octet-stream")

    def export(self, query):
        self.send(200, "exported\n", "application/octet-stream")

    def bench_file(self, rest, query):
        found = self.service.bench.file(rest) if self.service.bench is not None else None
        if found is None:
            return self.send(404, "not found\n", "text/plain")
        self.send(200, found[0], found[1])

    def download(self, rest, query):
        """The update feed and its packages: files of the packages folder, 404 when absent
        (204 No Content for an absent latest.json: no update). Two hostile packages
        are always there: "endless.tar.gz", a body without a length that goes on as
        fast as the connection takes it (up to 768 MiB, so that a client without a
        limit cannot take all the machine's memory), and "announced-huge.tar.gz",
        which announces 4 GiB and then sends nothing for a minute."""
        folder = self.service.packages
        rest = urllib.parse.unquote(rest)
        if rest == "endless.tar.gz":
            return self.endless_body(768 << 20)
        if rest == "announced-huge.tar.gz":
            return self.announced_body(4 << 30, 60)
        if folder is None or not rest or "/" in rest or rest.startswith("."):
            return self.send(404, "not found\n", "text/plain")
        path = folder / rest
        try:
            data = path.read_bytes()
        except OSError:
            # A feed without a manifest offers no update, as a real feed does with 204.
            if rest == "latest.json":
                return self.send(204, content_type=None)
            return self.send(404, "not found\n", "text/plain")
        kind = "application/json" if rest.endswith(".json") else "application/octet-stream"
        self.send(200, data, kind)


ROUTES = {
    "/": Handler.studio,
    "/_report": Handler.report,
    "/_commands": Handler.next_commands,
    "/echo": Handler.echo,
    "/_op/login": Handler.login,
    "/_op/app-signed-in": Handler.app_signed_in,
    "/_op/app-signin": Handler.app_signin,
    "/_pellix_desktop/window": Handler.desktop_window,
    "/attach": Handler.attach,
    "/export": Handler.export,
    "/broken": Handler.broken,
    "/slow": Handler.slow,
    "/redirect": Handler.redirect_to,
}

PREFIX_ROUTES = [
    ("/page/", Handler.plain_page),
    ("/files/", Handler.files),
    ("/download/", Handler.download),
    ("/vs/", Handler.bench_file),
]


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, service):
        self.context = context
        self.service = service
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake happens in the request's own thread, so one slow
        # client never holds up the others.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
        except (ssl.SSLError, OSError) as error:
            # Logged too: a client that does not trust the certificate shows here.
            port = self.server_address[1]
            self.service.log.write({"time": time.time(), "port": port, "origin": self.service.origin(port),
                                    "event": "tls_failed", "error": str(error)})
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Clients that drop connections are normal here; anything else is printed.
        kind = sys.exc_info()[0]
        if kind and issubclass(kind, (ConnectionError, ssl.SSLError, TimeoutError, socket.timeout)):
            return
        super().handle_error(request, client_address)


def ensure_certificate(cert, key):
    """Makes a certificate for 127.0.0.1 when none is there yet (the build makes
    one for dev builds; this covers running the service on its own)."""
    if cert.exists() and key.exists():
        return
    cert.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "3650", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def parse_args(argv):
    repo = ROOT.parent
    default_dir = repo / "build" / "dev" / "dev-cloud"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port of the cloud origin")
    parser.add_argument("--foreign-port", type=int, default=DEFAULT_FOREIGN_PORT,
                        help="port of the second (foreign) origin; 0 for none")
    parser.add_argument("--cert", default=None, help="certificate PEM (default: build/dev/dev-cloud/cert.pem)")
    parser.add_argument("--key", default=None, help="private key PEM (default: beside the certificate)")
    parser.add_argument("--log", default=None, help="file that receives one JSON line per request")
    parser.add_argument("--packages", default=None, help="folder served under /download/ (update feed)")
    parser.add_argument("--quiet", action="store_true", help="no access lines on standard error")
    parser.add_argument("--outage", type=int, default=None, metavar="STATUS",
                        help="start with an outage: the cloud origin answers this status (see /_control/outage)")
    parser.add_argument("--bench", default=None, metavar="DIR",
                        help="bench mode: the studio's address serves the heavy page of DIR (bench/)")
    args = parser.parse_args(argv)
    cert = pathlib.Path(args.cert) if args.cert else default_dir / "cert.pem"
    args.cert = cert
    args.key = pathlib.Path(args.key) if args.key else cert.parent / "key.pem"
    return args


def serve(args):
    ensure_certificate(args.cert, args.key)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(args.cert), str(args.key))
    service = Service(args)
    servers = [TlsServer(("127.0.0.1", args.port), context, service)]
    if args.foreign_port:
        servers.append(TlsServer(("127.0.0.1", args.foreign_port), context, service))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    ports = ", ".join(service.origin(s.server_address[1]) for s in servers)
    print(f"cloud_service: listening on {ports}", flush=True)
    try:
        while any(t.is_alive() for t in threads):
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        serve(args)
    except OSError as error:
        print(f"cloud_service: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
