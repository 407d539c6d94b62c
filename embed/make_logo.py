#!/usr/bin/env python3
"""Renders logo.svg into logo.png, the installer window's logo, at twice the
window's 200 x 120 logo area so it stays sharp on high-density screens.
Needs rsvg-convert (Debian: librsvg2-bin) and the DejaVu fonts. Run it after
changing the drawing and commit both.

    embed/make_logo.py            # writes embed/logo.png beside this script
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    subprocess.run(["rsvg-convert", "--format=png", "--width=400", "--height=240",
                    "--output", os.path.join(HERE, "logo.png"), os.path.join(HERE, "logo.svg")],
                   check=True)


if __name__ == "__main__":
    main()
