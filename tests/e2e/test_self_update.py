"""Daemon self-update on an installed root, with the real daemon and web
application: the helper stops the running daemon in order, puts the new
executable in place and starts it; a new daemon that does not stay up is
rolled back; a helper killed at any step leaves a root whose canonical
executable starts a working daemon."""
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
import channels  # noqa: E402
from origin import Origin  # noqa: E402

VERSION = 7
PORT = 7332


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def payload_path(root, version=VERSION):
    return ds.runtime(root, os.path.join("update_downloads", "daemon", "daemon-v%d.exe" % version))


def make_payload(root, version=VERSION):
    """The built executable with a tag appended (ignored when it runs), so the
    new executable can be told from the old one by its digest."""
    return ds.tagged_copy(payload_path(root, version), b"velmorant-test-v%d" % version)


def helper_command(root, payload, parent_pid, version=VERSION):
    return [payload, "-self-update", "-daemon", root, "-self-update-parent-pid", str(parent_pid),
            "-self-update-payload", payload, "-self-update-version", str(version)]


def install_version(root):
    return ds.read_json(os.path.join(root, "install.json"))["installer_version"]


def applied_version(root):
    with open(ds.runtime(root, "applied_daemon_version")) as f:
        return f.read()


class SelfUpdateCase(unittest.TestCase):
    """Roots, daemons and helpers of one test; everything stopped at its end."""

    def make_root(self, webserver_json=None):
        base = tempfile.mkdtemp(prefix="velmorant-selfupdate-")
        self.addCleanup(shutil.rmtree, base, True)
        root = os.path.join(base, "root")
        os.makedirs(root)
        ds.prepare_root(root, webserver_json=webserver_json)
        self.addCleanup(self.stop_everything, root)
        return root

    def daemons(self, root):
        """Daemon and helper processes of this root, whatever file they run."""
        paths = [ds.canonical_exe(root), ds.canonical_exe(root) + ".previous", payload_path(root)]
        return sorted(set(p for path in paths for p in ds.pids_running(path)))

    def stop_everything(self, root):
        ds.kill_pids(self.daemons(root), signal.SIGTERM)
        try:
            ds.wait_for(lambda: not self.daemons(root), timeout=30, what="the daemons to stop")
        finally:
            ds.kill_pids(self.daemons(root) + ds.web_processes(root))

    def start_daemon(self, root, env=None):
        d = ds.Daemon(self, root, env=env)
        self.wait_working(root, d.pid)
        return d

    def wait_working(self, root, daemon_pid):
        """The daemon holds the lock and its web application answers."""
        ds.wait_for(lambda: ds.lock_held(root), what="the lock to be taken")
        ds.wait_for(lambda: any(ds.parent_pid(p) == daemon_pid for p in ds.web_processes(root)),
                    what="the web application of daemon %d" % daemon_pid)
        ds.wait_for(lambda: ds.health("127.0.0.1", PORT)[0] == 200, what="health")

    def run_helper(self, root, payload, parent_pid, env=None, timeout=120):
        helper = subprocess.Popen(helper_command(root, payload, parent_pid), cwd=root,
                                  env=env or ds.tool_env(os.path.dirname(root)),
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL if timeout is None else subprocess.PIPE,
                                  start_new_session=True)
        self.addCleanup(lambda: helper.poll() is None and helper.kill())
        if timeout is None:
            return helper
        _, err = helper.communicate(timeout=timeout)
        return helper.returncode, err.decode()

    def new_daemon_pid(self, root, old_pid):
        pids = ds.wait_for(lambda: [p for p in ds.pids_running(ds.canonical_exe(root)) if p != old_pid],
                           what="the new daemon")
        self.assertEqual(len(pids), 1, pids)
        return pids[0]



