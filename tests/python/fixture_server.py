#!/usr/bin/env python3
"""Fixture HTTP(S) server for the tests, run as its own process.

Start:  python3 fixture_server.py [--root DIR] [--certs DIR] [--no-other] [--no-tls]

It binds free ports on loopback and prints ONE JSON line on stdout, then serves
until its stdin is closed (so it dies with the process that started it):

    {"http": P, "other": P2, "https": P3, "mtls": P4, "certs": DIR}

  http   plain HTTP on 127.0.0.1
  other  plain HTTP on 127.0.0.2 ("another host"; absent with --no-other or
         when 127.0.0.2 cannot be bound)
  https  TLS on 127.0.0.1 with a certificate of our own test CA (so it fails
         verification against the system store)
  mtls   TLS on 127.0.0.1 that requires a client certificate from that CA

With --certs DIR, certificates are made with the openssl CLI when missing:
ca.pem/ca.key, server.pem/server.key (CN and SAN 127.0.0.1, localhost),
client.pem/client.key (signed by the CA). Without --certs, no TLS ports.

All listeners speak HTTP/1.1 with keep-alive and share one request log and one
set of counters. Every request except the control routes is recorded as
{"method", "path" (with query), "headers": [[name, value], ...], "body"
(latin-1 text of the bytes), "server": "host:port", "client": the client's port,
"time": monotonic seconds of arrival}.

Routes (query values are URL-decoded):
  GET  /__requests              the log as a JSON list (not recorded)
  GET  /__reset                 clears the log and the counters (not recorded)
  *    /echo[/...]              200, JSON {"method","path","headers","body"}
  *    /api/...                 200, the JSON text API_BODY
  *    /status/<code>           that status, body "status <code>"
  *    /redirect/<code>?to=URL[&cookie=SETCOOKIE...][&ms=M]
                                that status with Location: URL (sent raw) and
                                one Set-Cookie per `cookie` value, after M ms (default 0)
  *    /set-cookie?c=SETCOOKIE[&c=...]   200 with one Set-Cookie per `c`
  *    /delay/<ms>              waits, then 200 "delayed"
  *    /hangup                  closes the connection without an answer
  *    /flaky/<key>?fail=N[&status=S]    the first N hits of <key> answer S
                                (default 503), later ones 200 "ok <hit>"
  *    /count/<key>             200, body: how often <key> was hit so far
  *    /reset-again/<key>?ms=M  200 "ok" at the first hit of <key> (the connection kept);
                                the second resets its connection (RST, no FIN before it);
                                later hits answer 200 after M ms
  *    /slow-again/<key>?ms=M   200 HTML page at the first hit of <key>, later hits after
                                M ms; kept in no cache of the browser (no-store, an unload
                                handler)
  *    /page-then/<key>?then=204|download|hangup  200 HTML page at the first hit of <key>,
                                kept in no cache of the browser (as slow-again); later hits
                                answer 204, or an attachment "then.bin", or close the
                                connection without an answer
  *    /body?ct=TYPE&hex=HEX | &b64=B64 | &text=TEXT
                                200 with exactly those bytes and Content-Type
                                (no Content-Type header when ct is absent)
  *    /encoded/<coding>?text=TEXT[&cut=N]  200 with Content-Encoding: <coding> and TEXT
                                (UTF-8) encoded so: gzip and x-gzip as gzip, deflate as zlib,
                                any other coding (identity, unknown ones) as it is; less its
                                last N bytes (a Content-Length that counts what is sent)
  *    /headers?h=Name:Value[&h=...]     200 "ok" with those response headers,
                                values written as latin-1 bytes
  *    /bytes/<n>               200 with n bytes of "x"
  *    /big-header/<n>          200 "ok" with one header X-Big of n bytes of "a"
  *    /many-headers/<n>        200 "ok" with n headers X-Filler-<k> of 1000 bytes each
  *    /stream/<n>[?cd=DISPOSITION]  200 with n bytes of "x", made while they are sent
                                (never held whole)
  *    /stall/<n>[?ms=M][&ct=TYPE]  200 announcing n + 1 bytes of "x", sending n, then
                                silent until the client goes or M ms (default 30000)
                                have passed, then closing; Content-Type TYPE (default
                                application/octet-stream)
  *    /drip/<n>[?ms=M]          200 announcing n bytes of "x", sent one at a time, M ms
                                (default 250) apart
  *    /pause/<n>[?at=K][&ms=M][&cd=DISPOSITION]
                                200 announcing n bytes of "x": sends K of them (default n/2),
                                waits M ms (default 4500), then sends the rest
  *    /chunked/<n>?[cut=1][&ms=M][&cd=DISPOSITION][&ct=TYPE]
                                200 with n bytes of "x" in chunks of at most 1000; with cut,
                                silent for M ms (default 0) after the last of them, then the
                                connection closed without the closing chunk
  *    /download?cd=DISPOSITION[&text=BODY][&ct=TYPE]
                                200 with Content-Disposition: DISPOSITION (raw)
  *    /files/echo              200 attachment "echo.json": JSON {"cookie",
                                "user_agent"} of the request (null when absent)
  GET  anything else            a file under --root (default tests/fixtures),
                                404 when absent; typed by its extension
                                (html, css, js, json, png, gif, jpeg; else text)
"""

