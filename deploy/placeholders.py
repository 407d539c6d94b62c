#!/usr/bin/env python3
"""placeholders.py DEPLOYMENT.json

Prints what in a deployment file is still a placeholder, one line each, and
nothing when it holds real values: host names under the reserved domains
(.example, .invalid, .test, .localhost, example.com/.net/.org), addresses of
the documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) and
all-zero digests. The build refuses to package such a deployment unless told
that it is meant (the tests and the demo). Exit status 0 either way; 2 when
the file cannot be read.
"""
import ipaddress
import json
import sys
import urllib.parse

RESERVED_SUFFIXES = (".example", ".invalid", ".test", ".localhost",
                     ".example.com", ".example.net", ".example.org")
RESERVED_NAMES = ("example", "invalid", "test", "localhost",
                  "example.com", "example.net", "example.org")
DOCUMENTATION_NETWORKS = [ipaddress.ip_network(n) for n in
                          ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")]


def placeholder_host(host):
    host = host.lower().rstrip(".")
    if host in RESERVED_NAMES or host.endswith(RESERVED_SUFFIXES):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return any(address in n for n in DOCUMENTATION_NETWORKS)


def walk(value, key=""):
    """(key, text) for every text in the document, lists under their key."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from walk(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v, key)
    elif isinstance(value, str):
        yield key, value


def placeholders(doc):
    hosts, digests = set(), 0
    for key, text in walk(doc):
        if "sha256" in key:
            if text and set(text) == {"0"}:
                digests += 1
        elif key in ("host", "ipv4") or key == "public_disk_api_host":
            if placeholder_host(text):
                hosts.add(text)
        elif "://" in text:
            host = urllib.parse.urlsplit(text).hostname or ""
            if placeholder_host(host):
                hosts.add(host)
    found = []
    if hosts:
        found.append("placeholder hosts: " + ", ".join(sorted(hosts)))
    if digests:
        found.append("%d all-zero SHA-256 digests" % digests)
    return found


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: placeholders.py DEPLOYMENT.json\n")
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write("placeholders.py: %s: %s\n" % (sys.argv[1], e))
        return 2
    for line in placeholders(doc):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