class HelperTest(SelfUpdateCase):
    """The helper started by the test, as the running daemon's coordinator
    would start it."""

    def test_the_helper_stops_the_daemon_in_order_and_starts_the_new_one(self):
        root = self.make_root()
        old = self.start_daemon(root)
        old_web = ds.web_processes(root)
        payload = make_payload(root)

        code, err = self.run_helper(root, payload, old.pid)
        self.assertEqual((code, err), (0, ""))
        # The old daemon went through its orderly shutdown.
        self.assertEqual(old.wait(timeout=5)[0], 0)
        new_pid = self.new_daemon_pid(root, old.pid)
        self.wait_working(root, new_pid)

        self.assertEqual(sha256(ds.canonical_exe(root)), sha256(payload))
        self.assertEqual(os.stat(ds.canonical_exe(root)).st_mode & 0o777, 0o755)
        self.assertEqual(sha256(ds.canonical_exe(root) + ".previous"), sha256(ds.LOOPBACK_EXE))
        self.assertEqual(install_version(root), str(VERSION))
        self.assertEqual(applied_version(root), "%d\n" % VERSION)
        # No process of the old daemon is left: not it, not its web application.
        self.assertEqual(self.daemons(root), [new_pid])
        self.assertFalse(set(old_web) & set(ds.web_processes(root)))
        self.assertEqual(len(ds.web_processes(root)), 1)
        # The new daemon's baseline follows the helper's "restarted".
        state = ds.wait_for(lambda: ds.read_json(ds.runtime(root, "daemon_update_state.json")),
                            what="the daemon update state")
        self.assertEqual(state["version_int"], VERSION)

    def test_a_new_daemon_that_exits_at_once_is_rolled_back(self):
        # No updater of the restored daemon writes over the helper's state.
        # (An updater without a channel URL is on whatever "enabled" says.)
        off = {"enabled": False, "channel_url_string": "https://velmorant.test/updates/none.json"}
        root = self.make_root(webserver_json=json.dumps({"daemon_updates": off, "updates": off}))
        old = self.start_daemon(root)
        # A payload that works as the helper but whose daemon ends at once.
        payload = payload_path(root)
        os.makedirs(os.path.dirname(payload))
        with open(payload, "w") as f:
            f.write('#!/bin/sh\ncase "$1" in -self-update) exec "%s" "$@";; esac\nexit 3\n'
                    % ds.LOOPBACK_EXE)
        os.chmod(payload, 0o755)
        before = sha256(ds.canonical_exe(root))

        code, err = self.run_helper(root, payload, old.pid)
        self.assertEqual(code, 1)
        self.assertEqual(err, "daemon self-update: new daemon exited immediately: exit status 3\n")
        restored = self.new_daemon_pid(root, old.pid)
        self.wait_working(root, restored)

        self.assertEqual(sha256(ds.canonical_exe(root)), before)
        self.assertEqual(install_version(root), "2")
        self.assertEqual(applied_version(root), "2\n")
        with open(ds.runtime(root, "daemon_update_failed_version")) as f:
            self.assertEqual(f.read(), "%d\n" % VERSION)
        # The helper's state, or the baseline the restored daemon wrote over it.
        state = ds.read_json(ds.runtime(root, "daemon_update_state.json"))
        self.assertIn((state["status"], state["detail"], state.get("error")), [
            ("error", "новый daemon завершился сразу после запуска",
             "exit status 3; previous version 2 restored"),
            ("idle", "daemon_updates.enabled=false", None)])

    def test_a_daemon_slow_to_stop_is_started_again_once_it_has_gone(self):
        # Its web application leaves a child that ignores SIGTERM, so the
        # daemon's orderly stop takes the whole grace: longer than the helper
        # waits for the lock here.
        root = self.make_root()
        env = ds.tool_env(os.path.dirname(root))
        env["VELMORANT_DEMO_CHILD"] = "stubborn"
        old = self.start_daemon(root, env=env)
        before = sha256(ds.canonical_exe(root))
        payload = make_payload(root)
        env["VELMORANT_TEST_SELF_UPDATE_LOCK_WAIT_MS"] = "1000"

        code, err = self.run_helper(root, payload, old.pid, env=env)
        self.assertEqual((code, err), (1, "daemon self-update: the running daemon did not let go "
                                          "of the install root within 1s: daemon already owns "
                                          "installRoot %s\n" % root))
        # The helper stayed until the old daemon had finished its orderly end,
        # and started the executable in place again.
        self.assertEqual(old.wait(timeout=5)[0], 0)
        again = self.new_daemon_pid(root, old.pid)
        self.wait_working(root, again)
        self.assertEqual(sha256(ds.canonical_exe(root)), before)
        self.assertFalse(os.path.exists(ds.canonical_exe(root) + ".previous"))
        self.assertEqual(install_version(root), "2")
        self.assertEqual(applied_version(root), "2\n")
        # Not the version's fault: it is offered again at the next check.
        self.assertFalse(os.path.exists(ds.runtime(root, "daemon_update_failed_version")))

    def test_a_helper_killed_at_any_step_leaves_a_root_that_starts_a_working_daemon(self):
        steps = {
            # step: (old daemon still running, canonical is the new one, records at the new version)
            "before-stop": (True, False, False),
            "waiting-for-lock": (False, False, False),
            "after-rename": (False, True, False),
            "before-start": (False, True, True),
        }
        for step, (old_runs, replaced, recorded) in steps.items():
            with self.subTest(step=step):
                root = self.make_root()
                old = self.start_daemon(root)
                old_exe = sha256(ds.canonical_exe(root))
                payload = make_payload(root)
                env = ds.tool_env(os.path.dirname(root))
                env["VELMORANT_TEST_SELF_UPDATE_PAUSE"] = step
                helper = self.run_helper(root, payload, old.pid, env=env, timeout=None)
                paused = ds.runtime(root, "self_update_paused")
                ds.wait_for(lambda: os.path.exists(paused), what="the helper to pause at " + step)
                with open(paused) as f:
                    self.assertEqual(f.read().split(), [step, str(helper.pid)])
                if not old_runs:
                    self.assertEqual(old.wait(timeout=30)[0], 0)
                helper.kill()
                helper.wait()

                self.assertEqual(old.proc.poll() is None, old_runs)
                self.assertEqual(sha256(ds.canonical_exe(root)), sha256(payload) if replaced else old_exe)
                self.assertEqual(os.stat(ds.canonical_exe(root)).st_mode & 0o777, 0o755)
                self.assertEqual(install_version(root), str(VERSION) if recorded else "2")
                self.assertEqual(applied_version(root), "%d\n" % (VERSION if recorded else 2))
                if old_runs:
                    self.assertTrue(ds.lock_held(root))
                    self.assertEqual(ds.health("127.0.0.1", PORT)[0], 200)
                    old.terminate()
                else:
                    self.assertFalse(ds.lock_held(root))
                # Whatever the step, the canonical executable starts a working daemon.
                self.start_daemon(root).terminate()
                self.stop_everything(root)


