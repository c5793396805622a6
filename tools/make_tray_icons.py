#!/usr/bin/env python3
"""Draws the tray status icons into icons/: icon-normal.ico, icon-done.ico, icon-danger.ico and
icon-warning.ico. Each holds the mark of the application icon (a ring with a tail on a rounded square)
in its status colour, at 16, 24, 32 and 48 pixels as 32-bit BMP images and at 64 pixels as PNG.
Run it from anywhere: python3 tools/make_tray_icons.py"""

import math
import os
import struct
import zlib

# Background colour at the top and at the bottom of the square, per status.
STATUSES = {
    "normal": ((30, 150, 160), (40, 110, 200)),
    "done": ((46, 170, 90), (30, 130, 70)),
    "danger": ((225, 70, 60), (180, 40, 40)),
    "warning": ((240, 170, 50), (215, 130, 20)),
}
BMP_SIZES = (16, 24, 32, 48)
PNG_SIZE = 64


def coverage(distance):
    return min(max(0.5 - distance, 0.0), 1.0)


def draw(size, top, bottom):
    """RGBA rows from the top; the shapes of the application icon, scaled from its 256-pixel design."""
    scale = size / 256.0
    c, half, radius = size / 2.0, size / 2.0 - 8.0 * scale, 56.0 * scale
    out = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            qx, qy = abs(px - c) - (half - radius), abs(py - c) - (half - radius)
            outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
            box = outside + min(max(qx, qy), 0.0) - radius
            ring = abs(math.hypot(px - c, py - c + 6.0 * scale) - 66.0 * scale) - 13.0 * scale
            t = min(max(((px - 150.0 * scale) + (py - 150.0 * scale)) / (2.0 * 46.0 * scale), 0.0), 1.0)
            tail = math.hypot(px - (150.0 + 46.0 * t) * scale, py - (150.0 + 46.0 * t) * scale) - 13.0 * scale
            shape = coverage(box)
            mark = max(coverage(ring), coverage(tail)) * shape
            g = y / size
            rgb = [round((a * (1 - g) + b * g) * (1 - mark) + 255 * mark) for a, b in zip(top, bottom)]
            i = (y * size + x) * 4
            out[i:i + 4] = bytes(rgb + [round(255 * shape)])
    return bytes(out)


def png(size, rgba):
    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(size, rgba):
    """A 32-bit DIB as ICO files hold it: bottom-up BGRA rows, double height, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all zero: the alpha channel decides
    return header + b"".join(rows) + mask


def ico(images):
    """images: (size, payload) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, payload in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(payload), offset + len(body))
        body += payload
    return out + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(os.path.dirname(here), "icons")
    os.makedirs(target, exist_ok=True)
    for status, (top, bottom) in STATUSES.items():
        images = [(s, bmp(s, draw(s, top, bottom))) for s in BMP_SIZES]
        images.append((PNG_SIZE, png(PNG_SIZE, draw(PNG_SIZE, top, bottom))))
        with open(os.path.join(target, f"icon-{status}.ico"), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main()
