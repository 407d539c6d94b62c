"""Payload updates as an installed daemon receives them from the loopback
origin: new versions applied while the web application is stopped, never a
downgrade, damaged downloads and extensions, request files, a stop midway."""
import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import update_fixture  # noqa: E402

POLL_SECONDS = 3
CONFIG = json.dumps({
    "updates": {"enabled": True, "poll_seconds_int": POLL_SECONDS},
    "daemon_updates": {"enabled": False,
                       "channel_url_string": "https://velmorant.test/updates/none.json"},
})
EXTENSION_FILES = ("manifest.json", "velmorant_extension_version.json", "service_worker.js",
                   "content_bridge.js")


def dashboard_version():
    """The app version the running dashboard shows (data-version-int), or None."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:7332/webserver/", timeout=3) as r:
            page = r.read().decode()
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    m = re.search(r'id="app-version" data-version-int="(\d+)"', page)
    return int(m.group(1)) if m else None


def wheel(name, version, modules):
    """A pure-Python wheel (name, bytes): pip installs it without an index."""
    dist = "%s-%s" % (name, version)
    files = dict(modules)
    files[dist + ".dist-info/METADATA"] = "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (
        name, version)
    files[dist + ".dist-info/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: velmorant-tests\n"
                                        "Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = []
    for rel, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record.append("%s,sha256=%s,%d" % (rel, digest.decode(), len(text.encode())))
    record.append(dist + ".dist-info/RECORD,,")
    files[dist + ".dist-info/RECORD"] = "\n".join(record) + "\n"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for rel, text in files.items():
            zf.writestr(rel, text)
    return dist + "-py3-none-any.whl", out.getvalue()


def tree(path):
    """Every file under path with its bytes (links as their target)."""
    out = {}
    for base, dirs, files in os.walk(path):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                out[rel] = "-> " + os.readlink(full)
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read()
    return out


class PayloadUpdateTest(update_fixture.OriginAndRootCase):
    prefix = "velmorant-update-"
    webserver_json = CONFIG

    def payload(self, app_version, **kwargs):
        return channels.build_payload(os.path.join(self.base, "p%d" % app_version), app_version,
                                      **kwargs)

    def state(self):
        return ds.read_json(ds.runtime(self.root, "update_state.json")) or {}

    def wait_update_state(self, status, detail=None, timeout=60):
        def check():
            s = self.state()
            if s.get("status") == status and (detail is None or s.get("detail") == detail):
                return s
            return None
        try:
            return ds.wait_for(check, timeout, what="update state %r %r" % (status, detail))
        except AssertionError:
            self.fail("update state is %r, wanted %r %r" % (self.state(), status, detail))

    def wait_applied(self, version, timeout=60):
        """Waits until version is applied. The state "restarted" it ends with
        lasts only until the next check, which a poll tick that fell during
        the update starts at once; so the lasting sign is the check after it."""
        ds.wait_for(lambda: self.applied("applied_https_update_version") == "%d\n" % version,
                    timeout, what="version %d applied" % version)
        return self.wait_update_state("idle", "нет новых версий (applied=%d)" % version)

    def wait_next_check(self):
        """Waits for the manifest to be asked for again."""
        seen = len(self.manifest_requests())
        ds.wait_for(lambda: len(self.manifest_requests()) > seen, POLL_SECONDS + 30,
                    what="the next check")

    def manifest_requests(self):
        return self.origin.access_log(
            where=lambda e: e["uri"] == channels.PAYLOAD_CHANNEL, timeout=0)

    def test_new_versions_arrive_and_nothing_goes_backwards(self):
        channels.publish_payload(self.docroot, self.payload(10001), version=1)
        ds.Daemon(self, self.root)
        # After an installation no version is recorded: the first check applies v1.
        self.wait_applied(1)
        ds.wait_for(lambda: dashboard_version() == 10001, what="the dashboard at v1")
        starts_before = ds.log_messages(self.root)[1].count("webserver: старт")

        # A new version is picked up within one poll and applied with the
        # web application stopped.
        channels.publish_payload(self.docroot, self.payload(20000, extension_version="2.0.0",
                                                            extension_build=2), version=2)
        published = time.monotonic()
        state = self.wait_applied(2, timeout=POLL_SECONDS + 30)
        self.assertLess(time.monotonic() - published, POLL_SECONDS + 20)
        self.assertEqual((state["version_int"], state["available_version_int"]), (2, 2))
        self.assertNotIn("error", state)
        self.assertEqual(self.applied("applied_extension_payload_version"), "2\n")
        ds.wait_for(lambda: dashboard_version() == 20000, what="the dashboard at v2")
        _, messages = ds.log_messages(self.root)
        self.assertIn("webserver: остановлен для обслуживания", messages)
        self.assertIn("webserver: обслуживание завершено", messages)
        self.assertGreater(messages.count("webserver: старт"), starts_before)
        with open(os.path.join(self.root, "browser_extension_submitter",
                               "velmorant_extension_version.json")) as f:
            self.assertEqual(json.load(f)["extension_build_int"], 2)
        # The user's settings stay; the old version's folders are kept as the one before.
        with open(os.path.join(self.root, "WEBSERVER", "webserver.json")) as f:
            self.assertEqual(json.load(f)["updates"]["poll_seconds_int"], POLL_SECONDS)
        self.assertEqual(sorted(os.listdir(ds.runtime(self.root, "update_downloads"))), ["v1", "v2"])

        # A lower version is never applied: the state says so and shows v2.
        channels.publish_payload(self.docroot, self.payload(10001), version=1, allow_downgrade=True)
        self.wait_next_check()
        state = self.wait_update_state("idle", "нет новых версий (applied=2)")
        self.assertEqual((state["version_int"], state["available_version_int"]), (2, 2))
        self.assertEqual(dashboard_version(), 20000)
        self.assertEqual(self.applied("applied_extension_payload_version"), "2\n")

        # The channel at v2 again: a deleted extension file is put back at the next check.
        channels.publish_payload(self.docroot, self.payload(20000, extension_version="2.0.0",
                                                            extension_build=2), version=2)
        self.wait_update_state("idle", "нет новых версий (applied=2)")
        os.remove(os.path.join(self.root, "browser_extension_submitter", "service_worker.js"))
        self.wait_update_state("idle", "browser_extension_submitter приведен к payload v2",
                               timeout=POLL_SECONDS + 30)
        for name in EXTENSION_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.root, "browser_extension_submitter", name)))

        # A request file dropped by the web application starts a check within about 2 s.
        self.wait_update_state("idle", "нет новых версий (applied=2)")
        seen = len(self.manifest_requests())
        with open(ds.runtime(self.root, "update_request.json"), "w") as f:
            f.write("{}")
        dropped = time.monotonic()
        ds.wait_for(lambda: len(self.manifest_requests()) > seen, timeout=10, interval=0.05,
                    what="a manifest request after the request file")
        self.assertLess(time.monotonic() - dropped, 2.9)
        ds.wait_for(lambda: not os.path.exists(ds.runtime(self.root, "update_request.json")),
                    what="the request file to be taken")

        # A wrong digest: the error state, and nothing changed on disk.
        web_before = tree(os.path.join(self.root, "WEBSERVER"))
        ext_before = tree(os.path.join(self.root, "browser_extension_submitter"))
        channels.publish_payload(self.docroot, self.payload(30000), version=3, damage="wrong-digest")
        state = self.wait_update_state("error", timeout=POLL_SECONDS + 30)
        self.assertIn("payload sha256 mismatch", state["error"])
        self.assertTrue(state["error"].startswith("download payload failed: https://velmorant.test/"),
                        state["error"])
        self.assertEqual(state["detail"], state["error"])
        self.assertEqual((state["version_int"], state["available_version_int"]), (2, 2))
        self.assertEqual(self.applied("applied_https_update_version"), "2\n")
        self.assertEqual(tree(os.path.join(self.root, "WEBSERVER")), web_before)
        self.assertEqual(tree(os.path.join(self.root, "browser_extension_submitter")), ext_before)
        self.assertEqual(os.listdir(ds.runtime(self.root, "update_downloads/v3")), [])
        self.assertEqual(dashboard_version(), 20000)

    def test_requirements_of_a_new_version_are_installed_into_the_venv(self):
        # The payload brings a wheel and names it in requirements.txt; only
        # pip in the web application's interpreter can make it importable.
        name, data = wheel("velmorant_demo_extra", "1.0",
                           {"velmorant_demo_extra/__init__.py": "APP_VERSION = 20000\n"})
        python = os.path.join(self.root, "WEBSERVER", ".venv", "bin", "python")
        probe = [python, "-c", "import velmorant_demo_extra as m; print(m.APP_VERSION)"]
        self.assertNotEqual(subprocess.run(probe, capture_output=True).returncode, 0)
        channels.publish_payload(self.docroot, self.payload(20000, files={
            "WEBSERVER/wheels/" + name: data,
            "WEBSERVER/requirements.txt": "--no-index\n./wheels/%s\n" % name,
        }), version=2)
        ds.Daemon(self, self.root)
        self.wait_applied(2)
        out = subprocess.run(probe, capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout), (0, "20000\n"), out.stderr)
        with open(ds.runtime(self.root, "daemon.log"), encoding="utf-8") as f:
            log = f.read()
        pip_output = log[log.index("httpsupdate: pip install requirements output: "):]
        self.assertRegex(pip_output, r"Successfully installed velmorant[-_]demo[-_]extra-1\.0")
        ds.wait_for(lambda: dashboard_version() == 20000, what="the dashboard at v2")

    def test_an_update_repairs_a_web_application_that_does_not_run(self):
        # The supervisor never gets the application running; the update that
        # brings the fix must still be applied, not wait for a start.
        web = os.path.join(self.root, "WEBSERVER")

        def exit_at_start():
            with open(os.path.join(web, "demo_control.json"), "w") as f:
                f.write('{"exit_status": 3}')
        cases = {
            "script missing": (lambda: os.remove(os.path.join(web, "webserver.py")), {}),
            "exits at start": (exit_at_start, {"WEBSERVER/demo_control.json": "{}"}),
        }
        for version, (case, (break_it, fix)) in enumerate(cases.items(), start=2):
            with self.subTest(case):
                break_it()
                # Only this daemon's states count.
                if os.path.exists(ds.runtime(self.root, "webserver_state.json")):
                    os.remove(ds.runtime(self.root, "webserver_state.json"))
                d = ds.Daemon(self, self.root)
                ds.wait_state(self.root, "error")
                channels.publish_payload(self.docroot, self.payload(10000 * version, files=fix),
                                         version=version)
                self.wait_applied(version, timeout=POLL_SECONDS + 60)
                ds.wait_state(self.root, "online")
                ds.wait_for(lambda: dashboard_version() == 10000 * version,
                            what="the dashboard at v%d" % version)
                _, messages = ds.log_messages(self.root)
                self.assertIn("webserver: обслуживание, пока вебсервер не запущен", messages)
                code, _, err = d.terminate()
                self.assertEqual(code, 0, err)

    def test_candidates_take_over_from_a_failing_origin(self):
        manifest = channels.publish_payload(self.docroot, self.payload(20000), version=2)
        payload_path = manifest["payload_url_string"][len(channels.ORIGIN_URL):]
        self.origin.set_fault(channels.PAYLOAD_CHANNEL, "503", hosts=["velmorant.test"])
        self.origin.set_fault(payload_path, "503",
                              hosts=["velmorant.test", "jakarta.velmorant.test"])
        ds.Daemon(self, self.root)
        self.wait_applied(2)
        hits = [(e["server"], e["status"]) for e in self.origin.access_log()
                if e["uri"] in (channels.PAYLOAD_CHANNEL, payload_path)]
        self.assertEqual(hits[:2], [("velmorant.test", 503), ("jakarta.velmorant.test", 200)])
        self.assertIn(("moscow001.velmorant.test", 200), hits)

        # A manifest that never ends is refused on every candidate.
        self.origin.clear_faults()
        channels.publish_endless(self.docroot)
        state = self.wait_update_state("error", timeout=POLL_SECONDS + 30)
        notes = state["error"][len("fetch manifest: manifest fetch failed: "):].split(" | ")
        self.assertEqual(len(notes), 6, state["error"])
        for note in notes:
            self.assertTrue(note.endswith(": manifest too large"), note)
        self.assertEqual(self.applied("applied_https_update_version"), "2\n")

    def test_a_daemon_stopped_midway_leaves_an_error_and_nothing_half_applied(self):
        big = os.urandom(256 * 1024)
        manifest = channels.publish_payload(
            self.docroot, self.payload(20000, files={"WEBSERVER/static/big.bin": big}), version=2)
        payload_path = manifest["payload_url_string"][len(channels.ORIGIN_URL):]
        self.origin.set_fault(payload_path, "slow")
        web_before = tree(os.path.join(self.root, "WEBSERVER"))
        d = ds.Daemon(self, self.root)
        self.wait_update_state("downloading", "скачивание payload v2")
        time.sleep(1)
        code, _, err = d.terminate()
        self.assertEqual(code, 0, err)
        state = self.state()
        self.assertEqual(state["status"], "error")
        self.assertIn("context canceled", state["error"])
        self.assertIsNone(self.applied("applied_https_update_version"))
        self.assertEqual(os.listdir(ds.runtime(self.root, "update_downloads/v2")), [])
        self.assertEqual(tree(os.path.join(self.root, "WEBSERVER")), web_before)


if __name__ == "__main__":
    unittest.main()
