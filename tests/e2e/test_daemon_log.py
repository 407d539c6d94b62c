"""The daemon log over a long run: capped, rotated into daemon.log.1, with the
daemon's and the web application's lines whole on both sides of a rotation."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_support as ds  # noqa: E402

CAP = 6000
REQUEST_LINE = re.compile(r'^webserver\.py: 127\.0\.0\.1 "GET /webserver/\?n=(\d+) HTTP/1\.1" 200 -$')
# The web application's other lines ("webserver.py: start: ...") and pip's.
OTHER_WEB_LINE = re.compile(r"^webserver\.py: \S")


def request(n):
    with urllib.request.urlopen("http://127.0.0.1:7332/webserver/?n=%d" % n, timeout=5) as r:
        r.read()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class DaemonLogTest(unittest.TestCase):
    def setUp(self):
        base = tempfile.mkdtemp(prefix="velmorant-daemon-log-")
        self.addCleanup(shutil.rmtree, base, True)
        self.root = os.path.join(base, "root")
        os.makedirs(self.root)
        ds.prepare_root(self.root)
        self.log = ds.runtime(self.root, "daemon.log")
        env = ds.tool_env(base)
        env["VELMORANT_DAEMON_LOG_MAX_BYTES"] = str(CAP)
        self.daemon = ds.Daemon(self, self.root, env=env)

    def lines(self):
        """Both files, older first, as text lines; each must end in a line break."""
        older, current = read(self.log + ".1"), read(self.log)
        for name, data in (("daemon.log.1", older), ("daemon.log", current)):
            self.assertLessEqual(len(data), CAP, name)
            self.assertTrue(data == b"" or data.endswith(b"\n"), name)
        return (older + current).decode("utf-8").splitlines()

    def assert_whole(self, lines):
        for line in lines:
            self.assertTrue(ds.LOG_LINE.match(line) or OTHER_WEB_LINE.match(line),
                            "torn or foreign line: %r" % line)

    def test_the_log_stays_under_its_cap_and_both_writers_go_on_after_rotations(self):
        ds.wait_state(self.root, "online")
        sent = 0
        # Enough requests for several rotations of the small cap.
        for _ in range(3):
            rotated_before = os.stat(self.log + ".1").st_ino if os.path.exists(self.log + ".1") else None
            while True:
                request(sent)
                sent += 1
                if os.path.exists(self.log + ".1") and os.stat(self.log + ".1").st_ino != rotated_before:
                    break
                self.assertLess(sent, 2000, "no rotation")
        last = 'GET /webserver/?n=%d HTTP/1.1" 200 -' % (sent - 1)
        ds.wait_for(lambda: any(line.endswith(last) for line in self.lines()), timeout=10,
                    what="the last request's line")
        lines = self.lines()
        self.assert_whole(lines)
        numbers = [int(m.group(1)) for m in map(REQUEST_LINE.match, lines) if m]
        # Nothing lost but the beginning the cap dropped.
        self.assertEqual(numbers, list(range(numbers[0], sent)))
        self.assertGreater(len(numbers), 20)

        # A restarted web application (a new process) and the daemon itself
        # still write into the rotated log.
        with open(os.path.join(self.root, "WEBSERVER", "demo_control.json"), "w") as f:
            json.dump({"exit_status": 3}, f)
        ds.wait_for(lambda: "webserver: выход: exit status 3" in ds.log_messages(self.root)[1],
                    what="the daemon's line about the exit")
        os.remove(os.path.join(self.root, "WEBSERVER", "demo_control.json"))
        ds.wait_for(lambda: ds.health("127.0.0.1", 7332)[0] == 200, timeout=60,
                    what="the restarted application")
        request(100000)
        ds.wait_for(lambda: any(line.endswith('GET /webserver/?n=100000 HTTP/1.1" 200 -')
                                for line in ds.log_messages(self.root)[0]),
                    timeout=10, what="the restarted application's request line")
        self.assert_whole(self.lines())

        code, _, err = self.daemon.terminate()
        self.assertEqual(code, 0, err)
        self.assert_whole(self.lines())


if __name__ == "__main__":
    unittest.main()
