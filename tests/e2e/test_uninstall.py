"""Removing an installation with velmorant-uninstall, as a user does: after a
real install whose daemon runs, and on folders it must refuse or only partly
remove."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
from payload_origin import start_payload_origin  # noqa: E402

UNINSTALL = os.path.join(ds.REPO, "packaging", "velmorant-uninstall")
ENTRY_NAME = "online.velmorant.daemon.desktop"
USER_FILES = {
    "webserver.json": None,  # the installed one, changed below
    "tiles/z1/x 1/tile.png": bytes(range(256)) * 4,
    "tiles/index.txt": b"tiles\n",
}


def tree_digest(path):
    """Every file and link under path with its content (or target)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                found[rel] = "link:" + os.readlink(full)
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    found[rel] = hashlib.sha256(f.read()).hexdigest()
    return found


def processes_of(root):
    """Every process that runs a file inside the root (daemon, watcher,
    helper) or works in it (the web application), with its command line."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            paths = [os.readlink("/proc/%s/%s" % (entry, link)) for link in ("exe", "cwd")]
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(p.removesuffix(" (deleted)") == root or p.startswith(root + "/") for p in paths):
            if ds.alive(int(entry)):
                found[int(entry)] = cmdline
    return found


class UninstallAfterInstall(unittest.TestCase):
    """A real install from the loopback origin, its daemon and web application
    running, then removed."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmorant-uninstall-")
        cls.origin = start_payload_origin(os.path.join(cls.work, "docroot"),
                                          os.path.join(cls.work, "origin"))

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmorant-case-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = ds.tool_env(self.dir)
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        self.env["HOME"] = os.path.join(self.dir, "home")
        self.root = os.path.join(self.dir, "Velmorant")
        self.entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", ENTRY_NAME)
        self.addCleanup(self.stop_leftovers)

    def stop_leftovers(self):
        ds.kill_all_running(ds.canonical_exe(self.root))
        ds.kill_pids(processes_of(self.root))

    def install_and_run(self):
        r = subprocess.run([ds.LOOPBACK_EXE, "-install", self.root], cwd=self.dir, env=self.env,
                           capture_output=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        ds.wait_state(self.root, "online")
        running = processes_of(self.root)
        # The daemon, its watcher and the web application at least.
        self.assertGreaterEqual(len(running), 3, running)
        self.assertTrue(os.path.exists(self.entry))
        return running

    def uninstall(self, *args):
        r = subprocess.run([UNINSTALL, *args], cwd=self.dir, env=self.env,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def assert_all_gone(self, before):
        self.assertEqual(processes_of(self.root), {})
        for pid in before:
            self.assertFalse(ds.alive(pid), before[pid])
        self.assertFalse(os.path.lexists(self.entry))
        self.assertFalse(os.path.lexists(self.root))

    def test_removes_processes_login_item_and_root(self):
        running = self.install_and_run()
        daemon_log = ds.runtime(self.root, "daemon.log")
        code, out, err = self.uninstall(self.root)
        self.assertEqual(code, 0, out + err)
        self.assert_all_gone(running)
        self.assertIn("removed the login item " + self.entry, out)
        self.assertIn("removed " + self.root, out)
        # Nothing kept beside it unless asked.
        self.assertEqual(os.listdir(self.dir).count("Velmorant-user-files"), 0)
        self.assertFalse(os.path.exists(daemon_log))

    def test_keeps_the_users_files_byte_for_byte(self):
        running = self.install_and_run()
        web = os.path.join(self.root, "WEBSERVER")
        with open(os.path.join(web, "webserver.json")) as f:
            config = json.load(f)
        config["user_name"] = "kept by the uninstaller"
        for rel, data in USER_FILES.items():
            path = os.path.join(web, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data if data is not None else json.dumps(config).encode())
        expected = {"webserver.json": tree_digest(web)["webserver.json"],
                    **{"tiles/" + k: v for k, v in tree_digest(os.path.join(web, "tiles")).items()}}

        # A relative root, given with a trailing slash, from its parent.
        code, out, err = self.uninstall("--keep-user-files", "Velmorant/")
        self.assertEqual(code, 0, out + err)
        self.assert_all_gone(running)
        kept = self.root + "-user-files"
        self.assertIn("kept the user's files in " + kept, out)
        self.assertEqual(tree_digest(kept), expected)


class UninstallRefusals(unittest.TestCase):
    """Folders that are not an installation, or not only one; no daemon runs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmorant-case-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, HOME=os.path.join(self.dir, "home"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        os.makedirs(self.env["HOME"])
        self.entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", ENTRY_NAME)

    def uninstall(self, *args):
        r = subprocess.run([UNINSTALL, *args], cwd=self.dir, env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def make_root(self, name):
        root = os.path.join(self.dir, name)
        for rel in ("WEBSERVER/webserver.py", "runtime/daemon.log", "daemon/runtime/velmorant-daemon"):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(rel)
        with open(os.path.join(root, "install.json"), "w") as f:
            json.dump({"install_root": root}, f)
        return root

    def test_refused_folders_are_left_untouched(self):
        plain = os.path.join(self.dir, "Documents")
        os.makedirs(os.path.join(plain, "WEBSERVER"))
        with open(os.path.join(plain, "letter.txt"), "w") as f:
            f.write("mine")
        root = self.make_root("Velmorant")
        os.symlink(root, os.path.join(self.dir, "link-to-root"))
        with open(os.path.join(self.dir, "a-file"), "w") as f:
            f.write("x")
        cases = [
            (["Documents"], 1, "is not a Velmorant installation (it has no install.json)"),
            (["missing"], 1, "does not exist"),
            (["a-file"], 1, "is not a folder"),
            (["link-to-root"], 1, "is a symbolic link (to %s)" % root),
            (["home"], 1, "is not a Velmorant installation"),
            ([], 2, "name the installation folder"),
            (["Velmorant", "Documents"], 2, "not several"),
            (["--wait", "soon", "Velmorant"], 2, "whole seconds"),
            (["--force", "Velmorant"], 2, "unknown option: --force"),
        ]
        before = tree_digest(self.dir)
        for args, status, message in cases:
            with self.subTest(args=args):
                code, out, err = self.uninstall(*args)
                self.assertEqual(code, status, out + err)
                self.assertIn(message, err)
                self.assertEqual(tree_digest(self.dir), before)

    def test_never_follows_links_and_keeps_what_is_not_the_installations(self):
        root = self.make_root("Velmorant")
        # The user's tiles live elsewhere, linked in; and a file of their own
        # sits in the root.
        outside = os.path.join(self.dir, "photos")
        os.makedirs(outside)
        with open(os.path.join(outside, "tile.png"), "wb") as f:
            f.write(b"\x89PNG")
        os.symlink(outside, os.path.join(root, "WEBSERVER", "tiles"))
        os.symlink(outside, os.path.join(root, "runtime", "update_staging"))
        with open(os.path.join(root, "notes.txt"), "w") as f:
            f.write("mine")
        # A login item that starts another installation stays.
        os.makedirs(os.path.dirname(self.entry))
        other = '[Desktop Entry]\nExec="%s/Other/daemon/runtime/velmorant-daemon" -daemon "%s/Other"\n' % (
            self.dir, self.dir)
        with open(self.entry, "w") as f:
            f.write(other)
        os.makedirs(os.path.join(self.dir, "Other"))

        code, out, err = self.uninstall(root)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(os.listdir(root), ["notes.txt"])
        self.assertIn("left %s in place" % root, out)
        self.assertIn("  notes.txt", out)
        with open(os.path.join(outside, "tile.png"), "rb") as f:
            self.assertEqual(f.read(), b"\x89PNG")
        with open(self.entry) as f:
            self.assertEqual(f.read(), other)
        self.assertIn("left the login item", out)

        # A login item naming this root by a path relative to the home
        # folder, quoted and escaped as the daemon writes it, is removed.
        root = self.make_root("Velmorant $2")
        with open(self.entry, "w") as f:
            f.write('[Desktop Entry]\nType=Application\n'
                    'Exec="../Velmorant \\\\$2/daemon/runtime/velmorant-daemon" '
                    '-daemon "../Velmorant \\\\$2"\n')
        code, out, err = self.uninstall(root)
        self.assertEqual(code, 0, out + err)
        self.assertFalse(os.path.lexists(self.entry))
        self.assertFalse(os.path.lexists(root))

    def test_refuses_while_another_process_holds_a_lock_of_the_root(self):
        """A process that holds the root's lock but is not its daemon is not
        signalled, an installer at work is not disturbed, and nothing is
        removed."""
        root = self.make_root("Velmorant")
        for lock, message in (("daemon_singleton.lock", "is not a daemon of " + root),
                              ("install.lock", "is installing into " + root)):
            with self.subTest(lock=lock):
                holder = subprocess.Popen(["flock", ds.runtime(root, lock), "sleep", "60"],
                                          start_new_session=True)
                try:
                    ds.wait_for(lambda: subprocess.run(
                        ["flock", "-n", ds.runtime(root, lock), "true"]).returncode != 0,
                        what="the lock to be taken")
                    before = tree_digest(root)
                    code, out, err = self.uninstall(root)
                    self.assertEqual(code, 1, out + err)
                    self.assertIn(message, err)
                    self.assertIn("Nothing was removed", err)
                    self.assertIsNone(holder.poll())
                    self.assertEqual(tree_digest(root), before)
                finally:
                    os.killpg(holder.pid, signal.SIGKILL)
                    holder.wait()


if __name__ == "__main__":
    unittest.main()
