#!/usr/bin/env python3
"""A small HTTPS file server on 127.0.0.1 for the content-update tests.

It serves the files of --root and, for any path named in the --routes file
(a JSON object read afresh on every request), answers as that entry says
instead. An entry may hold:

  status           HTTP status (default 200)
  headers          extra response headers, e.g. {"Location": "/elsewhere"}
  body_size        a body of this many "x" bytes instead of the file
  framing          "length" (default), "chunked" or "close" (no length; the
                   end of the body is the end of the connection)
  declared_length  the Content-Length to announce instead of the real one
  send_bytes       send only this many body bytes, then drop the connection
  delay_head       seconds to wait before answering at all
  hold_until       a file path: the answer waits until that file exists
                   (60 s at most), so a test decides when it goes out
  delay_body       seconds to wait after the first chunk of the body
  echo_headers     the body is the request's header lines
  interim          heads sent before the real one, e.g.
                   [{"status": 103, "headers": {"Link": "</a>"}}]

Every request is appended to --log as "GET <path>" before it is answered.
Once listening, the server prints "PORT <number>" on standard output.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 4096
HOLD_LIMIT = 60.0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrelixTestServer"
    sys_version = ""

    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def do_GET(self):
        self.server.log_request_line("GET " + self.path)
        route = self.server.routes().get(self.path.split("?", 1)[0])
        if route is None:
            body = self.server.read_file(self.path)
            if body is None:
                route, body = {"status": 404}, b"not found\n"
            else:
                route = {}
        else:
            body = self.route_body(route)
        self.answer(route, body)

    def route_body(self, route):
        if route.get("echo_headers"):
            return str(self.headers).encode("latin-1")
        if "body_size" in route:
            return b"x" * int(route["body_size"])
        body = self.server.read_file(self.path)
        return body if body is not None else b""

    def answer(self, route, body):
        time.sleep(float(route.get("delay_head", 0)))
        if "hold_until" in route:
            deadline = time.monotonic() + HOLD_LIMIT
            while not os.path.exists(route["hold_until"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        for interim in route.get("interim", []):
            self.send_response_only(int(interim["status"]))
            for name, value in interim.get("headers", {}).items():
                self.send_header(name, value)
            self.end_headers()
        framing = route.get("framing", "length")
        self.send_response(int(route.get("status", 200)))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "length":
            self.send_header("Content-Length", str(route.get("declared_length", len(body))))
        self.end_headers()
        self.close_connection = True

        limit = route.get("send_bytes")
        payload = body if limit is None else body[: int(limit)]
        pieces = [payload[i : i + CHUNK] for i in range(0, len(payload), CHUNK)] or [b""]
        delay_body = float(route.get("delay_body", 0))
        try:
            for index, piece in enumerate(pieces):
                if framing == "chunked" and piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                if index == 0 and delay_body:
                    time.sleep(delay_body)
            if framing == "chunked" and limit is None:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up first, as it may


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, tls_context, log_path, routes_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(root)
        self.tls_context = tls_context
        self.log_path = log_path
        self.routes_path = routes_path
        self.log_lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that
        # stalls or refuses the certificate holds up no one else.
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()  # no close_notify: a cut body looks cut to the client

    def log_request_line(self, line):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")

    def routes(self):
        if not self.routes_path or not os.path.exists(self.routes_path):
            return {}
        with open(self.routes_path, encoding="utf-8") as routes:
            return json.load(routes)

    def read_file(self, request_path):
        relative = request_path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.root, relative))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as file:
            return file.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True, help="PEM certificate chain of the server")
    parser.add_argument("--key", required=True)
    parser.add_argument("--log")
    parser.add_argument("--routes")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(args.root, context, args.log, args.routes)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