def channel_config(channel_url):
    """webserver.json: the daemon channel polled every 2 s, payload updates off."""
    return json.dumps({
        "daemon_updates": {"enabled": True, "channel_url_string": channel_url, "poll_seconds_int": 2},
        "updates": {"enabled": False, "channel_url_string": "https://velmorant.test/updates/none.json"},
    })


class ChannelTest(SelfUpdateCase):
    """The whole road: the running daemon's updater finds a new version on the
    loopback origin, downloads and verifies it, and its coordinator starts the
    helper."""

    @classmethod
    def setUpClass(cls):
        cls.docroot = tempfile.mkdtemp(prefix="velmorant-selfupdate-origin-")
        cls.origin = Origin(cls.docroot)
        cls.origin.start()

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.docroot, True)

    def make_channel_root(self):
        # A channel of its own per root: nothing published for another test reaches it.
        self.serial = getattr(self, "serial", 0) + 1
        name = "%s-%d" % (self.id().rsplit(".", 1)[-1], self.serial)
        self.channel_path = "/updates/%s/daemon-channel.json" % name
        self.work = tempfile.mkdtemp(prefix="velmorant-selfupdate-files-")
        self.addCleanup(shutil.rmtree, self.work, True)
        base = tempfile.mkdtemp(prefix="velmorant-selfupdate-")
        self.addCleanup(shutil.rmtree, base, True)
        root = os.path.join(base, "root")
        os.makedirs(root)
        ds.prepare_root(root, webserver_json=channel_config(channels.ORIGIN_URL + self.channel_path))
        self.addCleanup(self.stop_everything, root)
        return root

    def publish(self, version, executable, damage=None):
        """Serves the executable as daemon version `version` on the three hosts."""
        channels.publish_daemon(self.docroot, executable, version, channel=self.channel_path,
                                damage=damage)

    def tagged_executable(self, version):
        return ds.tagged_copy(os.path.join(self.work, "built-v%d" % version),
                              b"velmorant-test-v%d" % version)

    def wait_updated(self, root, version, old_pid):
        ds.wait_for(lambda: os.path.exists(os.path.join(root, "install.json"))
                    and install_version(root) == str(version), timeout=120,
                    what="install.json at v%d" % version)
        new_pid = ds.wait_for(
            lambda: [p for p in ds.pids_running(ds.canonical_exe(root)) if p != old_pid],
            timeout=60, what="the new daemon")[0]
        self.wait_working(root, new_pid)
        # The helper lets go of the new daemon once its watch time is over.
        ds.wait_for(lambda: not ds.pids_running(payload_path(root, version)), timeout=30,
                    what="the self-update helper to end")
        self.assertEqual(applied_version(root), "%d\n" % version)
        return new_pid

    def daemon_state(self, root):
        return ds.read_json(ds.runtime(root, "daemon_update_state.json")) or {}

    def test_a_published_version_replaces_the_running_daemon(self):
        root = self.make_channel_root()
        old = self.start_daemon(root)
        old_web = ds.web_processes(root)
        new_exe = self.tagged_executable(VERSION)
        self.publish(VERSION, new_exe)

        new_pid = self.wait_updated(root, VERSION, old.pid)
        self.assertEqual(old.wait(timeout=30)[0], 0)
        self.assertEqual(sha256(ds.canonical_exe(root)), sha256(new_exe))
        self.assertEqual(self.daemons(root), [new_pid])
        self.assertFalse(set(old_web) & set(ds.web_processes(root)))
        # The downloaded executable is private to the user until it is started.
        downloaded = ds.runtime(root, "update_downloads/daemon/daemon-v%d.exe" % VERSION)
        self.assertEqual(sha256(downloaded), sha256(new_exe))
        # The new daemon's updater finds nothing newer.
        ds.wait_for(lambda: self.daemon_state(root).get("detail") == "нет новых версий (applied=%d)" % VERSION,
                    what="the new daemon's idle state")
        self.assertEqual(self.daemon_state(root)["version_int"], VERSION)

    def test_a_version_whose_daemon_exits_at_once_is_rolled_back_and_not_taken_again(self):
        root = self.make_channel_root()
        old = self.start_daemon(root)
        before = sha256(ds.canonical_exe(root))
        broken = ds.program_that_exits_at_once(os.path.join(self.work, "broken"))
        self.publish(VERSION, broken)

        ds.wait_for(lambda: os.path.exists(ds.runtime(root, "daemon_update_failed_version")),
                    timeout=120, what="the failed version record")
        restored = ds.wait_for(
            lambda: [p for p in ds.pids_running(ds.canonical_exe(root)) if p != old.pid],
            what="the restored daemon")[0]
        self.wait_working(root, restored)
        self.assertEqual(sha256(ds.canonical_exe(root)), before)
        self.assertEqual(install_version(root), "2")
        self.assertEqual(applied_version(root), "2\n")
        # Every later check names the version that failed and the one kept.
        text = "daemon v7 failed to start; keeping v2 until a version above v7 is published"
        state = ds.wait_for(lambda: self.daemon_state(root).get("error") == text and self.daemon_state(root),
                            what="the failed version in the state")
        self.assertEqual((state["status"], state["detail"]), ("error", text))

        # A higher version is taken as usual.
        self.publish(VERSION + 1, self.tagged_executable(VERSION + 1))
        self.wait_updated(root, VERSION + 1, restored)

    def test_a_wrong_digest_changes_nothing(self):
        root = self.make_channel_root()
        old = self.start_daemon(root)
        before = sha256(ds.canonical_exe(root))
        self.publish(VERSION, self.tagged_executable(VERSION), damage="wrong-digest")

        state = ds.wait_for(lambda: self.daemon_state(root).get("status") == "error"
                            and "payload SHA256 mismatch" in self.daemon_state(root).get("error", "")
                            and self.daemon_state(root), what="the digest error")
        self.assertTrue(state["error"].startswith("download daemon payload failed: "), state)
        self.assertIsNone(old.proc.poll())
        self.assertEqual(sha256(ds.canonical_exe(root)), before)
        self.assertEqual(install_version(root), "2")
        # Nothing put in place; the next check may be downloading again.
        self.assertEqual([n for n in os.listdir(ds.runtime(root, "update_downloads/daemon"))
                          if not n.endswith(".tmp")], [])
        self.assertTrue(ds.lock_held(root))

    def test_a_helper_killed_at_any_step_still_ends_at_the_new_version(self):
        for step in ("before-stop", "waiting-for-lock", "after-rename", "before-start"):
            with self.subTest(step=step):
                root = self.make_channel_root()
                env = ds.tool_env(os.path.dirname(root))
                env["VELMORANT_TEST_SELF_UPDATE_PAUSE"] = step
                old = self.start_daemon(root, env=env)
                self.publish(VERSION, self.tagged_executable(VERSION))
                paused = ds.runtime(root, "self_update_paused")
                ds.wait_for(lambda: os.path.exists(paused), timeout=120,
                            what="the helper to pause at " + step)
                with open(paused) as f:
                    _, helper_pid = f.read().split()
                os.kill(int(helper_pid), signal.SIGKILL)
                if step != "before-stop":
                    # The old daemon was asked to stop before the helper died;
                    # the user (or the next login) starts the canonical one.
                    self.assertEqual(old.wait(timeout=30)[0], 0)
                    old = ds.Daemon(self, root, env=env)
                ds.wait_for(lambda: install_version(root) == str(VERSION), timeout=120,
                            what="install.json at v%d" % VERSION)
                ds.wait_for(lambda: not ds.pids_running(payload_path(root)), what="the helper to end")
                pids = ds.wait_for(lambda: ds.pids_running(ds.canonical_exe(root)), what="a daemon")
                self.assertEqual(len(pids), 1, pids)
                self.wait_working(root, pids[0])
                self.assertEqual(applied_version(root), "%d\n" % VERSION)
                self.stop_everything(root)


if __name__ == "__main__":
    unittest.main()
