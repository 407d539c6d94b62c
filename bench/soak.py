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
minute and rotates every half minute or so.

With new versions: SOAK_PAYLOAD_EVERY_SECONDS (default 0, none) publishes a
new payload version on the payload channel that often, and
SOAK_TORRENT_EVERY_SECONDS (default 0, none) a new torrent version: its
files seeded by aria2c on a port the node's configuration names as its
bootstrap peer, its manifest placed as the node's torrent channel file. The
applied-version files are read every second; each version published must be
applied (a run that ends with one missing fails, after waiting up to
SOAK_APPLY_GRACE_SECONDS, default 180, for the last ones), and the counts and
the longest time from publication to application are printed. The RSS growth
is fitted over the last SOAK_FIT_MINUTES (default 60) of the samples after
the warm-up minute; the anonymous part of RSS (RssAnon) is fitted beside it,
as file-backed pages come and go with the machine's other work. The long
run:

    SOAK_MINUTES=125 SOAK_PAYLOAD_EVERY_SECONDS=600 SOAK_TORRENT_EVERY_SECONDS=1800 dev/bench soak

SIGTERM, SIGINT or SIGHUP end the run early: the figures so far are printed
(marked as cut short) and everything it started is stopped."""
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
import bittorrent as bt  # noqa: E402
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
from origin import Origin  # noqa: E402

SAMPLE_SECONDS = 10
WARM_UP_SECONDS = 60
REQUESTS_PER_SECOND = 10
PAYLOAD_VERSION = 1
DAEMON_VERSION = 2  # the install record's installer version: nothing newer


TORRENT_CHANNEL_FILE = "torrent_channel.json"  # in the runtime folder
APPLIED_PAYLOAD_FILE = "applied_https_update_version"
APPLIED_TORRENT_FILE = "applied_channel_version"
TORRENT_BLOB_BYTES = 512 * 1024


def config(torrent_port, seeder_port=None):
    # Poll periods of 1 s: the updaters and the sync take their minimum.
    torrent = {"enabled": True, "channel_file": TORRENT_CHANNEL_FILE, "poll_seconds": 1,
               "listen_port": torrent_port, "no_dht": True}
    if seeder_port:
        torrent["bootstrap_peers"] = ["127.0.0.1:%d" % seeder_port]
    return json.dumps({
        "updates": {"enabled": True, "poll_seconds_int": 1},
        "daemon_updates": {"enabled": True, "poll_seconds_int": 1},
        "torrent": torrent,
    }, indent=2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def installed_root(work, docroot, seeder_port=None):
    """A root as an installation of payload version 1 leaves it, with both
    channels announcing exactly what it runs."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    ds.prepare_root(root, webserver_json=config(free_port(), seeder_port))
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
        # Without swap, anonymous pages leave only when freed; file-backed
        # ones also when a busy machine reclaims them.
        "rss_anon_kib": int(st["RssAnon"].split()[0]),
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


