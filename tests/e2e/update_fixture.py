"""The fixture of the payload update tests: a loopback origin serving a
docroot of its own, and an installed root configured by the test module, with
the browser extension beside WEBSERVER as an installation unpacks it; both
stopped and removed when the test ends."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
import daemon_support as ds  # noqa: E402
from origin import Origin  # noqa: E402


class OriginAndRootCase(unittest.TestCase):
    prefix = "velmorant-update-"
    webserver_json = None  # the root's webserver.json

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.base, True)
        self.docroot = os.path.join(self.base, "docroot")
        os.makedirs(self.docroot)
        self.origin = Origin(self.docroot, run_dir=os.path.join(self.base, "origin"))
        self.origin.start()
        self.addCleanup(self.origin.stop)
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.root)
        ds.prepare_root(self.root, webserver_json=self.webserver_json)
        shutil.copytree(os.path.join(ds.DEMO_PAYLOAD, "browser_extension_submitter"),
                        os.path.join(self.root, "browser_extension_submitter"))

    def applied(self, name="applied_https_update_version"):
        """The text of an applied version file of the root, or None."""
        try:
            with open(ds.runtime(self.root, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None
