#!/usr/bin/env python3
"""The loopback origin: a real nginx serving the loopback deployment's hosts.

One nginx, started with its own configuration in a run directory, listens on
port 443 of

    velmorant.test             127.0.0.2   origin
    jakarta.velmorant.test     127.0.0.3   gateway
    moscow001.velmorant.test   127.0.0.4   gateway
    disk-api.velmorant.test    127.0.0.5   public-disk API

with one server block per name and that name's certificate from the test PKI.

The three distribution hosts serve alike:
    /updates/..., /installers/...       static files from the docroot, unless the
                                        test set a fault for that host and path
                                        (set_fault: 503, 500, 404, slow, stall) or gave
                                        the host its own file (publish_for_host)
    GET /api-velmorant/health           200 {"ok_bool": true}
    POST /api-velmorant/reports/create  200 {"report_by_key": {"report_id_string": "rep-<request id>"}};
                                        the posted body is logged to reports.jsonl
and the origin also /reports (a small HTML page). Anything else is 404.
A request whose Host header names no server on that address (for example the
bare address, or another host's name) gets 421 Misdirected Request, as a real
name-routed server would not serve it either.

The public-disk API host answers
    GET /v1/disk/public/resources/download?public_key=KEY
with 200 {"href": ..., "method": "GET", "templated": false} for a key that the
test registered, and 404 JSON for any other. nginx sees the key only in its
query-escaped form, so `register_public_key` writes one file per escaped
spelling a client may send (space as "+" or "%20", hex digits in either case)
into RUN_DIR/public-disk/, named "<escaped key>.json".

Run directory: nginx.conf, nginx.pid, origin.pid (the master's pid, written
by this module), error.log, access.jsonl (one JSON object per request: time,
addr, server, host, sni, method, uri, status, bytes, ua, request_id),
reports.jsonl (the same plus content_type and body), public-disk/, tmp/.

Workers: when started as root the configuration says `user root root;`, so
the workers read any docroot a test made, including 0700 temporary ones.

Python:
    with Origin(docroot) as origin:         # start() ... stop()
        origin.register_public_key("a b&c", "https://velmorant.test/updates/x.zip")
        ...
CLI (for C++ tests and scripts):
    python3 tests/harness/origin.py start --docroot D --run-dir R   # prints the master pid
    python3 tests/harness/origin.py public-key --run-dir R --key KEY --href URL
    python3 tests/harness/origin.py stop --run-dir R
    python3 tests/harness/origin.py fault --run-dir R --path P [--fault F] [--host H]...
    python3 tests/harness/origin.py host-file --run-dir R --host H --path P [--file F]
Name resolution is not needed to start it (readiness is checked by address),
but clients that use the names must run under tests/harness/in-loopback-ns.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pki  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PORT = 443
DISTRIBUTION_HOSTS = [pki.ORIGIN, pki.JAKARTA, pki.MOSCOW]
READY_TIMEOUT = 15.0
# Every answer carries this header with a token made at start, so the
# readiness wait can tell its own nginx from another one on the same ports.
INSTANCE_HEADER = "X-Velmorant-Origin-Instance"
# Answered on every host and left out of the access log, so the readiness
# wait never shows up among the requests a test looks at.
READY_PATH = "/_velmorant_origin_ready"
STOP_TIMEOUT = 10.0

REPORTS_PAGE = ("<!doctype html><html><head><meta charset=utf-8><title>Velmorant reports</title></head>"
                "<body><h1>Velmorant reports</h1><p>Loopback origin: reports are kept in reports.jsonl.</p>"
                "</body></html>")
NOT_FOUND_JSON = '{"error": "NotFound", "description": "Resource not found."}'
UNKNOWN_KEY_JSON = '{"error": "DiskNotFoundError", "description": "Resource not found."}'

_LOG_FIELDS = ('"time":"$time_iso8601","msec":$msec,"addr":"$server_addr","server":"$server_name",'
               '"host":"$http_host","sni":"$ssl_server_name","method":"$request_method",'
               '"uri":"$request_uri","status":$status,"bytes":$body_bytes_sent,'
               '"ua":"$http_user_agent","request_id":"$request_id",'
               '"connection":$connection,"connection_requests":$connection_requests,'
               '"ssl_reused":"$ssl_session_reused","if_none_match":"$http_if_none_match"')


def _q(text):
    """An nginx string literal for text (no single quotes or backslashes expected)."""
    if "'" in text or "\\" in text:
        raise ValueError("unsupported character in nginx literal: %r" % text)
    return "'" + text + "'"


def _server_common(pki_dir, name):
    """Certificate lines and the readiness location, shared by every server block."""
    return ("        ssl_certificate %s;\n        ssl_certificate_key %s;\n"
            "        location = %s { access_log off; return 204; }\n"
            % (pki.cert_path(pki_dir, name), pki.key_path(pki_dir, name), READY_PATH))


def _misdirected_server(pki_dir, name, address):
    # Catches every Host that is not this address's name.
    return f"""
    server {{
        listen {address}:{PORT} ssl default_server;
        server_name _;
{_server_common(pki_dir, name)}        default_type text/plain;
        return 421 'misdirected request: this address serves {name}\\n';
    }}
