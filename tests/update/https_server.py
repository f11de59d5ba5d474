#!/usr/bin/env python3
"""A small HTTPS server for the update tests.

Prints its port on the first line of standard output, then serves:
  /status/<code>      that status with an empty body
  /files/<name>       the file <root>/<name> with status 200
  /redirect/<name>    302 to /files/<name>
  /redirect-to?<url>  302 to <url>, as given
  /hang               never answers
  /short-body         200 announcing 100 bytes, sends 10, then stalls
  /endless            200 without a length, then "[" after "[" for as long as it is read
  /endless/<code>     the same with that status
Every other path gets the file named by its last segment when it exists
(so template-filled paths can be served), else 404. Each request is appended
to <root>/requests.jsonl as {"path": ..., "headers": {...}}.
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"path": self.path, "headers": {k: v for k, v in self.headers.items()}}
        with Handler.lock, open(os.path.join(self.server.root, "requests.jsonl"), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if path.startswith("/status/"):
            self.send(int(path[len("/status/"):]))
        elif path == "/redirect-to":
            self.send(302, headers=[("Location", self.path.split("?", 1)[1])])
        elif path.startswith("/redirect/"):
            self.send(302, headers=[("Location", "/files/" + path[len("/redirect/"):])])
        elif path == "/hang":
            time.sleep(3600)
        elif path == "/short-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"{\"version\":")
            self.wfile.flush()
            time.sleep(3600)
        elif path == "/endless" or path.startswith("/endless/"):
            self.send_response(int(path[len("/endless/"):]) if path != "/endless" else 200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"[" * 65536)
            except OSError:
                pass
            self.close_connection = True
        else:
            name = path.rsplit("/", 1)[-1]
            file = os.path.join(self.server.root, name)
            if name and os.path.isfile(file):
                with open(file, "rb") as f:
                    self.send(200, f.read(), [("Content-Type", "application/octet-stream")])
            else:
                self.send(404, b"not found")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
