"""The local cloud service on its own: the sign-in routes, downloads, the
update feed and the request log that the end-to-end tests rely on."""

import base64
import hashlib
import json
import pathlib
import secrets
import shutil
import ssl
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

import harness


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class ServiceCase(unittest.TestCase):
    """The cloud service on its own ports, and plain requests to it."""

    @classmethod
    def start_cloud(cls, extra_args=()):
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="pellix-cloud-"))
        cls.cloud = harness.Cloud(cls.root, origin=f"https://127.0.0.1:{harness.free_port()}",
                                  foreign_port=harness.free_port(), lock_port=False,
                                  extra_args=list(extra_args)).start()
        context = ssl.create_default_context(cafile=str(harness.cert_path()))
        cls.opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def fetch(self, url, cookie=None, method="GET", body=None):
        """(status, headers, body bytes) without following redirects."""
        headers = {"User-Agent": "CloudServiceTest/1"}
        if cookie is not None:
            headers["Cookie"] = cookie
        request = urllib.request.Request(url, data=body, headers=headers, method=method)
        try:
            with self.opener.open(request, timeout=10) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def get(self, url, cookie=None, method="GET", body=None):
        status, headers, data = self.fetch(url, cookie, method, body)
        return status, headers, data.decode("utf-8")


class CloudServiceTest(ServiceCase):
    @classmethod
    def setUpClass(cls):
        cls.start_cloud()

    def login(self, verifier, outcome=None, state="the-state", port=5555):
        pairs = [("desktop", port), ("desktop_state", state), ("desktop_challenge", challenge_of(verifier))]
        if outcome:
            pairs.insert(0, ("outcome", outcome))
        status, headers, _ = self.get(self.cloud.url("/_op/login?" + urllib.parse.urlencode(pairs)))
        self.assertEqual(status, 303)
        location = urllib.parse.urlsplit(headers["Location"])
        return location, urllib.parse.parse_qs(location.query, keep_blank_values=True)

    def test_login_sends_a_desktop_sign_in_to_the_loopback_callback(self):
        location, query = self.login("v" * 43, port=40123)
        self.assertEqual((location.scheme, location.netloc, location.path), ("http", "127.0.0.1:40123", "/callback"))
        self.assertEqual(query["state"], ["the-state"])
        self.assertEqual(len(query["code"]), 1)
        self.assertGreater(len(query["code"][0]), 20)
        self.assertNotIn("error", query)
        # Every sign-in gets a fresh code.
        self.assertNotEqual(self.login("v" * 43)[1]["code"], query["code"])

    def test_login_outcomes_for_failing_answers(self):
        cases = {
            "error": {"state": ["the-state"], "error": ["access_denied"]},
            "stale": {"state": ["stale-the-state"]},
            "empty-code": {"state": ["the-state"], "code": [""]},
        }
        for outcome, expected in cases.items():
            with self.subTest(outcome=outcome):
                _, query = self.login("v" * 43, outcome=outcome)
                for key, value in expected.items():
                    self.assertEqual(query[key], value)

    def test_login_without_desktop_parameters_is_a_page(self):
        for query in ["", "?desktop=5555", "?desktop=x&desktop_state=s&desktop_challenge=c"]:
            with self.subTest(query=query):
                status, _, body = self.get(self.cloud.url("/_op/login" + query))
                self.assertEqual(status, 200)
                self.assertIn("Sign in", body)

    def test_app_signin_needs_the_verifier_of_the_challenge(self):
        verifier = secrets.token_urlsafe(32)
        cases = [
            ("matching verifier", verifier, True),
            ("other verifier", secrets.token_urlsafe(32), False),
            ("no cookie", None, False),
            ("the challenge itself", challenge_of(verifier), False),
        ]
        for name, presented, accepted in cases:
            with self.subTest(name):
                _, query = self.login(verifier)
                code = query["code"][0]
                cookie = None if presented is None else f"other=1; __Host-pellix_op_desktop={presented}"
                status, headers, body = self.get(self.cloud.url("/_op/app-signin?code=" + code), cookie)
                if accepted:
                    self.assertEqual(status, 200)
                    self.assertIn("signed in", body)
                    session = headers["Set-Cookie"].split(";")[0]
                    self.assertTrue(session.startswith("__Host-pellix_session="))
                    self.assertIn("Secure", headers["Set-Cookie"])
                    _, _, studio = self.get(self.cloud.url("/"), session)
                    self.assertIn(">signed in<", studio)
                else:
                    self.assertEqual(status, 403)
                    self.assertIn("sign-in refused", body)
                # A code serves once, whatever happened.
                status, _, body = self.get(self.cloud.url("/_op/app-signin?code=" + code),
                                           f"__Host-pellix_op_desktop={verifier}")
                self.assertEqual((status, "sign-in refused" in body), (403, True))

    def test_studio_page_is_not_signed_in_without_a_session(self):
        for cookie in [None, "__Host-pellix_session=made-up"]:
            status, _, body = self.get(self.cloud.url("/"), cookie)
            self.assertEqual(status, 200)
            self.assertIn(">not signed in<", body)

    def test_attachments_carry_the_name_asked_for(self):
        for name in ["Quarterly report.pdf", ".env", "a/b\\c.txt", "archive.tar.gz", "...", "README", "notes.",
                     "Zeichnung ä.png"]:
            with self.subTest(name=name):
                status, headers, _ = self.get(self.cloud.url("/attach?" + urllib.parse.urlencode({"name": name})))
                self.assertEqual(status, 200)
                disposition = headers["Content-Disposition"]
                self.assertTrue(disposition.startswith("attachment;"))
                encoded = disposition.split("filename*=UTF-8''", 1)[1]
                self.assertEqual(urllib.parse.unquote(encoded), name)

    def test_download_folder_serves_present_files_only(self):
        (self.cloud.packages / "latest.json").write_text('{"version": "9.9.9"}')
        (self.cloud.packages / "pkg.tar.gz").write_bytes(b"\x1f\x8b package")
        (self.cloud.packages / "Pellix Studio.app.tar.gz").write_bytes(b"spaced")
        cases = [
            ("/download/Pellix%20Studio.app.tar.gz", 200, b"spaced"),
            ("/download/latest.json", 200, b'{"version": "9.9.9"}'),
            ("/download/pkg.tar.gz", 200, b"\x1f\x8b package"),
            ("/download/absent.tar.gz", 404, None),
            ("/download/..%2Fcloud-requests.jsonl", 404, None),
            ("/download/../cloud-requests.jsonl", 404, None),
            ("/download/.hidden", 404, None),
        ]
        (self.cloud.packages / ".hidden").write_text("hidden")
        for path, status, body in cases:
            with self.subTest(path=path):
                got_status, _, got_body = self.fetch(self.cloud.url(path))
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
        (self.cloud.packages / "latest.json").unlink()
        self.assertEqual(self.get(self.cloud.url("/download/latest.json"))[0], 204)

    def test_every_request_is_logged_with_headers_and_reports(self):
        since = self.cloud.mark()
        self.get(self.cloud.url("/page/logged?x=1&y=%20"), "a=b")
        report = {"event": "load", "innerWidth": 1280}
        self.get(self.cloud.url("/_report"), method="POST", body=json.dumps(report).encode())
        self.get(self.cloud.foreign_url("/page/elsewhere"))
        entries = self.cloud.entries(since)
        self.assertEqual([(e["method"], e["path"], e["port"]) for e in entries], [
            ("GET", "/page/logged?x=1&y=%20", self.cloud.port),
            ("POST", "/_report", self.cloud.port),
            ("GET", "/page/elsewhere", self.cloud.foreign_port),
        ])
        self.assertEqual(entries[0]["user_agent"], "CloudServiceTest/1")
        self.assertEqual(entries[0]["cookie"], "a=b")
        self.assertEqual(entries[0]["headers"]["Cookie"], "a=b")
        self.assertEqual(entries[1]["report"], report)
        self.assertEqual(self.cloud.reports(since, event="load"), [report])
        self.assertEqual(entries[2]["origin"], self.cloud.foreign_origin)

    def test_queued_commands_reach_the_page_they_are_for(self):
        self.cloud.command(["report"], page="p1")
        self.cloud.command(["open-none"], page="p2")
        self.cloud.command(["wait:5"], page="p2")
        cases = [
            ("p2", 0, {"next": 2, "actions": ["open-none", "wait:5"]}),
            ("p1", 0, {"next": 1, "actions": ["report"]}),
            # Asked again (an answer lost on the way): the same actions.
            ("p1", 0, {"next": 1, "actions": ["report"]}),
            ("p2", 1, {"next": 2, "actions": ["wait:5"]}),
        ]
        for page_id, after, expected in cases:
            with self.subTest(page=page_id, after=after):
                status, _, body = self.get(self.cloud.url(f"/_commands?page={page_id}&after={after}"))
                self.assertEqual((status, json.loads(body)), (200, expected))
        for query in ["after=0", "page=p1&after=x"]:
            with self.subTest(query=query):
                self.assertEqual(self.get(self.cloud.url("/_commands?" + query))[0], 400)

    def test_malformed_commands_are_refused(self):
        for body in [b"", b"[]", b'{"page": "p"}', b'{"page": 1, "actions": []}', b'{"page": "a", "actions": [1]}']:
            with self.subTest(body=body):
                status, _, text = self.get(self.cloud.url("/_control/commands"), method="POST", body=body)
                self.assertEqual(status, 400)
                self.assertIn("expected", text)

    def test_redirect_route_sends_anywhere(self):
        status, headers, _ = self.get(self.cloud.url("/redirect?to=" + urllib.parse.quote(self.cloud.foreign_url("/x"))))
        self.assertEqual((status, headers["Location"]), (303, self.cloud.foreign_url("/x")))


