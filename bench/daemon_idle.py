#!/usr/bin/env python3
"""Prints RSS, threads and context switches per minute of an idle daemon
(web application online) and of supervisord with one idle program, then
`daemon_idle_rss_ratio=<daemon RSS / supervisord RSS>`."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import daemon_support as ds  # noqa: E402


def status_fields(path):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def proc_status(pid):
    fields = status_fields("/proc/%d/status" % pid)
    # A process's own status counts only its main thread's switches.
    switches = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            t = status_fields("/proc/%d/task/%s/status" % (pid, tid))
        except OSError:
            continue  # the thread ended meanwhile
        switches += int(t["voluntary_ctxt_switches"]) + int(t["nonvoluntary_ctxt_switches"])
    return {"rss_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "switches": switches}


def supervisord(work):
    conf = os.path.join(work, "supervisord.conf")
    with open(conf, "w") as f:
        f.write("[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n"
                "childlogdir=%s\n[program:idle]\ncommand=sleep infinity\nautorestart=true\n"
                % (work, work, work))
    return subprocess.Popen(["supervisord", "-n", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)




def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="velmorant-bench-idle-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    ds.prepare_root(root)
    env = ds.tool_env(work)
    daemon = subprocess.Popen([ds.canonical_exe(root), "-daemon", root], cwd=root, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sup = supervisord(work)
    try:
        ds.wait_state(root, "online", timeout=120)
        time.sleep(2)
        start = {"daemon": proc_status(daemon.pid), "supervisord": proc_status(sup.pid)}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed_min = (time.monotonic() - t0) / 60.0
        end = {"daemon": proc_status(daemon.pid), "supervisord": proc_status(sup.pid)}
        if ds.read_json(ds.runtime(root, "webserver_state.json"))["status"] != "online":
            print("the web application was not online at the end of the run")
            return 1
        for name in ("daemon", "supervisord"):
            e = end[name]
            rate = (e["switches"] - start[name]["switches"]) / elapsed_min
            print("%-12s rss_kib=%d threads=%d context_switches_per_min=%.0f"
                  % (name, e["rss_kib"], e["threads"], rate))
        ratio = end["daemon"]["rss_kib"] / end["supervisord"]["rss_kib"]
        print("daemon_idle_rss_ratio=%.3f" % ratio)
        return 0
    finally:
        daemon.send_signal(signal.SIGTERM)
        sup.send_signal(signal.SIGTERM)
        for p in (daemon, sup):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
