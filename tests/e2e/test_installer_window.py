"""The installer window as a person uses it: the executable started without a
mode flag on an X display (Xvfb), driven with xdotool, installing from the
loopback origin. Screenshots go to build/test-artefacts/installer-window/."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
from payload_origin import start_payload_origin  # noqa: E402
from xdisplay import XDisplay, artefact_dir  # noqa: E402

WINDOW = "Установка Velmorant"
ERROR_DIALOG = "Ошибка"
CHOOSER = "Каталог установки"
# Where the window's controls are: without a window manager the window sits
# at 0,0, 520 x 420, its rows laid out by Qt from the top and the install
# button along the bottom edge.
DIRECTORY_FIELD = (216, 176)
BROWSE_BUTTON = (469, 176)
INSTALL_BUTTON = (260, 397)


class InstallerWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmorant-window-")
        cls.origin = start_payload_origin(os.path.join(cls.work, "docroot"),
                                          os.path.join(cls.work, "origin"))
        cls.shots = artefact_dir("installer-window")

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmorant-case-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.display = XDisplay(size="640x480x24").start()
        self.addCleanup(self.display.stop)
        env = ds.tool_env(self.dir)
        env["HOME"] = os.path.join(self.dir, "home")
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        env["XDG_DATA_HOME"] = os.path.join(self.dir, "data")
        self.env = self.display.env(env)

    def start_window(self):
        proc = subprocess.Popen([ds.LOOPBACK_EXE], cwd=self.dir, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(stop)
        self.window = self.display.wait_window(WINDOW)
        return proc

    def click(self, where):
        self.display.xdotool("mousemove", str(where[0]), str(where[1]), "click", "1")

    def set_field(self, text):
        self.click(DIRECTORY_FIELD)
        self.display.wait_focus(self.window)
        self.display.xdotool("key", "ctrl+a", "BackSpace")
        if text:
            self.display.xdotool("type", "--delay", "5", text)

    def shot(self, name):
        self.display.screenshot(os.path.join(self.shots, name))

    def dismiss_error(self, shot_name):
        dialog = self.display.wait_window(ERROR_DIALOG)
        time.sleep(0.3)  # let it finish drawing for the picture
        self.shot(shot_name)
        self.display.wait_focus(dialog)
        self.display.xdotool("key", "Return")
        self.display.wait_window_gone(ERROR_DIALOG)

    def chooser_gone(self):
        self.display.wait_window_gone(CHOOSER)
        # Its completion list can outlive it for a moment, right over the
        # install button, and would take the next click.
        self.display.wait_alone(self.window)

    def test_errors_then_install_through_the_folder_chooser(self):
        picked = os.path.join(self.dir, "picked root")
        os.makedirs(picked)
        not_a_dir = os.path.join(self.dir, "a-file")
        with open(not_a_dir, "w") as f:
            f.write("a file where a folder would go")
        self.addCleanup(lambda: ds.kill_pids(ds.pids_running(ds.canonical_exe(picked))))

        proc = self.start_window()
        self.shot("01-start.png")

        # A field of blanks is refused before anything happens.
        self.set_field("   ")
        self.click(INSTALL_BUTTON)
        self.dismiss_error("02-empty-field.png")

        # A failing install shows its error. Cancelling the chooser on the
        # way leaves the typed path in place: the install goes to it and fails.
        self.set_field(os.path.join(not_a_dir, "root"))
        self.click(BROWSE_BUTTON)
        chooser = self.display.wait_window(CHOOSER)
        self.shot("03-folder-chooser.png")
        self.display.wait_focus(chooser)
        self.display.xdotool("key", "Escape")
        self.chooser_gone()
        self.click(INSTALL_BUTTON)
        self.dismiss_error("04-install-failed.png")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "runtime")))

        # The same window tries again with a folder picked in the chooser.
        self.click(BROWSE_BUTTON)
        chooser = self.display.wait_window(CHOOSER)
        # Typed before the chooser has the focus, the path would be lost and
        # Return would pick the folder the chooser opened in.
        self.display.wait_focus(chooser)
        self.display.xdotool("type", "--delay", "5", picked)
        self.display.xdotool("key", "Return")
        self.chooser_gone()
        self.click(INSTALL_BUTTON)
        ds.wait_for(lambda: os.path.exists(ds.runtime(picked, "install.log")), timeout=60,
                    what="the install to start")
        self.shot("05-installing.png")

        # The window closes once the daemon has been started.
        self.display.wait_window_gone(WINDOW, timeout=600)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err.decode())
        with open(os.path.join(picked, "install.json")) as f:
            self.assertEqual(json.load(f)["install_root"], picked)
        ds.wait_state(picked, "online")
        # Started with -open-browser: the dashboard is opened.
        ds.wait_for(lambda: any("http://127.0.0.1:" in line for line in ds.opened(self.env)),
                    timeout=30, what="the dashboard to be opened")


if __name__ == "__main__":
    unittest.main()
