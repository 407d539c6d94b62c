"""The daemon's tray as a user sees it: a real daemon on an installed root,
under Xvfb with a system tray (trayer), driven with xdotool. Screenshots of
the open menu are left in build/test-artefacts/tray/."""
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
from origin import Origin  # noqa: E402
from trayhost import TrayHost  # noqa: E402
from xdisplay import XDisplay, artefact_dir  # noqa: E402

ICON = "velmorant"
ENTRY = ("autostart", "online.velmorant.daemon.desktop")


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="velmorant-tray-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.root)
        ds.prepare_root(self.root)
        self.display = XDisplay().start()
        self.addCleanup(self.display.stop)
        self.shots = artefact_dir("tray")

    def with_tray(self):
        self.tray = TrayHost(self.display).start()
        self.addCleanup(self.tray.stop)

    def with_origin(self):
        docroot = os.path.join(self.base, "docroot")
        os.makedirs(docroot)
        self.origin = Origin(docroot, run_dir=os.path.join(self.base, "origin")).start()
        self.addCleanup(self.origin.stop)

    def start_daemon(self, display=True, exe=None, args=None):
        env = ds.tool_env(self.base)
        if display == "refused":
            # An X display over TCP where nothing listens.
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            env["DISPLAY"] = "127.0.0.1:%d" % (port - 6000) if port > 6000 else "127.0.0.1:59"
        elif display:
            env = self.display.env(env)
        else:
            env.pop("DISPLAY", None)
        # The login item lands in the test's folder.
        env["HOME"] = os.path.join(self.base, "home")
        env["XDG_CONFIG_HOME"] = os.path.join(self.base, "config")
        self.daemon = ds.Daemon(self, self.root, env=env, exe=exe, args=args)
        ds.wait_state(self.root, "online")
        return self.daemon

    def log(self):
        return ds.log_messages(self.root)[1]

    def wait_log(self, message, timeout=30):
        ds.wait_for(lambda: message in self.log(), timeout, what="log line %r" % message)

    def open_menu(self):
        x, y = self.tray.wait_icon(ICON)
        self.display.xdotool("mousemove", str(x), str(y), "click", "3")
        return self.tray.wait_popup(ICON)[0]

    def keys(self, *keys):
        # The open menu has the keyboard; Down skips the greyed-out lines.
        for key in keys:
            self.display.xdotool("key", key)
            time.sleep(0.15)

    def shot(self, name):
        time.sleep(0.5)  # the menu paints after it maps
        return self.display.screenshot(os.path.join(self.shots, name))

    def entry(self):
        return os.path.join(self.base, "config", *ENTRY)

    def test_the_menu_and_quit(self):
        self.with_tray()
        self.with_origin()
        daemon = self.start_daemon()
        self.wait_log("daemon: tray: icon in the system tray")
        # The first gateway probes have answered when the menu opens.
        time.sleep(3)
        x, y, w, h = self.open_menu()
        self.shot("menu.png")
        self.assertGreater(w, 300)
        # The primary click opens the dashboard (the daemon opened it once at start).
        self.keys("Escape")
        self.tray.wait_no_popup(ICON)
        ix, iy = self.tray.wait_icon(ICON)
        self.display.xdotool("mousemove", str(ix), str(iy), "click", "1")
        ds.wait_for(lambda: daemon.opened().count("http://127.0.0.1:7332/webserver/") == 2,
                    what="the dashboard opened by the icon")

        # "Выход" is the menu's last item: a click there stops the daemon in order.
        x, y, w, h = self.open_menu()
        self.display.xdotool("mousemove", str(x + 40), str(y + h - 12), "click", "1")
        code, _, err = daemon.wait(60)
        self.assertEqual(code, 0, err)
        # In order: the web application was stopped with it.
        self.assertFalse(ds.port_open("127.0.0.1", 7332))

    def test_send_report_from_the_diagnostics_submenu(self):
        self.with_tray()
        self.with_origin()
        self.start_daemon()
        self.wait_log("daemon: tray: icon in the system tray")
        self.open_menu()
        # Diagnostics is the fifth item that takes clicks; its submenu opens to the side.
        self.keys("Down", "Down", "Down", "Down", "Down", "Right")
        self.tray.wait_popup(ICON, count=2)
        self.shot("menu-diagnostics.png")
        self.keys("Return")
        reports = self.origin.reports(lambda r: r["uri"] == "/api-velmorant/reports/create",
                                      timeout=30)
        self.assertEqual(len(reports), 1)
        doc = json.loads(reports[0]["body"])
        self.assertEqual(doc["source_string"], "daemon")
        self.assertEqual(doc["webserver_status_string"], "online")
        self.assertEqual(doc["payload_by_key"]["install_root_string"], self.root)
        self.assertIn("daemon: tray: icon in the system tray",
                      doc["payload_by_key"]["daemon_log_tail_string"])
        self.wait_log("daemon: report sent: rep-" + reports[0]["request_id"], timeout=10)

    def test_the_update_action_checks_for_a_new_payload_at_once(self):
        self.with_tray()
        self.with_origin()
        docroot = os.path.join(self.base, "docroot")
        # The longest poll period: a check within moments of the click is the click's.
        with open(os.path.join(self.root, "WEBSERVER", "webserver.json"), "w") as f:
            json.dump({"updates": {"enabled": True, "poll_seconds_int": 10},
                       "daemon_updates": {"enabled": False, "channel_url_string":
                                          "https://velmorant.test/updates/none.json"}}, f)
        payload = channels.build_payload(os.path.join(self.base, "p1"), 10001)
        channels.publish_payload(docroot, payload, version=1)
        self.start_daemon()
        self.wait_log("daemon: tray: icon in the system tray")
        ds.wait_for(lambda: (ds.read_json(ds.runtime(self.root, "update_state.json")) or {})
                    .get("detail") == "нет новых версий (applied=1)", what="v1 applied")
        payload = channels.build_payload(os.path.join(self.base, "p2"), 20000)
        channels.publish_payload(docroot, payload, version=2)

        def manifest_requests():
            return [e["msec"] for e in self.origin.access_log()
                    if e["uri"] == channels.PAYLOAD_CHANNEL]
        # Right after a poll, so the next one is 10 s away.
        seen = len(manifest_requests())
        ds.wait_for(lambda: len(manifest_requests()) > seen, timeout=15, interval=0.05,
                    what="a poll")
        last_poll = manifest_requests()[-1]
        self.open_menu()
        self.keys("Down", "Return")
        clicked = time.time()
        self.wait_log("daemon: manual update/restart requested")
        self.assertLess(clicked - last_poll, 7)
        requested = ds.wait_for(lambda: [t for t in manifest_requests() if t > last_poll],
                                timeout=10, interval=0.05, what="the check the click asked for")
        self.assertLess(requested[0] - clicked, 3)
        ds.wait_for(lambda: (ds.read_json(ds.runtime(self.root, "update_state.json")) or {})
                    .get("version_int") == 2, what="v2 applied")
        self.open_menu()
        self.shot("menu-after-update.png")
        self.keys("Escape")

    def test_autostart_checkbox_writes_and_removes_the_login_item(self):
        self.with_tray()
        self.start_daemon()
        self.wait_log("daemon: tray: icon in the system tray")
        # The daemon registered the login item at start (the record says nothing: on).
        ds.wait_for(lambda: os.path.exists(self.entry()), what="the login item")

        self.open_menu()
        self.shot("menu-autostart-on.png")
        self.keys("Down", "Down", "Down", "Return")
        self.wait_log("daemon: autostart disabled")
        self.assertFalse(os.path.exists(self.entry()))
        with open(os.path.join(self.root, "install.json")) as f:
            self.assertIs(json.load(f)["autostart_enabled_bool"], False)

        self.open_menu()
        self.shot("menu-autostart-off.png")
        self.keys("Down", "Down", "Down", "Return")
        self.wait_log("daemon: autostart enabled")
        with open(self.entry()) as f:
            text = f.read()
        self.assertIn(" -daemon " + self.root, text)
        with open(os.path.join(self.root, "install.json")) as f:
            self.assertIs(json.load(f)["autostart_enabled_bool"], True)

    def test_without_a_tray_no_qt_is_loaded(self):
        # No display at all; a display without a tray; one that refuses connections.
        for display in (False, True, "refused"):
            with self.subTest(display=display):
                # Nothing of the previous run may pass for this one's.
                for name in ("webserver_state.json", "daemon.log"):
                    if os.path.exists(ds.runtime(self.root, name)):
                        os.remove(ds.runtime(self.root, name))
                daemon = self.start_daemon(display=display)
                self.wait_log("daemon: tray: no system tray, running without an icon")
                with open("/proc/%d/maps" % daemon.pid) as f:
                    self.assertNotIn("libQt6", f.read())
                code, _, err = daemon.terminate()
                self.assertEqual(code, 0, err)

    def test_without_a_platform_plugin_the_daemon_runs_without_an_icon(self):
        # Qt's platform plugins hidden from the daemon alone (its own mount
        # namespace): Qt would end the process when it starts without one.
        platforms = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms"
        if not os.path.isdir(platforms):
            self.skipTest("no Qt platform plugins at " + platforms)
        self.with_tray()
        empty = os.path.join(self.base, "no-platforms")
        os.makedirs(empty)
        script = 'mount --bind "$0" "$1" && exec "$2" -daemon "$3"'
        daemon = self.start_daemon(exe="unshare", args=[
            "-m", "sh", "-c", script, empty, platforms, ds.canonical_exe(self.root), self.root])
        self.wait_log('daemon: tray: Qt platform plugin "xcb" cannot be loaded, '
                      'running without an icon')
        self.assertIsNone(daemon.proc.poll(), "the daemon keeps running")
        code, _, err = daemon.terminate()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
