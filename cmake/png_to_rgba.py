#!/usr/bin/env python3
"""Decodes an 8-bit RGBA, non-interlaced PNG into raw RGBA rows (top to bottom)
and checks its size. Used by the build to place the window icon in the program.
Usage: png_to_rgba.py INPUT.png OUTPUT.rgba WIDTH HEIGHT [EDGE...]
With EDGEs (a square image only), the output is the image scaled to each
EDGE x EDGE in turn, one after the other, instead of the image itself: the
program then carries its icon at the sizes windows offer and scales nothing
when it starts.
"""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError("expected 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def halve(edge, pixels):
    """A square RGBA image of even `edge` at half the size: each pixel the
    mean of four, weighted by alpha so transparent pixels lend no colour."""
    half, out = edge // 2, bytearray(edge * edge)
    for y in range(half):
        top, bottom = 2 * y * edge * 4, (2 * y + 1) * edge * 4
        for x in range(half):
            quad = (top + 8 * x, top + 8 * x + 4, bottom + 8 * x, bottom + 8 * x + 4)
            alpha = sum(pixels[i + 3] for i in quad)
            o = (y * half + x) * 4
            for c in range(3):
                weighted = sum(pixels[i + c] * pixels[i + 3] for i in quad)
                out[o + c] = (weighted + alpha // 2) // alpha if alpha else 0
            out[o + 3] = (alpha + 2) // 4
    return bytes(out[:half * half * 4])


def area_scale(edge, pixels, target):
    """A square RGBA image scaled down to `target` by area averaging (alpha
    weighted), for sizes that are not a halving of another."""
    ratio = edge / target
    spans = []
    for t in range(target):
        start, end = t * ratio, (t + 1) * ratio
        spans.append([(s, min(end, s + 1) - max(start, s)) for s in range(int(start), min(edge, int(-(-end // 1))))])
    out = bytearray(target * target * 4)
    for ty in range(target):
        for tx in range(target):
            acc, alpha, area = [0.0, 0.0, 0.0], 0.0, 0.0
            for sy, wy in spans[ty]:
                row = sy * edge
                for sx, wx in spans[tx]:
                    w = wy * wx
                    i = (row + sx) * 4
                    a = pixels[i + 3] * w
                    alpha += a
                    area += w
                    for c in range(3):
                        acc[c] += pixels[i + c] * a
            o = (ty * target + tx) * 4
            for c in range(3):
                out[o + c] = min(255, round(acc[c] / alpha)) if alpha else 0
            out[o + 3] = min(255, round(alpha / area))
    return bytes(out)


def scaled(edge, pixels, target):
    """The image at `target` x `target`: halved while that does not pass the
    size, then area averaged the rest of the way when a step remains."""
    while edge % 2 == 0 and edge // 2 >= target:
        pixels, edge = halve(edge, pixels), edge // 2
    return pixels if edge == target else area_scale(edge, pixels, target)


def main():
    src, dst, want_w, want_h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    edges = [int(e) for e in sys.argv[5:]]
    with open(src, "rb") as f:
        width, height, pixels = decode(f.read())
    if (width, height) != (want_w, want_h):
        sys.exit(f"{src}: {width}x{height}, expected {want_w}x{want_h}")
    if edges and (width != height or any(e <= 0 or e > width for e in edges)):
        sys.exit(f"{src}: sizes {edges} need a square image at least that large")
    with open(dst, "wb") as f:
        if not edges:
            f.write(pixels)
        for edge in edges:
            f.write(scaled(width, pixels, edge))


if __name__ == "__main__":
    main()
