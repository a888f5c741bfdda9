#!/usr/bin/env python3
"""Writes the server's icons as small PNG pictures (32 by 32, RGBA).

  resources/icon300.png  a window with lines (Log, Statistics)
  resources/icon301.png  a gear wheel (Options)
  resources/icon302.png  a loudspeaker (Broadcast)
  resources/icon303.png  a power sign (Quit)
  resources/icon304.png  a circular arrow (Reload)
  resources/icon1001.png a speech balloon (the broadcast dialog)
  resources/icon1002.png a warning triangle (the quit dialog)

The pictures are drawn from shapes in this script alone, so running it again
gives the same bytes. Usage: scripts/make_icons.py [OUTPUT_FOLDER].
"""
import math
import os
import struct
import sys
import zlib

SIZE = 32


def png(pixels):
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(inside, colour):
    """Pixels coloured where inside(x, y) holds (sampled 4x4 for soft edges)."""
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4)
                       for i in range(4) for j in range(4))
            r, g, b = colour(x, y)
            row.append((r, g, b, round(255 * hits / 16)))
        rows.append(row)
    return rows


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 <= math.hypot(x - cx, y - cy) <= r1


def log_window(x, y):
    frame = 3 <= x <= 29 and 5 <= y <= 27
    hollow = 5 <= x <= 27 and 10 <= y <= 25
    line = hollow and 7 <= x <= 25 and int(y) in (12, 16, 20, 24) and not (int(y) == 24 and x > 18)
    return (frame and not hollow) or line


def gear(x, y):
    d = math.hypot(x - 16, y - 16)
    angle = math.atan2(y - 16, x - 16)
    tooth = math.cos(8 * angle) > 0.3
    return (d <= 10 or (tooth and d <= 14)) and d >= 4.5


def speaker(x, y):
    body = 5 <= x <= 11 and 12 <= y <= 20
    cone = 11 <= x <= 18 and abs(y - 16) <= 4 + (x - 11) * 0.9
    waves = any(r - 1.2 <= math.hypot(x - 17, y - 16) <= r and x > 21 and abs(y - 16) < r * 0.7
                for r in (8, 12))
    return body or cone or waves


def power(x, y):
    d = math.hypot(x - 16, y - 17)
    angle = math.degrees(math.atan2(x - 16, -(y - 17)))
    arc = 8.5 <= d <= 11.5 and abs(angle) > 35
    bar = 14.5 <= x <= 17.5 and 3 <= y <= 16
    return arc or bar


def reload_arrow(x, y):
    d = math.hypot(x - 16, y - 16)
    angle = math.degrees(math.atan2(y - 16, x - 16))
    arc = 8 <= d <= 11 and not (-80 < angle < -20)
    # The arrow head at the arc's open end, pointing along the turn.
    hx, hy = 16 + 9.5 * math.cos(math.radians(-20)), 16 + 9.5 * math.sin(math.radians(-20))
    u, v = x - hx, y - hy
    head = v <= 1 and v >= -7 + abs(u) * 1.2 and abs(u) <= 6
    return arc or head


def balloon(x, y):
    body = ((x - 16) / 13) ** 2 + ((y - 13) / 9) ** 2 <= 1
    tail = 8 <= x <= 14 and 19 <= y <= 28 and x - 8 >= (y - 19) * 0.2 and x <= 14 - (y - 19) * 0.6
    return body or tail


def triangle(x, y):
    inside = 3 <= y <= 29 and abs(x - 16) <= (y - 3) * 0.55
    mark = (15 <= x <= 17 and 11 <= y <= 21) or math.hypot(x - 16, y - 25) <= 1.6
    return inside and not mark


def solid(rgb):
    return lambda x, y: rgb


ICONS = {
    300: (log_window, solid((40, 70, 120))),
    301: (gear, solid((90, 90, 100))),
    302: (speaker, solid((30, 110, 60))),
    303: (power, solid((170, 30, 30))),
    304: (reload_arrow, solid((30, 90, 160))),
    1001: (balloon, solid((40, 110, 180))),
    1002: (triangle, solid((210, 150, 20))),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for number, (shape, colour) in ICONS.items():
        with open(os.path.join(folder, "icon%d.png" % number), "wb") as out:
            out.write(png(draw(shape, colour)))


if __name__ == "__main__":
    main()
