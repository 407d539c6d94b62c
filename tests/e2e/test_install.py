"""The headless installer as a user runs it: -install ROOT against the loopback origin."""
import fcntl
import json
import os
import pty
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
from payload_origin import BUILT_PAYLOAD, PAYLOAD_NAME, sha256_of, stage_payload, start_payload_origin  # noqa: E402

sys.path.insert(0, os.path.join(ds.REPO, "deploy"))
import pack_payload  # noqa: E402

LOCAL_FILES = {
    "webserver.json": b'{"port": 7332, "user_name": "kept"}',
    "webserver.torrentignore": b"*.tmp\n",
    "webserver.torrent": bytes(range(256)),
    "tiles/z1/tile.png": b"\x89PNG\r\n\x1a\n...",
    "tiles/index.txt": b"tiles\n",
}


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmorant-install-")
        cls.docroot = os.path.join(cls.work, "docroot")
        cls.origin = start_payload_origin(cls.docroot, os.path.join(cls.work, "origin"))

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
        self.root = os.path.join(self.dir, "root")
        self.addCleanup(self.stop_daemons)

    def stop_daemons(self):
        for root in (self.root, os.path.join(self.dir, "y")):
            ds.kill_pids(ds.pids_running(ds.canonical_exe(root)))

    def install(self, root, cwd=None, env=None):
        result = subprocess.run([ds.LOOPBACK_EXE, "-install", root], cwd=cwd or self.dir,
                                env=env or self.env, capture_output=True, timeout=600)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def requests_for_payload(self):
        """GET requests for the payload (probes are HEAD), once the log has caught up."""
        def is_get(e):
            return e.get("method") == "GET" and "velmorant-webserver-payload.zip" in e.get("uri", "")
        return self.origin.access_log(where=is_get, timeout=2)

    def newer_payload(self, version=10001, filler=0):
        """A payload newer than the one this build carries, on the origin, and
        the environment whose bootstrap list names it (the loopback build's
        test hook); answers the environment and the payload's path."""
        tree = os.path.join(self.dir, "newer-payload")
        shutil.copytree(ds.DEMO_PAYLOAD, tree)
        with open(os.path.join(tree, "WEBSERVER", "VERSION"), "w") as f:
            f.write("%d\n" % version)
        if filler:
            with open(os.path.join(tree, "WEBSERVER", "filler.bin"), "wb") as f:
                f.write(os.urandom(filler))
        archive = os.path.join(self.dir, "newer-payload.zip")
        pack_payload.pack(tree, archive)
        digest = stage_payload(self.docroot, archive)
        path = "/updates/dependencies/%s/%s" % (digest, PAYLOAD_NAME)
        entry = {"filename_string": PAYLOAD_NAME, "sha256_string": digest,
                 "size_int": os.path.getsize(archive), "url_string": "https://velmorant.test" + path}
        listing = os.path.join(self.dir, "bootstrap_dependencies.json")
        with open(listing, "w") as f:
            json.dump({"darwin_amd64": {"velmorant_webserver_payload": entry},
                       "darwin_arm64": {"velmorant_webserver_payload": entry}}, f)
        return dict(self.env, VELMORANT_TEST_BOOTSTRAP_DEPENDENCIES=listing), path

    def web_application(self, version):
        """The pid of the web application that logged its start with that
        version into the daemon log."""
        def started():
            lines, _ = ds.log_messages(self.root)
            for line in lines:
                m = re.search(r"start: version .* \(%d\), pid (\d+)," % version, line)
                if m:
                    return int(m.group(1))
            return None
        return ds.wait_for(started, timeout=60, what="the web application of version %d" % version)

    def test_fresh_install_then_reinstall_over_the_running_daemon(self):
        code, out, err = self.install(self.root)
        self.assertEqual(code, 0, err)
        # Not on a terminal: nothing printed, as scripts and logs expect.
        self.assertEqual((out, err), ("", ""))

        with open(os.path.join(self.root, "install.json")) as f:
            record = json.load(f)
        version = subprocess.run(["python3", "--version"], env=self.env, capture_output=True)
        self.assertEqual(record, {"install_root": self.root, "installer_version": "2",
                                  "python_kind": "system",
                                  "python_version": (version.stdout + version.stderr).decode()})
        web = os.path.join(self.root, "WEBSERVER")
        with open(os.path.join(web, "webserver.json")) as f:
            first = f.read()
        self.assertTrue(first.endswith("}\n"))
        self.assertEqual(json.loads(first)["node_name_string"], "Velmorant Desktop Node")
        self.assertTrue(os.path.exists(os.path.join(web, ".venv", "bin", "python")))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "browser_extension_submitter")))
        canonical = ds.canonical_exe(self.root)
        mode = stat.S_IMODE(os.stat(canonical).st_mode)
        self.assertEqual(mode, 0o755)
        entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", "online.velmorant.daemon.desktop")
        with open(entry) as f:
            self.assertIn(canonical, f.read())
        self.assertTrue(os.path.exists(ds.runtime(self.root, "install.log")))
        ds.wait_state(self.root, "online")
        old_web = self.web_application(10000)

        # The user's local files, and a file of their own that a reinstall drops.
        for rel, data in LOCAL_FILES.items():
            path = os.path.join(web, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        with open(os.path.join(web, "added-by-user.txt"), "w") as f:
            f.write("gone after a reinstall")
        old = ds.pids_running(canonical)
        self.assertEqual(len(old), 1)
        old_file = os.stat(canonical).st_ino

        # A reinstall of a newer payload over the running daemon.
        env, path = self.newer_payload()
        code, out, err = self.install(self.root, env=env)
        self.assertEqual(code, 0, err)
        # The daemon stopped in order before anything was replaced, its web
        # application with it; the installer's daemon took over.
        self.assertFalse(ds.alive(old[0]))
        self.assertFalse(ds.alive(old_web))
        with open(ds.runtime(self.root, "install.log")) as f:
            self.assertIn("the running daemon of %s stopped before the install\n" % self.root, f.read())
        new = ds.wait_for(lambda: ds.pids_running(canonical), what="the new daemon")
        self.assertEqual(len(new), 1)
        self.assertNotEqual(os.stat(canonical).st_ino, old_file)
        # It runs the canonical file itself, not a deleted one.
        self.assertEqual(os.readlink("/proc/%d/exe" % new[0]), canonical)
        ds.wait_state(self.root, "online")
        # Its web application is the new payload's, run from an intact venv.
        new_web = self.web_application(10001)
        self.assertEqual(os.readlink("/proc/%d/cwd" % new_web), self.root)
        with open("/proc/%d/cmdline" % new_web, "rb") as f:
            interpreter = f.read().split(b"\0")[0].decode()
        self.assertTrue(interpreter.startswith(os.path.join(web, ".venv", "bin") + "/"), interpreter)
        self.assertTrue(os.path.exists(interpreter))
        self.assertTrue(os.path.exists(os.path.join(web, ".venv", "pyvenv.cfg")))
        # The user's files are as they were; their own addition is gone.
        for rel, data in LOCAL_FILES.items():
            with open(os.path.join(web, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertFalse(os.path.exists(os.path.join(web, "added-by-user.txt")))

        # Once more with the same payload: it comes from the dependency cache.
        fetched = len(self.requests_for_payload())
        code, out, err = self.install(self.root, env=env)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(self.requests_for_payload()), fetched)
        ds.wait_for(lambda: ds.pids_running(canonical) not in ([], new), what="the third daemon")

    def test_a_second_installer_on_the_same_root_is_refused_while_the_first_completes(self):
        # The first one's download trickles, so the second comes while it works.
        env, path = self.newer_payload(filler=16 * 1024)
        self.origin.set_fault(path, "slow")
        self.addCleanup(self.origin.clear_faults, path)
        first = subprocess.Popen([ds.LOOPBACK_EXE, "-install", self.root], cwd=self.dir, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: first.poll() is None and (first.kill(), first.wait()))
        # It holds the root once its log is open.
        ds.wait_for(lambda: os.path.exists(ds.runtime(self.root, "install.log")), what="the first installer")
        started = time.monotonic()
        code, out, err = self.install(self.root, env=env)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(code, 1)
        self.assertEqual(err, "another installer is already installing into %s; wait until it has finished\n"
                         % self.root)
        self.assertIsNone(first.poll(), "the first installer should still be at work")
        out, err = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0, err.decode())
        ds.wait_state(self.root, "online")
        self.assertEqual(len(ds.pids_running(ds.canonical_exe(self.root))), 1)

    def test_without_ffmpeg_or_exiftool_nothing_is_downloaded_or_installed(self):
        before = len(self.requests_for_payload())
        only_python = os.path.join(self.dir, "python-only-bin")
        os.makedirs(only_python)
        os.symlink(shutil.which("python3"), os.path.join(only_python, "python3"))
        code, out, err = self.install(self.root, env=dict(self.env, PATH=only_python))
        self.assertEqual(code, 1)
        self.assertEqual(err, "в PATH не найдены: ffmpeg, exiftool — установите системные пакеты или на macOS: "
                         "brew install ffmpeg exiftool (Linux: пакеты дистрибутива); "
                         "Debian, Ubuntu: sudo apt install ffmpeg libimage-exiftool-perl\n")
        self.assertEqual(len(self.requests_for_payload()), before)
        self.assertFalse(os.path.exists(os.path.join(self.root, "WEBSERVER")))
        self.assertFalse(os.path.exists(ds.canonical_exe(self.root)))

    def test_without_python3_nothing_is_downloaded_and_the_log_stays_empty(self):
        before = len(self.requests_for_payload())
        env = dict(self.env, PATH=os.path.join(self.dir, "empty-bin"))
        code, out, err = self.install(self.root, env=env)
        self.assertEqual(code, 1)
        # The remedy of the platform it runs on.
        self.assertEqual(err, "нужен python3 (Debian, Ubuntu: sudo apt install python3 python3-venv)\n")
        with open(ds.runtime(self.root, "install.log"), "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertEqual(len(self.requests_for_payload()), before)
        self.assertFalse(os.path.exists(os.path.join(self.root, "WEBSERVER")))

    def test_a_failing_venv_or_pip_step_names_the_install_log_and_copies_no_daemon(self):
        cases = [
            # A stale PYTHONHOME: python3 still answers its version, but no
            # interpreter it starts can import anything.
            ("venv", "PYTHONHOME", "no-python-home", False),
            # pip refuses to run when its constraints file is missing; the
            # venv it was to install into stays.
            ("pip install", "PIP_CONSTRAINT", "missing-constraints.txt", True),
        ]
        for step, variable, name, venv_made in cases:
            with self.subTest(step=step):
                root = os.path.join(self.dir, step.replace(" ", "-"))
                env = dict(self.env, **{variable: os.path.join(self.dir, name)})
                code, out, err = self.install(root, env=env)
                self.assertEqual(code, 1)
                log = ds.runtime(root, "install.log")
                self.assertEqual(err, "%s: exit status 1 (the output is in %s)\n" % (step, log))
                # The new WEBSERVER stays; no daemon, no record.
                self.assertTrue(os.path.exists(os.path.join(root, "WEBSERVER", "webserver.py")))
                self.assertEqual(os.path.exists(os.path.join(root, "WEBSERVER", ".venv", "bin", "pip")),
                                 venv_made)
                self.assertFalse(os.path.exists(ds.canonical_exe(root)))
                self.assertFalse(os.path.exists(os.path.join(root, "install.json")))
                with open(log) as f:
                    self.assertIn(name, f.read())

    def test_a_login_item_that_cannot_be_written_names_the_xdg_autostart_entry(self):
        with open(self.env["XDG_CONFIG_HOME"], "w") as f:
            f.write("a file where the configuration folder should be")
        code, out, err = self.install(self.root)
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^автозапуск \(XDG autostart\): .*%s.*: not a directory\n$"
                         % re.escape(self.env["XDG_CONFIG_HOME"]))
        self.assertEqual(ds.pids_running(ds.canonical_exe(self.root)), [])

    def install_on_terminal(self, root, columns):
        """-install with standard error on a pseudo-terminal of that width;
        answers the exit status and what the terminal received."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        proc = subprocess.Popen([ds.LOOPBACK_EXE, "-install", root], cwd=self.dir, env=self.env,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        received = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last writer closed the terminal
                break
            if not chunk:
                break
            received += chunk
        os.close(master)
        proc.stdout.read()
        proc.stdout.close()
        return proc.wait(timeout=60), received.decode()

    def test_on_a_terminal_the_progress_is_drawn_in_place(self):
        code, text = self.install_on_terminal(self.root, columns=72)
        self.assertEqual(code, 0, text)
        # The terminal turns each line feed into CR LF.
        lines = text.split("\r\n")
        with open(os.path.join(self.root, "WEBSERVER", "webserver.json")) as f:
            config = json.load(f)
        self.assertEqual(lines[-2], "Дашборд: http://127.0.0.1:%d%s" % (
            config["port"], config.get("dashboard_path") or "/webserver/"))
        self.assertEqual(lines[-1], "")
        # Before it, one line redrawn after each carriage return.
        frames = [f.rstrip(" ") for f in lines[0].split("\r") if f]
        self.assertGreater(len(frames), 5, frames)
        percents = []
        for frame in frames:
            self.assertLessEqual(len(frame), 71, frame)
            m = re.match(r"^\[[#-]{24}\] +(\d+)% ?(.*)$", frame)
            self.assertIsNotNone(m, frame)
            percents.append(int(m.group(1)))
        self.assertEqual(percents, sorted(percents))
        statuses = [re.sub(r"^.*% ", "", f) for f in frames]
        for step in ("Проверка Python…", "Скачивание payload (WEBSERVER + расшир…", "Создание venv…",
                     "Копирование демона…"):
            self.assertIn(step, statuses)
        self.assertEqual(frames[-1], "[########################] 100% Готово.")
        ds.wait_state(self.root, "online")

    def test_on_a_terminal_a_failure_ends_the_bar_line_before_the_error(self):
        # Without pip's constraints file the pip step fails after the venv was made.
        self.env["PIP_CONSTRAINT"] = os.path.join(self.dir, "missing-constraints.txt")
        code, text = self.install_on_terminal(self.root, columns=80)
        self.assertEqual(code, 1)
        self.assertTrue(text.endswith("\r\npip install: exit status 1 (the output is in %s)\r\n"
                                      % ds.runtime(self.root, "install.log")), text[-300:])
        self.assertNotIn("Дашборд", text)

    def test_a_relative_root_is_cleaned_not_made_absolute(self):
        code, out, err = self.install("./x/../y/")
        self.assertEqual(code, 0, err)
        root = os.path.join(self.dir, "y")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x")))
        with open(os.path.join(root, "install.json")) as f:
            self.assertEqual(json.load(f)["install_root"], "y")
        # The daemon it started runs the installed web application.
        ds.wait_state(root, "starting")

    def test_stalling_mirrors_get_one_attempt_each(self):
        path = "/updates/dependencies/%s/%s" % (sha256_of(BUILT_PAYLOAD), PAYLOAD_NAME)
        # Every host, by name and by address: the head at once, then next to nothing.
        self.origin.set_fault(path, "stall")
        self.addCleanup(self.origin.clear_faults, path)
        self.env["VELMORANT_TEST_STALL_WINDOW_SECONDS"] = "2"
        stats_path = ds.runtime(self.root, "download_mirrors.json")

        def stats():
            with open(stats_path) as f:
                return json.load(f)["entries_list"]

        start = time.monotonic()
        code, out, err = self.install(self.root)
        elapsed = time.monotonic() - start
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("скачивание payload: download failed after retries: "), err)
        stalled = "transfer stalled: less than 1024 bytes in 2s"
        self.assertEqual(err.count(stalled), 6, err)
        self.assertNotIn("attempt 2", err)
        failed = stats()
        self.assertEqual(len({e["url_string"] for e in failed}), 6)
        for e in failed:
            self.assertFalse(e["ok_bool"])
            self.assertIn(stalled, e["error_string"])
            self.assertLess(e["duration_ms_int"], 2000 + 3000)
        # Six windows and six pauses of 0.7 s, and the steps around them.
        self.assertLess(elapsed, 6 * 2.7 + 20)
        self.assertFalse(os.path.exists(os.path.join(self.root, "WEBSERVER")))

        # One mirror recovers: the next install gets past the others' stalls.
        self.origin.clear_faults(path, hosts=["moscow001.velmorant.test"])
        code, out, err = self.install(self.root)
        self.assertEqual(code, 0, err)
        entries = stats()[len(failed):]
        self.assertTrue(entries[-1]["ok_bool"])
        self.assertRegex(entries[-1]["url_string"], r"^https://(moscow001\.velmorant\.test|127\.0\.0\.4)/")
        before = entries[:-1]
        self.assertLessEqual(len(before), 4)
        self.assertEqual(len({e["url_string"] for e in before}), len(before))
        for e in before:
            self.assertIn(stalled, e["error_string"])


class NoServerTest(unittest.TestCase):
    """-install where no server answers (no origin runs): the network is named."""

    def test_one_short_line_names_the_hosts_and_the_attempts_stay_in_the_log(self):
        base = tempfile.mkdtemp(prefix="velmorant-case-")
        self.addCleanup(shutil.rmtree, base, True)
        env = ds.tool_env(base)
        env["XDG_CONFIG_HOME"] = os.path.join(base, "config")
        root = os.path.join(base, "root")
        result = subprocess.run([ds.LOOPBACK_EXE, "-install", root], cwd=base, env=env,
                                capture_output=True, timeout=600)
        self.assertEqual(result.returncode, 1)
        log = ds.runtime(root, "install.log")
        err = result.stderr.decode()
        m = re.match(r"^скачивание payload: no server could be reached \(tried ([^)]*)\): check the network "
                     r"connection and the proxy settings \(HTTPS_PROXY\); every attempt is in (.*)\n$", err)
        self.assertIsNotNone(m, err)
        self.assertEqual(sorted(m.group(1).split(", ")),
                         ["127.0.0.2", "127.0.0.3", "127.0.0.4", "jakarta.velmorant.test",
                          "moscow001.velmorant.test", "velmorant.test"])
        self.assertEqual(m.group(2), log)
        with open(log) as f:
            text = f.read()
        self.assertTrue(text.startswith("payload download: download failed after retries: "), text)
        self.assertIn("https://moscow001.velmorant.test/", text)
        self.assertIn("attempt 3: ", text)
        self.assertFalse(os.path.exists(os.path.join(root, "WEBSERVER")))


if __name__ == "__main__":
    unittest.main()
