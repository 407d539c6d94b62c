#!/usr/bin/env python3
"""A daemon left alone on an installed root against the loopback origin, with
the shortest poll periods the configuration allows: the payload and daemon
channels publish an unchanged manifest, the torrent sync is on with no
channel file, and the web application (which logs every request) is asked
for its dashboard several times a second. Every 10 s it samples the daemon's
RSS, open descriptors and threads, the size of the daemon log (with
daemon.log.1) and the disk use of the install root; after a warm-up minute it
prints the growth per hour of each (least squares), and last
`soak_rss_growth_kib_per_hour=<N>`.

SOAK_MINUTES (default 10) sets the length, SOAK_LOG_MAX_BYTES (default
16 KiB) the daemon log's cap: small, so that the log (daemon.log and
daemon.log.1 together, at most twice the cap) is full within the warm-up
minute and rotates every half minute or so."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
from origin import Origin  # noqa: E402

SAMPLE_SECONDS = 10
WARM_UP_SECONDS = 60
REQUESTS_PER_SECOND = 10
PAYLOAD_VERSION = 1
DAEMON_VERSION = 2  # the install record's installer version: nothing newer


def config(torrent_port):
    # Poll periods of 1 s: the updaters and the sync take their minimum.
    return json.dumps({
        "updates": {"enabled": True, "poll_seconds_int": 1},
        "daemon_updates": {"enabled": True, "poll_seconds_int": 1},
        "torrent": {"enabled": True, "channel_file": "torrent_channel.json", "poll_seconds": 1,
                    "listen_port": torrent_port, "no_dht": True},
    }, indent=2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def installed_root(work, docroot):
    """A root as an installation of payload version 1 leaves it, with both
    channels announcing exactly what it runs."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    ds.prepare_root(root, webserver_json=config(free_port()))
    shutil.copytree(os.path.join(ds.DEMO_PAYLOAD, "browser_extension_submitter"),
                    os.path.join(root, "browser_extension_submitter"))
    release = channels.build_payload(os.path.join(work, "payload"), app_version=10000)
    manifest = channels.publish_payload(docroot, release, version=PAYLOAD_VERSION)
    os.makedirs(ds.runtime(root), exist_ok=True)
    for name in ("applied_https_update_version", "applied_extension_payload_version"):
        with open(ds.runtime(root, name), "w") as f:
            f.write("%d\n" % PAYLOAD_VERSION)
    channels.publish_daemon(docroot, ds.LOOPBACK_EXE, version=DAEMON_VERSION)
    return root, manifest


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def disk_use_kib(root):
    """Allocated blocks of everything under root (links not followed: the
    shared venv is not the root's)."""
    blocks = 0
    for base, dirs, files in os.walk(root):
        for name in files + dirs:
            try:
                blocks += os.lstat(os.path.join(base, name)).st_blocks
            except FileNotFoundError:
                pass
    return blocks // 2


def sample(pid, root):
    st = status_fields(pid)
    log = ds.runtime(root, "daemon.log")
    return {
        "t": time.monotonic(),
        "rss_kib": int(st["VmRSS"].split()[0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": int(st["Threads"]),
        "log_bytes": file_size(log) + file_size(log + ".1"),
        "log_previous_inode": os.stat(log + ".1").st_ino if os.path.exists(log + ".1") else 0,
        "disk_kib": disk_use_kib(root),
    }


def slope_per_hour(samples, key):
    n = len(samples)
    ts = [s["t"] for s in samples]
    vs = [s[key] for s in samples]
    mt, mv = sum(ts) / n, sum(vs) / n
    var = sum((t - mt) ** 2 for t in ts)
    if var == 0:
        return 0.0
    return sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / var * 3600


class Visitor(threading.Thread):
    """Asks the web application for its dashboard at a steady rate, so that it
    logs a line for each request."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop_event = threading.Event()
        self.ok = 0
        self.failed = 0

    def run(self):
        while not self.stop_event.wait(1.0 / REQUESTS_PER_SECOND):
            try:
                with urllib.request.urlopen("http://127.0.0.1:7332/webserver/?soak=%d" % self.ok,
                                            timeout=5) as r:
                    r.read()
                self.ok += 1
            except Exception:  # noqa: BLE001 - counted; a restart may be under way
                self.failed += 1


def main():
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    log_cap = int(os.environ.get("SOAK_LOG_MAX_BYTES", str(16 * 1024)))
    work = tempfile.mkdtemp(prefix="velmorant-bench-soak-")
    origin = daemon = visitor = None
    try:
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        origin = Origin(docroot, run_dir=os.path.join(work, "origin"))
        origin.start()
        root, _ = installed_root(work, docroot)
        env = ds.tool_env(work)
        env["HOME"] = os.path.join(work, "home")
        env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
        env.pop("DISPLAY", None)
        env["VELMORANT_DAEMON_LOG_MAX_BYTES"] = str(log_cap)
        daemon = subprocess.Popen([ds.canonical_exe(root), "-daemon", root], cwd=root, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ds.wait_state(root, "online", timeout=120)
        visitor = Visitor()
        visitor.start()

        samples = []
        start = time.monotonic()
        end = start + minutes * 60
        next_sample = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if now >= next_sample:
                if daemon.poll() is not None:
                    print("the daemon ended during the run (status %s)" % daemon.returncode)
                    return 1
                samples.append(sample(daemon.pid, root))
                s = samples[-1]
                print("t=%4ds rss_kib=%d fds=%d threads=%d log_bytes=%d disk_kib=%d"
                      % (s["t"] - start, s["rss_kib"], s["fds"], s["threads"], s["log_bytes"],
                         s["disk_kib"]), flush=True)
                next_sample += SAMPLE_SECONDS
            time.sleep(max(0.0, min(next_sample, end) - time.monotonic()))

        steady = [s for s in samples if s["t"] - start >= WARM_UP_SECONDS]
        if len(steady) < 2:
            print("soak: too short for figures after the warm-up minute (SOAK_MINUTES=%s)" % minutes)
            return 1
        update = ds.read_json(ds.runtime(root, "update_state.json")) or {}
        sync = ds.read_json(ds.runtime(root, "sync_state.json")) or {}
        web = ds.read_json(ds.runtime(root, "webserver_state.json")) or {}
        print("states: webserver=%s payload=%s (%s) sync=%s" % (
            web.get("status"), update.get("status"), update.get("detail"), sync.get("status")))
        # A sample sees at most one of the rotations since the one before.
        rotations = sum(1 for a, b in zip(samples, samples[1:])
                        if b["log_previous_inode"] != a["log_previous_inode"])
        print("web requests: %d answered, %d failed; log cap %d bytes, rotations seen %d" % (
            visitor.ok, visitor.failed, log_cap, rotations))
        first, last = steady[0], steady[-1]
        for key in ("fds", "threads", "log_bytes", "disk_kib"):
            print("soak_%s: %d -> %d (min %d, max %d), growth per hour %.1f" % (
                key, first[key], last[key], min(s[key] for s in steady),
                max(s[key] for s in steady), slope_per_hour(steady, key)))
        print("soak_rss_kib: %d -> %d (min %d, max %d)" % (
            first["rss_kib"], last["rss_kib"], min(s["rss_kib"] for s in steady),
            max(s["rss_kib"] for s in steady)))
        print("soak_rss_growth_kib_per_hour=%.0f" % slope_per_hour(steady, "rss_kib"))
        return 0
    finally:
        if visitor:
            visitor.stop_event.set()
            visitor.join(timeout=10)
        if daemon and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=60)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        if origin:
            origin.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
