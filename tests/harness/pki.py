#!/usr/bin/env python3
"""Throwaway PKI for the loopback deployment.

Makes a test CA and one server certificate per loopback host name with the
openssl command line, in a directory that the loopback origin, the fault
server and the program under test share:

    ca.pem, ca.key                  the CA (trusted through SSL_CERT_FILE=ca.pem)
    <name>.pem, <name>.key          server certificate (SAN DNS:<name>) and key
    pki.json                        the names it was made for, written last

`wrong.velmorant.test` is there so that a test can serve a certificate for
the wrong name and see verification fail.

Usage: python3 tests/harness/pki.py DIR   (prints DIR; reuses a valid one)

Several test processes may call this at once: the check-and-create runs under
an flock on DIR.lock, and a new PKI is built in a temporary sibling directory
and renamed into place, so DIR is never seen half made.
"""

import fcntl
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

ORIGIN = "velmorant.test"
JAKARTA = "jakarta.velmorant.test"
MOSCOW = "moscow001.velmorant.test"
DISK_API = "disk-api.velmorant.test"
WRONG = "wrong.velmorant.test"

# host name -> loopback address; the order is the gateway table's.
HOSTS = {
    ORIGIN: "127.0.0.2",
    JAKARTA: "127.0.0.3",
    MOSCOW: "127.0.0.4",
    DISK_API: "127.0.0.5",
}
# The wrong-name certificate's name resolves to the origin's address, so a
# client that connects to it by name ends up at whatever serves 127.0.0.2.
HOSTS_FILE_ENTRIES = dict(HOSTS, **{WRONG: "127.0.0.2"})
CERT_NAMES = [ORIGIN, JAKARTA, MOSCOW, DISK_API, WRONG]

CA_DAYS = 1825
CERT_DAYS = 1095
# A PKI that expires within this margin is made anew rather than reused.
MIN_REMAINING_SECONDS = 30 * 86400

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_dir():
    return os.environ.get("VELMORANT_TEST_PKI") or os.path.join(REPO_ROOT, "build", "test-pki")


def cert_path(pki_dir, name):
    return os.path.join(pki_dir, name + ".pem")


def key_path(pki_dir, name):
    return os.path.join(pki_dir, name + ".key")


def ca_path(pki_dir):
    return os.path.join(pki_dir, "ca.pem")


def _openssl(args, cwd):
    proc = subprocess.run(["openssl"] + args, cwd=cwd, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed (%d): %s" % (args[0], proc.returncode, proc.stderr.strip()))
    return proc.stdout


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _build(pki_dir):
    """Makes the CA and every server certificate in pki_dir (an empty directory)."""
    # Own config files, so that nothing depends on the system's openssl.cnf.
    _write(os.path.join(pki_dir, "ca.cnf"), "\n".join([
        "[req]",
        "distinguished_name = dn",
        "prompt = no",
        "x509_extensions = v3_ca",
        "[dn]",
        "CN = Velmorant Loopback Test CA",
        "O = Velmorant tests",
        "[v3_ca]",
        "basicConstraints = critical, CA:TRUE",
        "keyUsage = critical, keyCertSign, cRLSign",
        "subjectKeyIdentifier = hash",
        "",
    ]))
    _openssl(["req", "-x509", "-new", "-config", "ca.cnf",
              "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "ca.key", "-out", "ca.pem", "-days", str(CA_DAYS), "-sha256"], pki_dir)
    for name in CERT_NAMES:
        cnf = name + ".cnf"
        _write(os.path.join(pki_dir, cnf), "\n".join([
            "[req]",
            "distinguished_name = dn",
            "prompt = no",
            "[dn]",
            "CN = " + name,
            "[v3_server]",
            "basicConstraints = critical, CA:FALSE",
            "keyUsage = critical, digitalSignature",
            "extendedKeyUsage = serverAuth",
            "subjectAltName = DNS:" + name,
            "subjectKeyIdentifier = hash",
            "authorityKeyIdentifier = keyid",
            "",
        ]))
        _openssl(["req", "-new", "-config", cnf,
                  "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".csr"], pki_dir)
        _openssl(["x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                  "-days", str(CERT_DAYS), "-sha256",
                  "-extfile", cnf, "-extensions", "v3_server", "-out", name + ".pem"], pki_dir)
        os.remove(os.path.join(pki_dir, name + ".csr"))
        os.remove(os.path.join(pki_dir, cnf))
    os.remove(os.path.join(pki_dir, "ca.cnf"))
    for entry in os.listdir(pki_dir):
        os.chmod(os.path.join(pki_dir, entry), 0o600 if entry.endswith(".key") else 0o644)
    _write(os.path.join(pki_dir, "pki.json"), json.dumps({"names": CERT_NAMES, "made": int(time.time())}))


def problem(pki_dir):
    """Why pki_dir cannot be reused, or None when it is valid and complete."""
    try:
        with open(os.path.join(pki_dir, "pki.json")) as f:
            names = json.load(f).get("names")
    except (OSError, ValueError, AttributeError) as e:
        return "no readable pki.json: %s" % e
    if names != CERT_NAMES:
        return "made for other names: %r" % (names,)
    for path in [ca_path(pki_dir), os.path.join(pki_dir, "ca.key")] + \
            [p for n in CERT_NAMES for p in (cert_path(pki_dir, n), key_path(pki_dir, n))]:
        if not os.path.isfile(path):
            return "missing " + os.path.basename(path)
    for name in CERT_NAMES:
        try:
            ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(
                cert_path(pki_dir, name), key_path(pki_dir, name))
        except (OSError, ssl.SSLError) as e:
            return "%s: key and certificate do not load as a pair: %s" % (name, e)
    # One call checks every chain, and that each certificate is still valid a
    # while from now (so a long test run never sees one expire).
    args = ["verify", "-CAfile", "ca.pem", "-attime", str(int(time.time()) + MIN_REMAINING_SECONDS)]
    proc = subprocess.run(["openssl"] + args + [n + ".pem" for n in CERT_NAMES],
                          cwd=pki_dir, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        return "openssl verify: " + (proc.stdout + proc.stderr).strip()
    return None


def ensure(pki_dir=None):
    """Returns the absolute path of a valid, complete PKI directory, making it if needed."""
    pki_dir = os.path.abspath(pki_dir or default_dir())
    parent = os.path.dirname(pki_dir)
    os.makedirs(parent, exist_ok=True)
    with open(pki_dir + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        why = problem(pki_dir) if os.path.exists(pki_dir) else "absent"
        if why is None:
            return pki_dir
        tmp = tempfile.mkdtemp(prefix="." + os.path.basename(pki_dir) + ".new.", dir=parent)
        try:
            _build(tmp)
            os.chmod(tmp, 0o755)
            if os.path.lexists(pki_dir):
                stale = tempfile.mkdtemp(prefix="." + os.path.basename(pki_dir) + ".stale.", dir=parent)
                os.rename(pki_dir, os.path.join(stale, "old"))
                shutil.rmtree(stale, ignore_errors=True)
            os.rename(tmp, pki_dir)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
        if why != "absent":
            print("pki: made anew in %s (%s)" % (pki_dir, why), file=sys.stderr)
        return pki_dir


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print("usage: pki.py [DIR]   (default: $VELMORANT_TEST_PKI or <repo>/build/test-pki)", file=sys.stderr)
        return 2
    print(ensure(argv[1] if len(argv) == 2 else None))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
