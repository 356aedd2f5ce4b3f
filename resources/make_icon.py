#!/usr/bin/env python3
"""Draws the launcher's desktop icon from the splash artwork: a 256 by 256
RGBA PNG, the splash's moon, sky and mountains (a 128 by 128 cut of the
picture make_splash.py draws, doubled pixel for pixel to keep its blocky
look) under a gold V in the title's lettering (the title itself left out), with rounded corners.

    python3 resources/make_icon.py resources/vandrel-launcher.png
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_splash  # noqa: E402

CUT_X, CUT_Y, CUT = 300, 8, 128  # the cut of the splash: moon and ridges
SIZE = 2 * CUT
CORNER = 36                        # radius of the rounded corners


def draw():
    # The splash without its title (blank letters), then the V alone.
    letters = make_splash.LETTERS
    make_splash.LETTERS = {k: ["00000"] * 7 for k in letters}
    try:
        splash = make_splash.draw()
    finally:
        make_splash.LETTERS = letters
    px = [[splash[CUT_Y + y // 2][CUT_X + x // 2] for x in range(SIZE)] for y in range(SIZE)]
    # The V of the title, 20 pixels per block, with its drop shadow.
    rows, scale = make_splash.LETTERS["V"], 20
    ox, oy = 36, 76
    for dx, dy, shadow in ((8, 8, True), (0, 0, False)):
        for r, line in enumerate(rows):
            for c, bit in enumerate(line):
                if bit != "1":
                    continue
                for yy in range(scale):
                    for xx in range(scale):
                        if shadow:
                            colr = (8, 6, 20)
                        else:
                            colr = make_splash.mix((255, 226, 140), (214, 150, 48),
                                                   (r * scale + yy) / (7 * scale))
                        px[oy + r * scale + yy + dy][ox + c * scale + xx + dx] = colr
    return px


def alpha(x, y):
    """255 inside the rounded square, 0 outside."""
    cx = min(max(x, CORNER), SIZE - 1 - CORNER)
    cy = min(max(y, CORNER), SIZE - 1 - CORNER)
    return 255 if (x - cx) ** 2 + (y - cy) ** 2 <= CORNER * CORNER else 0


def png(px):
    raw = bytearray()
    for y, row in enumerate(px):
        raw.append(0)  # filter type None
        for x, (r, g, b) in enumerate(row):
            raw += bytes((r, g, b, alpha(x, y)))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "vandrel-launcher.png"
    with open(out, "wb") as f:
        f.write(png(draw()))


if __name__ == "__main__":
    main()
