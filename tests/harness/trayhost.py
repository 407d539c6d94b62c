"""A system tray on a test display, and the icons docked in it.

    display = XDisplay().start(); self.addCleanup(display.stop)
    tray = TrayHost(display).start(); self.addCleanup(tray.stop)
    x, y = tray.wait_icon("velmorant")          # the icon's centre on the screen
    display.xdotool("mousemove", str(x), str(y), "click", "3")
    menu = tray.wait_popup("velmorant")         # (x, y, width, height) of the open menu

The tray host is Debian's `trayer`, a freedesktop system tray (it owns the
_NET_SYSTEM_TRAY_S0 selection and embeds icons) along the top right edge.
Windows are found in `xwininfo -root -tree`: an icon is a window of that
name inside the tray's panel, a popup menu a top-level window of that name.
"""
import re
import subprocess
import time

from xdisplay import wait_until

_LINE = re.compile(r'^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \(([^)]*)\)\s+'
                   r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')


def window_tree(display):
    """Every window: (depth, id, name, class text, w, h, absolute x, absolute y)."""
    out = display.run("xwininfo", "-root", "-tree")
    windows = []
    for line in out.splitlines():
        m = _LINE.match(line)
        if m:
            indent, wid, name, cls, w, h, _, _, ax, ay = m.groups()
            windows.append((len(indent), wid, name or "", cls, int(w), int(h), int(ax), int(ay)))
    return windows


class TrayHost:
    WIDTH, HEIGHT = 200, 32

    def __init__(self, display):
        self.display = display
        self.proc = None

    def start(self, timeout=15):
        self.proc = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
             "--width", str(self.WIDTH), "--heighttype", "pixel", "--height", str(self.HEIGHT),
             "--SetDockType", "true", "--transparent", "false"],
            env=self.display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(w[2] == "panel" for w in window_tree(self.display)):
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("trayer did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def icon(self, name):
        """The centre of the docked icon named `name`, or None."""
        in_panel = None
        for depth, _, wname, _, w, h, x, y in window_tree(self.display):
            if in_panel is not None and depth <= in_panel:
                in_panel = None
            if wname == "panel" and in_panel is None:
                in_panel = depth
            elif in_panel is not None and wname == name and w > 1 and h > 1:
                return x + w // 2, y + h // 2
        return None

    def wait_icon(self, name, timeout=60):
        return wait_until(lambda: self.icon(name), timeout, "tray icon %r" % name)

    def popups(self, name):
        """Top-level windows named `name` big enough to be a menu: (x, y, w, h)."""
        top = min((w[0] for w in window_tree(self.display)), default=0)
        return [(x, y, w, h) for depth, _, wname, _, w, h, x, y in window_tree(self.display)
                if depth == top and wname == name and w > 40 and h > 40]

    def wait_popup(self, name, count=1, timeout=15):
        return wait_until(lambda: (lambda p: p if len(p) >= count else None)(self.popups(name)),
                          timeout, "%d popup(s) %r" % (count, name))

    def wait_no_popup(self, name, timeout=15):
        return wait_until(lambda: not self.popups(name), timeout, "no popup %r" % name)
