#!/usr/bin/env python3
"""A small scriptable HTTP(S) server that misbehaves on purpose.

It binds one IP:port (any 127.0.0.0/8 address works on Linux), speaks TLS with
the test PKI's certificate for --tls-name (so `--tls-name wrong.velmorant.test`
presents the wrong-name certificate) or plain HTTP without it, answers each
request from a routes file, and appends every request to a JSON-lines log.

    python3 tests/harness/faultserver.py --bind 127.0.0.2:8443 --tls-name velmorant.test \\
        --routes routes.json --log req.jsonl [--port-file F] [--pki DIR] [--background]

It prints its pid on standard output once it listens (then detaches its
standard output, so the reader may close the pipe). With --background it
returns at once after that, leaving the server running; its later standard
error goes to LOG.stderr. Stop it with SIGTERM to that pid (SIGKILL works too).
With port 0 the kernel picks a port; --port-file receives it.

Routes file: {"routes": [ROUTE, ...]} (or just the list). The first route that
matches answers; no match is 404 "no route". The file is re-read when it
changes (compare inode, size, mtime; write a new file and rename it over),
which also resets the "times" counters. ROUTE keys, all optional:

  match     "path" (exact, query ignored) | "path_prefix"; "method": "GET" or
            ["GET", "HEAD"]; "times": N (answers the first N matching requests,
            then lets later routes answer)
  answer    "status" (200), "reason", "headers" {name: value},
            "body" (text) | "body_base64" | "body_file" (relative to the routes file)
  faults    "delay_before_head": s     sleep before sending anything
            "close_before_head": true  close the connection without an answer
            "length": "declared" (default) | "none" (no Content-Length, body
                      delimited by closing the connection) | "chunked"
            "content_length": N        declare N whatever the body is: N above
                      the body length gives a short body and a close, N below
                      it a body longer than declared
            "chunk_size": bytes, "interval": s   slow body: chunk_size bytes
                      per interval
            "stall_after": N, "stall_seconds": s (30)   send N body bytes,
                      then nothing until stall_seconds pass, then close
A HEAD request gets the head alone. After any fault the connection is closed.

Log lines (JSON objects, one per line, flushed before answering):
  {"event": "request", "time", "unix", "client", "method", "path" (as sent,
   with query), "host", "sni", "user_agent", "headers" {lower-case name: value},
   "body" (text, at most 1 MiB, undecodable bytes replaced), "body_bytes",
   "route" (index or null), "status" (null when closed without answer)}
  {"event": "tls-error", "time", "unix", "client", "sni", "error"}   handshake
   failures, for example a client that refused the certificate during it
  {"event": "no-request", "time", "unix", "client", "sni"}   a connection
   that ended without a request, for example a client (like libcurl) that
   checked the certificate's name after the handshake and hung up

Python: FaultServer(address, port, routes, tls_name=None, log_path=None) with
start()/stop() (stop by pid), set_routes(), requests(); usable as a context
manager.
"""

import argparse
import base64
import datetime
import http.server
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pki  # noqa: E402

MAX_LOGGED_BODY = 1 << 20
MAX_REQUEST_BODY = 64 << 20
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def _now():
    unix = time.time()
    stamp = datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).isoformat(timespec="milliseconds")
    return stamp.replace("+00:00", "Z"), unix


