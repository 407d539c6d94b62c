"""The daemon mode as a user's machine runs it: -daemon ROOT on an installed root."""
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_support as ds  # noqa: E402


def wait_daemon_update_error(root):
    """The daemon updater's first check, failed: nothing answers on its default channel."""
    def failed():
        doc = ds.read_json(ds.runtime(root, "daemon_update_state.json")) or {}
        return doc.get("status") == "error" and doc.get("error", "").startswith(
            "fetch manifest: manifest fetch failed: "
            "https://velmorant.test/updates/velmorant-daemon-channel.json: ") and doc
    return ds.wait_for(failed, what="the daemon updater's first check")


def own_group_leaders(parent):
    """Children of `parent` that lead a process group of their own."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # After the name: state, parent, group.
        if fields[0] not in "ZX" and int(fields[1]) == parent and int(fields[2]) == int(name):
            found.append(int(name))
    return found

class DaemonTest(unittest.TestCase):
    def make_root(self, **kwargs):
        base = tempfile.mkdtemp(prefix="velmorant-daemon-")
        self.addCleanup(shutil.rmtree, base, True)
        root = os.path.join(base, "root")
        os.makedirs(root)
        ds.prepare_root(root, **kwargs)
        return root

    def test_runs_the_web_application_and_stops_on_sigterm(self):
        root = self.make_root()
        d = ds.Daemon(self, root)
        state = ds.wait_state(root, "online")
        self.assertEqual(state, {"status": "online", "version_int": 0, "available_version_int": 0,
                                 "detail": "webserver health ok", "error": ""})
        self.assertEqual(ds.health("127.0.0.1", 7332)[0], 200)

        # Each updater's first check replaced its baseline at once; no origin
        # answers here. The daemon version comes from the install record.
        update = ds.read_json(ds.runtime(root, "update_state.json"))
        self.assertEqual(update["status"], "error")
        self.assertTrue(update["error"].startswith(
            "fetch manifest: manifest fetch failed: https://velmorant.test/updates/velmorant-node-channel.json: "),
            update["error"])
        daemon_update = wait_daemon_update_error(root)
        self.assertEqual(daemon_update["version_int"], 2)
        sync = ds.read_json(ds.runtime(root, "sync_state.json"))
        self.assertEqual(sync["status"], "idle")
        with open(ds.runtime(root, "applied_daemon_version")) as f:
            self.assertEqual(f.read(), "2\n")

        # The log: the daemon's lines in the process log format, the web
        # application's own lines between them.
        lines, messages = ds.log_messages(root)
        self.assertIn("webserver: старт", messages)
        self.assertIn("required tools already installed", lines)
        self.assertTrue(any(l.startswith("webserver.py: start:") for l in lines), lines)
        # The dashboard was opened about 1.2 s after start.
        self.assertEqual(d.opened(), ["http://127.0.0.1:7332/webserver/"])

        # A second daemon for the same root is refused; the first is untouched.
        code, out, err = ds.Daemon(self, root).wait()
        self.assertEqual(code, 1)
        self.assertEqual(err, "daemon: singleton guard: daemon already owns installRoot %s\n" % root)
        self.assertIsNone(d.proc.poll())

        code, out, err = d.terminate()
        self.assertEqual(code, 0, err)
        self.assertFalse(ds.port_open("127.0.0.1", 7332))
        # The last state stays as it was written.
        self.assertEqual(ds.read_json(ds.runtime(root, "webserver_state.json"))["status"], "online")

    def test_a_web_application_that_exits_is_restarted(self):
        root = self.make_root()
        with open(os.path.join(root, "WEBSERVER", "demo_control.json"), "w") as f:
            f.write('{"exit_status": 3}')
        ds.Daemon(self, root)
        ds.wait_for(lambda: "webserver: выход: exit status 3" in ds.log_messages(root)[1],
                    what="an exit in the log")
        state = ds.wait_state(root, "error")
        self.assertEqual((state["detail"], state["error"]), ("webserver завершился с ошибкой", "exit status 3"))
        os.remove(os.path.join(root, "WEBSERVER", "demo_control.json"))
        ds.wait_state(root, "starting")
        ds.wait_for(lambda: ds.port_open("127.0.0.1", 7332), what="the restarted application")
        starts = ds.log_messages(root)[1].count("webserver: старт")
        self.assertGreaterEqual(starts, 2)

    def test_invalid_configuration_still_runs_the_web_application_on_the_defaults(self):
        root = self.make_root(webserver_json="{not json")
        ds.Daemon(self, root)
        ds.wait_for(lambda: ds.health("127.0.0.1", 7332)[0] == 200, what="health on 7332")
        _, messages = ds.log_messages(root)
        self.assertTrue(any(m.startswith("webserver.json: ") for m in messages), messages)
        for name in ("update_state.json", "sync_state.json"):
            doc = ds.read_json(ds.runtime(root, name))
            self.assertEqual(doc["status"], "error")
            self.assertEqual(doc["detail"], "webserver.json недоступен или невалиден")
            self.assertEqual(doc["error"], "webserver.json недоступен или невалиден")
        # The daemon updater still runs, on its default channel: its first
        # check replaces the baseline that named webserver.json.
        wait_daemon_update_error(root)
        # The file is never rewritten by the daemon.
        with open(os.path.join(root, "WEBSERVER", "webserver.json")) as f:
            self.assertEqual(f.read(), "{not json")

    def test_a_start_from_another_copy_hands_over_to_the_canonical_one(self):
        root = self.make_root()
        env = ds.tool_env(os.path.dirname(root))
        code, out, err = ds.Daemon(self, root, exe=ds.LOOPBACK_EXE, env=env).wait(timeout=30)
        self.assertEqual(code, 0, err)
        canonical = ds.canonical_exe(root)
        self.addCleanup(lambda: ds.kill_pids(ds.pids_running(canonical)))
        pids = ds.wait_for(lambda: ds.pids_running(canonical), what="the canonical daemon")
        ds.wait_state(root, "starting")
        ds.kill_pids(pids, signal.SIGTERM)
        ds.wait_for(lambda: not ds.pids_running(canonical), what="the canonical daemon to stop")
        ds.wait_for(lambda: not ds.port_open("127.0.0.1", 7332), what="the port to be free")

    def test_a_start_from_another_copy_is_refused_without_a_canonical_one(self):
        # A root whose daemon executable is gone, and a folder never installed
        # into (the user's likeliest mistake): each says what to do.
        broken = self.make_root()
        os.remove(ds.canonical_exe(broken))
        empty = tempfile.mkdtemp(prefix="velmorant-empty-")
        self.addCleanup(shutil.rmtree, empty, True)
        cases = [
            (broken, 'the installation in "%s" has no daemon executable: install again with velmorant-setup -install "%s"'),
            (empty, 'no installation in "%s": install first with velmorant-setup -install "%s"'),
        ]
        for root, advice in cases:
            with self.subTest(root=root):
                code, out, err = ds.Daemon(self, root, exe=ds.LOOPBACK_EXE).wait(timeout=30)
                self.assertEqual(code, 1)
                advice = advice % (root, root)
                self.assertEqual(err, "daemon: non-canonical daemon executable refused: current=%s canonical=%s\n"
                                 "velmorant-setup: %s\n"
                                 % (os.path.realpath(ds.LOOPBACK_EXE), ds.canonical_exe(root), advice))
                self.assertFalse(os.path.exists(ds.runtime(root)))

    def test_a_root_whose_install_did_not_finish_is_refused_with_the_advice(self):
        # An install that failed or lost power midway leaves its mark: the
        # login item's daemon must not run the half-replaced files.
        root = self.make_root()
        os.makedirs(ds.runtime(root))
        open(ds.runtime(root, "install_incomplete"), "w").close()
        code, _, err = ds.Daemon(self, root).wait(timeout=30)
        self.assertEqual(code, 1)
        advice = ('velmorant-setup: the installation in "%s" did not finish (it failed or was cut '
                  'short): install again with velmorant-setup -install "%s"' % (root, root))
        self.assertEqual(err, advice + "\n")
        self.assertIn(advice, ds.log_messages(root)[1])
        self.assertFalse(ds.web_processes(root))

    def make_linked_root(self):
        """A root reached through a symbolic link: base/link -> base/real."""
        base = tempfile.mkdtemp(prefix="velmorant-daemon-")
        self.addCleanup(shutil.rmtree, base, True)
        real = os.path.join(base, "real")
        os.makedirs(real)
        link = os.path.join(base, "link")
        os.symlink(real, link)
        ds.prepare_root(link)
        canonical = ds.canonical_exe(real)
        self.addCleanup(ds.kill_all_running, canonical)
        return link, canonical

    def assert_one_daemon_stays(self, canonical, pid=None):
        """Exactly one daemon runs the canonical file, and it stays the same one."""
        first = ds.wait_for(lambda: ds.pids_running(canonical), what="the canonical daemon")
        time.sleep(2)
        self.assertEqual(ds.pids_running(canonical), first)
        self.assertEqual(len(first), 1, first)
        if pid is not None:
            self.assertEqual(first, [pid])
        return first[0]

    def test_a_root_behind_a_symbolic_link_runs_its_canonical_daemon_once(self):
        link, canonical = self.make_linked_root()
        d = ds.Daemon(self, link)
        ds.wait_state(link, "online")
        self.assertIsNone(d.proc.poll(), "the canonical copy handed over instead of running")
        self.assert_one_daemon_stays(canonical, d.pid)
        code, out, err = d.terminate()
        self.assertEqual(code, 0, err)
        self.assertEqual(ds.pids_running(canonical), [])

        # Started from another copy, it hands over once, and that daemon runs.
        code, out, err = ds.Daemon(self, link, exe=ds.LOOPBACK_EXE).wait(timeout=30)
        self.assertEqual(code, 0, err)
        pid = self.assert_one_daemon_stays(canonical)
        ds.wait_state(link, "starting")
        ds.kill_pids([pid], signal.SIGTERM)
        ds.wait_for(lambda: not ds.pids_running(canonical), what="the canonical daemon to stop")

    def test_a_hard_kill_leaves_no_process_on_the_port(self):
        root = self.make_root()
        d = ds.Daemon(self, root)
        ds.wait_for(lambda: ds.port_open("127.0.0.1", 7332), what="the web application")
        d.proc.kill()
        d.proc.wait()
        ds.wait_for(lambda: not ds.port_open("127.0.0.1", 7332), timeout=10,
                    what="the web application to die with the daemon")

    def test_the_web_applications_children_never_outlive_it(self):
        root = self.make_root()
        web = os.path.join(root, "WEBSERVER")
        record = ds.runtime(root, "webserver_process_group.json")

        def control(doc):
            with open(os.path.join(web, "demo_control.json"), "w") as f:
                json.dump(doc, f)

        def children():
            try:
                with open(os.path.join(web, "demo_children.txt")) as f:
                    return [int(line) for line in f.read().split()]
            except FileNotFoundError:
                return []

        def started(n):
            return ds.wait_for(lambda: len(children()) >= n and ds.port_open("127.0.0.1", 7332),
                               timeout=120, what="start %d of the application" % n)

        self.addCleanup(lambda: ds.kill_pids(children()))
        control({"child": "sleep"})
        d = ds.Daemon(self, root)
        started(1)
        self.assertTrue(os.path.exists(record))

        # A restart after failed health checks stops the application's group.
        control({"child": "sleep", "health": "fail"})
        started(2)
        self.assertFalse(ds.alive(children()[0]), "restart")
        control({"child": "sleep"})

        # The daemon's orderly shutdown.
        code, out, err = d.terminate()
        self.assertEqual(code, 0, err)
        self.assertFalse(ds.alive(children()[1]), "shutdown")
        self.assertFalse(os.path.exists(record))

        # A daemon killed hard: its watcher ends the application's whole
        # group, the child the application started included.
        d = ds.Daemon(self, root)
        started(3)
        d.proc.kill()
        d.proc.wait()
        ds.wait_for(lambda: not ds.port_open("127.0.0.1", 7332), timeout=10,
                    what="the application to die with the daemon")
        ds.wait_for(lambda: not ds.alive(children()[2]), timeout=10,
                    what="the application's child to die with the daemon")

        # The watcher killed too: the application dies with the daemon (the
        # parent-death signal), the child it started does not, until the next
        # daemon starts and ends the recorded group.
        d = ds.Daemon(self, root)
        started(4)
        group = ds.read_json(record)["process_group_int"]
        watchers = [pid for pid in own_group_leaders(d.proc.pid) if pid != group]
        self.assertEqual(len(watchers), 1, watchers)
        ds.kill_pids(watchers)
        d.proc.kill()
        d.proc.wait()
        ds.wait_for(lambda: not ds.port_open("127.0.0.1", 7332), timeout=10,
                    what="the application to die with the daemon")
        self.assertTrue(ds.alive(children()[3]))
        d = ds.Daemon(self, root)
        ds.wait_for(lambda: not ds.alive(children()[3]), timeout=30,
                    what="the left-over child to be ended")
        started(5)
        messages = ds.log_messages(root)[1]
        self.assertTrue(any(m.startswith("webserver: остановлена группа процессов ") for m in messages),
                        messages)
        code, out, err = d.terminate()
        self.assertEqual(code, 0, err)
        self.assertEqual([pid for pid in children() if ds.alive(pid)], [])
        self.assertFalse(ds.port_open("127.0.0.1", 7332))

    def test_a_listen_address_that_cannot_work_is_reported_and_the_daemon_keeps_running(self):
        for port in (-1, 65536):
            with self.subTest(port=port):
                root = self.make_root(webserver_json=json.dumps({"port": port}))
                d = ds.Daemon(self, root)
                state = ds.wait_state(root, "error")
                want = 'webserver.json: "port" %d is outside 1..65535' % port
                self.assertEqual(state["error"], want)
                time.sleep(5)
                self.assertEqual(ds.read_json(ds.runtime(root, "webserver_state.json"))["status"], "error")
                _, messages = ds.log_messages(root)
                self.assertEqual(messages.count("webserver: не запускается: " + want), 1, messages)
                self.assertNotIn("webserver: старт", messages)
                self.assertIsNone(d.proc.poll(), "the daemon keeps running")
                code, out, err = d.terminate()
                self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