"""


# Answers a test can make one host give for one published path, each switched
# on by a marker file RUN_DIR/faults/<host><path>.<fault> (see set_fault).
STATUS_FAULTS = (404, 500, 503)
# "slow": the body trickles at this many bytes per second.
SLOW_RATE = 2048
# "stall": this many bytes at once (the head and the first bytes of the
# body; nginx counts the head too), then one byte per second: a server that
# stalls right after its headers. A body that fits arrives whole.
STALL_SENT_AT_ONCE = 512


def _published_file_rules(run_dir):
    """The rules of /updates/ and /installers/: a fault marker for this host
    and path wins, then a file published for this host alone, then the docroot.
    Of the matching `if` blocks nginx serves with the last one's settings;
    a `return` ends the request at once."""
    faults = os.path.join(run_dir, "faults")
    rules = "".join("            if (-f %s/$server_name$uri.%d) { return %d; }\n" % (faults, code, code)
                    for code in STATUS_FAULTS)
    # `set` runs whichever `if` is last, so the slow rule goes before the root switch.
    rules += "            if (-f %s/$server_name$uri.slow) { set $limit_rate %d; }\n" % (faults, SLOW_RATE)
    rules += ("            if (-f %s/$server_name$uri.stall) { set $limit_rate 1; limit_rate_after %d; }\n"
              % (faults, STALL_SENT_AT_ONCE))
    rules += ("            if (-f %s/hosts/$server_name$uri) { root %s/hosts/$server_name; }\n"
              % (run_dir, run_dir))
    return rules


def _distribution_server(pki_dir, name, address, docroot, run_dir):
    reports_page = ""
    if name == pki.ORIGIN:
        reports_page = f"""
        location = /reports {{ default_type text/html; return 200 {_q(REPORTS_PAGE)}; }}
        location /reports/ {{ default_type text/html; return 200 {_q(REPORTS_PAGE)}; }}"""
    return f"""
    server {{
        listen {address}:{PORT} ssl;
        server_name {name};
{_server_common(pki_dir, name)}        root {docroot};

        location /updates/ {{
{_published_file_rules(run_dir)}        }}
        location /installers/ {{
{_published_file_rules(run_dir)}        }}

        location = /api-velmorant/health {{
            default_type application/json;
            return 200 '{{"ok_bool": true}}';
        }}

        # `return` would answer before the body is read. Instead the mirror
        # reads the body (so the log can hold it), the static module refuses
        # POST to an existing file with 405, and that 405 becomes the answer.
        location = /api-velmorant/reports/create {{
            limit_except POST {{ deny all; }}
            client_body_buffer_size 4m;
            client_max_body_size 4m;
            mirror /_report_sink;
            mirror_request_body on;
            alias {run_dir}/report_placeholder.json;
            error_page 405 = @report_created;
        }}
        location = /_report_sink {{ internal; return 204; }}
        location @report_created {{
            access_log {run_dir}/reports.jsonl velmorant_report;
            access_log {run_dir}/access.jsonl velmorant;
            default_type application/json;
            return 200 '{{"report_by_key": {{"report_id_string": "rep-$request_id"}}}}';
        }}
{reports_page}
        location / {{ default_type application/json; return 404 {_q(NOT_FOUND_JSON)}; }}
    }}