import base64
import gzip
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
API_BODY = b'{"items": [1, 2, 3], "name": "data"}'
FILE_TYPES = {
    ".html": "text/html; charset=utf-8", ".htm": "text/html; charset=utf-8", ".css": "text/css",
    ".js": "text/javascript", ".json": "application/json", ".png": "image/png", ".gif": "image/gif",
    ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
}
DEFAULT_ROOT = os.path.normpath(os.path.join(HERE, "..", "fixtures"))


class Shared:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.log = []
        self.counters = {}

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def hit(self, key):
        with self.lock:
            self.counters[key] = self.counters.get(key, 0) + 1
            return self.counters[key]

    def reset(self):
        with self.lock:
            self.log.clear()
            self.counters.clear()


def make_handler(shared):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in separate writes: without this the body waits for the
        # peer's delayed acknowledgement (about 40 ms a response).
        disable_nagle_algorithm = True
        server_version = "fixture"
        sys_version = ""

        def log_message(self, *args):
            pass

        def _send(self, status, body=b"", headers=(), content_type="text/plain; charset=utf-8"):
            if isinstance(body, str):
                body = body.encode("utf-8")
            if status in (204, 304):
                body = b""  # these carry no body; one sent anyway would corrupt the next answer
            self.send_response(status)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            for name, value in headers:
                # latin-1 lets a test send arbitrary bytes in a value
                self._headers_buffer.append(f"{name}: ".encode("latin-1") + value.encode("latin-1", "replace") + b"\r\n")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _send_stream(self, size, disposition, pause_at=None, pause_ms=0):
            # with pause_at: silent for pause_ms once that many bytes are out
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if disposition is not None:
                self.send_header("Content-Disposition", disposition)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            left = size if self.command != "HEAD" else 0
            parts = [left] if pause_at is None else [min(pause_at, left), left - min(pause_at, left)]
            try:
                for i, part in enumerate(parts):
                    if i:
                        self.wfile.flush()
                        time.sleep(pause_ms / 1000.0)
                    while part > 0:
                        n = min(part, len(chunk))
                        self.wfile.write(chunk[:n])
                        part -= n
            except OSError:
                self.close_connection = True

        def _send_drip(self, size, ms):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                for _ in range(size):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(ms / 1000.0)
            except OSError:
                self.close_connection = True

        def _send_chunked(self, size, cut, ms, disposition, content_type):
            self.send_response(200)
            self.send_header("Content-Type", content_type or "application/octet-stream")
            if disposition is not None:
                self.send_header("Content-Disposition", disposition)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while size > 0:
                    n = min(size, 1000)
                    self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
                    size -= n
                self.wfile.flush()
                if cut:
                    select.select([self.connection], [], [], ms / 1000.0)
                    self.close_connection = True
                else:
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                self.close_connection = True

        def _send_stall(self, size, ms, content_type=None):
            self.send_response(200)
            self.send_header("Content-Type", content_type or "application/octet-stream")
            self.send_header("Content-Length", str(size + 1))
            self.end_headers()
            self.wfile.write(b"x" * size)
            self.wfile.flush()
            # readable means the client closed (or sent more, which it does not)
            select.select([self.connection], [], [], ms / 1000.0)
            self.close_connection = True

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            split = urllib.parse.urlsplit(self.path)
            path = split.path
            query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
            q1 = lambda k, d=None: query.get(k, [d])[0]

            if path == "/__requests":
                with shared.lock:
                    data = json.dumps(shared.log)
                return self._send(200, data, content_type="application/json")
            if path == "/__reset":
                shared.reset()
                return self._send(200, "reset")

            host, port = self.server.server_address[:2]
            shared.record({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "server": f"{host}:{port}",
                "client": self.client_address[1],
                "time": time.monotonic(),
            })
            parts = [p for p in path.split("/") if p]
            head = parts[0] if parts else ""

            if head == "echo":
                data = {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1"),
                }
                return self._send(200, json.dumps(data), content_type="application/json")
            if head == "api":
                return self._send(200, API_BODY, content_type="application/json")
            if head == "status" and len(parts) > 1:
                code = int(parts[1])
                return self._send(code, f"status {code}")
            if head == "redirect" and len(parts) > 1:
                time.sleep(int(q1("ms", "0")) / 1000.0)
                hdrs = [("Location", q1("to", "/"))]
                hdrs += [("Set-Cookie", c) for c in query.get("cookie", [])]
                return self._send(int(parts[1]), "redirect", hdrs)
            if head == "set-cookie":
                return self._send(200, "cookies", [("Set-Cookie", c) for c in query.get("c", [])])
            if head == "hangup":
                self.close_connection = True
                return None
            if head == "delay" and len(parts) > 1:
                time.sleep(int(parts[1]) / 1000.0)
                return self._send(200, "delayed")
            if head == "flaky" and len(parts) > 1:
                n = shared.hit("flaky/" + parts[1])
                if n <= int(q1("fail", "2")):
                    return self._send(int(q1("status", "503")), f"fail {n}")
                return self._send(200, f"ok {n}")
            if head == "reset-again" and len(parts) > 1:
                n = shared.hit("reset-again/" + parts[1])
                if n == 2:
                    # a linger of 0 makes the close a reset
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.server.resets.add(self.connection)
                    self.close_connection = True
                    return None
                if n > 2:
                    time.sleep(int(q1("ms", "0")) / 1000.0)
                return self._send(200, "ok")
            if head == "count" and len(parts) > 1:
                return self._send(200, str(shared.hit("count/" + parts[1])))
            if head == "slow-again" and len(parts) > 1:
                n = shared.hit("slow-again/" + parts[1])
                if n > 1:
                    time.sleep(int(q1("ms", "30000")) / 1000.0)
                # An unload handler keeps the page out of the back-forward cache.
                page = f'<title>hit {n}</title><script>addEventListener("unload", () => {{}})</script>'
                return self._send(200, page, [("Cache-Control", "no-store")],
                                  content_type="text/html; charset=utf-8")
            if head == "page-then" and len(parts) > 1:
                n = shared.hit("page-then/" + parts[1])
                if n == 1:
                    page = '<title>first</title><script>addEventListener("unload", () => {})</script>'
                    return self._send(200, page, [("Cache-Control", "no-store")],
                                      content_type="text/html; charset=utf-8")
                if q1("then") == "hangup":
                    self.close_connection = True
                    return None
                if q1("then") == "download":
                    return self._send(200, "then", [("Content-Disposition", 'attachment; filename="then.bin"')],
                                      content_type="application/octet-stream")
                return self._send(204)
            if head == "body":
                if q1("hex") is not None:
                    data = bytes.fromhex(q1("hex"))
                elif q1("b64") is not None:
                    data = base64.b64decode(q1("b64"))
                else:
                    data = (q1("text", "") or "").encode("utf-8")
                return self._send(200, data, content_type=q1("ct"))
            if head == "encoded" and len(parts) > 1:
                data = (q1("text", "") or "").encode("utf-8")
                if parts[1] in ("gzip", "x-gzip"):
                    data = gzip.compress(data)
                elif parts[1] == "deflate":
                    data = zlib.compress(data)
                data = data[:len(data) - int(q1("cut", "0"))]
                return self._send(200, data, [("Content-Encoding", parts[1])])
            if head == "headers":
                hdrs = [tuple(h.split(":", 1)) for h in query.get("h", []) if ":" in h]
                return self._send(200, "ok", hdrs)
            if head == "bytes" and len(parts) > 1:
                return self._send(200, b"x" * int(parts[1]), content_type="application/octet-stream")
            if head == "big-header" and len(parts) > 1:
                return self._send(200, "ok", [("X-Big", "a" * int(parts[1]))])
            if head == "many-headers" and len(parts) > 1:
                return self._send(200, "ok", [(f"X-Filler-{k}", "f" * 1000) for k in range(int(parts[1]))])
            if head == "stream" and len(parts) > 1:
                return self._send_stream(int(parts[1]), q1("cd"))
            if head == "stall" and len(parts) > 1:
                return self._send_stall(int(parts[1]), int(q1("ms", "30000")), q1("ct"))
            if head == "drip" and len(parts) > 1:
                return self._send_drip(int(parts[1]), int(q1("ms", "250")))
            if head == "pause" and len(parts) > 1:
                size = int(parts[1])
                return self._send_stream(size, q1("cd"), int(q1("at", str(size // 2))), int(q1("ms", "4500")))
            if head == "chunked" and len(parts) > 1:
                return self._send_chunked(int(parts[1]), q1("cut") is not None, int(q1("ms", "0")), q1("cd"), q1("ct"))
            if head == "download":
                hdrs = [("Content-Disposition", q1("cd"))] if q1("cd") is not None else []
                return self._send(200, q1("text", "downloaded"), hdrs,
                                  content_type=q1("ct", "application/octet-stream"))
            if head == "files" and parts[1:] == ["echo"]:
                data = {"cookie": self.headers.get("Cookie"), "user_agent": self.headers.get("User-Agent")}
                return self._send(200, json.dumps(data), [("Content-Disposition", 'attachment; filename="echo.json"')],
                                  content_type="application/json")
            if self.command in ("GET", "HEAD"):
                target = os.path.normpath(os.path.join(shared.root, urllib.parse.unquote(path).lstrip("/")))
                if target.startswith(shared.root + os.sep) and os.path.isfile(target):
                    with open(target, "rb") as f:
                        data = f.read()
                    ctype = FILE_TYPES.get(os.path.splitext(target)[1].lower(), "text/plain; charset=utf-8")
                    return self._send(200, data, content_type=ctype)
            return self._send(404, "not found")

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    return Handler


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(directory):
    """Creates (when missing) a test CA, a server and a client certificate in directory."""
    os.makedirs(directory, exist_ok=True)
    if os.path.exists(os.path.join(directory, "client.pem")):
        return directory
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
            "-subj", "/CN=fixture test CA", cwd=directory)
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(directory, name + ".ext"), "w") as f:
            f.write(ext)
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=127.0.0.1" if name == "server" else "/CN=fixture client", cwd=directory)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "3", "-extfile", name + ".ext",
                cwd=directory)
    return directory


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.resets = set()  # connections to close with a reset alone

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are expected in tests

    def shutdown_request(self, request):
        # the end (FIN) a shutdown sends first would tell the client the connection is over
        if request in self.resets:
            self.resets.discard(request)
            self.close_request(request)
            return
        super().shutdown_request(request)


def serve(host, handler, context=None):
    server = Server((host, 0), handler)
    if context is not None:
        # handshake in the handler thread, so one stuck client cannot stall accept()
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main(argv):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=DEFAULT_ROOT)
    parser.add_argument("--certs")
    parser.add_argument("--no-other", action="store_true")
    parser.add_argument("--no-tls", action="store_true")
    args = parser.parse_args(argv)

    shared = Shared(os.path.abspath(args.root))
    handler = make_handler(shared)
    info = {"http": serve("127.0.0.1", handler)}
    if not args.no_other:
        try:
            info["other"] = serve("127.0.0.2", handler)
        except OSError:
            pass
    if args.certs and not args.no_tls:
        certs = make_certs(os.path.abspath(args.certs))
        info["certs"] = certs
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        info["https"] = serve("127.0.0.1", handler, ctx)
        mctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        mctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        mctx.load_verify_locations(os.path.join(certs, "ca.pem"))
        mctx.verify_mode = ssl.CERT_REQUIRED
        info["mtls"] = serve("127.0.0.1", handler, mctx)

    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    # Lives as long as the parent keeps our stdin open.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, ValueError):
        pass
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
