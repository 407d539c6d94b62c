#!/usr/bin/env python3
"""The demo behind dev/run: origin, headless install, running daemon, clean stop.

Runs inside tests/harness/in-loopback-ns, which maps the loopback host names
and makes the executable trust the throwaway CA.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
from payload_origin import BUILD, start_payload_origin  # noqa: E402

EXE = os.path.join(BUILD, "velmorant-setup-loopback")
STATE_FILES = ("webserver_state.json", "update_state.json", "daemon_update_state.json",
               "sync_state.json")


def say(text):
    print("dev/run: " + text, flush=True)


def daemon_pids(root):
    canonical = os.path.realpath(os.path.join(root, "daemon", "runtime", "velmorant-daemon"))
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == canonical:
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("root")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1",
               # The login item goes here, not into this machine's own autostart folder.
               XDG_CONFIG_HOME=os.path.join(args.work, "config"))

    interrupted = []
    signal.signal(signal.SIGINT, lambda *_: interrupted.append(True))
    signal.signal(signal.SIGTERM, lambda *_: interrupted.append(True))

    origin = start_payload_origin(os.path.join(args.work, "docroot"),
                                  os.path.join(args.work, "origin"))
    say("loopback origin running (nginx pid %d)" % origin.pid)
    try:
        say("installing into %s" % root)
        result = subprocess.run([EXE, "-install", root], env=env)
        if result.returncode != 0:
            say("install failed (exit %d); see %s" % (result.returncode,
                                                       os.path.join(root, "runtime", "install.log")))
            return 1
        say("installed; waiting for the web application to come online")
        deadline = time.monotonic() + 120
        state = None
        while not interrupted and time.monotonic() < deadline:
            state = read_state(root, "webserver_state.json")
            if state and state.get("status") == "online":
                break
            time.sleep(0.5)
        else:
            if not interrupted:
                say("the web application did not come online: %s" % state)
                return 1
        if not interrupted:
            with open(os.path.join(root, "WEBSERVER", "webserver.json")) as f:
                cfg = json.load(f)
            say("dashboard: http://%s:%d%s" % (cfg["host"], cfg["port"], cfg["dashboard_path"]))
            for name in STATE_FILES:
                say("runtime/%s: %s" % (name, json.dumps(read_state(root, name), ensure_ascii=False)))
            say("daemon log: %s" % os.path.join(root, "runtime", "daemon.log"))
            say("running; press Ctrl-C to stop the daemon and the origin")
        while not interrupted:
            time.sleep(0.5)
        return 0
    finally:
        if stop_daemon(root):
            say("daemon stopped")
        origin.stop()
        say("origin stopped")


if __name__ == "__main__":
    sys.exit(main())