""" + _misdirected_server(pki_dir, name, address)


def _disk_api_server(pki_dir, run_dir):
    name = pki.DISK_API
    address = pki.HOSTS[name]
    return f"""
    server {{
        listen {address}:{PORT} ssl;
        server_name {name};
{_server_common(pki_dir, name)}        root {run_dir}/public-disk;

        location = /v1/disk/public/resources/download {{
            default_type application/json;
            # An escaped key never holds "/"; refusing it keeps lookups inside public-disk/.
            if ($arg_public_key ~ "/") {{ return 404 {_q(UNKNOWN_KEY_JSON)}; }}
            try_files /$arg_public_key.json @unknown_public_key;
        }}
        location @unknown_public_key {{ default_type application/json; return 404 {_q(UNKNOWN_KEY_JSON)}; }}
        location / {{ default_type application/json; return 404 {_q(NOT_FOUND_JSON)}; }}
    }}
""" + _misdirected_server(pki_dir, name, address)


def nginx_config(run_dir, docroot, pki_dir, token, keepalive_timeout=10):
    user = "user root root;\n" if os.geteuid() == 0 else ""
    tmp = os.path.join(run_dir, "tmp")
    servers = "".join(_distribution_server(pki_dir, name, pki.HOSTS[name], docroot, run_dir)
                      for name in DISTRIBUTION_HOSTS) + _disk_api_server(pki_dir, run_dir)
    return f"""# Written by tests/harness/origin.py; made anew at every start.
daemon off;
master_process on;
worker_processes 1;
{user}pid {run_dir}/nginx.pid;
error_log {run_dir}/error.log notice;

events {{ worker_connections 512; }}

http {{
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;

    types {{
        text/html html;
        text/plain txt;
        application/json json;
        application/javascript js;
        application/zip zip;
        application/x-bittorrent torrent;
    }}
    default_type application/octet-stream;
    sendfile on;
    server_tokens off;
    keepalive_timeout {round(keepalive_timeout * 1000)}ms;
    # As a production origin is set up: TLS 1.3 (nginx 1.22 offers only up to
    # 1.2 by default) and a session cache, so that a client's new connection
    # can resume its TLS session (a TLS 1.3 ticket, or a TLS 1.2 session id:
    # libcurl asks for no TLS 1.2 tickets).
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:velmorant_tls:1m;
    autoindex off;
    add_header {INSTANCE_HEADER} {token} always;

    log_format velmorant escape=json '{{{_LOG_FIELDS}}}';
    log_format velmorant_report escape=json '{{{_LOG_FIELDS},"content_type":"$content_type","body":"$request_body"}}';
    access_log {run_dir}/access.jsonl velmorant;
{servers}}}
"""


def escaped_key_spellings(key):
    """The query-escaped forms of key that a client may send, in a stable order."""
    forms = []
    for form in (urllib.parse.quote_plus(key, safe=""), urllib.parse.quote(key, safe="")):
        for spelling in (form, _lower_hex(form)):
            if spelling not in forms:
                forms.append(spelling)
    return forms


def _lower_hex(escaped):
    out, i = [], 0
    while i < len(escaped):
        if escaped[i] == "%":
            out.append(escaped[i:i + 3].lower())
            i += 3
        else:
            out.append(escaped[i])
            i += 1
    return "".join(out)


def _write_atomic(path, data):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


def register_public_key(run_dir, key, href):
    """Makes the public-disk API of the origin in run_dir answer key with href."""
    body = json.dumps({"href": href, "method": "GET", "templated": False})
    directory = os.path.join(run_dir, "public-disk")
    os.makedirs(directory, exist_ok=True)
    for spelling in escaped_key_spellings(key):
        if len(spelling) > 240:
            raise ValueError("public key too long for a file name once escaped: %r" % key)
        _write_atomic(os.path.join(directory, spelling + ".json"), body)


FAULTS = tuple(str(code) for code in STATUS_FAULTS) + ("slow", "stall")


def _host_list(hosts):
    hosts = DISTRIBUTION_HOSTS if hosts is None else ([hosts] if isinstance(hosts, str) else hosts)
    for host in hosts:
        if host not in DISTRIBUTION_HOSTS:
            raise ValueError("not a distribution host: %r" % host)
    return hosts


def _checked_path(path):
    if not (path.startswith("/updates/") or path.startswith("/installers/")) or "/../" in path:
        raise ValueError("faults and host files apply to /updates/ and /installers/ paths: %r" % path)
    return path


def set_fault(run_dir, path, fault, hosts=None):
    """Makes each of hosts (default: all three distribution hosts, by name and
    by address alike) answer path with the fault: "503", "500", "404",
    "slow" (the body at SLOW_RATE bytes per second) or "stall" (the first
    STALL_SENT_AT_ONCE bytes, head included, then one byte per second).
    Takes effect at once."""
    if fault not in FAULTS:
        raise ValueError("unknown fault %r (known: %s)" % (fault, ", ".join(FAULTS)))
    for host in _host_list(hosts):
        marker = os.path.join(run_dir, "faults", host + _checked_path(path) + "." + fault)
        os.makedirs(os.path.dirname(marker), exist_ok=True)
        _write_atomic(marker, "")


def clear_faults(run_dir, path=None, hosts=None):
    """Removes the faults of path (default: every path) on hosts."""
    for host in _host_list(hosts):
        base = os.path.join(run_dir, "faults", host)
        if path is None:
            shutil.rmtree(base, ignore_errors=True)
            continue
        for fault in FAULTS:
            try:
                os.remove(os.path.join(base + _checked_path(path) + "." + fault))
            except FileNotFoundError:
                pass


def publish_for_host(run_dir, host, path, source):
    """Serves the file source (a path) at path on host alone, in place of the
    docroot's file; source None removes it again."""
    target = os.path.join(run_dir, "hosts", _host_list(host)[0] + _checked_path(path))
    if source is None:
        try:
            os.remove(target)
        except FileNotFoundError:
            pass
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    tmp = target + ".tmp.%d" % os.getpid()
    shutil.copyfile(source, tmp)
    os.chmod(tmp, 0o644)
    os.rename(tmp, target)


