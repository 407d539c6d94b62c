"""The loopback harness itself: name mapping, PKI, the nginx origin, the fault server.

Run from the repository root:
    tests/harness/in-loopback-ns python3 -m unittest tests/e2e/test_harness_smoke.py
"""

import hashlib
import http.client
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
import unittest
import urllib.error
import urllib.parse
import urllib.request

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO_ROOT, "tests", "harness"))

import pki  # noqa: E402
from faultserver import FaultServer  # noqa: E402
from origin import Origin  # noqa: E402

TIMEOUT = 10


def setUpModule():
    try:
        resolved = socket.gethostbyname(pki.ORIGIN)
    except OSError:
        resolved = None
    if resolved != pki.HOSTS[pki.ORIGIN] or not os.environ.get("SSL_CERT_FILE"):
        raise RuntimeError("run this through tests/harness/in-loopback-ns (the loopback names do not resolve here)")


def read_text(path):
    with open(path) as f:
        return f.read()


def client_context():
    """A default client context: trusts what SSL_CERT_FILE names, checks host names."""
    return ssl.create_default_context()


def exchange_via_address(address, port, name, method="GET", path="/", body=None, headers=None, host_header=None):
    """One request sent to address:port, presenting name as TLS server name and
    (unless host_header says otherwise) as Host: how the program reaches a host by
    its direct address. Returns (status, headers, body)."""
    sock = socket.create_connection((address, port), timeout=TIMEOUT)
    tls = client_context().wrap_socket(sock, server_hostname=name)
    conn = http.client.HTTPConnection(name, port, timeout=TIMEOUT)
    conn.sock = tls
    try:
        all_headers = {"Host": host_header or name}
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def get_by_name(url, method="GET", data=None, headers=None):
    req = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT, context=client_context()) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class NameResolutionTest(unittest.TestCase):
    def test_loopback_names_resolve_to_their_addresses(self):
        for name, address in pki.HOSTS_FILE_ENTRIES.items():
            with self.subTest(name=name):
                self.assertEqual(socket.gethostbyname(name), address)

    def test_pki_is_trusted_through_ssl_cert_file(self):
        self.assertEqual(os.environ["SSL_CERT_FILE"], pki.ca_path(os.environ["VELMORANT_TEST_PKI"]))
        self.assertIsNone(pki.problem(os.environ["VELMORANT_TEST_PKI"]))


