"""The publishing guide (docs/publishing.md) done as written: every command
of its `sh` blocks runs, in order, in a scratch folder with the built tools
first on PATH, from the demo payload and the loopback executable as the
release; the release it mirrors is served by the loopback origin, and an
installed daemon takes it from there. The commands its Reference lists are
the ones the tools' -help lists."""
import json
import os
import re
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

GUIDE = os.path.join(ds.REPO, "docs", "publishing.md")
VERSION = 10203  # the guide's release
CONFIG = json.dumps({
    "updates": {"enabled": True, "poll_seconds_int": 3},
    "daemon_updates": {"enabled": False,
                       "channel_url_string": "https://velmorant.test/updates/none.json"},
})


def shell_blocks(text):
    """The guide's ```sh blocks, in order."""
    return re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M)


def reference_synopses(text):
    """(tool, synopsis) of each command line in the guide's Reference."""
    reference = text[text.index("## 7. Reference"):]
    block = re.search(r"^```\n(.*?)^```$", reference, re.S | re.M).group(1)
    return [(m.group(1), m.group(2)) for m in
            re.finditer(r"^(velmorant-\S+) (\S.*?)(?:  |$)", block, re.M)]


class PublishingGuideTest(update_fixture.OriginAndRootCase):
    prefix = "velmorant-guide-"
    webserver_json = CONFIG

    def test_the_guide_makes_a_release_a_node_takes(self):
        with open(GUIDE) as f:
            blocks = shell_blocks(f.read())
        self.assertGreaterEqual(len(blocks), 3, "the guide's commands")
        work = os.path.join(self.base, "work")
        os.makedirs(work)
        shutil.copytree(ds.DEMO_PAYLOAD, os.path.join(work, "release"))
        shutil.copy2(ds.LOOPBACK_EXE, os.path.join(work, "velmorant-daemon"))
        served = os.path.join(self.docroot, "updates")
        env = dict(os.environ)
        env["PATH"] = ds.BUILD + os.pathsep + env.get("PATH", "")
        # The loopback nodes take the harness key; the guide's own keygen
        # makes publisher.key beside it.
        env["KEY"] = channels.TEST_KEY
        env["PUBKEY"] = subprocess.run(
            [channels.SIGN_TOOL, "pubkey", "-key", channels.TEST_KEY], check=True,
            capture_output=True, text=True).stdout.strip()
        env["BASE_URL"] = "https://velmorant.test/updates"
        env["SERVED"] = served
        outputs = []
        for block in blocks:
            r = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=work, env=env,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (block, r.stdout, r.stderr))
            outputs.append(r.stdout)
        out = "".join(outputs)
        self.assertTrue(os.path.exists(os.path.join(work, "publisher.key")))
        self.assertIn("for linux/amd64 nodes", out)
        self.assertRegex(out, r'"sha256_string": "[0-9a-f]{64}"')

        # What the servers serve: every channel, its signature and file, and
        # the payload where a first install downloads it.
        tree = os.path.join(work, "tree")
        for rel in ("velmorant-node-channel.json", "velmorant-daemon-channel.json",
                    "velmorant-torrent-channel.json"):
            for suffix in ("", ".sig"):
                with open(os.path.join(tree, rel + suffix), "rb") as a, \
                        open(os.path.join(served, rel + suffix), "rb") as b:
                    self.assertEqual(a.read(), b.read(), rel + suffix)
        with open(os.path.join(served, "velmorant-node-channel.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version_int"], VERSION)
        dependency = os.path.join(served, "dependencies", manifest["payload_sha256_string"],
                                  "velmorant-webserver-payload.zip")
        self.assertEqual(os.path.getsize(dependency), manifest["payload_size_int"])
        self.assertEqual([n for n in os.listdir(served) if n.startswith(".")], [])

        # A node takes the release from the served copy.
        ds.Daemon(self, self.root)
        ds.wait_for(lambda: self.applied() == "%d\n" % VERSION, 90,
                    what="version %d applied" % VERSION)


class GuideReferenceTest(unittest.TestCase):
    """The Reference lists each command as the tools' own -help does."""

    def test_the_reference_names_what_the_tools_take(self):
        with open(GUIDE) as f:
            synopses = reference_synopses(f.read())
        self.assertEqual(sorted({tool for tool, _ in synopses}),
                         ["velmorant-publish", "velmorant-sign"])
        helps = {}
        for tool, synopsis in synopses:
            if tool not in helps:
                helps[tool] = subprocess.run([os.path.join(ds.BUILD, tool), "-help"], check=True,
                                             capture_output=True, text=True).stdout
            self.assertRegex(helps[tool], r"(?m)^  %s(  |$)" % re.escape(synopsis),
                             "%s %s" % (tool, synopsis))


if __name__ == "__main__":
    unittest.main()
