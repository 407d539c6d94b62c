"""A power cut at every step of an idle daemon's own writing: its start, the
supervisor's states and process-group record, and the updaters' and the
sync's states at every poll of channels that offer nothing new. State
documents replaced without a flush may come back empty in strict mode; the
next start states each of them again, and nothing else depends on them."""
import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import bittorrent as bt  # noqa: E402
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402

APPLIED = 10000  # the demo payload's own version
IDLE_SECONDS = 8


class IdlePowerCutTest(power_cut.PowerCutCase):
    scenario = "idle daemon"

    def setUp(self):
        super().setUp()
        docroot = self.start_origin()
        # Both channels offer what is installed.
        release = channels.build_payload(os.path.join(self.base, "release"), APPLIED)
        channels.publish_payload(docroot, release, version=APPLIED)
        channels.publish_daemon(docroot, ds.LOOPBACK_EXE, 2)

    def make_image(self, root):
        ds.prepare_root(root, webserver_json=json.dumps({
            "updates": {"enabled": True, "poll_seconds_int": 2},
            "daemon_updates": {"enabled": True, "poll_seconds_int": 2,
                               "channel_url_string": channels.ORIGIN_URL + channels.DAEMON_CHANNEL},
            "torrent": {"enabled": True, "seed": False, "channel_file": "channel.json",
                        "listen_port": bt.free_port(), "bootstrap_peers": [], "poll_seconds": 2,
                        "no_dht": True},
        }, indent=2))
        shutil.copytree(os.path.join(ds.DEMO_PAYLOAD, "browser_extension_submitter"),
                        os.path.join(root, "browser_extension_submitter"))
        self.write_user_files(root)
        os.makedirs(ds.runtime(root), exist_ok=True)
        for name in ("applied_https_update_version", "applied_extension_payload_version"):
            with open(ds.runtime(root, name), "w") as f:
                f.write("%d\n" % APPLIED)

    def start(self, root, env):
        self.started = time.monotonic()
        self.start_daemon(root, env)

    def done(self, root):
        return time.monotonic() - self.started >= IDLE_SECONDS

    def check_cut(self, root, durable_ops):
        for name in ("applied_https_update_version", "applied_extension_payload_version"):
            self.assertEqual(self.applied(root, name), APPLIED, name)

    def delivered(self, root):
        states = [ds.read_json(ds.runtime(root, name)) for name in power_cut.RESTATED]
        return all(states) and states[0].get("detail") == "нет новых версий (applied=%d)" % APPLIED

    def check_recovered(self, root):
        # Nothing was taken: the idle daemon downloads nothing, after a cut either.
        self.assertEqual([e for e in self.origin.access_log()
                          if e.get("method") == "GET" and "/payloads/" in e.get("uri", "")], [])

    def test_every_cut_of_an_idle_daemon_leaves_a_root_that_starts_again(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
