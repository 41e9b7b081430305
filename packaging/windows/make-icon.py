#!/usr/bin/env python3
"""Draws the programs' icon and writes it as a Windows .ico file:

    make-icon.py OUT.ico

A rounded blue square with a white ring and a dot in its centre, drawn at 16, 24, 32, 48 and 256
pixels (4x4 supersampled for smooth edges), each image stored as a PNG entry (Windows Vista and
later read PNG entries of any size)."""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
SAMPLES = 4
TOP = (0x2f, 0x7d, 0xf6)
BOTTOM = (0x1a, 0x4f, 0xb8)


def coverage(size, x, y):
    """(square, white) coverage of pixel (x, y) in 0..1: the rounded square and, inside it, the
    ring and the dot."""
    inside = white = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            # Sample position in units of the image: -1..1 both ways.
            u = ((x + (sx + 0.5) / SAMPLES) / size) * 2 - 1
            v = ((y + (sy + 0.5) / SAMPLES) / size) * 2 - 1
            r = 0.38  # the square's corner radius
            dx = max(abs(u) - (0.96 - r), 0.0)
            dy = max(abs(v) - (0.96 - r), 0.0)
            if dx * dx + dy * dy > r * r:
                continue
            inside += 1
            d = (u * u + v * v) ** 0.5
            if 0.42 <= d <= 0.66 or d <= 0.16:
                white += 1
    n = SAMPLES * SAMPLES
    return inside / n, white / n


def image(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # PNG filter type: none
        t = y / max(size - 1, 1)
        base = [round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)]
        for x in range(size):
            a, w = coverage(size, x, y)
            if a == 0:
                row += b"\0\0\0\0"
                continue
            mix = w / a  # the white part of what is covered
            rgb = [round(c + (255 - c) * mix) for c in base]
            row += bytes(rgb) + bytes([round(255 * a)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(image(size), 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        dim = 0 if s >= 256 else s  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico(SIZES))
