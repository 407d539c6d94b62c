"""The loopback origin serving a payload archive where the loopback
deployment's bootstrap list looks for it:
/updates/dependencies/<sha256>/velmorant-webserver-payload.zip on every host.
Used by the installation tests and by dev/run.
"""
import hashlib
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from origin import Origin  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")
BUILT_PAYLOAD = os.path.join(BUILD, "deploy", "loopback", "velmorant-webserver-payload.zip")
PAYLOAD_NAME = "velmorant-webserver-payload.zip"


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def stage_payload(docroot, archive=BUILT_PAYLOAD, digest=None):
    """Puts an archive under the digest path the executable asks for.

    `digest` defaults to the archive's own; giving the built payload's digest
    with other bytes serves a file that must fail verification."""
    digest = digest or sha256_of(archive)
    target_dir = os.path.join(docroot, "updates", "dependencies", digest)
    os.makedirs(target_dir, exist_ok=True)
    shutil.copyfile(archive, os.path.join(target_dir, PAYLOAD_NAME))
    return digest


def start_payload_origin(docroot, run_dir, archive=BUILT_PAYLOAD, digest=None):
    """Stages the archive and starts the origin; the caller stops it."""
    stage_payload(docroot, archive, digest)
    origin = Origin(docroot, run_dir=run_dir)
    origin.start()
    return origin
