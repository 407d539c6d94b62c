"""Power cuts at every step of a write path, on the crash-simulating file
system (tests/harness/crash_fs.py, docs/power-loss.md).

A scenario is a write path run on an install root that lies on a crash
mount. The case runs it once to number its durability operations (flushes
and renames, k = 1..N), then again for each chosen k with the power cut
right after operation k. What the disk kept is put back at the root's path
and checked (every record, version file and state document whole, the
canonical executable one of the known ones, each applied version's files in
place, the user's files as they were); then the root is started as the
user's machine starts it, the daemon at login or the installer run again,
and that start must end in a working installation at the version the
scenario delivers, without taking again what the disk already had.

Which cuts: VELMORANT_POWER_CUTS=all takes every operation but pip's own
writes inside the venv (a spread of them stands for those); "sample", the
default, takes every operation on a record, a version file or the canonical
executable, every flush of a whole file system, and an even spread of the
rest. VELMORANT_POWER_CUT_MODES picks the crash modes (default: strict ext4),
VELMORANT_POWER_CUT_AT a list of k to cut after (to look at one cut again),
and VELMORANT_POWER_CUT_KEEP a folder that keeps each cut's durable image.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import crash_fs  # noqa: E402
import daemon_support as ds  # noqa: E402
from origin import Origin  # noqa: E402

VERSION_FILES = ("applied_https_update_version", "applied_extension_payload_version",
                 "applied_daemon_version", "applied_channel_version",
                 "daemon_update_failed_version", "daemon_rollback_version")
# Documents every start writes again before anything reads them.
RESTATED = ("update_state.json", "daemon_update_state.json", "sync_state.json",
            "webserver_state.json")
# The user's files of an installation.
USER_FILES = {
    "tiles/z1/tile.png": b"\x89PNG\r\n\x1a\n-tile-",
    "tiles/index.txt": b"tiles\n",
}
PORT = 7332
SPREAD = {"sample": 6, "all": None}
VENV_SPREAD = 4
TEMP_SUFFIX = re.compile(r"(\.[A-Za-z0-9]{6}\.tmp|\.part|[A-Za-z0-9_]{8}\.tmp|\.\d+)$")


def cut_choice():
    choice = os.environ.get("VELMORANT_POWER_CUTS", "sample")
    if choice not in SPREAD:
        raise ValueError("VELMORANT_POWER_CUTS is all or sample, not %r" % choice)
    return choice


def modes():
    return os.environ.get("VELMORANT_POWER_CUT_MODES", "strict ext4").split()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


def target_of(op):
    """The live name an operation is about: a rename's target, a flushed
    temporary file's final name."""
    name = op.get("to") or op.get("path") or ""
    return TEMP_SUFFIX.sub("", name) if not op.get("to") else name


def is_key(op):
    """Operations on what decisions are made on: records, version files, the
    canonical executable; and every flush of a whole file system."""
    if op["op"] in ("syncfs", "sync"):
        return True
    name = target_of(op)
    return (name == "/install.json" or os.path.basename(name) in VERSION_FILES
            or name.startswith("/daemon/runtime/velmorant-daemon"))


def in_venv(op):
    return (op.get("path") or "").startswith("/WEBSERVER/.venv/")


def spread(items, count):
    if count is None or len(items) <= count:
        return list(items)
    return [items[round(i * (len(items) - 1) / max(count - 1, 1))] for i in range(count)]


def choose_cuts(ops, choice):
    """The k to cut after: key operations and the flush of a folder right
    after each key rename; all the rest (choice "all") or a spread of it;
    a spread of pip's own writes in the venv."""
    keys, rest, venv = set(), [], []
    pending_dir_flush = set()
    for op in ops:
        k = op["k"]
        if is_key(op):
            keys.add(k)
            if op["op"] == "rename":
                pending_dir_flush.add(os.path.dirname(op["to"]))
        elif op["op"] == "fsyncdir" and op["path"] in pending_dir_flush:
            keys.add(k)
            pending_dir_flush.discard(op["path"])
        elif in_venv(op):
            venv.append(k)
        else:
            rest.append(k)
    chosen = keys | set(spread(rest, SPREAD[choice])) | set(spread(venv, VENV_SPREAD))
    return sorted(chosen | {len(ops)}) if ops else []


def describe(op):
    if op is None:
        return "beyond the last operation"
    text = "%s %s" % (op["op"], op.get("path"))
    return text + " -> " + op["to"] if op.get("to") else text


def counted_ops(mount):
    return [e for e in mount.log_entries() if e.get("k") and e["op"] != "cut"]


def kill_processes_under(path, limit=30):
    """SIGKILLs every process that uses anything under path until none is left."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pids = crash_fs.processes_using(path)
        if not pids:
            return
        ds.kill_pids(pids)
        time.sleep(0.05)
    raise AssertionError("processes still use %s: %s" % (path, crash_fs.processes_using(path)))


def tree_files(top):
    """Relative path -> bytes of every file under top."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in files:
            full = os.path.join(base, name)
            out[os.path.relpath(full, top)] = read(full)
    return out


