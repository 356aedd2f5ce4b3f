#!/usr/bin/env python3
"""Draws the launcher's splash artwork: a 480 by 300 RGBA PNG (8 bits per
channel, colour type 6) of our own making, written with the standard library
only (zlib for the compressed stream).

    python3 resources/make_splash.py resources/splash.png

The picture: a night sky fading from deep blue to violet, stars, two ranges
of mountains, a lake that mirrors the sky, and the word VANDREL in a blocky
lettering. The lower band (rows 225 to 299), where the launcher draws its
status lines and progress bar, is kept dark and plain so that white text
reads well. Every pixel is opaque (alpha 255).
"""
import math
import struct
import sys
import zlib

W, H = 480, 300

# 5 by 7 block letters for the title.
LETTERS = {
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def ridge(x, base, amp, seed):
    """Height of a mountain range at column x: a sum of a few sines."""
    y = base
    for k, (f, p) in enumerate(((0.011, 0.3), (0.027, 1.7), (0.061, 4.1))):
        y -= amp / (k + 1) * (0.5 + 0.5 * math.sin(x * f * (1 + seed * 0.13) + p + seed))
    return y


def star_at(x, y):
    """A deterministic sprinkle of stars (a small integer hash)."""
    h = (x * 73856093) ^ (y * 19349663) ^ 0x5bd1e995
    h &= 0xFFFFFFFF
    h = ((h >> 13) ^ h) * 1274126177 & 0xFFFFFFFF
    return h % 997 == 0


def draw(title="VANDREL"):
    px = [[(0, 0, 0)] * W for _ in range(H)]
    sky_top, sky_low = (10, 14, 48), (92, 46, 110)
    horizon = 170
    for y in range(H):
        for x in range(W):
            if y < horizon:
                c = mix(sky_top, sky_low, y / horizon)
                if star_at(x, y) and y < 130:
                    c = (235, 235, 255)
            else:
                # The lake mirrors the sky, darker.
                m = horizon - (y - horizon)
                c = mix(sky_top, sky_low, max(m, 0) / horizon)
                c = tuple(v * 2 // 3 for v in c)
            px[y][x] = c
    # A moon with a soft glow.
    mx, my, mr = 390, 55, 18
    for y in range(0, horizon):
        for x in range(320, 460):
            d = math.hypot(x - mx, y - my)
            if d <= mr:
                px[y][x] = (240, 236, 210)
            elif d <= mr + 14:
                t = (d - mr) / 14
                px[y][x] = mix((170, 150, 170), px[y][x], t)
    # Far range (violet) and near range (dark), with their reflections.
    for x in range(W):
        far = int(ridge(x, 150, 70, 1))
        near = int(ridge(x, 172, 45, 2))
        for y in range(max(far, 0), horizon):
            px[y][x] = mix((60, 40, 90), (40, 30, 70), (y - far) / max(horizon - far, 1))
        for y in range(max(near, 0), horizon):
            px[y][x] = (22, 18, 40)
        for y in range(horizon, min(horizon + (horizon - far) // 2, H)):
            px[y][x] = mix(px[y][x], (40, 30, 70), 0.5)
        for y in range(horizon, min(horizon + (horizon - near) // 2, H)):
            px[y][x] = mix(px[y][x], (16, 14, 30), 0.6)
    # Ripples on the lake.
    for y in range(horizon + 4, 225, 6):
        for x in range(W):
            if (x // 9 + y) % 5 == 0:
                px[y][x] = mix(px[y][x], (120, 110, 160), 0.35)
    # The dark band under the status text.
    for y in range(225, H):
        t = (y - 225) / (H - 225)
        for x in range(W):
            px[y][x] = mix((14, 12, 26), (4, 4, 8), t)
    # The title, with a drop shadow.
    if title:
        scale = 6
        tw = len(title) * 6 * scale - scale
        draw_text(px, title, (W - tw) // 2, 40, scale, 3)
    return px


def draw_text(px, text, tx, ty, scale, shadow):
    """Draws text in the block letters at (tx, ty), each block scale pixels,
    in gold over a dark drop shadow shadow pixels down and right."""
    for dx, dy, col in ((shadow, shadow, (8, 6, 20)), (0, 0, None)):
        for i, ch in enumerate(text):
            rows = LETTERS[ch]
            for r, line in enumerate(rows):
                for c, bit in enumerate(line):
                    if bit != "1":
                        continue
                    for yy in range(scale):
                        for xx in range(scale):
                            x = tx + (i * 6 + c) * scale + xx + dx
                            y = ty + r * scale + yy + dy
                            if col is None:
                                # Gold, lighter towards the top of each letter.
                                colr = mix((255, 226, 140), (214, 150, 48), (r * scale + yy) / (7 * scale))
                            else:
                                colr = col
                            px[y][x] = colr


def png(px, alpha=None):
    """The RGBA PNG of the rows of (r, g, b) pixels px; alpha(x, y) gives
    each pixel's alpha (default: opaque)."""
    raw = bytearray()
    for y, row in enumerate(px):
        raw.append(0)  # filter type None
        for x, (r, g, b) in enumerate(row):
            raw += bytes((r, g, b, alpha(x, y) if alpha else 255))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", len(px[0]), len(px), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "splash.png"
    with open(out, "wb") as f:
        f.write(png(draw()))


if __name__ == "__main__":
    main()