class Routes:
    """The routes file, re-read when it changes; thread-safe."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self._lock = threading.Lock()
        self._key = None
        self._routes = []
        self._counts = []
        self._reload()

    def _reload(self):
        st = os.stat(self.path)
        key = (st.st_ino, st.st_size, st.st_mtime_ns)
        if key == self._key:
            return
        with open(self.path) as f:
            doc = json.load(f)
        routes = doc.get("routes", []) if isinstance(doc, dict) else doc
        if not isinstance(routes, list) or not all(isinstance(r, dict) for r in routes):
            raise ValueError("routes must be a list of objects")
        self._routes, self._counts, self._key = routes, [0] * len(routes), key

    def pick(self, method, path):
        """The (index, route) that answers, or (None, None); counts the use."""
        with self._lock:
            try:
                self._reload()
            except (OSError, ValueError) as e:
                # A half-written file: keep answering from the last good one.
                print("faultserver: routes not reloaded: %s" % e, file=sys.stderr, flush=True)
            bare = path.split("?", 1)[0]
            for i, route in enumerate(self._routes):
                if "path" in route and route["path"] != bare:
                    continue
                if "path_prefix" in route and not bare.startswith(route["path_prefix"]):
                    continue
                methods = route.get("method")
                if methods is not None:
                    methods = [methods] if isinstance(methods, str) else methods
                    if method.upper() not in [m.upper() for m in methods]:
                        continue
                if "times" in route and self._counts[i] >= route["times"]:
                    continue
                self._counts[i] += 1
                return i, route
            return None, None

    def body(self, route):
        if "body_file" in route:
            path = os.path.join(os.path.dirname(self.path), route["body_file"])
            with open(path, "rb") as f:
                return f.read()
        if "body_base64" in route:
            return base64.b64decode(route["body_base64"])
        body = route.get("body", "")
        return body.encode("utf-8") if isinstance(body, str) else bytes(body)


class RequestLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, entry):
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmorant-faultserver"
    timeout = 30  # an idle or stuck client never holds a thread for long
    requests_seen = 0

    def log_message(self, format, *args):  # the JSON log says it all
        pass

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while len(data) <= MAX_REQUEST_BODY:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return data
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(length, MAX_REQUEST_BODY)) if length > 0 else b""

    def _serve(self):
        server = self.server
        self.requests_seen += 1
        body_in = self._read_body()
        index, route = server.routes.pick(self.command, self.path)
        route = route or {"status": 404, "body": "no route\n", "headers": {"Content-Type": "text/plain"}}
        stamp, unix = _now()
        server.log.write({
            "event": "request", "time": stamp, "unix": unix,
            "client": "%s:%d" % self.client_address[:2],
            "method": self.command, "path": self.path,
            "host": self.headers.get("Host"), "sni": getattr(self.connection, "velmorant_sni", None),
            "user_agent": self.headers.get("User-Agent"),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body_in[:MAX_LOGGED_BODY].decode("utf-8", errors="replace"),
            "body_bytes": len(body_in),
            "route": index,
            "status": None if route.get("close_before_head") else route.get("status", 200),
        })
        self._answer(route)

    def _answer(self, route):
        # Plain sleeps: the process ends on SIGTERM whatever its threads do.
        if route.get("delay_before_head"):
            time.sleep(float(route["delay_before_head"]))
        if route.get("close_before_head"):
            self.close_connection = True
            return
        body = self.server.routes.body(route)
        length_mode = route.get("length", "declared")
        declared = route.get("content_length", len(body))
        faulty = length_mode != "declared" or declared != len(body) or "stall_after" in route
        self.send_response(int(route.get("status", 200)), route.get("reason"))
        headers = route.get("headers", {})
        for name, value in headers.items():
            self.send_header(name, str(value))
        if "content-type" not in {k.lower() for k in headers}:
            self.send_header("Content-Type", "application/octet-stream")
        if length_mode == "declared":
            self.send_header("Content-Length", str(declared))
        elif length_mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        if faulty:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return

        chunk_size = int(route.get("chunk_size", 65536)) or 65536
        interval = float(route.get("interval", 0))
        stall_after = route.get("stall_after")
        sent = 0
        while sent < len(body):
            piece = body[sent:sent + chunk_size]
            if stall_after is not None:
                piece = piece[:max(0, int(stall_after) - sent)]
                if not piece:
                    break
            self._write_piece(piece, length_mode)
            sent += len(piece)
            if interval and sent < len(body):
                time.sleep(interval)
        if stall_after is not None and sent < len(body):
            time.sleep(float(route.get("stall_seconds", 30)))
            return  # closed mid-body
        if length_mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")

    def _write_piece(self, piece, length_mode):
        if length_mode == "chunked":
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        else:
            self.wfile.write(piece)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True

    def __getattr__(self, name):
        # Every method (GET, HEAD, POST, PUT, ...) goes through the routes.
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, routes, log, tls_context):
        self.routes, self.log, self.tls_context = routes, log, tls_context
        self._sni = threading.local()
        if tls_context is not None:
            tls_context.sni_callback = self._remember_sni
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host name, which is not needed.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def _remember_sni(self, _sslobj, name, _ctx):
        self._sni.name = name

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one slow client
        # does not hold up the others.
        request.settimeout(Handler.timeout)
        self._sni.name = None
        conn = request
        if self.tls_context is not None:
            try:
                conn = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as e:
                self._log_connection("tls-error", client_address, error=str(e))
                return
            conn.velmorant_sni = self._sni.name
        try:
            handler = Handler(conn, client_address, self)
            if handler.requests_seen == 0:
                # For example a client that checked the certificate's name
                # itself after the handshake and hung up.
                self._log_connection("no-request", client_address)
        finally:
            conn.close()

    def _log_connection(self, event, client_address, **extra):
        stamp, unix = _now()
        self.log.write(dict({"event": event, "time": stamp, "unix": unix,
                             "client": "%s:%d" % client_address[:2], "sni": self._sni.name}, **extra))

    def handle_error(self, request, client_address):
        pass  # a client that went away is no news here


def _parse_bind(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError("--bind wants ADDRESS:PORT, got %r" % text)
    return host.strip("[]"), int(port)


def serve(args):
    routes = Routes(args.routes)
    log = RequestLog(args.log)
    context = None
    if args.tls_name:
        pki_dir = pki.ensure(args.pki)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki.cert_path(pki_dir, args.tls_name), pki.key_path(pki_dir, args.tls_name))
    server = Server(args.bind, routes, log, context)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(tmp, args.port_file)
    print(os.getpid(), flush=True)
    # Nothing more goes to standard output; a reader that closed it must not hurt.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever(poll_interval=0.2)


def background(argv, log_path):
    """Starts the server as a detached process; prints its pid once it listens."""
    err_path = log_path + ".stderr"
    with open(err_path, "ab") as err:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + argv,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                 start_new_session=True)
    line = _read_first_line(child, START_TIMEOUT)
    if line is None:
        _end(child)
        with open(err_path, errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        print("faultserver: did not start", file=sys.stderr)
        return 1
    print(line, flush=True)
    return 0


def _read_first_line(child, timeout):
    deadline = time.monotonic() + timeout
    data = b""
    fd = child.stdout.fileno()
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 256)
        if not chunk:
            return None
        data += chunk
    child.stdout.close()
    return data.split(b"\n", 1)[0].decode().strip()


def _end(child, timeout=STOP_TIMEOUT):
    """Stops a started server by its pid: SIGTERM, then SIGKILL after a bound."""
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout)
            return
        except subprocess.TimeoutExpired:
            child.kill()
    child.wait()


class FaultServer:
    """A fault server in its own process; see the module text for routes."""

    def __init__(self, address, port, routes, tls_name=None, log_path=None, pki_dir=None):
        self.address, self.port, self.tls_name, self.pki_dir = address, port, tls_name, pki_dir
        self._dir = tempfile.mkdtemp(prefix="velmorant-faultserver-")
        self.log_path = os.path.abspath(log_path) if log_path else os.path.join(self._dir, "requests.jsonl")
        if isinstance(routes, str):
            self.routes_path = os.path.abspath(routes)
        else:
            self.routes_path = os.path.join(self._dir, "routes.json")
            self.set_routes(routes)
        self.process = None
        self.pid = None
        self._final_log = None

    def set_routes(self, routes):
        """Replaces the routes; the next request sees them."""
        tmp = self.routes_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"routes": routes} if isinstance(routes, list) else routes, f)
        os.rename(tmp, self.routes_path)

    def start(self):
        port_file = os.path.join(self._dir, "port")
        argv = [sys.executable, os.path.abspath(__file__), "--bind", "%s:%d" % (self.address, self.port),
                "--routes", self.routes_path, "--log", self.log_path, "--port-file", port_file]
        if self.tls_name:
            argv += ["--tls-name", self.tls_name]
        if self.pki_dir:
            argv += ["--pki", self.pki_dir]
        with open(self.log_path + ".stderr", "ab") as err:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=err, start_new_session=True)
        self.pid = self.process.pid
        if _read_first_line(self.process, START_TIMEOUT) is None:
            self.stop()
            with open(self.log_path + ".stderr", errors="replace") as f:
                raise RuntimeError("fault server did not start:\n" + f.read()[-4000:])
        with open(port_file) as f:
            self.port = int(f.read())
        return self

    def stop(self):
        if self.process is not None:
            process, self.process = self.process, None
            _end(process)
        if self._dir is not None:
            # The log may live in the scratch directory: keep what it says.
            self._final_log = self.log()
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        """Every log entry so far (also after stop)."""
        if self._dir is None and self._final_log is not None:
            return list(self._final_log)
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def requests(self, path=None):
        """The logged requests, optionally only those for path (query ignored)."""
        return [e for e in self.log() if e["event"] == "request"
                and (path is None or e["path"].split("?", 1)[0] == path)]

    def url(self, path, host=None):
        scheme = "https" if self.tls_name else "http"
        return "%s://%s:%d%s" % (scheme, host or self.address, self.port, path)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description="Scriptable HTTP(S) fault server for the tests.")
    parser.add_argument("--bind", type=_parse_bind, required=True, help="ADDRESS:PORT (port 0: any)")
    parser.add_argument("--tls-name", help="serve TLS with the PKI's certificate for this name")
    parser.add_argument("--pki", help="PKI directory (default $VELMORANT_TEST_PKI or build/test-pki)")
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--background", action="store_true", help="return once it listens")
    args = parser.parse_args(argv)
    if args.background:
        return background([a for a in argv if a != "--background"], os.path.abspath(args.log))
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
