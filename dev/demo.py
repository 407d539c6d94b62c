#!/usr/bin/env python3
"""The demo behind dev/run: origin, headless install, running daemon, a new
payload version published and taken, clean stop.

The origin serves the bootstrap payload and the signed payload and daemon
channels that velmorant-publish makes, announcing the versions the install
puts in place, so every state reads as it does for a real user. Enter (or
--publish-after SECONDS) publishes the next payload version; what follows is
printed: the updater's states and the dashboard's new version.

Runs inside tests/harness/in-loopback-ns, which maps the loopback host names
and makes the executable trust the throwaway CA.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
from payload_origin import BUILD, start_payload_origin  # noqa: E402

EXE = os.path.join(BUILD, "velmorant-setup-loopback")
PUBLISH = os.path.join(BUILD, "velmorant-publish")
DEMO_PAYLOAD = os.path.join(REPO, "demo", "payload")
# The loopback deployment lists this publisher key (deploy/loopback.json).
PUBLISHER_KEY = os.path.join(REPO, "tests", "harness", "publisher-test.key")
BASE_URL = "https://velmorant.test/updates"
STATE_FILES = ("webserver_state.json", "update_state.json", "daemon_update_state.json",
               "sync_state.json")
WAIT_SECONDS = 180


def say(text):
    # After a closed terminal nothing can be shown, and the cleanup that
    # follows must not stop at the first line it cannot print.
    try:
        print("dev/run: " + text, flush=True)
    except OSError:
        pass


def semver(v):
    return "%02d.%02d.%02d" % (v // 10000, v // 100 % 100, v % 100)


def builtin_daemon_version():
    """The version the executable records at install (installer_version)."""
    with open(os.path.join(REPO, "src", "layout", "paths.h")) as f:
        return int(re.search(r'kBuiltInVersion = "(\d+)"', f.read()).group(1))


def payload_version(release):
    with open(os.path.join(release, "WEBSERVER", "VERSION")) as f:
        return int(f.read().strip())


def publish(*args):
    result = subprocess.run([PUBLISH, *args, "-key", PUBLISHER_KEY, "-base-url", BASE_URL],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("velmorant-publish %s: %s" % (args[0], result.stderr.strip()))
    for line in result.stdout.splitlines():
        say("  " + line)


def daemon_pids(root):
    canonical = os.path.realpath(os.path.join(root, "daemon", "runtime", "velmorant-daemon"))
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                # A daemon whose file a self-update has since replaced is one too.
                if os.readlink("/proc/%s/exe" % entry) in (canonical, canonical + " (deleted)"):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def read_state(root, name):
    try:
        with open(os.path.join(root, "runtime", name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def stop_daemon(root, timeout=30):
    pids = daemon_pids(root)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)  # the daemon's orderly shutdown
    deadline = time.monotonic() + timeout
    while daemon_pids(root) and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in daemon_pids(root):
        os.kill(pid, signal.SIGKILL)
    return bool(pids)


class Demo:
    def __init__(self, root, work, interrupted):
        self.root = root
        self.work = work
        self.interrupted = interrupted
        self.tree = os.path.join(work, "docroot", "updates")
        self.version = payload_version(DEMO_PAYLOAD)

    def wait(self, what, ready, timeout=WAIT_SECONDS, on_change=None):
        """Waits until ready() gives a value; on_change sees each new one of
        the update state meanwhile."""
        deadline = time.monotonic() + timeout
        seen = None
        while not self.interrupted and time.monotonic() < deadline:
            if on_change:
                state = read_state(self.root, "update_state.json")
                key = state and (state.get("status"), state.get("detail"))
                if key and key != seen:
                    seen = key
                    on_change(state)
            value = ready()
            if value:
                return value
            time.sleep(0.2)
        if not self.interrupted:
            raise RuntimeError("%s did not happen within %d s" % (what, timeout))
        return None

    def dashboard(self):
        with open(os.path.join(self.root, "WEBSERVER", "webserver.json")) as f:
            cfg = json.load(f)
        return "http://%s:%d%s" % (cfg["host"], cfg["port"], cfg["dashboard_path"])

    def dashboard_version(self):
        try:
            with urllib.request.urlopen(self.dashboard(), timeout=5) as r:
                page = r.read().decode()
        except (OSError, ValueError):
            return None
        m = re.search(r'id="app-version" data-version-int="(\d+)"', page)
        return int(m.group(1)) if m else None

    def status(self, name):
        return (read_state(self.root, name) or {}).get("status")

    def settled(self):
        """The web application online and both updaters idle: the state a
        user's installation rests in."""
        return (self.status("webserver_state.json") == "online"
                and self.status("update_state.json") == "idle"
                and self.status("daemon_update_state.json") == "idle")

    def publish_installed_versions(self):
        say("publishing the installed versions with velmorant-publish into %s" % self.tree)
        publish("payload", DEMO_PAYLOAD, "-version", str(self.version), "-out", self.tree)
        publish("daemon", EXE, "-version", str(builtin_daemon_version()), "-out", self.tree)

    def show_states(self):
        say("dashboard: %s" % self.dashboard())
        for name in STATE_FILES:
            say("runtime/%s: %s" % (name, json.dumps(read_state(self.root, name),
                                                      ensure_ascii=False)))

    def publish_next(self):
        self.version += 1
        release = os.path.join(self.work, "release-%d" % self.version)
        shutil.rmtree(release, ignore_errors=True)
        shutil.copytree(DEMO_PAYLOAD, release, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(release, "WEBSERVER", "VERSION"), "w") as f:
            f.write("%d\n" % self.version)
        say("publishing payload %s (version_int %d)" % (semver(self.version), self.version))
        publish("payload", release, "-version", str(self.version), "-out", self.tree)
        started = time.monotonic()

        shown_states = []

        def show(state):
            key = (state.get("status"), state.get("detail"))
            if shown_states[-1:] != [key]:
                shown_states.append(key)
                say("  +%4.1fs update_state: %s, %s" % (time.monotonic() - started, key[0], key[1]))
        version = self.version
        self.wait("the update to %s" % semver(version), lambda: (
            (read_state(self.root, "update_state.json") or {}).get("status") == "restarted"
            and (read_state(self.root, "update_state.json") or {}).get("version_int") == version),
            on_change=show)
        shown = self.wait("the dashboard at %s" % semver(version),
                          lambda: self.dashboard_version() == version and version, on_change=show)
        if shown:
            say("dashboard %s now shows version %s" % (self.dashboard(), semver(shown)))


