"""Prepared install roots and daemon processes for the end-to-end tests.

An install root is made by hand the way the installer leaves it: install.json,
WEBSERVER with the demo web application and its venv, and the canonical
daemon executable. Every daemon a test starts is stopped by its pid.
"""
import atexit
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")
LOOPBACK_EXE = os.path.join(BUILD, "velmorant-setup-loopback")
DEMO_PAYLOAD = os.path.join(REPO, "demo", "payload")

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.-]+\.cpp:\d+: (.*)$")

_shared_venv = None


def shared_venv():
    """One real venv per test process; roots point at it (a venv is big to make)."""
    global _shared_venv
    if _shared_venv is None:
        base = tempfile.mkdtemp(prefix="velmorant-venv-")
        atexit.register(shutil.rmtree, base, True)
        venv = os.path.join(base, "venv")
        subprocess.run(["python3", "-m", "venv", venv], check=True)
        _shared_venv = venv
    return _shared_venv


def canonical_exe(root):
    return os.path.join(root, "daemon", "runtime", "velmorant-daemon")


def runtime(root, name=""):
    return os.path.join(root, "runtime", name) if name else os.path.join(root, "runtime")


def prepare_root(root, webserver_json=None, installer_version="2"):
    """An installed root: record, demo web application, venv link, canonical executable."""
    web = os.path.join(root, "WEBSERVER")
    shutil.copytree(os.path.join(DEMO_PAYLOAD, "WEBSERVER"), web)
    if webserver_json is not None:
        with open(os.path.join(web, "webserver.json"), "w") as f:
            f.write(webserver_json)
    os.symlink(shared_venv(), os.path.join(web, ".venv"))
    os.makedirs(os.path.dirname(canonical_exe(root)))
    shutil.copy2(LOOPBACK_EXE, canonical_exe(root))
    os.chmod(canonical_exe(root), 0o755)
    with open(os.path.join(root, "install.json"), "w") as f:
        json.dump({"install_root": root, "installer_version": installer_version,
                   "python_kind": "system", "python_version": "Python 3\n"}, f, indent=2)


def tagged_copy(path, tag):
    """The built executable with a tag appended (ignored when it runs), so a
    copy can be told from the built one by its bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(LOOPBACK_EXE, "rb") as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
        dst.write(b"\0" + tag)
    os.chmod(path, 0o755)
    return path


def program_that_exits_at_once(path):
    """A native program (the daemon channel delivers nothing else) that works
    as the self-update helper by running the built one, and as the daemon
    ends at once with status 3."""
    source = path + ".c"
    with open(source, "w") as f:
        f.write('#include <string.h>\n#include <unistd.h>\n'
                'int main(int argc, char** argv) {\n'
                '  if (argc > 1 && strcmp(argv[1], "-self-update") == 0) {\n'
                '    argv[0] = "%s";\n'
                '    execv(argv[0], argv);\n'
                '    return 127;\n'
                '  }\n'
                '  return 3;\n'
                '}\n' % LOOPBACK_EXE)
    subprocess.run(["cc", "-o", path, source], check=True)
    return path


def tool_env(base_dir, extra_path=None):
    """The environment a daemon gets: a stub opener (in base_dir) that records
    what it is asked to open, so no real browser is ever started."""
    env = dict(os.environ)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    stub_dir = os.path.join(base_dir, "opener-bin")
    os.makedirs(stub_dir, exist_ok=True)
    record = os.path.join(stub_dir, "opened.txt")
    for name in ("xdg-open", "open"):
        path = os.path.join(stub_dir, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % record)
        os.chmod(path, 0o755)
    env["PATH"] = stub_dir + os.pathsep + (extra_path or env.get("PATH", ""))
    env["VELMORANT_TEST_OPENED"] = record
    return env


class Daemon:
    """One daemon process, stopped by pid when the test ends."""

    def __init__(self, test, root, exe=None, args=None, env=None):
        self.root = root
        self.env = env or tool_env(os.path.dirname(root))
        cmd = [exe or canonical_exe(root)] + (args if args is not None else ["-daemon", root])
        self.proc = subprocess.Popen(cmd, cwd=root, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.kill)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def terminate(self, timeout=30):
        self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def opened(self):
        return opened(self.env)


def opened(env):
    """What the stub opener of tool_env(...) was asked to open so far."""
    try:
        with open(env["VELMORANT_TEST_OPENED"]) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def wait_for(predicate, timeout=60, interval=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def wait_state(root, status, timeout=90):
    path = runtime(root, "webserver_state.json")

    def check():
        doc = read_json(path)
        return doc if doc and doc.get("status") == status else None
    return wait_for(check, timeout, what="webserver state %r" % status)


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def health(host, port, path="/webserver/health"):
    try:
        with urllib.request.urlopen("http://%s:%d%s" % (host, port, path), timeout=3) as r:
            return r.status, json.loads(r.read())
    except Exception as e:  # noqa: BLE001 - any failure means "not healthy"
        return None, str(e)


def parent_pid(pid):
    """The parent of pid, or 0 once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0
    return int(stat[stat.rindex(")") + 2:].split()[1])


def pids_running(exe_path):
    """Processes running exe_path (for a daemon started by a hand-over), also
    those whose file was since replaced by a reinstall. A daemon's group
    watcher is a fork of it, running the same file: as the child of a process
    in the list it is part of that daemon, not another one."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            target = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if target in (exe_path, exe_path + " (deleted)"):
            found.append(int(entry))
    return [pid for pid in found if parent_pid(pid) not in found]


def lock_held(root):
    """True while a process holds the root's single-instance lock."""
    path = runtime(root, "daemon_singleton.lock")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def web_processes(root):
    """Processes running this root's web application."""
    script = os.path.join(root, "WEBSERVER", "webserver.py").encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if script in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def kill_pids(pids, sig=signal.SIGKILL):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def kill_all_running(exe_path, quiet_for=1.0, limit=30):
    """SIGKILLs every process running exe_path until none has appeared for
    quiet_for seconds: also a chain of daemons that keep starting each other."""
    deadline = time.monotonic() + limit
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        pids = pids_running(exe_path)
        if pids:
            kill_pids(pids)
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since >= quiet_for:
            return
        time.sleep(0.05)


def log_messages(root):
    """The daemon's own log lines (message part) and the foreign lines, in order."""
    try:
        with open(runtime(root, "daemon.log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    return lines, [m.group(1) for m in map(LOG_LINE.match, lines) if m]


