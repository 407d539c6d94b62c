#!/usr/bin/env python3
"""Turns one deployment settings file into the C++ translation unit that the
executable of that deployment links.

With --payload, the entry named by "built_payload_entry" in every platform set
of the bootstrap list gets the digest, size and download URLs of the payload
archive the build just packed, so the two always match.
"""
import argparse
import base64
import binascii
import hashlib
import json
import os
import sys


def dependency_urls(hosts, sha256, filename):
    path = f"/updates/dependencies/{sha256}/{filename}"
    return [f"https://{h['host']}{path}" for h in hosts] + [f"https://{h['ipv4']}{path}" for h in hosts]


def fill_built_payload(settings, payload_path):
    entry_name = settings.get("built_payload_entry")
    if not entry_name:
        sys.exit("generate.py: --payload given but the settings name no built_payload_entry")
    with open(payload_path, "rb") as f:
        data = f.read()
    sha256 = hashlib.sha256(data).hexdigest()
    boot = settings["bootstrap_dependencies"]
    for platform, entries in boot.items():
        if not isinstance(entries, dict) or entry_name not in entries:
            continue
        entry = entries[entry_name]
        urls = dependency_urls(settings["gateway_hosts"], sha256, entry["filename_string"])
        entry["sha256_string"] = sha256
        entry["size_int"] = len(data)
        entry["url_string"] = urls[0]
        entry["urls_list"] = urls


def publisher_keys(settings):
    """The publisher keys, each checked to be base64 of a raw Ed25519 public
    key (32 bytes): a mistyped key would otherwise refuse every update."""
    keys = settings.get("publisher_keys_list") or []
    for key in keys:
        try:
            raw = base64.b64decode(key, validate=True)
        except (binascii.Error, TypeError):
            sys.exit(f"generate.py: publisher key {key!r} is not base64")
        if len(raw) != 32:
            sys.exit(f"generate.py: publisher key {key!r} is {len(raw)} bytes, want 32")
    return keys


def cpp_string(text):
    """A C++ raw string literal whose delimiter does not occur in the text."""
    delim = "json"
    n = 0
    while f"){delim}\"" in text:
        n += 1
        delim = f"json{n}"
    return f'R"{delim}({text}){delim}"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settings", required=True)
    ap.add_argument("--payload")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    with open(args.settings, encoding="utf-8") as f:
        settings = json.load(f)
    if args.payload:
        fill_built_payload(settings, args.payload)

    hosts = {h["role"]: h for h in settings["gateway_hosts"]}
    for role in ("origin", "jakarta", "moscow001"):
        if role not in hosts:
            sys.exit(f"generate.py: gateway_hosts lacks the {role} row")

    def host_row(role):
        h = hosts[role]
        return f'GatewayHost{{"{role}", "{h["host"]}", "{h["ipv4"]}"}}'

    boot = json.dumps(settings["bootstrap_dependencies"], indent=2, ensure_ascii=False)
    tools = json.dumps(settings["tool_dependencies"], indent=2, ensure_ascii=False)
    keys = publisher_keys(settings)
    key_array = ""
    key_span = "{}"
    if keys:
        key_array = "static constexpr std::string_view kPublisherKeys[] = {%s};\n\n" % ", ".join(
            f'"{k}"' for k in keys)
        key_span = "kPublisherKeys"
    source = f"""// Generated from {os.path.basename(args.settings)} by deploy/generate.py; do not edit.
#include "deploy/deployment.h"

namespace velmorant::deploy {{

{key_array}const Deployment& current() {{
  static constexpr Deployment deployment{{
      "{settings["deployment_name"]}",
      {host_row("origin")},
      {host_row("jakarta")},
      {host_row("moscow001")},
      "{settings["public_disk_api_host"]}",
      "{settings["product_site"]}",
      {cpp_string(boot)},
      {cpp_string(tools)},
      {key_span},
      {"true" if settings.get("test_hooks_bool", False) else "false"},
  }};
  return deployment;
}}

}}  // namespace velmorant::deploy
"""
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(source)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