def wait_for_request(seconds, interrupted):
    """True at Enter or when seconds (None: never) have passed; False when interrupted."""
    deadline = None if seconds is None else time.monotonic() + seconds
    interactive = sys.stdin.isatty()
    while not interrupted:
        if deadline is not None and time.monotonic() >= deadline:
            return True
        if interactive:
            ready, _, _ = select.select([sys.stdin], [], [], 0.5)
            if ready:
                try:
                    line = sys.stdin.readline()
                except OSError:
                    line = ""
                if line:
                    return True
                # The terminal has gone (end of input): no more Enter to wait for.
                interactive = False
        else:
            time.sleep(0.5)
    return False


def main():
    ap = argparse.ArgumentParser(prog="dev/run")
    ap.add_argument("--work", required=True)
    ap.add_argument("--publish-after", type=float, metavar="SECONDS",
                    help="publish a new payload version SECONDS after the daemon has settled")
    ap.add_argument("root", nargs="?", help="the install root (default: a new folder under /tmp)")
    args = ap.parse_args()
    root = os.path.abspath(args.root or os.path.join(args.work, "root"))
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1",
               # The login item goes here, not into this machine's own autostart folder.
               XDG_CONFIG_HOME=os.path.join(args.work, "config"))

    # Ctrl-C, a kill and a closed terminal all end the run the same way: the
    # daemon stopped in order, then the origin.
    interrupted = []
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: interrupted.append(True))

    origin = start_payload_origin(os.path.join(args.work, "docroot"),
                                  os.path.join(args.work, "origin"))
    say("loopback origin running (nginx pid %d)" % origin.pid)
    demo = Demo(root, args.work, interrupted)
    try:
        demo.publish_installed_versions()
        say("installing into %s" % root)
        result = subprocess.run([EXE, "-install", root], env=env)
        if result.returncode != 0:
            say("install failed (exit %d); see %s" % (result.returncode,
                                                       os.path.join(root, "runtime", "install.log")))
            return 1
        say("installed; waiting for the web application and both updaters to settle")
        demo.wait("the web application online and the updaters idle", demo.settled)
        if interrupted:
            return 0
        demo.show_states()
        say("daemon log: %s" % os.path.join(root, "runtime", "daemon.log"))
        if args.publish_after is not None:
            say("publishing a new payload version in %g s; Ctrl-C stops the daemon and the origin"
                % args.publish_after)
            if wait_for_request(args.publish_after, interrupted):
                demo.publish_next()
                demo.show_states()
        if sys.stdin.isatty():
            say("running; press Enter to publish a new payload version, Ctrl-C to stop "
                "the daemon and the origin")
            while wait_for_request(None, interrupted):
                demo.publish_next()
                demo.show_states()
        else:
            say("running; Ctrl-C stops the daemon and the origin")
            while not interrupted:
                time.sleep(0.5)
        return 0
    except RuntimeError as e:
        say(str(e))
        return 1
    finally:
        try:
            if stop_daemon(root):
                say("daemon stopped")
        finally:
            origin.stop()
            say("origin stopped")


if __name__ == "__main__":
    sys.exit(main())
