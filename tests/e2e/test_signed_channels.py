"""Signed update channels as an installed daemon of the loopback deployment
meets them: a manifest is taken only with a signature by one of the
deployment's publisher keys, from the candidate that serves it; what a
mirror changed, re-signed with its own key or serves unsigned is passed
over, and an expired manifest is refused everywhere."""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import channels  # noqa: E402
import daemon_support as ds  # noqa: E402
import update_fixture  # noqa: E402

POLL_SECONDS = 3
CONFIG = json.dumps({
    "updates": {"enabled": True, "poll_seconds_int": POLL_SECONDS},
    "daemon_updates": {"enabled": False},
})
SIG = channels.PAYLOAD_CHANNEL + ".sig"
ORIGIN, JAKARTA, MOSCOW = "velmorant.test", "jakarta.velmorant.test", "moscow001.velmorant.test"


def deployment_keys():
    with open(os.path.join(channels.REPO, "deploy", "loopback.json")) as f:
        return json.load(f)["publisher_keys_list"]


class SignedChannelTest(update_fixture.OriginAndRootCase):
    prefix = "velmorant-signed-"
    webserver_json = CONFIG

    def payload(self, app_version):
        return channels.build_payload(os.path.join(self.base, "p%d" % app_version), app_version)

    def file(self, name, text):
        path = os.path.join(self.base, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def serve_on(self, host, text, signature=None):
        """host (name and address) serves text as the manifest and, unless
        None, signature as its signature."""
        self.origin.publish_for_host(host, channels.PAYLOAD_CHANNEL, self.file(host + ".json", text))
        if signature is not None:
            self.origin.publish_for_host(host, SIG, self.file(host + ".sig", signature))

    def state(self):
        return ds.read_json(ds.runtime(self.root, "update_state.json")) or {}

    def wait_applied(self, version):
        ds.wait_for(lambda: self.applied() == "%d\n" % version, 90, what="version %d applied" % version)

    def wait_error(self, text):
        def check():
            s = self.state()
            return s if s.get("status") == "error" and text in s.get("error", "") else None
        try:
            return ds.wait_for(check, POLL_SECONDS + 60, what="an error naming %r" % text)
        except AssertionError:
            self.fail("update state is %r, wanted an error naming %r" % (self.state(), text))

    def test_only_what_the_publisher_signed_is_installed(self):
        # The publisher's v2, signed by hand with velmorant-sign and the test
        # key; the tool's own check agrees with the deployment's keys.
        v2 = channels.publish_payload(self.docroot, self.payload(20000), version=2, key=None)
        manifest_file = os.path.join(self.docroot, channels.PAYLOAD_CHANNEL.lstrip("/"))
        subprocess.run([channels.SIGN_TOOL, "sign", "-key", channels.TEST_KEY, manifest_file],
                       check=True, capture_output=True, timeout=60)
        subprocess.run([channels.SIGN_TOOL, "verify", manifest_file, *deployment_keys()],
                       check=True, capture_output=True, timeout=60)

        # The origin's host announces a v3 of its own, signed with a key the
        # tool made for it (good by that key, unknown to the deployment);
        # Jakarta serves that v3 under the publisher's v2 signature.
        v3_release = self.payload(30000)
        evil = channels.publish_payload(os.path.join(self.base, "evil-docroot"), v3_release,
                                        version=3, key=None)
        v3_path = evil["payload_url_string"][len(channels.ORIGIN_URL):]
        shutil.copytree(os.path.join(self.base, "evil-docroot", "updates", "payloads"),
                        os.path.join(self.docroot, "updates", "payloads"), dirs_exist_ok=True)
        evil_text = json.dumps(evil, indent=2)
        mirror_key = os.path.join(self.base, "mirror.key")
        mirror_public = channels.new_key(mirror_key)
        self.assertNotIn(mirror_public, deployment_keys())
        self.serve_on(ORIGIN, evil_text, channels.signature(evil_text, mirror_key))
        evil_file = self.file("evil.json", evil_text)
        with open(evil_file + ".sig", "w") as f:
            f.write(channels.signature(evil_text, mirror_key))
        channels.sign_tool("verify", evil_file, mirror_public)
        with open(manifest_file + ".sig") as f:
            self.serve_on(JAKARTA, evil_text, f.read())

        ds.Daemon(self, self.root)
        self.wait_applied(2)
        asked = [(e["server"], e["uri"]) for e in self.origin.access_log()
                 if e["uri"] in (channels.PAYLOAD_CHANNEL, SIG)]
        self.assertEqual(asked[:6], [(ORIGIN, channels.PAYLOAD_CHANNEL), (ORIGIN, SIG),
                                     (JAKARTA, channels.PAYLOAD_CHANNEL), (JAKARTA, SIG),
                                     (MOSCOW, channels.PAYLOAD_CHANNEL), (MOSCOW, SIG)])
        self.assertEqual(self.origin.access_log(where=lambda e: e["uri"] == v3_path, timeout=0), [])
        self.assertEqual(v2["version_int"], 2)

        # v4 signed with the deployment's second key (a rotation) on Moscow
        # alone; the origin's host serves it unsigned, Jakarta keeps its
        # forgery. Moscow's is taken.
        v4 = channels.publish_payload(os.path.join(self.base, "v4-docroot"), self.payload(40000),
                                      version=4, key=None)
        shutil.copytree(os.path.join(self.base, "v4-docroot", "updates", "payloads"),
                        os.path.join(self.docroot, "updates", "payloads"), dirs_exist_ok=True)
        v4_text = json.dumps(v4, indent=2)
        self.origin.publish_for_host(ORIGIN, SIG, None)
        self.origin.set_fault(SIG, "404", hosts=[ORIGIN])
        self.serve_on(ORIGIN, v4_text)
        self.serve_on(MOSCOW, v4_text, channels.signature(v4_text, channels.NEXT_TEST_KEY))
        self.wait_applied(4)

        # Every candidate now replays a v5 whose signed expiry has passed.
        self.origin.clear_faults()
        for host in (ORIGIN, JAKARTA, MOSCOW):
            self.origin.publish_for_host(host, channels.PAYLOAD_CHANNEL, None)
            self.origin.publish_for_host(host, SIG, None)
        channels.publish_payload(self.docroot, self.payload(50000), version=5,
                                 expires_utc_string="2001-01-01T00:00:00Z")
        state = self.wait_error("manifest expired")
        notes = state["error"][len("fetch manifest: manifest fetch failed: "):].split(" | ")
        self.assertEqual(len(notes), 6, state["error"])
        for note in notes:
            self.assertTrue(note.endswith(": manifest expired: 2001-01-01T00:00:00Z"), note)
        self.assertEqual(self.applied(), "4\n")

        # Unsigned everywhere: refused everywhere, naming the missing signature.
        channels.publish_payload(self.docroot, self.payload(50000), version=5, key=None)
        state = self.wait_error("manifest signature missing")
        self.assertIn("https://velmorant.test%s: manifest signature missing: "
                      "https://velmorant.test%s status=404 Not Found" % (channels.PAYLOAD_CHANNEL, SIG),
                      state["error"])
        self.assertEqual(self.applied(), "4\n")


if __name__ == "__main__":
    unittest.main()
