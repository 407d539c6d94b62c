"""dev/run's demo stops what it started however its run ends: a kill of the
process dev/run became (SIGTERM), or a closed terminal (SIGHUP to the whole
foreground group). It is started as dev/run starts it, through
in-loopback-ns --shared-net, after dev/run's build step (the built
executables are used as they are)."""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_support as ds  # noqa: E402

IN_LOOPBACK_NS = os.path.join(ds.REPO, "tests", "harness", "in-loopback-ns")
DEMO = os.path.join(ds.REPO, "dev", "demo.py")


def processes_matching(predicate):
    """Live processes whose exe, cwd or command line predicate accepts."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
            cwd = os.readlink("/proc/%s/cwd" % entry)
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if predicate(exe, cwd, cmdline) and ds.alive(int(entry)):
            found[int(entry)] = cmdline
    return found


class DevRunEndings(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorant-demo-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.root = os.path.join(self.work, "root")
        self.addCleanup(self.stop_leftovers)

    def started_here(self, exe, cwd, cmdline):
        """The demo's daemon, watcher, web application and nginx."""
        return any(p == self.work or p.startswith(self.work + "/")
                   for p in (exe.removesuffix(" (deleted)"), cwd)) or self.work in cmdline

    def stop_leftovers(self):
        ds.kill_all_running(ds.canonical_exe(self.root))
        ds.kill_pids(processes_matching(self.started_here))

    def start_demo(self):
        # As dev/run runs it, from outside the test's own loopback namespace.
        env = {k: v for k, v in os.environ.items() if k != "VELMORANT_IN_LOOPBACK_NS"}
        env["PYTHONUNBUFFERED"] = "1"
        proc = subprocess.Popen(
            [IN_LOOPBACK_NS, "--shared-net", "python3", DEMO, "--work", self.work],
            cwd=ds.REPO, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)

        def kill_group():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(kill_group)
        return proc

    def read_until(self, proc, pattern, timeout):
        """The output so far, up to the first line matching pattern."""
        out = ""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            out += line
            if re.search(pattern, line):
                return out
        self.fail("no line matching %r within %d s; output:\n%s" % (pattern, timeout, out))

    def run_and_end(self, signum, to_group):
        proc = self.start_demo()
        self.lines = queue.Queue()

        def read():
            for line in proc.stdout:
                self.lines.put(line.decode(errors="replace"))
            self.lines.put(None)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        out = self.read_until(proc, r"^dev/run: running;", 300)
        nginx = int(re.search(r"nginx pid (\d+)", out).group(1))
        running = processes_matching(self.started_here)
        self.assertIn(nginx, running)
        self.assertTrue(ds.pids_running(ds.canonical_exe(self.root)), running)
        # The web application (the leader of its own process group) too.
        web = ds.read_json(ds.runtime(self.root, "webserver_process_group.json"))["process_group_int"]
        self.assertIn(web, running)
        self.assertEqual(ds.read_json(ds.runtime(self.root, "webserver_state.json"))["status"],
                         "online")

        if to_group:  # a closed terminal signals its whole foreground group
            os.killpg(proc.pid, signum)
        else:  # a kill of the process dev/run became
            proc.send_signal(signum)
        proc.wait(timeout=120)
        reader.join(timeout=10)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            out += line or ""
        self.assertEqual(proc.returncode, 0, out)
        self.assertIn("dev/run: daemon stopped", out)
        self.assertIn("dev/run: origin stopped", out)
        self.assertEqual(processes_matching(self.started_here), {}, out)
        for pid in running:
            self.assertFalse(ds.alive(pid), running[pid])

    def test_a_kill_stops_daemon_web_application_and_origin(self):
        self.run_and_end(signal.SIGTERM, to_group=False)

    def test_a_closed_terminal_stops_daemon_web_application_and_origin(self):
        self.run_and_end(signal.SIGHUP, to_group=True)

if __name__ == "__main__":
    unittest.main()
