"""A power cut at every step of a torrent sync that applies a channel
version: the daemon fetches the files from an independent peer (aria2c),
verifies them, puts them in place and records the version; after any cut
the next daemon start ends with the version applied and its files in
place, and does not apply again what the disk already had."""
import hashlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import bittorrent as bt  # noqa: E402
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402

VERSION = 1
# A changed file, a new one and a larger new one in a new folder.
FILES = {"VERSION": b"10203\n", "static/app.js": b"// channel\n" * 4000,
         "media/clip.bin": bytes(range(256)) * 3000}
APPLIED_LINE = "torrentsync: применена версия канала %d" % VERSION


class TorrentPowerCutTest(power_cut.PowerCutCase):
    scenario = "torrent sync"

    def setUp(self):
        super().setUp()
        seed = os.path.join(self.base, "seed")
        for rel, data in FILES.items():
            path = os.path.join(seed, "WEBSERVER", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.manifest, torrent = channels.publish_torrent(
            os.path.join(self.base, "docroot"), os.path.join(seed, "WEBSERVER"), VERSION)
        self.seeder_port = bt.free_port()
        peer = bt.Aria2(torrent, seed, self.seeder_port, True,
                        os.path.join(self.base, "aria2.log"))
        self.addCleanup(peer.stop)
        peer.wait_listening()

    def make_image(self, root):
        ds.prepare_root(root, webserver_json=json.dumps({
            "updates": {"enabled": False},
            "daemon_updates": {"enabled": False},
            "torrent": {"enabled": True, "seed": False, "channel_file": "channel.json",
                        "listen_port": bt.free_port(),
                        "bootstrap_peers": ["127.0.0.1:%d" % self.seeder_port],
                        "poll_seconds": 2, "no_dht": True},
        }, indent=2))
        self.write_user_files(root)
        os.makedirs(ds.runtime(root), exist_ok=True)
        with open(ds.runtime(root, "channel.json"), "w") as f:
            json.dump(self.manifest, f)

    def start(self, root, env):
        self.start_daemon(root, env)

    def done(self, root):
        state = ds.read_json(ds.runtime(root, "sync_state.json")) or {}
        return self.applied(root, "applied_channel_version") == VERSION and state.get("status") == "ok"

    def missing_files(self, root):
        missing = []
        for rel, data in FILES.items():
            got = power_cut.read(os.path.join(root, "WEBSERVER", rel))
            if got is None or hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
                missing.append(rel)
        return missing

    def check_cut(self, root, durable_ops):
        self.applied_at_cut = self.applied(root, "applied_channel_version")
        if self.applied_at_cut == VERSION:
            self.assertEqual(self.missing_files(root), [],
                             "channel version %d recorded with these files not in place" % VERSION)

    def delivered(self, root):
        return (self.applied(root, "applied_channel_version") == VERSION
                and not self.missing_files(root))

    def check_recovered(self, root):
        applied_again = APPLIED_LINE in ds.log_messages(root)[1]
        self.assertEqual(applied_again, self.applied_at_cut != VERSION,
                         "applied at the cut: %s; applied again by the next start: %s" % (
                             self.applied_at_cut, applied_again))

    def test_every_cut_of_a_torrent_apply_ends_with_the_version_in_place(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
