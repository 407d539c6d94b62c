#!/usr/bin/env python3
"""A stand-in for macOS's launchctl that behaves as launchd does for one
user's GUI domain, for tests of the login item on Linux.

Installed on PATH under the name "launchctl". State lives in the folder named
by VELMORANT_TEST_LAUNCHD (loaded jobs, disabled services, the processes it
started, and every call). What launchd does and this stub does too:

- load [-w] PLIST... / bootstrap gui/UID PLIST...: the job is loaded; with
  RunAtLoad its program starts at once (a second start of a loaded job is
  refused). A disabled service is not loaded ("load -w" enables it first;
  "bootstrap" of a disabled service fails).
- unload [-w] PLIST... / bootout gui/UID[/LABEL] [PLIST...]: a loaded job's
  process gets SIGTERM and the job is unloaded ("unload -w" also disables it).
- enable / disable gui/UID/LABEL: only the record of whether the service may
  be loaded changes; a loaded job and its process stay as they are.
- print-disabled gui/UID: the record, as "LABEL" => enabled|disabled lines.

Two verbs stand for what launchd does by itself: "x-test-login" loads every
property list in ~/Library/LaunchAgents whose service is not disabled (as at
login), "x-test-logout" sends SIGTERM to every loaded job's process and
unloads it. Started processes are listed in started.txt, one pid a line, so
a test can stop whatever is left.
"""
import json
import os
import plistlib
import signal
import subprocess
import sys

STATE = os.environ.get("VELMORANT_TEST_LAUNCHD")


def fail(code, message):
    print(message, file=sys.stderr)
    sys.exit(code)


def state_path(*names):
    return os.path.join(STATE, *names)


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def jobs():
    return read_json(state_path("loaded.json"), {})


def disabled():
    return read_json(state_path("disabled.json"), {})


def set_disabled(label, value):
    d = disabled()
    d[label] = value
    write_json(state_path("disabled.json"), d)


def domain_uid(target):
    parts = target.split("/")
    if len(parts) < 2 or parts[0] != "gui" or parts[1] != str(os.getuid()):
        fail(113, "Could not find domain for %s" % target)
    return parts[2] if len(parts) > 2 else None


def read_plist(path):
    try:
        with open(path, "rb") as f:
            return plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        fail(5, "Load failed: 5: Input/output error (%s: %s)" % (path, e))


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def start(program):
    with open(os.devnull, "rb") as null_in, open(state_path("jobs.log"), "ab") as out:
        proc = subprocess.Popen(program, stdin=null_in, stdout=out, stderr=out,
                                start_new_session=True, cwd="/")
    with open(state_path("started.txt"), "a") as f:
        f.write("%d\n" % proc.pid)
    return proc.pid


def load(path, force_enable=False, bootstrap=False):
    plist = read_plist(path)
    label = plist.get("Label", "")
    if force_enable:
        set_disabled(label, False)
    if disabled().get(label, plist.get("Disabled", False)):
        if bootstrap:
            fail(5, "Bootstrap failed: 5: Input/output error (service %s is disabled)" % label)
        return
    loaded = jobs()
    if label in loaded:
        fail(5, "%s: service already loaded" % path)
    pid = 0
    if plist.get("RunAtLoad"):
        pid = start(plist["ProgramArguments"])
    loaded[label] = {"plist": path, "pid": pid}
    write_json(state_path("loaded.json"), loaded)


def unload(label, force_disable=False):
    if force_disable:
        set_disabled(label, True)
    loaded = jobs()
    job = loaded.pop(label, None)
    if job is None:
        return False
    if job["pid"] and running(job["pid"]):
        os.kill(job["pid"], signal.SIGTERM)
    write_json(state_path("loaded.json"), loaded)
    return True


def agents_folder():
    return os.path.join(os.environ["HOME"], "Library", "LaunchAgents")


def main(argv):
    if not STATE:
        fail(1, "launchctl stub: VELMORANT_TEST_LAUNCHD is not set")
    os.makedirs(STATE, exist_ok=True)
    with open(state_path("calls.log"), "a") as f:
        f.write(" ".join(argv) + "\n")
    if not argv:
        fail(1, "usage: launchctl <subcommand> ...")
    verb, args = argv[0], argv[1:]
    flag_w = "-w" in args
    operands = [a for a in args if a != "-w"]
    if verb == "load":
        for path in operands:
            load(path, force_enable=flag_w)
    elif verb == "unload":
        for path in operands:
            unload(read_plist(path).get("Label", ""), force_disable=flag_w)
    elif verb == "bootstrap":
        domain_uid(operands[0])
        for path in operands[1:]:
            load(path, bootstrap=True)
    elif verb == "bootout":
        label = domain_uid(operands[0])
        labels = [label] if label else [read_plist(p).get("Label", "") for p in operands[1:]]
        for each in labels:
            if not unload(each):
                fail(3, "Boot-out failed: 3: No such process")
    elif verb in ("enable", "disable"):
        label = domain_uid(operands[0])
        if not label:
            fail(1, "Usage: launchctl %s <service-target>" % verb)
        set_disabled(label, verb == "disable")
    elif verb == "print-disabled":
        domain_uid(operands[0])
        for label, off in sorted(disabled().items()):
            print('\t"%s" => %s' % (label, "disabled" if off else "enabled"))
    elif verb == "x-test-login":
        folder = agents_folder()
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for name in names:
            if name.endswith(".plist") and read_plist(os.path.join(folder, name)).get(
                    "Label", "") not in jobs():
                load(os.path.join(folder, name))
    elif verb == "x-test-logout":
        for label in list(jobs()):
            unload(label)
    else:
        fail(1, "launchctl stub: unknown subcommand %s" % verb)


if __name__ == "__main__":
    main(sys.argv[1:])