def read_version(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (FileNotFoundError, ValueError):
        return 0


class Channel:
    """One channel's versions: when each was published and when the node's
    applied-version file first named it."""

    def __init__(self, name, applied_path, every_seconds, first_version):
        self.name = name
        self.applied_path = applied_path
        self.every = every_seconds
        self.next_version = first_version
        self.published = {}  # version -> monotonic time
        self.applied = {}  # version -> monotonic time first seen applied
        self.next_due = None

    def due(self, now):
        return self.every > 0 and now >= self.next_due

    def published_one(self, version, now):
        self.published[version] = now
        self.next_version = version + 1

    def watch(self, now):
        v = read_version(self.applied_path)
        if v and v not in self.applied:
            self.applied[v] = now

    def missing(self):
        return sorted(set(self.published) - set(self.applied))

    def report(self, pending_ok_since=None):
        """Prints the counts; returns the versions never applied (those
        published after pending_ok_since are left out: still pending)."""
        lags = [self.applied[v] - t for v, t in self.published.items() if v in self.applied]
        missing = self.missing()
        pending = [v for v in missing
                   if pending_ok_since is not None and self.published[v] >= pending_ok_since]
        failed = [v for v in missing if v not in pending]
        print("soak_%s_versions: published %d, applied %d%s%s%s" % (
            self.name, len(self.published), len(self.published) - len(missing),
            ", longest wait %.0f s" % max(lags) if lags else "",
            ", pending %s" % pending if pending else "",
            ", NOT APPLIED %s" % failed if failed else ""))
        return failed


class Publisher:
    """New payload and torrent versions on the loopback origin, the way a
    publisher makes them: velmorant-publish's trees in the docroot, a seeder
    of the torrent's files (aria2c) on seeder_port, and the torrent manifest
    placed as the node's channel file."""

    def __init__(self, work, docroot, root, seeder_port, payload, torrent):
        self.work = work
        self.docroot = docroot
        self.root = root
        self.seeder_port = seeder_port
        self.payload = payload
        self.torrent = torrent
        self.seeder = None

    def publish_payload(self, now):
        v = self.payload.next_version
        release = channels.build_payload(os.path.join(self.work, "releases", "v%d" % v),
                                         app_version=10000 + v)
        channels.publish_payload(self.docroot, release, version=v)
        shutil.rmtree(release, ignore_errors=True)
        self.payload.published_one(v, now)
        return v

    def publish_torrent(self, now):
        v = self.torrent.next_version
        seed_dir = os.path.join(self.work, "seed", "v%d" % v)
        web = os.path.join(seed_dir, "WEBSERVER")
        files = {"static/soak/version.txt": b"torrent version %d\n" % v,
                 "static/soak/blob.bin": os.urandom(TORRENT_BLOB_BYTES)}
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(web, rel)), exist_ok=True)
            with open(os.path.join(web, rel), "wb") as f:
                f.write(data)
        manifest, metainfo = channels.publish_torrent(self.docroot, web, v)
        # One seeder at a time, on the port the node knows; the one before
        # is stopped first so the new one can listen there.
        self.stop_seeder()
        self.seeder = bt.Aria2(metainfo, seed_dir, self.seeder_port, seed=True,
                               log_path=os.path.join(self.work, "aria2-seeder.log"))
        self.seeder.wait_listening()
        for old in range(1, v - 1):
            shutil.rmtree(os.path.join(self.work, "seed", "v%d" % old), ignore_errors=True)
        channel = ds.runtime(self.root, TORRENT_CHANNEL_FILE)
        with open(channel + ".new", "w") as f:
            json.dump(manifest, f)
        os.replace(channel + ".new", channel)
        self.torrent.published_one(v, now)
        return v

    def stop_seeder(self):
        if self.seeder:
            self.seeder.stop()
            self.seeder = None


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


class Interrupted:
    """Set by SIGTERM, SIGINT or SIGHUP: the run ends at the next second and
    prints what it measured so far."""

    def __init__(self):
        self.signal = None
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self.handle)

    def handle(self, signum, _frame):
        self.signal = signum


def print_figures(samples, start, minutes, fit_minutes):
    """The growth figures of the samples after the warm-up minute; False
    when there are too few."""
    steady = [s for s in samples if s["t"] - start >= WARM_UP_SECONDS]
    if len(steady) < 2:
        print("soak: too short for figures after the warm-up minute (SOAK_MINUTES=%s)" % minutes)
        return False
    first, last = steady[0], steady[-1]
    print("soak: %d samples over %.1f minutes after the warm-up minute" % (
        len(steady), (last["t"] - first["t"]) / 60))
    for key in ("fds", "threads", "log_bytes", "disk_kib"):
        print("soak_%s: %d -> %d (min %d, max %d), growth per hour %.1f" % (
            key, first[key], last[key], min(s[key] for s in steady),
            max(s[key] for s in steady), slope_per_hour(steady, key)))
    print("soak_rss_kib: %d -> %d (min %d, max %d), growth per hour over the whole run %.0f" % (
        first["rss_kib"], last["rss_kib"], min(s["rss_kib"] for s in steady),
        max(s["rss_kib"] for s in steady), slope_per_hour(steady, "rss_kib")))
    # The growth that matters is the late one: the fit covers the last
    # fit_minutes (all of the run after the warm-up when it is shorter).
    fit = [s for s in steady if s["t"] >= last["t"] - fit_minutes * 60]
    if len(fit) < 2:
        fit = steady
    print("soak: RSS fitted over the last %.1f minutes (%d samples)" % (
        (fit[-1]["t"] - fit[0]["t"]) / 60, len(fit)))
    print("soak_rss_anon_kib: %d -> %d (min %d, max %d), growth per hour over the fit %.0f" % (
        first["rss_anon_kib"], last["rss_anon_kib"], min(s["rss_anon_kib"] for s in steady),
        max(s["rss_anon_kib"] for s in steady), slope_per_hour(fit, "rss_anon_kib")))
    print("soak_rss_growth_kib_per_hour=%.0f" % slope_per_hour(fit, "rss_kib"))
    return True


