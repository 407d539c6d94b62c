"""A power cut at every step of a payload update over HTTPS: the daemon finds
a new version on the loopback origin, downloads it, replaces the extension
and the web application's files and records the versions; after any cut
the next daemon start ends at the new version with every file of it in
place, and does not download what the disk already had applied."""
import json
import os
import shutil
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import power_cut  # noqa: E402

NEW = 10002
CONFIG = json.dumps({
    "updates": {"enabled": True, "poll_seconds_int": 2},
    "daemon_updates": {"enabled": False,
                       "channel_url_string": "https://velmorant.test/updates/none.json"},
}, indent=2)


def payload_downloads(entries):
    return [e for e in entries if e.get("method") == "GET" and "/payloads/" in e.get("uri", "")]


class PayloadUpdatePowerCutTest(power_cut.PowerCutCase):
    scenario = "payload update"

    def setUp(self):
        super().setUp()
        docroot = self.start_origin()
        self.release = channels.build_payload(os.path.join(self.base, "release"), NEW,
                                              extension_version="1.1.0", extension_build=2,
                                              files={"WEBSERVER/static/new.js": "// new\n"})
        channels.publish_payload(docroot, self.release, version=NEW)

    def make_image(self, root):
        ds.prepare_root(root, webserver_json=CONFIG)
        shutil.copytree(os.path.join(ds.DEMO_PAYLOAD, "browser_extension_submitter"),
                        os.path.join(root, "browser_extension_submitter"))
        self.write_user_files(root)

    def start(self, root, env):
        self.start_daemon(root, env)

    def done(self, root):
        state = ds.read_json(ds.runtime(root, "update_state.json")) or {}
        return (self.applied(root, "applied_https_update_version") == NEW
                and state.get("detail") == "нет новых версий (applied=%d)" % NEW)

    def release_in_place(self, root, top):
        """Every file of the release's `top` folder is in the root, byte for byte
        (the user's webserver.json stays the user's)."""
        want = power_cut.tree_files(os.path.join(self.release, top))
        want.pop("webserver.json", None)
        have = {rel: power_cut.read(os.path.join(root, top, rel)) for rel in want}
        return [rel for rel in want if have[rel] != want[rel]]

    def check_cut(self, root, durable_ops):
        if self.applied(root, "applied_https_update_version") == NEW:
            self.assertEqual(self.release_in_place(root, "WEBSERVER"), [],
                             "version %d is recorded as applied with these files not in place" % NEW)
        if self.applied(root, "applied_extension_payload_version") == NEW:
            self.assertEqual(self.release_in_place(root, "browser_extension_submitter"), [],
                             "the extension of %d is recorded with these files not in place" % NEW)
        self.applied_at_cut = self.applied(root, "applied_https_update_version")
        self.downloads_before = len(payload_downloads(self.origin.access_log()))

    def delivered(self, root):
        return (self.applied(root, "applied_https_update_version") == NEW
                and self.applied(root, "applied_extension_payload_version") == NEW
                and not self.release_in_place(root, "WEBSERVER")
                and not self.release_in_place(root, "browser_extension_submitter")
                and self.dashboard_version() == NEW)

    def dashboard_version(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/webserver/" % power_cut.PORT,
                                        timeout=3) as r:
                page = r.read().decode()
        except Exception:  # noqa: BLE001 - not answering (yet)
            return None
        marker = 'id="app-version" data-version-int="'
        return int(page.split(marker, 1)[1].split('"', 1)[0]) if marker in page else None

    def check_recovered(self, root):
        if self.applied_at_cut == NEW:
            # Applied before the cut: nothing is downloaded again.
            time.sleep(3)
            self.assertEqual(len(payload_downloads(self.origin.access_log())),
                             self.downloads_before, "version %d downloaded again" % NEW)

    def test_every_cut_of_a_payload_update_ends_at_the_new_version(self):
        self.run_cuts()


if __name__ == "__main__":
    unittest.main()