def read_jsonl(path):
    """The JSON objects of a JSON-lines log; a missing file reads as none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def answers_as(address, name, cafile, token, timeout=1.0):
    """True when address:443 completes a verified TLS handshake for name and
    its answer carries this instance's token (not some other nginx's)."""
    ctx = ssl.create_default_context(cafile=cafile)
    try:
        with socket.create_connection((address, PORT), timeout=timeout) as sock:
            with ctx.wrap_socket(sock, server_hostname=name) as tls:
                tls.sendall(("HEAD %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (READY_PATH, name)).encode())
                head = b""
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    head += chunk
    except (OSError, ssl.SSLError):
        return False
    return ("\r\n%s: %s\r\n" % (INSTANCE_HEADER, token)).lower().encode() in head.lower()


def _tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def _process_gone(pid):
    """True when pid no longer runs (absent, or a zombie nobody reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except (OSError, IndexError):
        return True


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while not _process_gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _is_our_nginx(pid, conf_path):
    # nginx rewrites its argv into one text ("nginx: master process ... -c CONF").
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().replace(b"\0", b" ")
    except OSError:
        return False
    return cmdline.startswith(b"nginx") and (b" " + conf_path.encode()) in cmdline


class Origin:
    """A loopback origin (nginx) serving docroot; see the module text.

    Without run_dir it uses a temporary one, removed at stop (read the logs before)."""

    def __init__(self, docroot, run_dir=None, pki_dir=None, keepalive_timeout=10):
        self.docroot = os.path.abspath(docroot)
        self.keepalive_timeout = keepalive_timeout
        self._own_run_dir = run_dir is None
        self.run_dir = os.path.abspath(run_dir) if run_dir else None
        self.pki_dir = pki_dir
        self.process = None
        self.pid = None
        self.token = None

    # -- lifecycle -----------------------------------------------------
    def start(self, timeout=READY_TIMEOUT):
        if self.process is not None:
            raise RuntimeError("origin already started")
        if not os.path.isdir(self.docroot):
            raise FileNotFoundError("docroot is not a directory: %s" % self.docroot)
        self.pki_dir = pki.ensure(self.pki_dir)
        if self.run_dir is None:
            self.run_dir = tempfile.mkdtemp(prefix="velmorant-origin-")
        for sub in ("tmp", "public-disk", "faults", "hosts"):
            os.makedirs(os.path.join(self.run_dir, sub), exist_ok=True)
        _write_atomic(os.path.join(self.run_dir, "report_placeholder.json"), "{}\n")
        conf = self.conf_path
        self.token = os.urandom(8).hex()
        _write_atomic(conf, nginx_config(self.run_dir, self.docroot, self.pki_dir, self.token,
                                         self.keepalive_timeout))
        error_log = os.path.join(self.run_dir, "error.log")
        with open(os.path.join(self.run_dir, "nginx.out"), "ab") as out:
            # A session of its own: the master and its workers form one process
            # group whose id is the master's pid, so stop() can end them all.
            self.process = subprocess.Popen(
                [NGINX, "-e", error_log, "-p", self.run_dir, "-c", conf],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.pid = self.process.pid
        _write_atomic(os.path.join(self.run_dir, "origin.pid"), "%d\n" % self.pid)
        try:
            self.wait_ready(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def wait_ready(self, timeout=READY_TIMEOUT):
        """Waits until every host completes a verified TLS handshake (bounded)."""
        cafile = pki.ca_path(self.pki_dir)
        pending = dict(pki.HOSTS)
        deadline = time.monotonic() + timeout
        while pending:
            if self.process is not None and self.process.poll() is not None:
                raise RuntimeError("nginx exited with status %s:\n%s" % (
                    self.process.returncode, _tail(os.path.join(self.run_dir, "error.log"))))
            for name, address in list(pending.items()):
                if answers_as(address, name, cafile, self.token):
                    del pending[name]
            if pending:
                if time.monotonic() > deadline:
                    raise TimeoutError("origin not ready after %.0fs: %s\n%s" % (
                        timeout, ", ".join(pending), _tail(os.path.join(self.run_dir, "error.log"))))
                time.sleep(0.05)

    def stop(self):
        """Stops nginx by its pid: SIGTERM, then SIGKILL to its group after a bound."""
        if self.process is None:
            return
        process, self.process = self.process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)  # nginx's fast shutdown, workers first
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                # The master is not reaped yet, so its group id is still ours.
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        else:
            # The master died on its own; workers it left would keep the ports.
            # While any of them lives, the group id stays theirs.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.remove(os.path.join(self.run_dir, "origin.pid"))
        except OSError:
            pass
        if self._own_run_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)
            self.run_dir = None  # a later start makes a fresh one

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- helpers for tests ---------------------------------------------
    @property
    def conf_path(self):
        return os.path.join(self.run_dir, "nginx.conf")

    def register_public_key(self, key, href):
        register_public_key(self.run_dir, key, href)

    def set_fault(self, path, fault, hosts=None):
        set_fault(self.run_dir, path, fault, hosts)

    def clear_faults(self, path=None, hosts=None):
        clear_faults(self.run_dir, path, hosts)

    def publish_for_host(self, host, path, source):
        publish_for_host(self.run_dir, host, path, source)

    def access_log(self, where=None, timeout=5.0):
        """Requests served so far, or, with where (a predicate), those it accepts,
        waiting up to timeout for one: nginx writes a line only after the answer
        has gone out, so a client can be faster than the log."""
        return self._entries("access.jsonl", where, timeout)

    def reports(self, where=None, timeout=5.0):
        """Report uploads received so far, with their bodies; where as for access_log."""
        return self._entries("reports.jsonl", where, timeout)

    def _entries(self, name, where, timeout):
        path = os.path.join(self.run_dir, name)
        if where is None:
            return read_jsonl(path)
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in read_jsonl(path) if where(e)]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    @staticmethod
    def url(host, path):
        return "https://%s%s" % (host, path)


