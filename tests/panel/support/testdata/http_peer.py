#!/usr/bin/env python3
"""A small HTTP or HTTPS server for the panel's network tests.

Routes: /echo answers the request as JSON (method, headers, body);
/redirect/N redirects N times before answering; /to-ftp redirects to an
ftp URL; /status/N answers with status N; /requests tells how many /echo
requests came; anything else is a file of --files, or 404. The chosen port
is written on a line of standard output once the server listens.
"""
import argparse
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

echo_count = 0
count_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        global echo_count
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if path == "/echo":
            with count_lock:
                echo_count += 1
            self.answer(200, json.dumps({
                "method": self.command,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }), [("Content-Type", "application/json")])
        elif path == "/requests":
            self.answer(200, str(echo_count))
        elif path.startswith("/redirect/"):
            left = int(path[len("/redirect/"):])
            if left > 0:
                self.answer(302, "", [("Location", "/redirect/%d" % (left - 1))])
            else:
                self.answer(200, "arrived")
        elif path == "/to-ftp":
            self.answer(302, "", [("Location", "ftp://127.0.0.1/file")])
        elif path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]), "status")
        else:
            name = os.path.join(self.files or "/nonexistent", path.lstrip("/"))
            if self.files and os.path.isfile(name) and ".." not in path:
                with open(name, "rb") as f:
                    self.answer(200, f.read())
            else:
                self.answer(404, "not found")

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--files")
    args = parser.parse_args()
    Handler.files = args.files
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
