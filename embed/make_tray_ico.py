#!/usr/bin/env python3
"""Renders tray.svg at the six tray sizes and writes tray.ico: an ICO whose
entries are all 32-bit PNG streams (16 to 256 pixels), which Qt's ICO reader
takes as they are. Needs rsvg-convert (Debian: librsvg2-bin).

    embed/make_tray_ico.py            # writes embed/tray.ico beside this script
"""
import os
import struct
import subprocess
import sys

SIZES = (16, 32, 48, 64, 128, 256)
HERE = os.path.dirname(os.path.abspath(__file__))


def render_png(svg, size):
    return subprocess.run(["rsvg-convert", "--format=png", "-w", str(size), "-h", str(size), svg],
                          check=True, capture_output=True).stdout


def png_is_rgba(png):
    # IHDR follows the 8-byte signature: length, type, width, height, depth, colour type.
    depth, colour = png[24], png[25]
    return png[12:16] == b"IHDR" and depth == 8 and colour == 6


def ico(pngs):
    """ICONDIR, one ICONDIRENTRY per image, then the PNG streams in order."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, data = b"", b""
    for size, png in pngs:
        side = 0 if size >= 256 else size  # 0 means 256 in a directory entry
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        data += png
    return header + entries + data


def main():
    svg = os.path.join(HERE, "tray.svg")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "tray.ico")
    pngs = []
    for size in SIZES:
        png = render_png(svg, size)
        if not png_is_rgba(png):
            sys.exit("make_tray_ico: %d px rendering is not 8-bit RGBA" % size)
        pngs.append((size, png))
    with open(out, "wb") as f:
        f.write(ico(pngs))
    print("%s: %d bytes" % (out, os.path.getsize(out)))


if __name__ == "__main__":
    main()
