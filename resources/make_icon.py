#!/usr/bin/env python3
"""Draws the launcher's desktop icon from the splash artwork: a 256 by 256
RGBA PNG, the splash's moon, sky and mountains (a 128 by 128 cut of the
picture make_splash.py draws without its title, doubled pixel for pixel to
keep its blocky look) under a gold V in the title's lettering, with rounded
corners.

    python3 resources/make_icon.py resources/vandrel-launcher.png
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_splash  # noqa: E402

CUT_X, CUT_Y, CUT = 300, 8, 128  # the cut of the splash: moon and ridges
SIZE = 2 * CUT
CORNER = 36                        # radius of the rounded corners


def draw():
    splash = make_splash.draw(title="")
    px = [[splash[CUT_Y + y // 2][CUT_X + x // 2] for x in range(SIZE)] for y in range(SIZE)]
    # The V of the title, 20 pixels per block.
    make_splash.draw_text(px, "V", 36, 76, 20, 8)
    return px


def alpha(x, y):
    """255 inside the rounded square, 0 outside."""
    cx = min(max(x, CORNER), SIZE - 1 - CORNER)
    cy = min(max(y, CORNER), SIZE - 1 - CORNER)
    return 255 if (x - cx) ** 2 + (y - cy) ** 2 <= CORNER * CORNER else 0


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "vandrel-launcher.png"
    with open(out, "wb") as f:
        f.write(make_splash.png(draw(), alpha))


if __name__ == "__main__":
    main()
