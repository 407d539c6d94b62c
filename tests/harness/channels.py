#!/usr/bin/env python3
"""Update channels on the loopback origin.

The daemon's updaters read a channel manifest (JSON) at a URL on the origin,
which the gateways mirror, and download the file it announces. This module
publishes both into an origin's docroot with the publisher's own tool,
build/velmorant-publish, so every test that publishes a channel tests it
too: the tree it writes is the docroot's folder of the channel (`updates/`
for the default channels), served alike on the three distribution hosts and
their direct addresses. Payload releases are folders made from the demo
payload with another version marker:

    release = build_payload(os.path.join(tmp, "v2"), app_version=20000)  # dashboard shows 02.00.00
    publish_payload(docroot, release, version=2)          # /updates/velmorant-node-channel.json
    publish_daemon(docroot, exe_path, version=3)          # /updates/velmorant-daemon-channel.json
    publish_torrent(docroot, webserver_dir, version=1)    # /updates/velmorant-torrent-channel.json

Signatures: the tool signs every manifest with the loopback deployment's
test key (TEST_KEY, whose public half the deployment lists; NEXT_TEST_KEY is
the second listed key, for rotation), the signature served beside it at the
channel path plus ".sig". `key=` signs with another key file (`new_key`
makes one), `key=None` publishes unsigned (and removes a stale signature);
`signature(text, key)` gives the signature of any text (build/velmorant-sign),
to serve on one host with Origin.publish_for_host.

Faults, made after the tool published (the manifest then rewritten and
signed again by publish_manifest): `damage="short"` serves the archive cut
short (the manifest names the whole size and digest), `damage="wrong-digest"`
announces another digest, and overrides replace manifest keys (an
`expires_utc_string` already passed, say); `publish_endless(docroot,
PAYLOAD_CHANNEL)` makes a manifest that never ends (a sparse file of many
GiB); status faults and slow bodies per host come from the origin itself
(Origin.set_fault, origin.py fault), and a file served by one host alone from
Origin.publish_for_host.

Manifests (keys as the channels define them):
    payload: version_int, payload_url_string, payload_sha256_string,
             payload_size_int, extension_version_string, extension_build_int
    daemon:  version_int, payload_url_string, payload_sha256_string, payload_size_int
    both:    expires_utc_string (optional; read only with publisher keys)
    torrent: version, magnet, info_hash_hex, files [{path, sha256, size}]

CLI (for scripts), each printing the manifest it wrote as JSON:
    python3 tests/harness/channels.py build-payload --out DIR --app-version N
            [--extension-version V] [--extension-build B]
    python3 tests/harness/channels.py publish-payload --docroot D --release DIR --version N
            [--damage short|wrong-digest] [--key FILE | --unsigned]
    python3 tests/harness/channels.py publish-daemon --docroot D --file EXE --version N
            [--damage short|wrong-digest] [--key FILE | --unsigned]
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
DEMO_PAYLOAD = os.path.join(REPO, "demo", "payload")
BUILD = os.environ.get("VELMORANT_BUILD_DIR") or os.path.join(REPO, "build")
SIGN_TOOL = os.path.join(BUILD, "velmorant-sign")
PUBLISH_TOOL = os.path.join(BUILD, "velmorant-publish")
# The private halves of the two publisher keys the loopback deployment lists
# (deploy/loopback.json); test fixtures, never used anywhere else.
TEST_KEY = os.path.join(HARNESS, "publisher-test.key")
NEXT_TEST_KEY = os.path.join(HARNESS, "publisher-test-next.key")
ORIGIN_URL = "https://velmorant.test"
# Where the loopback deployment's first webserver.json points the updaters.
PAYLOAD_CHANNEL = "/updates/velmorant-node-channel.json"
DAEMON_CHANNEL = "/updates/velmorant-daemon-channel.json"
TORRENT_CHANNEL = "/updates/velmorant-torrent-channel.json"
ENDLESS_SIZE = 64 << 30


def _write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


def _docroot_path(docroot, url_path):
    if not url_path.startswith("/") or "/../" in url_path:
        raise ValueError("not an absolute URL path: %r" % url_path)
    return os.path.join(docroot, url_path.lstrip("/"))


def build_payload(out, app_version, extension_version="1.0.0", extension_build=1,
                  source=DEMO_PAYLOAD, files=None):
    """Makes the release folder out from source (the demo payload) with
    WEBSERVER/VERSION set to app_version and the extension's version and build
    set. files maps release paths to new contents (text or bytes), None
    deleting. Returns out."""
    if os.path.exists(out):
        shutil.rmtree(out)
    shutil.copytree(source, out, ignore=shutil.ignore_patterns("__pycache__"))
    changes = {
        "WEBSERVER/VERSION": "%d\n" % app_version,
        "browser_extension_submitter/velmorant_extension_version.json": json.dumps(
            {"extension_version_string": extension_version, "extension_build_int": extension_build},
            indent=2) + "\n",
    }
    manifest_path = os.path.join(out, "browser_extension_submitter", "manifest.json")
    with open(manifest_path) as f:
        ext_manifest = json.load(f)
    ext_manifest["version"] = extension_version
    changes["browser_extension_submitter/manifest.json"] = json.dumps(ext_manifest, indent=2) + "\n"
    changes.update(files or {})
    for rel, content in changes.items():
        path = os.path.join(out, rel)
        if content is None:
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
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


def publish_tool(*args):
    """Runs velmorant-publish; its standard output, or an error with its message."""
    result = subprocess.run([PUBLISH_TOOL, *args], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("velmorant-publish %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def _publish(command, source, docroot, version, channel, default_channel, key, allow_downgrade,
             damage=None, overrides=None):
    """Publishes with the tool into the tree of channel's folder and moves the
    manifest to channel's name when it is not the tool's (signature first).
    A publication with faults is made in a scratch tree first and moved in
    (file, then the manifest signed again), so no reader ever sees the sound
    one. Returns the manifest."""
    url_dir = os.path.dirname(channel)
    tree = _docroot_path(docroot, url_dir)
    faulty = damage is not None or bool(overrides)
    with tempfile.TemporaryDirectory(prefix="velmorant-publish-") as scratch:
        out = os.path.join(scratch, "tree") if faulty else tree
        args = [command, source, "-version", str(version), "-out", out,
                "-base-url", ORIGIN_URL + url_dir]
        args += ["-unsigned"] if key is None else ["-key", key]
        if allow_downgrade:
            args.append("-allow-downgrade")
        publish_tool(*args)
        written = os.path.join(out, os.path.basename(default_channel))
        manifest = _read_json(written)
        if faulty:
            announced = manifest.get("payload_url_string", "")[len(ORIGIN_URL + url_dir) + 1:]
            if damage == "short":
                with open(os.path.join(out, announced), "rb") as f:
                    data = f.read()
                _write_atomic(os.path.join(out, announced), data[:max(len(data) - 100, 0)])
            elif damage == "wrong-digest":
                overrides = dict(overrides or {}, payload_sha256_string=hashlib.sha256(
                    b"not the published file").hexdigest())
            elif damage is not None:
                raise ValueError("unknown damage %r" % damage)
            if announced:
                target = os.path.join(tree, announced)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(out, announced), target + ".new")
                os.chmod(target + ".new", 0o644)
                os.replace(target + ".new", target)
            manifest.update(overrides or {})
            return publish_manifest(docroot, manifest, channel, key)
    target = _docroot_path(docroot, channel)
    if written != target:
        if os.path.exists(written + ".sig"):
            os.replace(written + ".sig", target + ".sig")
        elif os.path.exists(target + ".sig"):
            os.remove(target + ".sig")
        os.replace(written, target)
    return manifest


def _read_json(path):
    with open(path) as f:
        return json.load(f)


def publish_payload(docroot, release, version, extension_version=None, extension_build=None,
                    channel=PAYLOAD_CHANNEL, damage=None, key=TEST_KEY, allow_downgrade=False,
                    **overrides):
    """velmorant-publish payload: release (a folder with WEBSERVER/ and
    browser_extension_submitter/) packed and served under payloads/v<version>/
    beside the channel, announced on it and signed by key (None: unsigned).
    extension_version / extension_build and overrides replace manifest keys;
    damage: "short" or "wrong-digest". Returns the manifest."""
    if extension_version is not None:
        overrides["extension_version_string"] = extension_version
    if extension_build is not None:
        overrides["extension_build_int"] = extension_build
    return _publish("payload", release, docroot, version, channel, PAYLOAD_CHANNEL, key,
                    allow_downgrade, damage, overrides)


def publish_daemon(docroot, executable, version, channel=DAEMON_CHANNEL, damage=None, key=TEST_KEY,
                   allow_downgrade=False, **overrides):
    """velmorant-publish daemon: the executable served under daemon/v<version>/
    beside the channel, announced on it, signed by key (None: unsigned).
    Returns the manifest."""
    return _publish("daemon", executable, docroot, version, channel, DAEMON_CHANNEL, key,
                    allow_downgrade, damage, overrides)


def publish_torrent(docroot, webserver_dir, version, channel=TORRENT_CHANNEL, key=TEST_KEY):
    """velmorant-publish torrent: the metainfo of webserver_dir (a folder named
    WEBSERVER) under torrent/v<version>/ beside the channel, and the channel
    manifest naming its magnet link and every file's digest. Returns
    (manifest, metainfo path)."""
    manifest = _publish("torrent", webserver_dir, docroot, version, channel, TORRENT_CHANNEL, key,
                        False)
    tree = _docroot_path(docroot, os.path.dirname(channel))
    return manifest, os.path.join(tree, "torrent", "v%d" % version, "WEBSERVER.torrent")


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


def main(argv=None):
    parser = argparse.ArgumentParser(description="Publish update channels on the loopback origin.")
    sub = parser.add_subparsers(dest="command", required=True)
    build = sub.add_parser("build-payload")
    build.add_argument("--out", required=True, help="the release folder to make")
    build.add_argument("--app-version", type=int, required=True)
    build.add_argument("--extension-version", default="1.0.0")
    build.add_argument("--extension-build", type=int, default=1)
    payload = sub.add_parser("publish-payload")
    payload.add_argument("--docroot", required=True)
    payload.add_argument("--release", required=True)
    payload.add_argument("--version", type=int, required=True)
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
    endless = sub.add_parser("endless")
    endless.add_argument("--docroot", required=True)
    endless.add_argument("--path", default=PAYLOAD_CHANNEL)
    args = parser.parse_args(argv)
    if args.command == "build-payload":
        build_payload(args.out, args.app_version, args.extension_version, args.extension_build)
        result = {"release": os.path.abspath(args.out)}
    elif args.command in ("publish-payload", "publish-daemon"):
        extra = {"key": None if args.unsigned else args.key}
        if args.command == "publish-payload":
            result = publish_payload(args.docroot, args.release, args.version, damage=args.damage,
                                     **extra)
        else:
            result = publish_daemon(args.docroot, args.file, args.version, damage=args.damage, **extra)
    else:
        publish_endless(args.docroot, args.path)
        result = {"path": args.path}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
