#!/usr/bin/env python3
"""Velmorant demo web application (Python standard library only).

The daemon starts it as `<root>/WEBSERVER/.venv/bin/python -u <root>/WEBSERVER/webserver.py`
with the install root as working directory, so every file is found relative
to this script, never to the working directory. It is stopped by SIGTERM to
its process group (SIGKILL after a grace time) at any moment and started again
later: it keeps no state of its own on disk.

Configuration, `webserver.json` beside this script (a missing or invalid file
means the defaults, said on stdout):
  "host"            trimmed; empty -> 127.0.0.1
  "port"            0, absent or below 1 -> 7332
  "dashboard_path"  trimmed; empty -> /webserver/; a leading "/" is added
Pages:
  <dashboard_path>               HTML: app version (VERSION beside this script),
                                 applied payload version (<root>/runtime/
                                 applied_https_update_version), host and port
  <dashboard_path without trailing "/">/health   200 {"ok_bool": true}

Test knobs (read at start; the file ones again on every health request):
  VELMORANT_DEMO_EXIT_STATUS=N   print the start line, then exit with status N
                                 before listening
  VELMORANT_DEMO_HEALTH=ok       health answers 200 {"ok_bool": true} (default)
                       =fail     503 {"ok_bool": false}
                       =hang     no answer: the request sleeps 600 s, far past
                                 any client's patience
                       =badjson  200 {"ok_bool": "true"} (a text, not true)
  VELMORANT_DEMO_CHILD=sleep    start a child process (a long `sleep`, standing in
                                 for ffmpeg or a worker) before listening
                     =stubborn   the same, but the child ignores SIGTERM
                                 Each child's pid is appended to demo_children.txt
                                 beside this script, one line each.
  demo_control.json beside this script, keys "health" (values as above),
  "exit_status" (N) and "child" (values as above): a key present in the file
  wins over the environment. An "exit_status" found at start exits like the
  variable; one found by a health request ends the running process with that
  status at once, without an answer. The file is not part of the payload;
  tests write it.

Output: a start line and one line per request on stdout, whole lines, so they
sit cleanly between the daemon's own lines in daemon.log.
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL_ROOT = os.path.dirname(HERE)
CONFIG_PATH = os.path.join(HERE, "webserver.json")
CONTROL_PATH = os.path.join(HERE, "demo_control.json")
CHILDREN_PATH = os.path.join(HERE, "demo_children.txt")
VERSION_PATH = os.path.join(HERE, "VERSION")
APPLIED_VERSION_PATH = os.path.join(INSTALL_ROOT, "runtime", "applied_https_update_version")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7332
DEFAULT_DASHBOARD_PATH = "/webserver/"
HEALTH_MODES = ("ok", "fail", "hang", "badjson")
CHILD_MODES = ("", "sleep", "stubborn")
HANG_SECONDS = 600

_out_lock = threading.Lock()


def say(message):
    # One write per whole line: the daemon's log is shared with the daemon.
    with _out_lock:
        sys.stdout.write("webserver.py: %s\n" % message)
        sys.stdout.flush()


def load_config():
    """(host, port, dashboard_path) from webserver.json, with the defaults filled in."""
    host, port, path = "", 0, ""
    try:
        with open(CONFIG_PATH, encoding="utf-8-sig") as f:
            doc = json.load(f)
        if not isinstance(doc, dict):
            raise ValueError("not a JSON object")
    except (OSError, ValueError) as e:
        say("%s unusable (%s); using the defaults" % (CONFIG_PATH, e))
        doc = {}
    raw_host, raw_port, raw_path = doc.get("host"), doc.get("port"), doc.get("dashboard_path")
    if isinstance(raw_host, str):
        host = raw_host.strip()
    elif raw_host is not None:
        say("webserver.json: \"host\" is not a text; using the default")
    if isinstance(raw_port, int) and not isinstance(raw_port, bool):
        port = raw_port
    elif raw_port is not None:
        say("webserver.json: \"port\" is not an integer; using the default")
    if isinstance(raw_path, str):
        path = raw_path.strip()
    elif raw_path is not None:
        say("webserver.json: \"dashboard_path\" is not a text; using the default")
    if port < 1 or port > 65535:
        if port != 0:
            say("webserver.json: port %d cannot be listened on; using %d" % (port, DEFAULT_PORT))
        port = DEFAULT_PORT
    path = path or DEFAULT_DASHBOARD_PATH
    if not path.startswith("/"):
        path = "/" + path
    return host or DEFAULT_HOST, port, path


def read_int_file(path):
    """A decimal integer file; anything unreadable or unparsable reads as 0."""
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def format_version(v):
    return "%02d.%02d.%02d" % (v // 10000, v // 100 % 100, v % 100)


def knobs():
    """(health mode, exit status or None, child mode): the environment,
    overridden by demo_control.json."""
    health = os.environ.get("VELMORANT_DEMO_HEALTH", "").strip() or "ok"
    exit_status = os.environ.get("VELMORANT_DEMO_EXIT_STATUS", "").strip() or None
    child = os.environ.get("VELMORANT_DEMO_CHILD", "").strip()
    try:
        with open(CONTROL_PATH) as f:
            control = json.load(f)
    except FileNotFoundError:
        control = {}
    except (OSError, ValueError) as e:
        say("demo_control.json unusable: %s" % e)
        control = {}
    if isinstance(control, dict):
        health = control.get("health", health)
        exit_status = control.get("exit_status", exit_status)
        child = control.get("child", child)
    if health not in HEALTH_MODES:
        say("unknown health mode %r; answering ok" % (health,))
        health = "ok"
    if child not in CHILD_MODES:
        say("unknown child mode %r; no child" % (child,))
        child = ""
    try:
        exit_status = int(exit_status) if exit_status is not None else None
    except (TypeError, ValueError):
        say("exit status %r is not an integer; ignored" % (exit_status,))
        exit_status = None
    return health, exit_status, child


def start_child(mode):
    """A child process in this process's group, as ffmpeg or a worker would be."""
    # A signal ignored before exec stays ignored in the program exec'd.
    script = "trap '' TERM; exec sleep 100000" if mode == "stubborn" else "exec sleep 100000"
    child = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL)
    with open(CHILDREN_PATH, "a") as f:
        f.write("%d\n" % child.pid)
    say("child started: %s, pid %d" % (mode, child.pid))
    return child


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "velmorant-demo"

    def log_message(self, format, *args):
        say("%s %s" % (self.address_string(), format % args))

    def _send(self, status, content_type, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        app = self.server.app
        path = self.path.split("?", 1)[0]
        if path == app["health_path"]:
            return self._health()
        if path in (app["dashboard_path"], app["dashboard_path"].rstrip("/") or "/"):
            return self._send(200, "text/html; charset=utf-8", dashboard_html(app))
        if path == "/":
            self.send_response(302)
            self.send_header("Location", app["dashboard_path"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self._send(404, "application/json", json.dumps({"error": "not found", "path": path}))

    def _health(self):
        health, exit_status, _ = knobs()
        if exit_status is not None:
            say("demo_control.json asks for exit status %d; exiting" % exit_status)
            os._exit(exit_status)
        if health == "hang":
            say("health: hanging as asked")
            time.sleep(HANG_SECONDS)
            return
        if health == "fail":
            return self._send(503, "application/json", json.dumps({"ok_bool": False}))
        if health == "badjson":
            return self._send(200, "application/json", json.dumps({"ok_bool": "true"}))
        self._send(200, "application/json", json.dumps({"ok_bool": True}))


def dashboard_html(app):
    version = read_int_file(VERSION_PATH)
    applied = read_int_file(APPLIED_VERSION_PATH)
    applied_text = format_version(applied) if applied > 0 else "нет"
    return """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Velmorant</title></head>
<body>
<h1>Velmorant</h1>
<table>
<tr><th>Версия приложения</th><td id="app-version" data-version-int="{v}">{vt}</td></tr>
<tr><th>Применённое обновление</th><td id="applied-version" data-version-int="{a}">{at}</td></tr>
<tr><th>Адрес</th><td id="listen">{host}:{port}</td></tr>
<tr><th>Здоровье</th><td><a href="{health}">{health}</a></td></tr>
</table>
</body></html>
""".format(v=version, vt=format_version(version), a=applied, at=applied_text,
           host=app["host"], port=app["port"], health=app["health_path"])


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind resolves the host's name, which may be slow.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    host, port, dashboard_path = load_config()
    health_path = dashboard_path.rstrip("/") + "/health"
    version = read_int_file(VERSION_PATH)
    say("start: version %s (%d), pid %d, http://%s:%d%s, health %s" % (
        format_version(version), version, os.getpid(), host, port, dashboard_path, health_path))
    _, exit_status, child_mode = knobs()
    if exit_status is not None:
        say("exit status %d asked for at start; exiting" % exit_status)
        sys.stdout.flush()
        os._exit(exit_status)
    if child_mode:
        start_child(child_mode)
    Server.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        server = Server((host, port), Handler)
    except OSError as e:
        say("cannot listen on %s:%d: %s" % (host, port, e))
        return 1
    server.app = {"host": host, "port": port, "dashboard_path": dashboard_path, "health_path": health_path}
    say("listening on %s:%d" % (host, port))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