class PowerCutCase(unittest.TestCase):
    """One scenario, cut at every chosen step in each crash mode.

    A scenario class sets `scenario` (its name in messages) and defines:
      make_image(root)   the root before the write path, built at the root's
                         own path on the real file system;
      start(root, env)   starts the write path on the mounted root (the
                         processes it starts are killed at the cut);
      done(root)         True once the write path has ended;
      recover(root, env) starts the cut root as the user's machine would
                         (default: the daemon, as at login); False when
                         nothing can start on it, which the scenario
                         shows as a known window;
      delivered(root)    True once the recovered root is at the version the
                         scenario delivers; checked after recover;
      check_cut(root, durable_ops) more checks of what the disk kept;
      check_recovered(root) more checks once the recovered root delivered.
    The user's files (webserver.json, tiles/) must be as they were after
    every cut, unless `user_files_move` (an install keeps them aside while
    it replaces WEBSERVER), and after every next start; a root without
    them (`keeps_user_files` False: a fresh install) is not compared.
    """

    scenario = None
    user_files_move = False
    keeps_user_files = True
    settle_seconds = 2.0
    run_timeout = 180
    converge_timeout = 120

    def setUp(self):
        if crash_fs.fuse_available():
            self.skipTest(crash_fs.fuse_available())
        if not os.path.exists(crash_fs.preload_library()):
            self.fail("no %s (build the crash_fs_sync target)" % crash_fs.preload_library())
        self.base = tempfile.mkdtemp(prefix="velmorant-powercut-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "root")
        self.image = os.path.join(self.base, "image")
        self.env = ds.tool_env(self.base)
        self.env["HOME"] = os.path.join(self.base, "home")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.base, "config")
        self.addCleanup(kill_processes_under, self.root)
        self.report = []

    # ---- the scenario's side (defaults) ----------------------------------

    def recover(self, root, env):
        self.start_daemon(root, env)
        return True

    def check_cut(self, root, durable_ops):
        pass

    def check_recovered(self, root):
        pass

    # ---- helpers for scenarios -------------------------------------------

    def start_origin(self):
        """The loopback origin, serving a docroot of this case's (answered);
        stopped when the case ends."""
        docroot = os.path.join(self.base, "docroot")
        os.makedirs(docroot)
        self.origin = Origin(docroot, run_dir=os.path.join(self.base, "origin"))
        self.origin.start()
        self.addCleanup(self.origin.stop)
        return docroot

    def popen(self, cmd, env, cwd=None):
        proc = subprocess.Popen(cmd, cwd=cwd or self.root, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(proc)
        return proc

    def start_daemon(self, root, env):
        return self.popen([ds.canonical_exe(root), "-daemon", root], env)

    def write_user_files(self, root):
        for rel, data in USER_FILES.items():
            path = os.path.join(root, "WEBSERVER", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def applied(self, root, name):
        """An applied version file's number, or None when it is absent."""
        text = read(ds.runtime(root, name))
        return None if text is None else int(text)

    def working(self, root):
        """A daemon runs from the canonical executable, holds the lock, and
        its web application answers."""
        daemons = ds.pids_running(ds.canonical_exe(root))
        return (len(daemons) == 1 and ds.lock_held(root)
                and any(ds.parent_pid(p) == daemons[0] for p in ds.web_processes(root))
                and ds.health("127.0.0.1", PORT)[0] == 200)

    # ---- the run -----------------------------------------------------------

    def make_the_image(self):
        os.makedirs(self.root)
        self.procs = []
        self.make_image(self.root)
        kill_processes_under(self.root)
        self.reap()
        os.rename(self.root, self.image)
        os.makedirs(self.root)
        self.user_files_before = self.user_files(self.root, self.image)

    def user_files(self, root, at=None):
        """webserver.json and tiles/ of the root (read at `at`, the same tree
        elsewhere, when given)."""
        web = os.path.join(at or root, "WEBSERVER")
        files = {"webserver.json": read(os.path.join(web, "webserver.json"))}
        for rel, data in tree_files(os.path.join(web, "tiles")).items():
            files[os.path.join("tiles", rel)] = data
        return files

    def reap(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.procs = []

    def mount(self, mode, cut_after=None):
        for leftover in ("root.log.jsonl", "root.durable", "root.store"):
            path = os.path.join(self.base, leftover)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        mount = crash_fs.CrashMount(self.base, image=self.image, mode=mode, cut_after=cut_after,
                                    name="root")
        mount.start()
        self.addCleanup(mount.stop)
        return mount

    def run_on_mount(self, mount, cut_after=None):
        """Runs the write path until the cut (or its end), then cuts the
        power; answers the operations of the run."""
        self.procs = []
        env = mount.env(self.env)
        self.start(self.root, env)
        deadline = time.monotonic() + self.run_timeout
        settle_until = None
        while time.monotonic() < deadline:
            if mount.dead():
                break
            if settle_until is None and self.done_on_mount():
                settle_until = time.monotonic() + self.settle_seconds
            if settle_until is not None and time.monotonic() >= settle_until:
                break
            time.sleep(0.05)
        else:
            if cut_after is None:
                self.fail("%s did not end within %d s" % (self.scenario, self.run_timeout))
        ops = counted_ops(mount)
        durable = mount.power_cut_image()
        self.reap()
        os.rmdir(self.root)
        os.rename(durable, self.root)
        return ops

    def done_on_mount(self):
        # The cut can come while the check reads the mount: every read fails then.
        try:
            return self.done(self.root)
        except OSError:
            return False

    def run_cuts(self):
        self.make_the_image()
        for mode in modes():
            mount = self.mount(mode)
            ops = self.run_on_mount(mount)
            self.finish_run(mode, "end", ops)
            cuts = choose_cuts(ops, cut_choice())
            if os.environ.get("VELMORANT_POWER_CUT_AT"):
                cuts = [int(k) for k in os.environ["VELMORANT_POWER_CUT_AT"].split(",")]
            self.report.append("%s, %s: %d operations, %d cuts" % (
                self.scenario, mode, len(ops), len(cuts)))
            for k in cuts:
                mount = self.mount(mode, cut_after=k)
                run_ops = self.run_on_mount(mount, cut_after=k)
                cut_op = next((op for op in run_ops if op["k"] == k), None)
                with self.subTest(mode=mode, k=k, op=describe(cut_op)):
                    self.finish_run(mode, k, run_ops[:k])
        sys.stderr.write("\n".join(self.report) + "\n")

    def finish_run(self, mode, k, durable_ops):
        """Checks what the disk kept, starts it again, checks the result; the
        root is emptied for the next run whatever happens."""
        self.mode = mode
        keep = os.environ.get("VELMORANT_POWER_CUT_KEEP")
        if keep:
            shutil.copytree(self.root, os.path.join(keep, "%s-%s-%s" % (
                self.scenario.replace(" ", "-"), mode, k)), symlinks=True, dirs_exist_ok=True)
        try:
            self.check_whole(self.root, mode, k, durable_ops)
            if self.keeps_user_files and not self.user_files_move:
                self.assertEqual(self.user_files(self.root), self.user_files_before,
                                 "the user's files after a cut at k=%s (%s)" % (k, mode))
            self.check_cut(self.root, durable_ops)
            self.procs = []
            if not self.recover(self.root, self.env):
                return
            try:
                ds.wait_for(lambda: self.working(self.root) and self.delivered(self.root),
                            self.converge_timeout, what="a working installation after the cut")
            except AssertionError:
                self.fail("after a cut at k=%s (%s): no working installation at the delivered "
                          "version; daemon.log:\n%s" % (k, mode, self.log_tail()))
            self.check_whole(self.root, mode, k, durable_ops, recovered=True)
            self.check_recovered(self.root)
            if self.keeps_user_files:
                self.assertEqual(self.user_files(self.root), self.user_files_before,
                                 "the user's files after the next start")
        finally:
            kill_processes_under(self.root)
            self.reap()
            shutil.rmtree(self.root)
            os.makedirs(self.root)

    def log_tail(self):
        text = (read(ds.runtime(self.root, "daemon.log")) or b"").decode(errors="replace")
        install = (read(ds.runtime(self.root, "install.log")) or b"").decode(errors="replace")
        return "\n".join(text.splitlines()[-25:] + ["-- install.log:"] + install.splitlines()[-10:])

    def check_whole(self, root, mode, k, durable_ops, recovered=False):
        """Every record, version file and document whole; the canonical
        executable one of the known ones; restated documents may be lost
        only in strict mode and only before the next start."""
        where = "after the next start" if recovered else "after a cut at k=%s (%s)" % (k, mode)
        record = read(os.path.join(root, "install.json"))
        if record is not None:
            doc = json.loads(record)
            self.assertEqual(doc["install_root"], root, where)
            exe = read(ds.canonical_exe(root))
            self.assertIn(exe, self.known_executables(),
                          "%s: the canonical executable is none of the known ones" % where)
            self.assertEqual(os.stat(ds.canonical_exe(root)).st_mode & 0o777, 0o755, where)
        for name in VERSION_FILES:
            text = read(ds.runtime(root, name))
            if text is not None:
                self.assertRegex(text.decode(), r"^-?\d+\n$", "%s: %s" % (where, name))
        for name in os.listdir(ds.runtime(root)) if os.path.isdir(ds.runtime(root)) else []:
            if not name.endswith(".json"):
                continue
            text = read(ds.runtime(root, name))
            try:
                json.loads(text)
            except ValueError:
                lost_allowed = name in RESTATED and mode == "strict" and not recovered
                self.assertTrue(lost_allowed, "%s: runtime/%s is not whole: %r" % (
                    where, name, text[:80]))
                self.report.append("%s, %s, k=%s: runtime/%s lost (%d bytes), stated again "
                                   "by the next start" % (self.scenario, mode, k, name, len(text)))

    def known_executables(self):
        return [read(ds.LOOPBACK_EXE)]