# -- command line ------------------------------------------------------

def _cli_start(args):
    run_dir = os.path.abspath(args.run_dir)
    pid_path = os.path.join(run_dir, "origin.pid")
    old = _read_pid(pid_path)
    if old and not _process_gone(old) and _is_our_nginx(old, os.path.join(run_dir, "nginx.conf")):
        print("origin: already running in %s (pid %d)" % (run_dir, old), file=sys.stderr)
        return 1
    origin = Origin(args.docroot, run_dir=run_dir, pki_dir=args.pki,
                    keepalive_timeout=args.keepalive_timeout)
    try:
        origin.start(timeout=args.timeout)
    except Exception as e:  # noqa: BLE001 - reported to the caller as text
        print("origin: %s" % e, file=sys.stderr)
        return 1
    # Detach: nginx keeps running after this process exits; stop finds it by pid.
    origin.process = None
    print(origin.pid, flush=True)
    return 0


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def stop_run_dir(run_dir, timeout=STOP_TIMEOUT):
    """Stops the nginx whose pid start recorded in run_dir; True when none runs after."""
    run_dir = os.path.abspath(run_dir)
    pid_path = os.path.join(run_dir, "origin.pid")
    pid = _read_pid(pid_path)
    if pid is None:
        return True
    # Only a process that is our nginx for this run directory, never a recycled pid.
    if not _process_gone(pid) and _is_our_nginx(pid, os.path.join(run_dir, "nginx.conf")):
        try:
            # SIGTERM: nginx's fast shutdown; the master exits after its workers.
            os.kill(pid, signal.SIGTERM)
            if not _wait_gone(pid, timeout):
                # Still the leader of its live group, so the group id is still ours.
                os.killpg(pid, signal.SIGKILL)
                if not _wait_gone(pid, 5.0):
                    return False
        except ProcessLookupError:
            pass  # ended by itself meanwhile
    os.remove(pid_path)
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback origin (nginx) for the tests.")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start nginx in the background; prints the master pid")
    start.add_argument("--docroot", required=True)
    start.add_argument("--run-dir", required=True)
    start.add_argument("--pki", default=None, help="PKI directory (default $VELMORANT_TEST_PKI or build/test-pki)")
    start.add_argument("--timeout", type=float, default=READY_TIMEOUT)
    start.add_argument("--keepalive-timeout", type=float, default=10,
                       help="seconds an idle client connection is kept open")
    stop = sub.add_parser("stop", help="stop the nginx started in the run directory")
    stop.add_argument("--run-dir", required=True)
    key = sub.add_parser("public-key", help="make the public-disk API answer KEY with HREF")
    key.add_argument("--run-dir", required=True)
    key.add_argument("--key", required=True)
    key.add_argument("--href", required=True)
    fault = sub.add_parser("fault", help="make hosts answer PATH with a fault (or clear it)")
    fault.add_argument("--run-dir", required=True)
    fault.add_argument("--path", required=True)
    fault.add_argument("--fault", choices=FAULTS, help="omit to clear the path's faults")
    fault.add_argument("--host", action="append", help="a distribution host (default: all three)")
    host_file = sub.add_parser("host-file", help="serve FILE at PATH on HOST alone")
    host_file.add_argument("--run-dir", required=True)
    host_file.add_argument("--host", required=True)
    host_file.add_argument("--path", required=True)
    host_file.add_argument("--file", help="omit to stop serving it")
    args = parser.parse_args(argv)
    if args.command == "start":
        return _cli_start(args)
    if args.command == "fault":
        run_dir = os.path.abspath(args.run_dir)
        if args.fault:
            set_fault(run_dir, args.path, args.fault, args.host)
        else:
            clear_faults(run_dir, args.path, args.host)
        return 0
    if args.command == "host-file":
        publish_for_host(os.path.abspath(args.run_dir), args.host, args.path,
                         os.path.abspath(args.file) if args.file else None)
        return 0
    if args.command == "stop":
        if stop_run_dir(args.run_dir):
            return 0
        print("origin: could not stop nginx of %s" % args.run_dir, file=sys.stderr)
        return 1
    register_public_key(os.path.abspath(args.run_dir), args.key, args.href)
    return 0


if __name__ == "__main__":
    sys.exit(main())
