#!/usr/bin/env python3
"""Draws the application icon at every size the program and its packages use.

Run from anywhere; writes beside this file:
  32x32.png, 128x128.png, 128x128@2x.png   the packaging and desktop icons
  icon.icns, icon.ico                      the other platforms' containers
  32x32.rgba                               the window's compiled-in default icon
                                           (32 x 32 RGBA, 4,096 bytes)
The mark: a rounded square in the brand's indigo holding a white plug with two
prongs. Edges are smoothed by drawing at 8 x 8 samples per pixel.
"""
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SAMPLES = 8
BACKGROUND = (0x3b, 0x3f, 0xd8)
FOREGROUND = (0xff, 0xff, 0xff)


def inside_rounded_box(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def coverage(u, v):
    """(background, mark) coverage of one point in unit coordinates."""
    if not inside_rounded_box(u, v, 0.02, 0.02, 0.98, 0.98, 0.22):
        return 0, 0
    mark = (inside_rounded_box(u, v, 0.27, 0.40, 0.73, 0.66, 0.08)     # plug body
            or inside_rounded_box(u, v, 0.35, 0.20, 0.43, 0.44, 0.03)  # left prong
            or inside_rounded_box(u, v, 0.57, 0.20, 0.65, 0.44, 0.03)  # right prong
            or inside_rounded_box(u, v, 0.45, 0.62, 0.55, 0.82, 0.03))  # cable
    return 1, 1 if mark else 0


def render(size):
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            fill = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    f, m = coverage((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    fill += f
                    mark += m
            total = SAMPLES * SAMPLES
            if fill == 0:
                pixels += bytes(4)
                continue
            share = mark / fill
            rgb = [round(b + (f - b) * share) for b, f in zip(BACKGROUND, FOREGROUND)]
            pixels += bytes(rgb + [round(255 * fill / total)])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in images)


def main():
    images = {size: render(size) for size in (32, 64, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in images.items()}
    (HERE / "32x32.rgba").write_bytes(images[32])
    (HERE / "32x32.png").write_bytes(pngs[32])
    (HERE / "128x128.png").write_bytes(pngs[128])
    (HERE / "128x128@2x.png").write_bytes(pngs[256])
    (HERE / "icon.icns").write_bytes(icns([(b"icp5", pngs[32]), (b"ic11", pngs[64]),
                                           (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic13", pngs[256])]))
    (HERE / "icon.ico").write_bytes(ico([(32, pngs[32]), (64, pngs[64]), (256, pngs[256])]))


if __name__ == "__main__":
    main()
