"""The demo web application of the payload, run as the daemon runs it.

Run from the repository root:
    python3 -m unittest tests/e2e/test_demo_webserver.py
(through tests/harness/in-loopback-ns as well; it needs no loopback names).
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAYLOAD = os.path.join(REPO_ROOT, "demo", "payload")
START_TIMEOUT = 15
DEFAULT_PORT = 7332


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def get(url, timeout=5, method="GET"):
    """(status, content type, body) of one request; HTTP errors are answers too."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method=method), timeout=timeout) as resp:
            return resp.status, resp.headers.get_content_type(), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get_content_type(), e.read()


class DemoApp:
    """One install root made from demo/payload, and the app process in it."""

    def __init__(self, test, config=None):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="velmorant-demo-")
        test.addCleanup(shutil.rmtree, self.root, True)
        shutil.copytree(PAYLOAD, self.root, dirs_exist_ok=True)
        self.webserver = os.path.join(self.root, "WEBSERVER")
        self.log_path = os.path.join(self.root, "stdout.log")
        self.process = None
        if config is not None:
            self.write("webserver.json", json.dumps(config))

    def write(self, name, text):
        with open(os.path.join(self.webserver, name), "w") as f:
            f.write(text)

    def start(self, env=None):
        # As the daemon starts it: -u, the script by path, the install root as working directory.
        with open(self.log_path, "ab") as out:
            self.process = subprocess.Popen(
                [sys.executable, "-u", os.path.join(self.webserver, "webserver.py")],
                cwd=self.root, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=dict(os.environ, **(env or {})), start_new_session=True)
        self.test.addCleanup(self.kill)
        return self

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()  # the daemon only ever stops it this way
        if self.process is not None:
            self.process.wait(10)

    def wait_listening(self, host, port):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.test.fail("the app exited with %s:\n%s" % (self.process.returncode, self.output()))
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.test.fail("the app did not listen on %s:%d:\n%s" % (host, port, self.output()))

    def output(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()


class ConfigurationTest(unittest.TestCase):
    def test_address_and_paths_from_webserver_json(self):
        cases = [
            # (dashboard_path as written, dashboard path served, health path)
            ("/webserver/", "/webserver/", "/webserver/health"),
            ("  /panel/  ", "/panel/", "/panel/health"),
            ("custom", "/custom", "/custom/health"),
            ("", "/webserver/", "/webserver/health"),
            ("/", "/", "/health"),
        ]
        for written, dashboard, health in cases:
            with self.subTest(dashboard_path=written):
                port = free_port()
                app = DemoApp(self, {"host": " ", "port": port, "dashboard_path": written}).start()
                app.wait_listening("127.0.0.1", port)
                status, ctype, body = get("http://127.0.0.1:%d%s" % (port, dashboard))
                self.assertEqual((status, ctype), (200, "text/html"))
                self.assertIn("127.0.0.1:%d" % port, body.decode())
                status, ctype, body = get("http://127.0.0.1:%d%s" % (port, health))
                self.assertEqual((status, ctype), (200, "application/json"))
                self.assertIs(json.loads(body)["ok_bool"], True)
                app.kill()

    def test_defaults_when_the_file_is_missing_or_invalid(self):
        if not port_free(DEFAULT_PORT):
            self.skipTest("port %d is taken on this machine" % DEFAULT_PORT)
        for name, text in (("missing", None), ("not JSON", "{nope"), ("port as text", '{"port": "7333"}'),
                           ("port 0", '{"port": 0}')):
            with self.subTest(name):
                app = DemoApp(self)  # the payload ships no webserver.json
                if text is not None:
                    app.write("webserver.json", text)
                app.start()
                app.wait_listening("127.0.0.1", DEFAULT_PORT)
                status, _, body = get("http://127.0.0.1:%d/webserver/health" % DEFAULT_PORT)
                self.assertEqual((status, json.loads(body)), (200, {"ok_bool": True}))
                if name != "port 0":
                    self.assertIn("default", app.output())
                app.kill()

    def test_dashboard_shows_versions(self):
        port = free_port()
        app = DemoApp(self, {"port": port})
        url = "http://127.0.0.1:%d/webserver/" % port
        with open(os.path.join(PAYLOAD, "WEBSERVER", "VERSION")) as f:
            version = int(f.read())
        shown = "%02d.%02d.%02d" % (version // 10000, version // 100 % 100, version % 100)
        app.start().wait_listening("127.0.0.1", port)
        page = get(url)[2].decode()
        self.assertIn('data-version-int="%d">%s<' % (version, shown), page)
        self.assertIn('id="applied-version" data-version-int="0"', page)
        # The applied payload version is read from the install root, not the working directory.
        os.makedirs(os.path.join(app.root, "runtime"))
        with open(os.path.join(app.root, "runtime", "applied_https_update_version"), "w") as f:
            f.write("10203\n")
        self.assertIn('id="applied-version" data-version-int="10203">01.02.03<', get(url)[2].decode())


class KnobTest(unittest.TestCase):
    def start(self, env=None, control=None):
        port = free_port()
        app = DemoApp(self, {"port": port, "dashboard_path": "/webserver/"})
        if control is not None:
            app.write("demo_control.json", json.dumps(control))
        app.start(env)
        return app, port, "http://127.0.0.1:%d/webserver/health" % port

    def test_health_modes_from_the_environment(self):
        cases = {
            "ok": (200, {"ok_bool": True}),
            "fail": (503, {"ok_bool": False}),
            "badjson": (200, {"ok_bool": "true"}),
        }
        for mode, (status, doc) in cases.items():
            with self.subTest(mode=mode):
                app, port, health = self.start({"VELMORANT_DEMO_HEALTH": mode})
                app.wait_listening("127.0.0.1", port)
                got_status, _, body = get(health)
                self.assertEqual((got_status, json.loads(body)), (status, doc))
                # The dashboard keeps working whatever the health says.
                self.assertEqual(get("http://127.0.0.1:%d/webserver/" % port)[0], 200)
                app.kill()

    def test_health_hang_outlasts_the_client(self):
        app, port, health = self.start({"VELMORANT_DEMO_HEALTH": "hang"})
        app.wait_listening("127.0.0.1", port)
        with self.assertRaises((socket.timeout, urllib.error.URLError)):
            get(health, timeout=2)
        self.assertIsNone(app.process.poll(), "hanging is not exiting")

    def test_exit_status_at_start(self):
        for name, env, control in (("environment", {"VELMORANT_DEMO_EXIT_STATUS": "3"}, None),
                                   ("control file", None, {"exit_status": 4}),
                                   ("file wins", {"VELMORANT_DEMO_EXIT_STATUS": "3"}, {"exit_status": 5})):
            with self.subTest(name):
                app, port, _ = self.start(env, control)
                status = app.process.wait(START_TIMEOUT)
                self.assertEqual(status, {"environment": 3, "control file": 4, "file wins": 5}[name])
                self.assertIn("start:", app.output(), "the start line comes first")
                self.assertTrue(port_free(port), "it never listened")

    def test_runtime_switch_through_demo_control_json(self):
        app, port, health = self.start()
        app.wait_listening("127.0.0.1", port)
        self.assertEqual(get(health)[0], 200)
        app.write("demo_control.json", json.dumps({"health": "fail"}))
        self.assertEqual(get(health)[0], 503)
        app.write("demo_control.json", json.dumps({"health": "badjson"}))
        self.assertEqual(json.loads(get(health)[2]), {"ok_bool": "true"})
        app.write("demo_control.json", json.dumps({"health": "ok"}))
        self.assertEqual(json.loads(get(health)[2]), {"ok_bool": True})
        app.write("demo_control.json", json.dumps({"exit_status": 7}))
        with self.assertRaises((ConnectionError, urllib.error.URLError, http.client.HTTPException)):
            get(health)
        self.assertEqual(app.process.wait(START_TIMEOUT), 7)


class ProcessTest(unittest.TestCase):
    def test_sigkill_and_restart_on_the_same_port(self):
        port = free_port()
        app = DemoApp(self, {"port": port})
        health = "http://127.0.0.1:%d/webserver/health" % port
        for _ in range(2):
            app.start().wait_listening("127.0.0.1", port)
            self.assertEqual(get(health)[0], 200)
            app.process.send_signal(signal.SIGKILL)
            self.assertEqual(app.process.wait(10), -signal.SIGKILL)
        app.start().wait_listening("127.0.0.1", port)
        self.assertEqual(get(health)[0], 200)

    def test_output_is_whole_lines_naming_each_request(self):
        port = free_port()
        app = DemoApp(self, {"port": port}).start()
        app.wait_listening("127.0.0.1", port)
        for path in ("/webserver/", "/webserver/health", "/nowhere"):
            get("http://127.0.0.1:%d%s" % (port, path))
        app.kill()
        out = app.output()
        self.assertTrue(out.endswith("\n"))
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("webserver.py: start:"), lines[0])
        for path, status in (("/webserver/ ", "200"), ("/webserver/health ", "200"), ("/nowhere ", "404")):
            self.assertEqual(len([l for l in lines if "GET " + path in l and " %s " % status in l]), 1, out)


if __name__ == "__main__":
    unittest.main()
