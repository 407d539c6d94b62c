#!/usr/bin/env python3
"""Update channels on the loopback origin.

The daemon's updaters read a channel manifest (JSON) at a URL on the origin,
which the gateways mirror, and download the file it announces. This module
publishes both into an origin's docroot, so they are served alike on the
three distribution hosts and their direct addresses, and builds payloads
from the demo payload with another version marker:

    archive = build_payload(os.path.join(tmp, "v2.zip"), app_version=20000)  # dashboard shows 02.00.00
    publish_payload(docroot, archive, version=2)          # /updates/velmorant-node-channel.json
    publish_daemon(docroot, exe_path, version=3)          # /updates/velmorant-daemon-channel.json

Signatures: every manifest is signed with the loopback deployment's test
key (TEST_KEY, whose public half the deployment lists; NEXT_TEST_KEY is the
second listed key, for rotation) by build/velmorant-sign, the signature
served beside it at the channel path plus ".sig". `key=` signs with another
key file (`new_key` makes one), `key=None` publishes unsigned (and removes a
stale signature); `expires_utc_string="..."` as an override puts an expiry
into the signed bytes; `signature(text, key)` gives the signature of any
text, to serve on one host with Origin.publish_for_host.

Faults: `damage="short"` serves the archive cut short (the manifest names the
whole size and digest), `damage="wrong-digest"` announces another digest;
`publish_endless(docroot, PAYLOAD_CHANNEL)` makes a manifest that never ends
(a sparse file of many GiB); status faults and slow bodies per host come from
the origin itself (Origin.set_fault, origin.py fault), and a file served by
one host alone from Origin.publish_for_host.

Manifests (keys as the channels define them):
    payload: version_int, payload_url_string, payload_sha256_string,
             payload_size_int, extension_version_string, extension_build_int
    daemon:  version_int, payload_url_string, payload_sha256_string, payload_size_int
    both:    expires_utc_string (optional; read only with publisher keys)

CLI (for C++ tests and scripts), each printing the manifest it wrote as JSON:
    python3 tests/harness/channels.py build-payload --out X.zip --app-version N
            [--extension-version V] [--extension-build B]
    python3 tests/harness/channels.py publish-payload --docroot D --archive X.zip --version N
            [--extension-version V] [--extension-build B] [--damage short|wrong-digest]
            [--key FILE | --unsigned] [--expires RFC3339]
    python3 tests/harness/channels.py publish-daemon --docroot D --file EXE --version N
            [--key FILE | --unsigned] [--expires RFC3339]
    python3 tests/harness/channels.py endless --docroot D [--path P]
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HARNESS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HARNESS))
sys.path.insert(0, os.path.join(REPO, "deploy"))
import pack_payload  # noqa: E402

DEMO_PAYLOAD = os.path.join(REPO, "demo", "payload")
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")
SIGN_TOOL = os.path.join(BUILD, "velmorant-sign")
# The private halves of the two publisher keys the loopback deployment lists
# (deploy/loopback.json); test fixtures, never used anywhere else.
TEST_KEY = os.path.join(HARNESS, "publisher-test.key")
NEXT_TEST_KEY = os.path.join(HARNESS, "publisher-test-next.key")
ORIGIN_URL = "https://velmorant.test"
# Where the loopback deployment's first webserver.json points the updaters.
PAYLOAD_CHANNEL = "/updates/velmorant-node-channel.json"
DAEMON_CHANNEL = "/updates/velmorant-daemon-channel.json"
PAYLOAD_NAME = "velmorant-webserver-payload.zip"
DAEMON_NAME = "velmorant-daemon"
ENDLESS_SIZE = 64 << 30


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


def _copy_atomic(source, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp.%d" % (path, os.getpid())
    shutil.copyfile(source, tmp)
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


def _docroot_path(docroot, url_path):
    if not url_path.startswith("/") or "/../" in url_path:
        raise ValueError("not an absolute URL path: %r" % url_path)
    return os.path.join(docroot, url_path.lstrip("/"))


def build_payload(out, app_version, extension_version="1.0.0", extension_build=1,
                  source=DEMO_PAYLOAD, files=None):
    """Packs source (the demo payload) with WEBSERVER/VERSION set to
    app_version and the extension's version and build set, into out.
    files maps archive paths to new contents (text or bytes), None deleting."""
    with tempfile.TemporaryDirectory(prefix="velmorant-payload-") as tmp:
        tree = os.path.join(tmp, "payload")
        shutil.copytree(source, tree, ignore=shutil.ignore_patterns("__pycache__"))
        changes = {
            "WEBSERVER/VERSION": "%d\n" % app_version,
            "browser_extension_submitter/velmorant_extension_version.json": json.dumps(
                {"extension_version_string": extension_version, "extension_build_int": extension_build},
                indent=2) + "\n",
        }
        manifest_path = os.path.join(tree, "browser_extension_submitter", "manifest.json")
        with open(manifest_path) as f:
            ext_manifest = json.load(f)
        ext_manifest["version"] = extension_version
        changes["browser_extension_submitter/manifest.json"] = json.dumps(ext_manifest, indent=2) + "\n"
        changes.update(files or {})
        for rel, content in changes.items():
            path = os.path.join(tree, rel)
            if content is None:
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.remove(path)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        pack_payload.pack(tree, out)
    return out


def sign_tool(*args):
    """Runs velmorant-sign; its standard output, or an error with its message."""
    result = subprocess.run([SIGN_TOOL, *args], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("velmorant-sign %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def new_key(path):
    """A new key pair: the private key at path; returns the public key (base64)."""
    return sign_tool("keygen", "-key", path).strip()


def public_key(key=TEST_KEY):
    return sign_tool("pubkey", "-key", key).strip()


def signature(text, key=TEST_KEY):
    """The signature file's content (base64 and a line break) for text."""
    with tempfile.TemporaryDirectory(prefix="velmorant-sign-") as tmp:
        path = os.path.join(tmp, "manifest")
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        sign_tool("sign", "-key", key, path)
        with open(path + ".sig") as f:
            return f.read()


