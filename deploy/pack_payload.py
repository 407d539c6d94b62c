#!/usr/bin/env python3
"""Packs a payload tree into a ZIP archive deterministically: entries in sorted
order, fixed times, Unix permission bits recorded, so the same tree always
gives the same bytes (and the same digest embedded in the executable)."""
import os
import stat
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def add_entry(zf, arcname, mode, data=None):
    info = zipfile.ZipInfo(arcname, date_time=FIXED_TIME)
    info.create_system = 3  # Unix, so the permission bits are honoured
    info.external_attr = (mode & 0xFFFF) << 16
    if data is None:
        info.external_attr |= 0x10  # MS-DOS directory flag
        zf.writestr(info, b"")
    else:
        info.compress_type = zipfile.ZIP_DEFLATED
        zf.writestr(info, data)


def pack(src, out):
    """Packs the tree src into the archive out (written whole, then renamed)."""
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as zf:
        for root, dirs, files in os.walk(src):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            rel_root = os.path.relpath(root, src)
            if rel_root != ".":
                add_entry(zf, rel_root.replace(os.sep, "/") + "/", stat.S_IFDIR | 0o755)
            for name in sorted(files):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                # Only the execute bits are taken from the tree; the rest is fixed.
                mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
                with open(path, "rb") as f:
                    add_entry(zf, rel, stat.S_IFREG | mode, f.read())
    os.replace(tmp, out)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: pack_payload.py SOURCE_DIR OUT_ZIP")
    pack(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
