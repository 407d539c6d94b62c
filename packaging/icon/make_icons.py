#!/usr/bin/env python3
"""Renders velmorant.svg into the macOS bundle's icon, packaging/macos/Velmorant.icns,
at every size Finder and the Dock ask for (16 to 1024 pixels). Needs
rsvg-convert (Debian: librsvg2-bin) and png2icns (Debian: icnsutils). Run it
after changing the drawing and commit both. Linux installs the SVG itself.

    packaging/icon/make_icons.py
"""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 32, 48, 128, 256, 512, 1024)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pngs = []
        for size in SIZES:
            png = os.path.join(tmp, f"{size}.png")
            subprocess.run(["rsvg-convert", "--format=png", f"--width={size}", f"--height={size}",
                            "--output", png, os.path.join(HERE, "velmorant.svg")], check=True)
            pngs.append(png)
        icns = os.path.join(HERE, "..", "macos", "Velmorant.icns")
        subprocess.run(["png2icns", icns, *pngs], check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