def main():
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    log_cap = int(os.environ.get("SOAK_LOG_MAX_BYTES", str(16 * 1024)))
    payload_every = float(os.environ.get("SOAK_PAYLOAD_EVERY_SECONDS", "0"))
    torrent_every = float(os.environ.get("SOAK_TORRENT_EVERY_SECONDS", "0"))
    grace = float(os.environ.get("SOAK_APPLY_GRACE_SECONDS", "180"))
    fit_minutes = float(os.environ.get("SOAK_FIT_MINUTES", "60"))
    interrupted = Interrupted()
    work = tempfile.mkdtemp(prefix="velmorant-bench-soak-")
    origin = daemon = visitor = publisher = None
    try:
        # The publisher's tools are copied: a build during a long run must
        # not swap them under it.
        tools = os.path.join(work, "tools")
        os.makedirs(tools)
        for name in ("SIGN_TOOL", "PUBLISH_TOOL"):
            copy = os.path.join(tools, os.path.basename(getattr(channels, name)))
            shutil.copy2(getattr(channels, name), copy)
            setattr(channels, name, copy)
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        origin = Origin(docroot, run_dir=os.path.join(work, "origin"))
        origin.start()
        seeder_port = free_port() if torrent_every > 0 else None
        root, _ = installed_root(work, docroot, seeder_port)
        payload = Channel("payload", ds.runtime(root, APPLIED_PAYLOAD_FILE), payload_every,
                          PAYLOAD_VERSION + 1)
        torrent = Channel("torrent", ds.runtime(root, APPLIED_TORRENT_FILE), torrent_every, 1)
        publisher = Publisher(work, docroot, root, seeder_port, payload, torrent)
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
        payload.next_due = start + payload_every
        torrent.next_due = start + torrent_every
        next_sample = start
        ended = None  # when the measuring ended; then only the last versions are awaited
        while True:
            now = time.monotonic()
            if interrupted.signal:
                print("soak: cut short by signal %d after %.1f minutes" % (
                    interrupted.signal, (now - start) / 60), flush=True)
                break
            if daemon.poll() is not None:
                print("the daemon ended during the run (status %s)" % daemon.returncode)
                print_figures(samples, start, minutes, fit_minutes)
                return 1
            payload.watch(now)
            torrent.watch(now)
            if ended is None and now >= end:
                ended = now
                if payload.missing() or torrent.missing():
                    print("soak: waiting up to %.0f s for versions %s (payload), %s (torrent)" % (
                        grace, payload.missing(), torrent.missing()), flush=True)
            if ended is not None:
                if not (payload.missing() or torrent.missing()) or now >= ended + grace:
                    break
            else:
                try:
                    if payload.due(now):
                        v = publisher.publish_payload(now)
                        print("t=%4ds published payload version %d" % (now - start, v),
                              flush=True)
                        payload.next_due += payload_every
                    if torrent.due(now):
                        v = publisher.publish_torrent(now)
                        print("t=%4ds published torrent version %d" % (now - start, v),
                              flush=True)
                        torrent.next_due += torrent_every
                except Exception as e:  # noqa: BLE001 - the figures so far still count
                    print("soak: publishing failed after %.1f minutes: %s"
                          % ((now - start) / 60, e))
                    print_figures(samples, start, minutes, fit_minutes)
                    return 1
                if now >= next_sample:
                    samples.append(sample(daemon.pid, root))
                    s = samples[-1]
                    print("t=%4ds rss_kib=%d rss_anon_kib=%d fds=%d threads=%d log_bytes=%d "
                          "disk_kib=%d applied payload=%d torrent=%d"
                          % (s["t"] - start, s["rss_kib"], s["rss_anon_kib"], s["fds"],
                             s["threads"], s["log_bytes"], s["disk_kib"],
                             read_version(payload.applied_path),
                             read_version(torrent.applied_path)), flush=True)
                    next_sample += SAMPLE_SECONDS
            time.sleep(1.0)

        update = ds.read_json(ds.runtime(root, "update_state.json")) or {}
        sync = ds.read_json(ds.runtime(root, "sync_state.json")) or {}
        web = ds.read_json(ds.runtime(root, "webserver_state.json")) or {}
        print("states: webserver=%s payload=%s (%s) sync=%s (%s)" % (
            web.get("status"), update.get("status"), update.get("detail"), sync.get("status"),
            sync.get("detail") or sync.get("error")))
        # A sample sees at most one of the rotations since the one before.
        rotations = sum(1 for a, b in zip(samples, samples[1:])
                        if b["log_previous_inode"] != a["log_previous_inode"])
        print("web requests: %d answered, %d failed; log cap %d bytes, rotations seen %d" % (
            visitor.ok, visitor.failed, log_cap, rotations))
        # Cut short, a version published less than the grace ago may still
        # be on its way: pending, not failed.
        pending_since = time.monotonic() - grace if interrupted.signal else None
        failed = []
        if payload_every > 0:
            failed += payload.report(pending_since)
        if torrent_every > 0:
            failed += torrent.report(pending_since)
        if not print_figures(samples, start, minutes, fit_minutes):
            return 1
        return 1 if failed or interrupted.signal else 0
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
        if publisher:
            publisher.stop_seeder()
        if origin:
            origin.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
