#!/usr/bin/env python3
"""Draws the shared images of the sign-in windows (skin/common/) from simple shapes.

Only the standard library: shapes are tested per sub-sample (4 x 4 per pixel) and the
coverage becomes the alpha of a PNG written with zlib. Run it from anywhere; it rewrites the
files it owns:

    python3 tools/make_skin_images.py
"""

import math
import os
import struct
import zlib

SKIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "skin", "common")

ACCENT = (0x3F, 0xD1, 0xBE)
WHITE = (0xFF, 0xFF, 0xFF)
GREY = (0x99, 0x99, 0x99)
DARK = (0x33, 0x33, 0x33)
SAMPLES = 4


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, straight (not premultiplied) alpha."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, layers):
    """layers: (colour, inside(x, y) -> bool) painted in order, each over the ones before."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = a = 0.0
            for colour, inside in layers:
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                            hits += 1
                cover = hits / (SAMPLES * SAMPLES)
                if cover == 0:
                    continue
                # "Over" with straight alpha.
                out_a = cover + a * (1 - cover)
                r = (colour[0] * cover + r * a * (1 - cover)) / out_a
                g = (colour[1] * cover + g * a * (1 - cover)) / out_a
                b = (colour[2] * cover + b * a * (1 - cover)) / out_a
                a = out_a
            row.append((round(r), round(g), round(b), round(a * 255)))
        rows.append(row)
    return rows


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside


def circle(cx, cy, radius):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def segment(x0, y0, x1, y1, half_width):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width
    return inside


def arc(cx, cy, radius, half_width, start_deg, end_deg):
    """A stroked arc, angles in degrees clockwise from the positive x axis (y grows down)."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - radius) > half_width:
            return False
        angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return start_deg <= angle <= end_deg
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, *holes):
    return lambda x, y: shape(x, y) and not any(h(x, y) for h in holes)


def umbrella(size, cx, top, colour):
    """The mark: an umbrella, its canopy scalloped at the rim, with a hooked handle."""
    s = size / 64.0
    radius = 21 * s
    rim = top + radius
    canopy = lambda x, y: y <= rim and (x - cx) ** 2 + (y - rim) ** 2 <= radius * radius
    scallop_r = radius / 3
    scallops = [circle(cx + (i * 2 - 2) * scallop_r, rim + 0.2 * s, scallop_r) for i in range(3)]
    shaft = segment(cx, rim - 1 * s, cx, rim + 14 * s, 2.1 * s)
    hook = arc(cx - 4.5 * s, rim + 14 * s, 4.5 * s, 2.1 * s, 0, 180)
    tip = segment(cx, top - 3 * s, cx, top + 1 * s, 1.8 * s)
    return (colour, union(minus(canopy, *scallops), shaft, hook, tip))


def logo(size):
    background = (ACCENT, rounded_rect(0, 0, size, size, size * 0.22))
    return render(size, size, [background, umbrella(size, size / 2, size * 0.2, WHITE)])


def cross(size, colour, arm, half_width):
    c = size / 2
    shape = union(segment(c - arm, c - arm, c + arm, c + arm, half_width),
                  segment(c - arm, c + arm, c + arm, c - arm, half_width))
    return render(size, size, [(colour, shape)])


def update_mark(size):
    c = size / 2
    arrow = union(segment(c, c - size * 0.22, c, c + size * 0.2, size * 0.05),
                  segment(c, c - size * 0.22, c - size * 0.16, c - size * 0.06, size * 0.05),
                  segment(c, c - size * 0.22, c + size * 0.16, c - size * 0.06, size * 0.05))
    return render(size, size, [(ACCENT, circle(c, c, size / 2)), (WHITE, arrow)])


def main():
    os.makedirs(SKIN, exist_ok=True)
    images = {
        "logo.png": (64, logo(64)),
        "logo_small.png": (20, logo(20)),
        "close_dark.png": (40, cross(40, GREY, 5, 0.8)),
        "close_dark_hot.png": (40, cross(40, DARK, 5, 0.8)),
        "update.png": (56, update_mark(56)),
    }
    for name, (size, pixels) in images.items():
        write_png(os.path.join(SKIN, name), size, size, pixels)
        print(os.path.join("skin", "common", name))


if __name__ == "__main__":
    main()