class PkiTest(unittest.TestCase):
    def test_made_anew_when_incomplete_and_reused_when_valid(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        target = os.path.join(work, "pki")
        pki.ensure(target)
        ca = read_text(pki.ca_path(target))
        pki.ensure(target)
        self.assertEqual(read_text(pki.ca_path(target)), ca, "a valid PKI is reused")
        os.remove(pki.key_path(target, pki.MOSCOW))
        self.assertIn("missing", pki.problem(target))
        pki.ensure(target)
        self.assertIsNone(pki.problem(target))
        self.assertNotEqual(read_text(pki.ca_path(target)), ca, "an incomplete PKI is made anew")
        self.assertEqual(sorted(os.listdir(work)), ["pki", "pki.lock"], "no temporary directory left")

    def test_certificates_name_their_host_only(self):
        out = subprocess.run(["openssl", "x509", "-in", pki.cert_path(os.environ["VELMORANT_TEST_PKI"], pki.JAKARTA),
                              "-noout", "-ext", "subjectAltName"], capture_output=True, text=True, check=True).stdout
        self.assertIn("DNS:" + pki.JAKARTA, out)
        self.assertNotIn("IP Address", out)


class OriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docroot = tempfile.mkdtemp()  # 0700: the workers must still read it
        cls.addClassCleanup(shutil.rmtree, cls.docroot)
        cls.payload = os.urandom(200_000)
        digest = hashlib.sha256(cls.payload).hexdigest()
        cls.payload_path = "/updates/dependencies/%s/velmorant-webserver-payload.zip" % digest
        cls.installer_path = "/installers/velmorant-setup"
        for path, data in ((cls.payload_path, cls.payload), (cls.installer_path, b"installer bytes\n")):
            full = os.path.join(cls.docroot, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        with open(os.path.join(cls.docroot, "secret.txt"), "w") as f:
            f.write("outside the served paths\n")
        cls.origin = Origin(cls.docroot)
        cls.origin.start()
        cls.addClassCleanup(cls.origin.stop)

    def test_distribution_hosts_serve_the_same_files(self):
        for name in (pki.ORIGIN, pki.JAKARTA, pki.MOSCOW):
            for path, expected in ((self.payload_path, self.payload), (self.installer_path, b"installer bytes\n")):
                with self.subTest(host=name, path=path):
                    status, headers, body = get_by_name("https://%s%s" % (name, path))
                    self.assertEqual(status, 200)
                    self.assertEqual(body, expected)
                    self.assertEqual(int(headers["Content-Length"]), len(expected))
                    status, headers, body = get_by_name("https://%s%s" % (name, path), method="HEAD")
                    self.assertEqual((status, body), (200, b""))
                    self.assertEqual(int(headers["Content-Length"]), len(expected))

    def test_only_the_distribution_paths_are_served(self):
        for path in ("/secret.txt", "/updates/missing.json", "/Updates" + self.payload_path[len("/updates"):]):
            with self.subTest(path=path):
                status, _, _ = get_by_name("https://%s%s" % (pki.ORIGIN, path))
                self.assertEqual(status, 404)

    def test_direct_address_with_the_host_name_verifies(self):
        for name in (pki.ORIGIN, pki.JAKARTA, pki.MOSCOW):
            with self.subTest(host=name):
                status, _, body = exchange_via_address(pki.HOSTS[name], 443, name, path=self.payload_path)
                self.assertEqual((status, body), (200, self.payload))
        # The same through curl's --connect-to, the libcurl mechanism the program uses.
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "10", "--connect-to", "%s:443:%s:443" % (pki.JAKARTA, pki.HOSTS[pki.JAKARTA]),
             "https://%s/api-velmorant/health" % pki.JAKARTA], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout), {"ok_bool": True})

    def test_address_presenting_another_hosts_name_is_refused(self):
        # The gateway's address only holds the gateway's certificate.
        with self.assertRaises(ssl.SSLCertVerificationError):
            exchange_via_address(pki.HOSTS[pki.JAKARTA], 443, pki.ORIGIN, path="/api-velmorant/health")
        # Right certificate, wrong Host header (for example the bare address): not routed.
        status, _, _ = exchange_via_address(pki.HOSTS[pki.JAKARTA], 443, pki.JAKARTA,
                                            path="/api-velmorant/health", host_header=pki.HOSTS[pki.JAKARTA])
        self.assertEqual(status, 421)

    def test_service_endpoints(self):
        for name in (pki.ORIGIN, pki.JAKARTA, pki.MOSCOW):
            with self.subTest(host=name):
                status, headers, body = get_by_name("https://%s/api-velmorant/health" % name,
                                                    headers={"User-Agent": "Velmorant daemon tray probe"})
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body), {"ok_bool": True})
                report = json.dumps({"node": name, "text": "a & b <c>"}).encode()
                status, _, body = get_by_name("https://%s/api-velmorant/reports/create" % name, method="POST",
                                              data=report, headers={"Content-Type": "application/json"})
                self.assertEqual(status, 200)
                report_id = json.loads(body)["report_by_key"]["report_id_string"]
                self.assertTrue(report_id.strip())
                logged = self.origin.reports(lambda r: r["request_id"] == report_id[len("rep-"):])
                self.assertEqual(len(logged), 1)
                self.assertEqual(json.loads(logged[0]["body"]), json.loads(report))
                self.assertEqual((logged[0]["host"], logged[0]["sni"]), (name, name))
                status, _, _ = get_by_name("https://%s/api-velmorant/reports/create" % name)
                self.assertNotEqual(status, 200, "only POST creates a report")
        status, headers, body = get_by_name("https://%s/reports" % pki.ORIGIN)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<html", body)
        self.assertEqual(get_by_name("https://%s/reports" % pki.JAKARTA)[0], 404)

    def test_access_log_records_host_and_server_name(self):
        get_by_name("https://%s%s?probe=access-log" % (pki.MOSCOW, self.installer_path),
                    headers={"User-Agent": "Velmorant installer mirror probe"})
        entries = self.origin.access_log(lambda e: e["uri"].endswith("?probe=access-log"))
        self.assertEqual(len(entries), 1)
        self.assertEqual((entries[0]["host"], entries[0]["sni"], entries[0]["addr"]),
                         (pki.MOSCOW, pki.MOSCOW, pki.HOSTS[pki.MOSCOW]))
        self.assertEqual(entries[0]["ua"], "Velmorant installer mirror probe")
        self.assertFalse([e for e in self.origin.access_log() if "_velmorant_origin_ready" in e["uri"]],
                         "the readiness wait stays out of the log")

    def test_public_disk_keys(self):
        keys = {
            "plainkey": "https://velmorant.test/updates/a.zip",
            "with spaces & ampersand=and+plus": "https://jakarta.velmorant.test/updates/b.zip",
            "slash/and%percent": "https://moscow001.velmorant.test/updates/c.zip",
        }
        for key, href in keys.items():
            self.origin.register_public_key(key, href)
        api = "https://%s/v1/disk/public/resources/download?public_key=" % pki.DISK_API
        for key, href in keys.items():
            for spelling in (urllib.parse.quote_plus(key, safe=""), urllib.parse.quote(key, safe="")):
                with self.subTest(key=key, sent=spelling):
                    status, headers, body = get_by_name(api + spelling)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get_content_type(), "application/json")
                    self.assertEqual(json.loads(body)["href"], href)
        for spelling in ("unknown", urllib.parse.quote_plus("with spaces"), "..%2Fnginx.conf", "../nginx", ""):
            with self.subTest(unknown=spelling):
                status, _, body = get_by_name(api + spelling)
                self.assertEqual(status, 404)
                self.assertIn("error", json.loads(body))

    def test_cli_start_and_stop(self):
        # The CLI needs the ports this class's origin holds: stop it for a moment.
        self.origin.stop()
        self.addCleanup(self.origin.start)
        run_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, run_dir)
        script = os.path.join(REPO_ROOT, "tests", "harness", "origin.py")
        started = subprocess.run([sys.executable, script, "start", "--docroot", self.docroot, "--run-dir", run_dir],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)
        pid = int(started.stdout.strip())
        self.addCleanup(subprocess.run, [sys.executable, script, "stop", "--run-dir", run_dir], timeout=60)
        registered = subprocess.run([sys.executable, script, "public-key", "--run-dir", run_dir,
                                     "--key", "cli key&x", "--href", "https://velmorant.test/x"], timeout=60)
        self.assertEqual(registered.returncode, 0)
        status, _, body = get_by_name("https://%s/v1/disk/public/resources/download?public_key=cli+key%%26x"
                                      % pki.DISK_API)
        self.assertEqual((status, json.loads(body)["href"]), (200, "https://velmorant.test/x"))
        again = subprocess.run([sys.executable, script, "start", "--docroot", self.docroot, "--run-dir", run_dir],
                               capture_output=True, text=True, timeout=60)
        self.assertNotEqual(again.returncode, 0, "a second start on the same run directory is refused")
        stopped = subprocess.run([sys.executable, script, "stop", "--run-dir", run_dir],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertTrue(wait_gone(pid, 10))
        with self.assertRaises(OSError):
            socket.create_connection((pki.HOSTS[pki.ORIGIN], 443), timeout=2).close()


def process_runs(pid):
    """True while pid runs; an exited child of another process that nobody reaped yet does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while process_runs(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class WrongCertificateTest(unittest.TestCase):
    def test_wrong_name_certificate_fails_verification(self):
        server = FaultServer(pki.HOSTS[pki.ORIGIN], 0, [{"path": "/x", "body": "x"}], tls_name=pki.WRONG)
        server.start()
        self.addCleanup(server.stop)
        with self.assertRaises(ssl.SSLCertVerificationError):
            exchange_via_address(server.address, server.port, pki.ORIGIN, path="/x")
        # The same certificate is fine for its own name: the failure is the name, not the CA.
        status, _, body = exchange_via_address(server.address, server.port, pki.WRONG, path="/x")
        self.assertEqual((status, body), (200, b"x"))
        self.assertCountEqual([(e["event"], e["sni"]) for e in server.log()],
                              [("tls-error", pki.ORIGIN), ("request", pki.WRONG)])


def raw_exchange(address, port, name, request_text, timeout=TIMEOUT):
    """Sends a raw request over TLS and returns (head, body) read until the server closes."""
    sock = socket.create_connection((address, port), timeout=timeout)
    with client_context().wrap_socket(sock, server_hostname=name) as tls:
        tls.sendall(request_text.encode())
        data = b""
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class FaultServerTest(unittest.TestCase):
    BODY = "0123456789" * 10

    @classmethod
    def setUpClass(cls):
        cls.server = FaultServer(pki.HOSTS[pki.ORIGIN], 0, [
            {"path": "/no-length", "body": cls.BODY, "length": "none"},
            {"path": "/chunked", "body": cls.BODY, "length": "chunked", "chunk_size": 7},
            {"path": "/short", "body": cls.BODY, "content_length": 1000},
            {"path": "/long", "body": cls.BODY, "content_length": 10},
            {"path": "/head-refused", "method": "HEAD", "status": 405},
            {"path": "/head-refused", "body": cls.BODY},
            {"path": "/busy-twice", "times": 2, "status": 503, "body": "busy"},
            {"path": "/busy-twice", "body": "free"},
            {"path": "/stall", "body": cls.BODY, "stall_after": 30, "stall_seconds": 5},
            {"path": "/slow", "body": cls.BODY, "chunk_size": 10, "interval": 3},
            {"path": "/late", "delay_before_head": 5, "body": "late"},
            {"path": "/hang-up", "close_before_head": True},
            {"path_prefix": "/echo/", "status": 201, "headers": {"Content-Type": "application/json"},
             "body": '{"ok_bool": true}'},
        ], tls_name=pki.ORIGIN)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def request(self, method, path, timeout=TIMEOUT, **kw):
        sock = socket.create_connection((self.server.address, self.server.port), timeout=timeout)
        conn = http.client.HTTPConnection(pki.ORIGIN, self.server.port, timeout=timeout)
        conn.sock = client_context().wrap_socket(sock, server_hostname=pki.ORIGIN)
        self.addCleanup(conn.close)
        conn.request(method, path, **kw)
        return conn.getresponse()

    def test_body_framing_faults(self):
        resp = self.request("GET", "/no-length")
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertEqual(resp.read().decode(), self.BODY, "a close-delimited body arrives whole")

        resp = self.request("GET", "/chunked")
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(resp.read().decode(), self.BODY)

        resp = self.request("GET", "/short")
        self.assertEqual(resp.getheader("Content-Length"), "1000")
        with self.assertRaises(http.client.IncompleteRead) as caught:
            resp.read()
        self.assertEqual(caught.exception.partial.decode(), self.BODY)

        head, body = raw_exchange(self.server.address, self.server.port, pki.ORIGIN,
                                  "GET /long HTTP/1.1\r\nHost: %s\r\n\r\n" % pki.ORIGIN)
        self.assertIn("Content-Length: 10\r\n", head)
        self.assertEqual(body.decode(), self.BODY, "more bytes than declared are sent")

    def test_status_faults(self):
        self.assertEqual(self.request("HEAD", "/head-refused").status, 405)
        resp = self.request("GET", "/head-refused")
        self.assertEqual((resp.status, resp.read().decode()), (200, self.BODY))
        answers = []
        for _ in range(3):
            resp = self.request("GET", "/busy-twice")
            answers.append((resp.status, resp.read()))
        self.assertEqual(answers, [(503, b"busy"), (503, b"busy"), (200, b"free")])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.request("GET", "/hang-up")
        resp = self.request("GET", "/nowhere")
        self.assertEqual(resp.status, 404)

    def test_timing_faults(self):
        # Behaviour, not speed: each fault leaves the client waiting past a short read timeout.
        resp = self.request("GET", "/stall", timeout=1)
        with self.assertRaises(socket.timeout):
            resp.read()
        resp = self.request("GET", "/slow", timeout=1)
        self.assertEqual(resp.read(10).decode(), self.BODY[:10])
        with self.assertRaises(socket.timeout):
            resp.read(11)
        with self.assertRaises(socket.timeout):
            self.request("GET", "/late", timeout=1)

    def test_request_log(self):
        body = json.dumps({"report": "ok"})
        resp = self.request("POST", "/echo/report?x=1", body=body,
                            headers={"User-Agent": "Velmorant installer", "Content-Type": "application/json"})
        self.assertEqual(resp.status, 201)
        resp.read()
        entries = self.server.requests("/echo/report")
        self.assertEqual(len(entries), 1)
        entry = entries[0]
        self.assertEqual((entry["method"], entry["path"], entry["host"], entry["sni"], entry["user_agent"]),
                         ("POST", "/echo/report?x=1", "%s:%d" % (pki.ORIGIN, self.server.port), pki.ORIGIN,
                          "Velmorant installer"))
        self.assertEqual(entry["body"], body)
        self.assertEqual(entry["headers"]["content-type"], "application/json")
        self.assertEqual(self.server.requests("/never-asked"), [])


class FaultServerRoutesTest(unittest.TestCase):
    def test_plain_http_and_routes_replaced_while_running(self):
        server = FaultServer("127.0.0.1", 0, [{"path": "/v", "body": "one"}])
        server.start()
        self.addCleanup(server.stop)
        fetch = lambda: urllib.request.urlopen(server.url("/v"), timeout=TIMEOUT).read()  # noqa: E731
        self.assertEqual(fetch(), b"one")
        server.set_routes([{"path": "/v", "body": "two"}])
        self.assertEqual(fetch(), b"two")
        self.assertEqual([e["sni"] for e in server.requests()], [None, None])

    def test_cli_prints_its_pid_and_stops_on_sigterm(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        routes = os.path.join(work, "routes.json")
        with open(routes, "w") as f:
            json.dump({"routes": [{"path": "/", "body": "cli"}]}, f)
        script = os.path.join(REPO_ROOT, "tests", "harness", "faultserver.py")
        port_file = os.path.join(work, "port")
        out = subprocess.run([sys.executable, script, "--bind", "127.0.0.1:0", "--routes", routes,
                              "--log", os.path.join(work, "req.jsonl"), "--port-file", port_file, "--background"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        pid = int(out.stdout.strip())
        self.addCleanup(lambda: process_runs(pid) and os.kill(pid, signal.SIGKILL))
        port = int(read_text(port_file))
        self.assertEqual(urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=TIMEOUT).read(), b"cli")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_gone(pid, 10))


if __name__ == "__main__":
    unittest.main()
