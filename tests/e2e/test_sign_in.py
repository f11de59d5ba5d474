"""The desktop sign-in as the user goes through it: the studio page asks for
it, the system browser shows the cloud's login, the cloud sends the browser
to the program's loopback callback, and the window comes back signed in."""

import base64
import hashlib
import os
import pathlib
import re
import socket
import ssl
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import harness

USER_AGENT_TOKEN = "PellixStudioDesktop/1"
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"
# The program gives each loopback request this long to arrive.
READ_LIMIT = 5.0
# Connections the program reads at once; past them it closes the oldest.
CONNECTIONS_READ_AT_ONCE = 64


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class SignInTest(harness.TestCase):
    def test_sign_in_through_the_system_browser(self):
        program, load, since = self.launch_studio()
        self.desktop.set_browser_mode({"follow": True, "before_callback": ["/favicon.ico"],
                                       "follow_signed_in": True})
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login?next=%2Fprojects&desktop=1"], page=load["page_id"])

        # The browser got the login page with the three desktop parameters.
        opened = self.desktop.wait_browser(since=browser)
        url = urllib.parse.urlsplit(opened)
        self.assertEqual((url.scheme + "://" + url.netloc, url.path), (self.cloud.origin, "/_op/login"))
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        self.assertEqual([name for name, _ in pairs], ["next", "desktop", "desktop_state", "desktop_challenge"])
        query = dict(pairs)
        self.assertEqual(query["next"], "/projects")
        self.assertRegex(query["desktop"], r"^[1-9][0-9]*$")
        self.assertRegex(query["desktop_state"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(query["desktop_challenge"], r"^[A-Za-z0-9_-]{43}$")

        # It went through the loopback listener: the stray request first got
        # 400, the callback 303 on to the cloud's signed-in page.
        steps = self.desktop.wait_browser_followed(since=browser)["steps"]
        port = query["desktop"]
        self.assertEqual([(s["status"], (s.get("location") or "").split("?")[0]) for s in steps], [
            (303, f"http://127.0.0.1:{port}/callback"),
            (400, ""),
            (303, self.cloud.url("/_op/app-signed-in")),
            (200, ""),
        ])
        code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(steps[0]["location"]).query))["code"]

        # The window comes to the app-signin page with the code, carrying the
        # verifier of the challenge in its cookie; the cloud signs it in.
        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        request = self.cloud.requests("/_op/app-signin", since)[0]
        self.assertEqual(request["path"], "/_op/app-signin?" + urllib.parse.urlencode({"code": code}))
        self.assertTrue(request["user_agent"].endswith(USER_AGENT_TOKEN))
        verifier = harness.parse_cookies(request["cookie"])["__Host-pellix_op_desktop"]
        self.assertEqual(challenge_of(verifier), query["desktop_challenge"])
        # The navigation to the login route itself never reached the cloud from the window.
        self.assertEqual([e for e in self.cloud.requests("/_op/login", since)
                          if e["user_agent"].endswith(USER_AGENT_TOKEN)], [])
        harness.wait_until(lambda: self.desktop.focused() == self.main_window, what="the window to have focus")

        # Signed in for good: the studio page now comes with the session.
        mark = self.cloud.mark()
        self.cloud.run_actions(["nav:/"], page=signed["page_id"])
        studio = self.cloud.wait_request("/", mark)
        self.assertIn("__Host-pellix_session", harness.parse_cookies(studio["cookie"]))

    def login_query(self, uri):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(uri).query, keep_blank_values=True))

    def listener_refuses(self, port):
        try:
            with socket.create_connection(("127.0.0.1", int(port)), timeout=2):
                return False
        except OSError:
            return True

    def test_a_newer_sign_in_replaces_the_waiting_one(self):
        program, load, since = self.launch_studio()
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login?attempt=1"], page=load["page_id"])
        first = self.login_query(self.desktop.wait_browser(since=browser))
        self.assertFalse(self.listener_refuses(first["desktop"]))

        # The user asks again before finishing: the first listener closes and
        # the browser goes through the second sign-in.
        self.desktop.set_browser_mode({"follow": True})
        mark = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login?attempt=2"], page=load["page_id"])
        second = self.login_query(self.desktop.wait_browser(since=mark))
        self.assertEqual(second["attempt"], "2")
        self.assertNotEqual(second["desktop_state"], first["desktop_state"])
        self.assertNotEqual(second["desktop_challenge"], first["desktop_challenge"])
        harness.wait_until(lambda: self.listener_refuses(first["desktop"]), what="the first listener to close")

        steps = self.desktop.wait_browser_followed(since=mark)["steps"]
        self.assertEqual([s["status"] for s in steps], [303, 303])
        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        # An aborted sign-in says nothing.
        self.assertNotIn("cloud_sign_in_failed", program.stderr())

    def test_a_wrong_callback_is_refused_and_the_wait_goes_on(self):
        program, load, since = self.launch_studio()
        self.desktop.set_browser_mode({"follow": True})
        browser = self.desktop.browser_mark()
        # The page's own query pairs reach the cloud's login: this one makes
        # it send the browser back with a state the program never made.
        self.cloud.run_actions(["nav:/_op/login?outcome=stale"], page=load["page_id"])
        opened = self.desktop.wait_browser(since=browser)
        steps = self.desktop.wait_browser_followed(since=browser)["steps"]
        self.assertEqual([s["status"] for s in steps], [303, 400])
        self.assert_page_stayed(load)

        # The same listener still waits: the right callback signs the window in.
        query = self.login_query(opened)
        query["outcome"] = "ok"
        status, callback = redirect_of(self.cloud.url("/_op/login?" + urllib.parse.urlencode(query)))
        self.assertEqual(status, 303)
        self.assertTrue(callback.startswith(f"http://127.0.0.1:{query['desktop']}/callback?"))
        self.assertEqual(redirect_of(callback), (303, self.cloud.url("/_op/app-signed-in")))
        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        self.assertNotIn("cloud_sign_in_failed", program.stderr())

    def test_malformed_requests_at_the_listener_get_400_and_the_wait_goes_on(self):
        program, load, since = self.launch_studio()
        self.desktop.set_browser_mode({})  # the test plays the browser itself
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login"], page=load["page_id"])
        opened = self.desktop.wait_browser(since=browser)
        query = self.login_query(opened)
        port, state = int(query["desktop"]), query["desktop_state"]
        host = f"Host: 127.0.0.1:{port}\r\n"
        bad = {
            "duplicated state": f"GET /callback?state={state}&state={state}&code=abc HTTP/1.1\r\n{host}\r\n",
            "wrong host": f"GET /callback?state={state}&code=abc HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
            # Reading stops at 8193 bytes, before the Host line.
            "9000 bytes of headers": (f"GET /callback?state={state}&code=abc HTTP/1.1\r\n"
                                      f"X-Padding: {'a' * 9000}\r\n{host}\r\n"),
            # Answered once the 5-second read limit has passed.
            "headers never finished": f"GET /callback?state={state}&code=abc HTTP/1.1\r\n{host}",
            "silent connection": "",
        }
        for name, request in bad.items():
            with self.subTest(name):
                self.assertEqual(exchange(port, request.encode()), BAD_REQUEST)

        # The browser's callback still signs the window in.
        status, callback = redirect_of(opened)
        self.assertEqual(status, 303)
        self.assertEqual(exchange(port, callback_request(callback)),
                         b"HTTP/1.1 303 See Other\r\nLocation: " + self.cloud.url("/_op/app-signed-in").encode()
                         + b"\r\nConnection: close\r\n\r\n")
        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        harness.wait_until(lambda: self.listener_refuses(port), what="the listener to close")
        self.assertEqual(program.stderr(), "")

    def test_a_refused_cookie_write_ends_the_sign_in(self):
        # A test build's hook has the web view's cookie store refuse the write.
        since = self.cloud.mark()
        program = self.desktop.spawn([harness.studio_program()], name="pellix-studio",
                                     PELLIX_TEST_COOKIE_STORE="refuse")
        load = self.cloud.wait_report(since, event="load", page="/")
        self.desktop.set_browser_mode({"follow": True})
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login"], page=load["page_id"])

        # The browser is sent on as usual; the window is not.
        steps = self.desktop.wait_browser_followed(since=browser)["steps"]
        self.assertEqual([s["status"] for s in steps], [303, 303])
        # The store's own error: the request was cancelled before its answer.
        program.wait_stderr("^cloud_sign_in_failed: ")
        self.assertEqual(program.stderr(), "cloud_sign_in_failed: Operation was cancelled\n")
        self.assertEqual(self.cloud.requests("/_op/app-signin", since), [])
        self.assert_page_stayed(load)
        self.assertTrue(program.running())

    def test_a_window_gone_before_the_callback_is_reported(self):
        program, load, since = self.launch_studio()
        main = set(self.desktop.windows("^Pellix Studio$", program.pid))
        route = "/_pellix_desktop/window?u=" + urllib.parse.quote(self.cloud.url("/page/extra"), safe="")
        self.cloud.run_actions(["nav:" + route], page=load["page_id"])
        extra_load = self.cloud.wait_report(since, event="load", page="/page/extra")
        [extra] = set(self.desktop.wait_window("Pellix Studio", pid=program.pid, count=2)) - main

        # The extra window starts a sign-in and is closed (an extra window is
        # destroyed, not hidden) before the browser comes back.
        self.desktop.set_browser_mode({})  # the test plays the browser itself
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login"], page=extra_load["page_id"])
        opened = self.desktop.wait_browser(since=browser)
        self.desktop.close(extra)
        harness.wait_until(lambda: extra not in self.desktop.windows("^Pellix Studio$", program.pid),
                           what="the extra window to close")

        status, callback = redirect_of(opened)
        self.assertEqual(redirect_of(callback), (303, self.cloud.url("/_op/app-signed-in")))
        program.wait_stderr("^cloud_sign_in_failed: cloud_window_missing$")
        self.assertEqual(self.cloud.requests("/_op/app-signin", since), [])
        self.assertTrue(program.running())

    def start_waiting_sign_in(self):
        """A sign-in whose browser the test plays: returns the program, the
        cloud mark, the listener's port and the callback address the cloud
        sends the browser to."""
        program, load, since = self.launch_studio()
        self.desktop.set_browser_mode({})
        browser = self.desktop.browser_mark()
        self.cloud.run_actions(["nav:/_op/login"], page=load["page_id"])
        opened = self.desktop.wait_browser(since=browser)
        port = int(self.login_query(opened)["desktop"])
        status, callback = redirect_of(opened)
        self.assertEqual(status, 303)
        return program, since, port, callback

    def assert_answered_within_one_read_limit(self, port, callback):
        started = time.monotonic()
        answer = exchange(port, callback_request(callback), timeout=READ_LIMIT)
        self.assertEqual(answer, b"HTTP/1.1 303 See Other\r\nLocation: " + self.cloud.url("/_op/app-signed-in").encode()
                         + b"\r\nConnection: close\r\n\r\n")
        self.assertLess(time.monotonic() - started, READ_LIMIT)

    def test_slow_connections_do_not_hold_back_the_callback(self):
        program, since, port, callback = self.start_waiting_sign_in()
        # 50 local clients that send a request one byte at a time and never
        # finish it, as a slow or stuck client would.
        slow = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(50)]
        stop = threading.Event()

        def trickle():
            request = b"GET /callback?state=x HTTP/1.1\r\nX-Slow: " + b"s" * 1000
            sent = 0
            while not stop.wait(0.2) and sent < len(request):
                for connection in slow:
                    try:
                        connection.send(request[sent:sent + 1])
                    except OSError:
                        pass
                sent += 1

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            # All of them are being read at once, not one after another.
            harness.wait_until(lambda: len(sign_in_sockets(program.pid, port)) == len(slow) + 1,
                               what="the program to read every slow connection")
            self.assert_answered_within_one_read_limit(port, callback)
        finally:
            stop.set()
            trickler.join()

        signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
        self.assertEqual(signed["title"], "Signed in")
        # The slow ones were closed without an answer, and nothing of the sign-in stays open.
        for connection in slow:
            self.assertEqual(read_to_end(connection), b"")
            connection.close()
        harness.wait_until(lambda: sign_in_sockets(program.pid, port) == [],
                           what="every descriptor of the sign-in to close")
        self.assertEqual(program.stderr(), "")

    def test_a_flood_of_idle_connections_does_not_stop_the_callback(self):
        program, since, port, callback = self.start_waiting_sign_in()
        flood = []
        try:
            for _ in range(500):
                flood.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            # The program holds the listener and only the newest connections.
            harness.wait_until(
                lambda: len(sign_in_sockets(program.pid, port)) == CONNECTIONS_READ_AT_ONCE + 1,
                what="the program to hold its listener and the newest connections")
            self.assertEqual(read_to_end(flood[0]), b"", "the oldest was closed unanswered")
            self.assert_answered_within_one_read_limit(port, callback)
            signed = self.cloud.wait_report(since, event="load", page="/_op/app-signin")
            self.assertEqual(signed["title"], "Signed in")
            harness.wait_until(lambda: sign_in_sockets(program.pid, port) == [],
                               what="every descriptor of the sign-in to close")
        finally:
            for connection in flood:
                connection.close()
        self.assertEqual(program.stderr(), "")


