"""A power cut at every step of a reinstall over an installation whose daemon
runs and whose payload was updated since: after any cut the next start (the
daemon at login where the disk kept a finished installation, the installer
run again where it did not) ends in a working installation with the user's
files as they were, at the payload version its channel offers, with every
file of that version in place."""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402
from test_power_cut_install import InstallCase  # noqa: E402

UPDATED = 10002
BACKUP = os.path.join("runtime", "webserver_local_files_backup")


class ReinstallPowerCutTest(InstallCase):
    scenario = "reinstall"
    user_files_move = True

    def make_image(self, root):
        """An installation that ran for a while: installed by the built
        executable, its payload updated to UPDATED by its daemon, the user's
        settings and tiles in WEBSERVER."""
        self.release = channels.build_payload(os.path.join(self.base, "release"), UPDATED)
        channels.publish_payload(self.docroot, self.release, version=UPDATED)
        self.procs = []
        first = self.install(root, self.env, exe=ds.LOOPBACK_EXE)
        self.assertEqual(first.wait(timeout=300), 0, self.log_tail())
        ds.wait_for(lambda: self.working(root), what="the first installation to work")
        power_cut.kill_processes_under(root)
        config_path = os.path.join(root, "WEBSERVER", "webserver.json")
        with open(config_path) as f:
            config = json.load(f)
        config["updates"]["poll_seconds_int"] = 2
        config["daemon_updates"]["enabled"] = False
        config["node_name_string"] = "the user's node"
        with open(config_path, "w") as f:
            json.dump(config, f, indent=2)
        self.write_user_files(root)
        self.start_daemon(root, self.env)
        ds.wait_for(lambda: self.applied(root, "applied_https_update_version") == UPDATED
                    and self.working(root), timeout=120, what="the update to %d" % UPDATED)

    def start(self, root, env):
        # The user opens the installer again while the daemon runs.
        self.run = None
        self.start_daemon(root, env)

    def done(self, root):
        if self.run is None:
            if self.working(root):
                self.run = self.install(root, self.mount_env)
            return False
        return self.run.poll() == 0 and self.working(root)

    def run_on_mount(self, mount, cut_after=None):
        self.mount_env = mount.env(self.env)
        return super().run_on_mount(mount, cut_after)

    def release_in_place(self, root):
        want = power_cut.tree_files(os.path.join(self.release, "WEBSERVER"))
        want.pop("webserver.json", None)
        return [rel for rel in want
                if power_cut.read(os.path.join(root, "WEBSERVER", rel)) != want[rel]]

    def check_cut(self, root, durable_ops):
        # The user's files are in WEBSERVER or, while it is replaced, aside in
        # the backup folder: whole either way.
        for rel, data in self.user_files_before.items():
            live = power_cut.read(os.path.join(root, "WEBSERVER", rel))
            kept = power_cut.read(os.path.join(root, BACKUP, rel))
            self.assertIn(data, (live, kept), "the user's %s" % rel)
        if self.applied(root, "applied_https_update_version") == UPDATED:
            self.assertEqual(self.release_in_place(root), [],
                             "version %d is recorded as applied with these files not in place"
                             % UPDATED)

    def delivered(self, root):
        return (self.applied(root, "applied_https_update_version") == UPDATED
                and not self.release_in_place(root))

    def test_every_cut_of_a_reinstall_keeps_the_users_files_and_ends_at_the_channels_version(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
