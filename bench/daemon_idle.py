#!/usr/bin/env python3
"""Prints RSS, threads and context switches per minute of idle daemons (web
application online) and of supervisord with one idle program, all over the
same minute: the headless daemon (no display: no icon, Qt never loaded) and
the daemon with its Qt tray icon on Xvfb with a system tray (trayer), and a
bare Qt tray icon (bench_daemon-idle: the floor any Qt Widgets tray starts
from). Then the headless daemon's context switches per minute by thread
name, then `qt_tray_floor_rss_ratio=<bare Qt tray RSS / supervisord RSS>`,
`daemon_qt_tray_rss_ratio=<Qt tray daemon RSS / supervisord RSS>` and
`daemon_idle_rss_ratio=<headless daemon RSS / supervisord RSS>`.

RSS counts the shared libraries' pages that every process using them shares;
private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) is
what a process alone holds. It is given for each process and, for a daemon,
with the watcher it forks for the web application's process group (a
child of the daemon running the daemon's executable) added in, then
`daemon_qt_tray_private_ratio=<Qt tray daemon and watcher private /
supervisord private>` and, last, `daemon_idle_private_ratio=<headless daemon
and watcher private / supervisord private>`."""
import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "harness"))
import daemon_support as ds  # noqa: E402
from trayhost import TrayHost  # noqa: E402
from xdisplay import XDisplay  # noqa: E402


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
    by_thread = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            t = status_fields("/proc/%d/task/%s/status" % (pid, tid))
        except OSError:
            continue  # the thread ended meanwhile
        n = int(t["voluntary_ctxt_switches"]) + int(t["nonvoluntary_ctxt_switches"])
        switches += n
        by_thread[(tid, t["Name"])] = n
    kids = watchers(pid)
    return {"rss_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "switches": switches, "by_thread": by_thread, "private_kib": private_kib(pid),
            "watchers": len(kids), "watcher_private_kib": sum(private_kib(k) for k in kids)}


def private_kib(pid):
    """Private_Clean + Private_Dirty: the pages no other process maps."""
    fields = status_fields("/proc/%d/smaps_rollup" % pid)
    return sum(int(fields[k].split()[0]) for k in ("Private_Clean", "Private_Dirty"))


def watchers(pid):
    """The daemon's children that run its own executable: the group
    watchers it forked (the web application and helpers exec others)."""
    exe = os.readlink("/proc/%d/exe" % pid)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == pid and os.readlink("/proc/%s/exe" % entry) == exe:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
    return found


def supervisord(work):
    conf = os.path.join(work, "supervisord.conf")
    with open(conf, "w") as f:
        f.write("[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n"
                "childlogdir=%s\n[program:idle]\ncommand=sleep infinity\nautorestart=true\n"
                % (work, work, work))
    return subprocess.Popen(["supervisord", "-n", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_daemon(work, name, display=None, webserver_json=None):
    """A daemon on a fresh root; on `display` when given, else with none."""
    root = os.path.join(work, name)
    os.makedirs(root)
    ds.prepare_root(root, webserver_json=webserver_json)
    env = ds.tool_env(os.path.join(work, name + "-tools"))
    # Login items land in the run's folder, not the user's.
    env["HOME"] = os.path.join(work, name + "-home")
    env["XDG_CONFIG_HOME"] = os.path.join(work, name + "-config")
    if display:
        env = display.env(env)
    else:
        env.pop("DISPLAY", None)
    proc = subprocess.Popen([ds.canonical_exe(root), "-daemon", root], cwd=root, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return root, proc


def bare_qt_tray(display):
    """The bare Qt tray icon, once its event loop runs."""
    driver = os.path.join(os.environ["VELMORANT_BUILD_DIR"], "bench_daemon-idle")
    proc = subprocess.Popen([driver], env=display.env(dict(os.environ)), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    # Bounded: a driver that neither shows nor exits must not hang the run.
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    line = proc.stdout.readline().strip() if ready else "(nothing within 60 s)"
    if line != "shown":
        proc.kill()
        proc.wait()
        raise RuntimeError("the bare Qt tray icon did not show: %r" % line)
    return proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="velmorant-bench-idle-")
    display = XDisplay().start()
    tray = None
    procs = {}
    try:
        tray = TrayHost(display).start()
        root, procs["daemon"] = start_daemon(work, "headless")
        # Its own port: both web applications run at once.
        qt_root, procs["daemon_qt_tray"] = start_daemon(work, "qt", display,
                                                        webserver_json='{"port": 7342}')
        procs["supervisord"] = supervisord(work)
        procs["qt_tray_floor"] = bare_qt_tray(display)
        ds.wait_state(root, "online", timeout=120)
        ds.wait_state(qt_root, "online", timeout=120)
        if "daemon: tray: icon in the system tray" not in ds.log_messages(qt_root)[1]:
            print("the second daemon shows no tray icon")
            return 1
        time.sleep(2)
        start = {name: proc_status(p.pid) for name, p in procs.items()}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed_min = (time.monotonic() - t0) / 60.0
        end = {name: proc_status(p.pid) for name, p in procs.items()}
        for r in (root, qt_root):
            if ds.read_json(ds.runtime(r, "webserver_state.json"))["status"] != "online":
                print("a web application was not online at the end of the run")
                return 1
        for name in ("daemon", "daemon_qt_tray", "qt_tray_floor", "supervisord"):
            e = end[name]
            rate = (e["switches"] - start[name]["switches"]) / elapsed_min
            print("%-15s rss_kib=%d threads=%d context_switches_per_min=%.0f private_kib=%d%s"
                  % (name, e["rss_kib"], e["threads"], rate, e["private_kib"],
                     " (+ %d watcher(s): %d)" % (e["watchers"], e["watcher_private_kib"])
                     if e["watchers"] else ""))
        # Where the headless daemon's wake-ups go, by thread name (the daemon
        # names its workers), for threads alive over the whole minute.
        per_name = {}
        for key, n in end["daemon"]["by_thread"].items():
            if key in start["daemon"]["by_thread"]:
                per_name[key[1]] = per_name.get(key[1], 0) + n - start["daemon"]["by_thread"][key]
        print("  daemon threads: " + ", ".join(
            "%s=%.0f" % (name, n / elapsed_min)
            for name, n in sorted(per_name.items(), key=lambda item: -item[1])))
        sup = end["supervisord"]["rss_kib"]
        print("qt_tray_floor_rss_ratio=%.3f" % (end["qt_tray_floor"]["rss_kib"] / sup))
        print("daemon_qt_tray_rss_ratio=%.3f" % (end["daemon_qt_tray"]["rss_kib"] / sup))
        print("daemon_idle_rss_ratio=%.3f" % (end["daemon"]["rss_kib"] / sup))
        sup_private = end["supervisord"]["private_kib"]

        def with_watcher(name):
            return end[name]["private_kib"] + end[name]["watcher_private_kib"]
        print("daemon_qt_tray_private_ratio=%.3f" % (with_watcher("daemon_qt_tray") / sup_private))
        print("daemon_idle_private_ratio=%.3f" % (with_watcher("daemon") / sup_private))
        return 0
    finally:
        for p in procs.values():
            p.send_signal(signal.SIGTERM)
        for p in procs.values():
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if tray:
            tray.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
