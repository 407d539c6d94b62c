"""A private X display for tests and scripts: Xvfb on a free display number,
xdotool to drive what shows on it, and screenshots.

    display = XDisplay()
    display.start(); self.addCleanup(display.stop)
    env = display.env(os.environ)            # DISPLAY set, Wayland and Qt platform choices removed
    wid = display.wait_window("Установка Velmorant")
    display.xdotool("mousemove", "10", "10", "click", "1")
    display.wait_focus(wid)                   # before typing: keys go where the focus is
    display.wait_alone(wid)                   # before clicking: no popup left over it
    display.screenshot(path)                  # the whole screen, or one window: window=wid

Xvfb picks its own free display number (-displayfd), so parallel runs never
share a display. Without a window manager windows have no frame and sit
where they ask to be (top-level windows at 0,0).
"""
import os
import re
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")


def artefact_dir(*parts):
    """A folder for pictures and logs a test leaves for people to look at:
    build/test-artefacts/PARTS (made when missing)."""
    path = os.path.join(BUILD, "test-artefacts", *parts)
    os.makedirs(path, exist_ok=True)
    return path


def wait_until(probe, timeout, what, interval=0.2):
    """The first true value probe() returns within `timeout` seconds, asked
    every `interval`; an AssertionError naming `what` when none came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class XDisplay:
    def __init__(self, size="1024x768x24"):
        self.size = size
        self.proc = None
        self.display = None
        self.root = None

    def start(self, timeout=15):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        finally:
            os.close(write_end)
        # Xvfb writes the display number once it accepts clients.
        with os.fdopen(read_end, "rb") as pipe:
            deadline = time.monotonic() + timeout
            number = b""
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def env(self, base=None):
        """`base` (default: this process's environment) showing this display."""
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        return env

    def run(self, *cmd, timeout=30, check=True):
        result = subprocess.run(list(cmd), env=self.env(), capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (cmd[0], result.returncode,
                                                        result.stderr.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *args, check=check)

    def windows(self, name):
        """Ids of the visible windows whose name is exactly `name`."""
        out = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % name, check=False)
        return [line for line in out.split() if line.strip()]

    def wait_window(self, name, timeout=30):
        return wait_until(lambda: self.windows(name), timeout, "window %r" % name)[0]

    def wait_window_gone(self, name, timeout=30):
        wait_until(lambda: not self.windows(name), timeout, "window %r to go" % name)

    def shown_windows(self):
        """Ids of every top-level window shown, nameless popups included."""
        if self.root is None:
            found = re.search(r"Window id: (0x[0-9a-fA-F]+)", self.run("xwininfo", "-root"))
            self.root = str(int(found.group(1), 16))
        out = self.xdotool("search", "--onlyvisible", "--maxdepth", "1", "--name", "", check=False)
        return [line for line in out.split() if line != self.root]

    def wait_alone(self, window, timeout=30):
        """Waits until `window` is the only window shown. A dialog's popup (a
        file chooser's completion list, say) can stay on the screen a moment
        after the dialog has gone, and a click sent meanwhile lands on it."""
        wait_until(lambda: self.shown_windows() == [window], timeout,
                   "window %s to be the only one shown" % window, interval=0.1)

    def wait_focus(self, window, timeout=30):
        """Waits until `window` has the keyboard focus. Keys sent before then
        go to the window that had it: a program under load may activate a
        window it has just shown, or one that was clicked, only later."""
        wait_until(lambda: self.xdotool("getwindowfocus", check=False).strip() == window,
                   timeout, "window %s to get the keyboard focus" % window, interval=0.1)

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.lstrip("-").isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def screenshot(self, path, window="root"):
        self.run("import", "-window", window, path)
        return path