class BenchModeTest(ServiceCase):
    """Bench mode: the studio's address serves the benchmark's editor page
    and "/vs/" the editor's own files, and nothing outside them. A small
    stand-in for bench/ (after its set-up step) keeps the npm registry out of
    the test."""

    @classmethod
    def setUpClass(cls):
        cls.bench = pathlib.Path(tempfile.mkdtemp(prefix="pellix-bench-dir-"))
        files = cls.bench / "node_modules" / "monaco-editor" / "min" / "vs"
        (files / "editor").mkdir(parents=True)
        (files / "loader.js").write_text("var require = {};\n")
        (files / "editor" / "editor.main.css").write_text(".monaco-editor{}\n")
        (cls.bench / "node_modules" / "secret.txt").write_text("not for the page\n")
        (cls.bench / "page").mkdir()
        (cls.bench / "page" / "editor.js").write_text("/* the bench page */\n")
        cls.start_cloud(["--bench", cls.bench])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.bench, ignore_errors=True)

    def test_studio_address_serves_the_editor_page_with_the_studio_script(self):
        status, headers, text = self.get(self.cloud.url("/"))
        self.assertEqual(status, 200)
        self.assertIn("<title>Pellix Studio</title>", text)
        self.assertIn("/* the bench page */", text)
        self.assertIn("/_commands", text)  # the studio page's script, which reports and runs actions
        self.assertIn("src='/vs/loader.js'", text)
        # Other routes stay: the foreign origin is the usual page, sign-in works.
        status, _, text = self.get(self.cloud.foreign_url("/"))
        self.assertNotIn("/* the bench page */", text)

    def test_editor_files_only(self):
        cases = {
            "/vs/loader.js": (200, "text/javascript", b"var require"),
            "/vs/editor/editor.main.css": (200, "text/css", b".monaco-editor"),
            "/vs/missing.js": (404, None, None),
            "/vs/../../../secret.txt": (404, None, None),
            "/vs/%2e%2e/%2e%2e/%2e%2e/secret.txt": (404, None, None),
            "/vs/editor": (404, None, None),
        }
        for path, (status, kind, start) in cases.items():
            with self.subTest(path=path):
                got, headers, data = self.fetch(self.cloud.url(path))
                self.assertEqual(got, status)
                if kind:
                    self.assertEqual(headers["Content-Type"], kind)
                    self.assertTrue(data.startswith(start))
                self.assertNotIn(b"not for the page", data)


if __name__ == "__main__":
    unittest.main()
