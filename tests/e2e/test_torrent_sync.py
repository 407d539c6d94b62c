"""The daemon's torrent channel sync and seeding, against aria2c as the other peer."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import bittorrent as bt  # noqa: E402
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def torrent_config(**torrent):
    base = {"enabled": True, "seed": False, "torrent_file": "webserver.torrent",
            "channel_file": "channel.json", "listen_port": bt.free_port(),
            "bootstrap_peers": [], "poll_seconds": 2, "no_dht": True}
    base.update(torrent)
    return json.dumps({"torrent": base}, indent=2)


class TorrentSyncTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="velmorant-torrent-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.root)

    def aria2(self, torrent, directory, port, seed):
        peer = bt.Aria2(torrent, directory, port, seed,
                        os.path.join(self.base, "aria2-%d.log" % port))
        self.addCleanup(peer.stop)
        return peer.wait_listening()

    def place_channel(self, version, magnet, files):
        doc = {"version": version, "magnet": magnet, "info_hash_hex": "",
               "files": [{"path": p, "sha256": d, "size": 0} for p, d in files]}
        path = ds.runtime(self.root, "channel.json")
        with open(path + ".new", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".new", path)

    def sync_state(self, predicate, what):
        return ds.wait_for(lambda: (lambda s: s if s and predicate(s) else None)(
            ds.read_json(ds.runtime(self.root, "sync_state.json"))), timeout=120, what=what)

    def test_a_channel_version_is_fetched_verified_applied_and_the_application_restarted(self):
        # Version 1 of the channel: a new VERSION for the application and a new file.
        seed_dir = os.path.join(self.base, "seed")
        files = {"VERSION": b"10203\n", "static/app.js": os.urandom(700 * 1024)}
        for rel, data in files.items():
            write(os.path.join(seed_dir, "WEBSERVER", rel), data)
        # Published as a publisher does: metainfo, magnet link and the channel
        # manifest with every file's digest, made by velmorant-publish.
        manifest, torrent = channels.publish_torrent(os.path.join(self.base, "docroot"),
                                                     os.path.join(seed_dir, "WEBSERVER"), 1)
        magnet = manifest["magnet"]
        self.assertEqual(manifest["files"], [{"path": p, "sha256": sha256(d), "size": len(d)}
                                             for p, d in sorted(files.items())])
        seeder_port = bt.free_port()
        self.aria2(torrent, seed_dir, seeder_port, seed=True)

        ds.prepare_root(self.root, webserver_json=torrent_config(
            bootstrap_peers=["127.0.0.1:%d" % seeder_port]))
        web = os.path.join(self.root, "WEBSERVER")
        daemon = ds.Daemon(self, self.root)
        ds.wait_state(self.root, "online")
        state = ds.read_json(ds.runtime(self.root, "sync_state.json"))
        self.assertEqual((state["status"], state["detail"]),
                         ("watching", "ожидание файла runtime/channel.json"))

        channel = ds.runtime(self.root, "channel.json")
        with open(channel + ".new", "w") as f:
            json.dump(manifest, f)
        os.replace(channel + ".new", channel)
        state = self.sync_state(lambda s: s["status"] != "watching", "the first version")
        self.assertEqual({k: state[k] for k in ("status", "version", "detail")},
                         {"status": "ok", "version": 1, "detail": "применена версия канала 1"})
        self.assertNotIn("error", state)
        with open(ds.runtime(self.root, "applied_channel_version")) as f:
            self.assertEqual(f.read(), "1\n")
        for rel, data in files.items():
            self.assertEqual(read(os.path.join(web, rel)), data, rel)
        self.assertTrue(os.path.exists(os.path.join(web, "webserver.py")))
        # The web application was restarted and runs the new files.
        ds.wait_for(lambda: any(l.startswith("webserver.py: start: version 01.02.03")
                                for l in ds.log_messages(self.root)[0]),
                    what="the restarted application")
        ds.wait_state(self.root, "online")
        self.assertIn("torrentsync: применена версия канала 1", ds.log_messages(self.root)[1])

        # Version 2 names a digest the content does not have: nothing changes.
        before = {rel: read(os.path.join(web, rel)) for rel in files}
        self.place_channel(2, magnet, [("VERSION", sha256(b"10204\n"))])
        state = self.sync_state(lambda s: s["status"] == "error", "a verification error")
        self.assertEqual(state["error"], "verify: sha256 mismatch VERSION")
        self.assertEqual(state["detail"], state["error"])
        self.assertNotIn("version", state)
        # Version 3 names a path outside the folder.
        self.place_channel(3, magnet, [("../install.json", sha256(b""))])
        self.sync_state(lambda s: s["error"].startswith("verify: manifest path \"../install.json\""),
                        "an escaping path refused")
        self.assertEqual({rel: read(os.path.join(web, rel)) for rel in files}, before)
        with open(ds.runtime(self.root, "applied_channel_version")) as f:
            self.assertEqual(f.read(), "1\n")

        code, _, err = daemon.terminate()
        self.assertEqual(code, 0, err)

    def test_seed_mode_serves_the_live_files_to_another_client(self):
        ds.prepare_root(self.root)  # for the web application files
        web = os.path.join(self.root, "WEBSERVER")
        # The metainfo of the files as installed (.venv, a link to a shared
        # venv, is not part of it).
        staged = os.path.join(self.base, "staged", "WEBSERVER")
        os.makedirs(staged)
        for name in ("webserver.py", "VERSION", "requirements.txt"):
            shutil.copy2(os.path.join(web, name), staged)
        write(os.path.join(web, "media", "big.bin"), os.urandom(2 * 1024 * 1024 + 3))
        shutil.copytree(os.path.join(web, "media"), os.path.join(staged, "media"))
        torrent = os.path.join(self.base, "live.torrent")
        bt.make_torrent(staged, torrent)
        shutil.copy(torrent, os.path.join(web, "webserver.torrent"))

        leecher_port = bt.free_port()
        got = os.path.join(self.base, "got")
        leecher = self.aria2(torrent, got, leecher_port, seed=False)
        with open(os.path.join(web, "webserver.json"), "w") as f:
            f.write(torrent_config(seed=True, bootstrap_peers=["127.0.0.1:%d" % leecher_port]))
        daemon = ds.Daemon(self, self.root)

        self.assertEqual(leecher.wait(120), 0, leecher.log())
        for rel in ("webserver.py", "VERSION", "requirements.txt", "media/big.bin"):
            self.assertEqual(read(os.path.join(got, "WEBSERVER", rel)), read(os.path.join(web, rel)), rel)
        self.assertIn("torrentsync: сидирование %s" % os.path.join(web, "webserver.torrent"),
                      ds.log_messages(self.root)[1])
        self.assertEqual(ds.read_json(ds.runtime(self.root, "sync_state.json"))["status"], "seeding")
        code, _, err = daemon.terminate()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