def publish_manifest(docroot, manifest, channel=PAYLOAD_CHANNEL, key=TEST_KEY):
    """Writes a manifest (a dict, or raw text) at channel, replacing it whole,
    and its signature by key beside it (key None: no signature). The
    signature goes in place just before the manifest, so a reader rarely
    sees the two out of step."""
    text = manifest if isinstance(manifest, str) else json.dumps(manifest, indent=2)
    target = _docroot_path(docroot, channel)
    if key is None:
        if os.path.exists(target + ".sig"):
            os.remove(target + ".sig")
        _write_atomic(target, text)
        return manifest
    os.makedirs(os.path.dirname(target), exist_ok=True)
    tmp = "%s.tmp.%d" % (target, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    try:
        sign_tool("sign", "-key", key, tmp)
        os.chmod(tmp + ".sig", 0o644)
        os.rename(tmp + ".sig", target + ".sig")
        os.rename(tmp, target)
    finally:
        for leftover in (tmp, tmp + ".sig"):
            if os.path.exists(leftover):
                os.remove(leftover)
    return manifest


def _publish_file(docroot, source, url_path, damage):
    size, digest = os.path.getsize(source), sha256_file(source)
    target = _docroot_path(docroot, url_path)
    if damage == "short":
        with open(source, "rb") as f:
            _write_atomic(target, f.read()[:max(size - 100, 0)])
    else:
        _copy_atomic(source, target)
    if damage == "wrong-digest":
        digest = hashlib.sha256(b"not the published file").hexdigest()
    elif damage not in (None, "short"):
        raise ValueError("unknown damage %r" % damage)
    return size, digest


def publish_payload(docroot, archive, version, extension_version=None, extension_build=None,
                    channel=PAYLOAD_CHANNEL, damage=None, key=TEST_KEY, **overrides):
    """Serves archive at /updates/payloads/v<version>/ and announces it on the
    channel with its size and digest (damage: "short" or "wrong-digest"),
    signed by key (None: unsigned). The extension fields default to what the
    archive's extension carries; overrides replace manifest keys. Returns the
    manifest."""
    url_path = "/updates/payloads/v%d/%s" % (version, PAYLOAD_NAME)
    size, digest = _publish_file(docroot, archive, url_path, damage)
    if extension_version is None or extension_build is None:
        ext_version, ext_build = _archive_extension(archive)
        extension_version = ext_version if extension_version is None else extension_version
        extension_build = ext_build if extension_build is None else extension_build
    manifest = {
        "version_int": version,
        "payload_url_string": ORIGIN_URL + url_path,
        "payload_sha256_string": digest,
        "payload_size_int": size,
        "extension_version_string": extension_version,
        "extension_build_int": extension_build,
    }
    manifest.update(overrides)
    return publish_manifest(docroot, manifest, channel, key)


def publish_daemon(docroot, executable, version, channel=DAEMON_CHANNEL, damage=None, key=TEST_KEY,
                   **overrides):
    """Serves the executable at /updates/daemon/v<version>/ and announces it on
    the daemon channel, signed by key (None: unsigned). Returns the manifest."""
    url_path = "/updates/daemon/v%d/%s" % (version, DAEMON_NAME)
    size, digest = _publish_file(docroot, executable, url_path, damage)
    manifest = {
        "version_int": version,
        "payload_url_string": ORIGIN_URL + url_path,
        "payload_sha256_string": digest,
        "payload_size_int": size,
    }
    manifest.update(overrides)
    return publish_manifest(docroot, manifest, channel, key)


def publish_endless(docroot, channel=PAYLOAD_CHANNEL, size=ENDLESS_SIZE):
    """A manifest that starts like one and goes on for size bytes (NULs, in a
    sparse file: no disk is used)."""
    target = _docroot_path(docroot, channel)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    tmp = "%s.tmp.%d" % (target, os.getpid())
    with open(tmp, "wb") as f:
        f.write(b'{"version_int": 99, "payload_url_string": "')
        f.truncate(size)
    os.chmod(tmp, 0o644)
    os.rename(tmp, target)


def _archive_extension(archive):
    import zipfile
    with zipfile.ZipFile(archive) as zf:
        try:
            meta = json.loads(zf.read("browser_extension_submitter/velmorant_extension_version.json"))
        except KeyError:
            return "", 0
    return meta.get("extension_version_string", ""), meta.get("extension_build_int", 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Publish update channels on the loopback origin.")
    sub = parser.add_subparsers(dest="command", required=True)
    build = sub.add_parser("build-payload")
    build.add_argument("--out", required=True)
    build.add_argument("--app-version", type=int, required=True)
    build.add_argument("--extension-version", default="1.0.0")
    build.add_argument("--extension-build", type=int, default=1)
    payload = sub.add_parser("publish-payload")
    payload.add_argument("--docroot", required=True)
    payload.add_argument("--archive", required=True)
    payload.add_argument("--version", type=int, required=True)
    payload.add_argument("--extension-version")
    payload.add_argument("--extension-build", type=int)
    payload.add_argument("--damage", choices=("short", "wrong-digest"))
    daemon = sub.add_parser("publish-daemon")
    daemon.add_argument("--docroot", required=True)
    daemon.add_argument("--file", required=True)
    daemon.add_argument("--version", type=int, required=True)
    daemon.add_argument("--damage", choices=("short", "wrong-digest"))
    for p in (payload, daemon):
        signing = p.add_mutually_exclusive_group()
        signing.add_argument("--key", default=TEST_KEY, help="private key file (default: the test key)")
        signing.add_argument("--unsigned", action="store_true")
        p.add_argument("--expires", help="expires_utc_string of the manifest (RFC 3339)")
    endless = sub.add_parser("endless")
    endless.add_argument("--docroot", required=True)
    endless.add_argument("--path", default=PAYLOAD_CHANNEL)
    args = parser.parse_args(argv)
    if args.command == "build-payload":
        build_payload(args.out, args.app_version, args.extension_version, args.extension_build)
        result = {"archive": os.path.abspath(args.out), "sha256": sha256_file(args.out)}
    elif args.command in ("publish-payload", "publish-daemon"):
        extra = {"key": None if args.unsigned else args.key}
        if args.expires:
            extra["expires_utc_string"] = args.expires
        if args.command == "publish-payload":
            result = publish_payload(args.docroot, args.archive, args.version, args.extension_version,
                                     args.extension_build, damage=args.damage, **extra)
        else:
            result = publish_daemon(args.docroot, args.file, args.version, damage=args.damage, **extra)
    else:
        publish_endless(args.docroot, args.path)
        result = {"path": args.path}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
