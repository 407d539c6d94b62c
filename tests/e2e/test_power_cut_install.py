"""A power cut at every step of an installation into a fresh folder: after
any cut the next start, the daemon at login where the disk kept a finished
installation and the installer run again where it did not, ends in a
working installation. InstallCase serves the reinstall's cuts too
(test_power_cut_reinstall.py)."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402
from payload_origin import start_payload_origin  # noqa: E402


class InstallCase(power_cut.PowerCutCase):
    def setUp(self):
        super().setUp()
        self.docroot = os.path.join(self.base, "docroot")
        self.origin = start_payload_origin(self.docroot, os.path.join(self.base, "origin"))
        self.addCleanup(self.origin.stop)
        # The installer of the write path is another build than the one
        # installed before it (a tag appended), so the two can be told apart.
        self.installer = ds.tagged_copy(os.path.join(self.base, "velmorant-setup"),
                                        b"velmorant-test-installer")

    def known_executables(self):
        return [power_cut.read(ds.LOOPBACK_EXE), power_cut.read(self.installer)]

    def install(self, root, env, exe=None):
        return self.popen([exe or self.installer, "-install", root], env, cwd=self.base)

    def recover(self, root, env):
        if (os.path.exists(os.path.join(root, "install.json"))
                and not os.path.exists(ds.runtime(root, "install_incomplete"))):
            self.start_daemon(root, env)  # as the login item does
            return True
        # Not installed, or an install that did not finish (the daemon
        # refuses to start on it): the user runs the installer again.
        installer = self.install(root, env)
        self.assertEqual(installer.wait(timeout=300), 0, self.log_tail())
        return True


class FreshInstallPowerCutTest(InstallCase):
    scenario = "fresh install"
    keeps_user_files = False

    def make_image(self, root):
        pass  # an empty folder

    def start(self, root, env):
        self.run = self.install(root, env)

    def done(self, root):
        return self.run.poll() == 0 and self.working(root)

    def delivered(self, root):
        return os.path.exists(os.path.join(root, "install.json"))

    def test_every_cut_of_a_fresh_install_leaves_a_root_the_next_start_completes(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