def exchange(port, data, timeout=30):
    """Connects to the loopback listener, sends `data` (nothing when empty)
    without closing, and returns all it answers before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        if data:
            connection.sendall(data)
        return read_to_end(connection, timeout)


def read_to_end(connection, timeout=10):
    """All a connection still receives until the program closes it (a reset
    counts as closed)."""
    connection.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = connection.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def sign_in_sockets(pid, port):
    """Inodes of the TCP sockets the program `pid` holds on its own `port`:
    the listener and the connections it accepted there."""
    held = set()
    fd_dir = pathlib.Path(f"/proc/{pid}/fd")
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(fd_dir / fd)
        except OSError:
            continue
        match = re.fullmatch(r"socket:\[(\d+)\]", target)
        if match:
            held.add(match.group(1))
    found = []
    for table in ("tcp", "tcp6"):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] in held:
                found.append(fields[9])
    return found


def callback_request(location):
    """The request a browser sends for the loopback callback address."""
    url = urllib.parse.urlsplit(location)
    return f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: {url.netloc}\r\n\r\n".encode()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def redirect_of(url):
    """(status, Location) of one GET, redirects not followed."""
    context = ssl.create_default_context(cafile=str(harness.cert_path()))
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))
    try:
        with opener.open(url, timeout=10) as response:
            return response.status, response.headers.get("Location")
    except urllib.error.HTTPError as answer:
        return answer.code, answer.headers.get("Location")


if __name__ == "__main__":
    unittest.main()
