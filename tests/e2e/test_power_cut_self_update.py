"""A power cut at every step of a daemon self-update: the running daemon's
updater downloads a new version, the helper stops it in order, puts the new
executable in place, records it and starts it. After any cut the next start
ends at the new version; the records never name a version whose executable
is not in place, and what the disk already had is not downloaded again. SelfUpdateCase serves the rollback's
cuts too (test_power_cut_rollback.py)."""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402

NEW = 7


def installer_version(root):
    record = ds.read_json(os.path.join(root, "install.json")) or {}
    return int(record.get("installer_version") or 0)


class SelfUpdateCase(power_cut.PowerCutCase):
    def setUp(self):
        super().setUp()
        docroot = self.start_origin()
        self.published = self.new_executable(os.path.join(self.base, "published"))
        channels.publish_daemon(docroot, self.published, NEW)

    def make_image(self, root):
        ds.prepare_root(root, webserver_json=json.dumps({
            "daemon_updates": {"enabled": True, "poll_seconds_int": 2,
                               "channel_url_string": channels.ORIGIN_URL + channels.DAEMON_CHANNEL},
            "updates": {"enabled": False},
        }, indent=2))
        self.write_user_files(root)

    def known_executables(self):
        return [power_cut.read(ds.LOOPBACK_EXE), power_cut.read(self.published)]

    def start(self, root, env):
        self.start_daemon(root, env)

    def helper_gone(self, root):
        downloads = os.path.join(ds.runtime(root), "update_downloads", "daemon",
                                 "daemon-v%d.exe" % NEW)
        return not ds.pids_running(downloads)

    def canonical_is(self, root, path):
        return power_cut.read(ds.canonical_exe(root)) == power_cut.read(path)

    def records(self, root):
        return installer_version(root), self.applied(root, "applied_daemon_version")

    def daemon_downloads(self):
        return [e for e in self.origin.access_log()
                if e.get("method") == "GET" and "/daemon/v%d/" % NEW in e.get("uri", "")]


class SelfUpdatePowerCutTest(SelfUpdateCase):
    scenario = "self-update"

    def new_executable(self, path):
        return ds.tagged_copy(path, b"velmorant-test-v%d" % NEW)

    def done(self, root):
        return self.delivered(root) and self.working(root) and self.helper_gone(root)

    def check_cut(self, root, durable_ops):
        # Records of the new version only with its executable in place: the
        # other way round the node would never take it again.
        if NEW in self.records(root):
            self.assertTrue(self.canonical_is(root, self.published),
                            "records %s with the previous executable" % (self.records(root),))
        self.complete_at_cut = self.delivered(root)
        self.downloads_before = len(self.daemon_downloads())

    def delivered(self, root):
        return self.canonical_is(root, self.published) and self.records(root) == (NEW, NEW)

    def check_recovered(self, root):
        if self.complete_at_cut:
            time.sleep(3)
            self.assertEqual(len(self.daemon_downloads()), self.downloads_before,
                             "version %d downloaded again" % NEW)

    def test_every_cut_of_a_self_update_ends_at_the_new_version(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
