#!/usr/bin/env python3
"""Draws the window's ten images and the program icon for the desktop, as PNG files.

    python3 resources/render_icons.py

Plain Python, no image library: every picture is a few flat shapes given as signed distance
functions in a unit square, so one drawing serves every size and the edges come out
anti-aliased. The results are committed; run this again only after changing a drawing.
"""
import math
import os
import struct
import zlib

GREEN = (36, 139, 56)        # the window's background colour
DARK = (22, 96, 38)
LIGHT = (186, 228, 192)
WHITE = (255, 255, 255)


# --- shapes: functions from a point (unit coordinates) to its signed distance -------------

def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def box(cx, cy, hw, hh, radius=0.0, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)

    def f(x, y):
        dx, dy = x - cx, y - cy
        lx, ly = c * dx + s * dy, -s * dx + c * dy
        qx, qy = abs(lx) - hw + radius, abs(ly) - hh + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius
    return f


def segment_distance(x, y, ax, ay, bx, by):
    px, py, ex, ey = x - ax, y - ay, bx - ax, by - ay
    length2 = ex * ex + ey * ey
    t = max(0.0, min(1.0, (px * ex + py * ey) / length2)) if length2 > 0 else 0.0
    return math.hypot(px - ex * t, py - ey * t)


def capsule(ax, ay, bx, by, r):
    return lambda x, y: segment_distance(x, y, ax, ay, bx, by) - r


def polyline(points, r):
    pairs = list(zip(points, points[1:]))
    return lambda x, y: min(segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in pairs) - r


def polygon(points):
    n = len(points)

    def f(x, y):
        d = float("inf")
        inside = False
        j = n - 1
        for i in range(n):
            xi, yi = points[i]
            xj, yj = points[j]
            d = min(d, segment_distance(x, y, xj, yj, xi, yi))
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
        return -d if inside else d
    return f


def arc(cx, cy, r, width, start, end):
    """Stroke along a circle from angle start to end (radians, counter-clockwise on screen)."""
    ends = [(cx + r * math.cos(a), cy - r * math.sin(a)) for a in (start, end)]
    span = (end - start) % (2 * math.pi)

    def f(x, y):
        angle = math.atan2(-(y - cy), x - cx)
        if (angle - start) % (2 * math.pi) <= span:
            d = abs(math.hypot(x - cx, y - cy) - r)
        else:
            d = min(math.hypot(x - ex, y - ey) for ex, ey in ends)
        return d - width / 2
    return f


def arrow_head(cx, cy, r, angle, size, clockwise=False):
    """A triangle at a point of a circle, pointing along it."""
    px, py = cx + r * math.cos(angle), cy - r * math.sin(angle)
    # Tangent of the counter-clockwise direction on screen.
    tx, ty = -math.sin(angle), -math.cos(angle)
    if clockwise:
        tx, ty = -tx, -ty
    nx, ny = math.cos(angle), -math.sin(angle)
    tip = (px + tx * size, py + ty * size)
    left = (px + nx * size, py + ny * size)
    right = (px - nx * size, py - ny * size)
    return polygon([tip, left, right])


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def subtract(shape, hole):
    return lambda x, y: max(shape(x, y), -hole(x, y))


def intersect(a, b):
    return lambda x, y: max(a(x, y), b(x, y))


def grow(shape, r):
    return lambda x, y: shape(x, y) - r


# --- rendering ------------------------------------------------------------------------------

BLOCK = 8


def render(layers, size):
    """layers: list of (shape, colour, opacity). Returns rows of straight RGBA bytes."""
    pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
    half_diagonal = BLOCK * math.sqrt(2) / 2 + 1.0

    def paint(index, colour, alpha):
        if alpha <= 0.0:
            return
        p = pixels[index]
        out_a = alpha + p[3] * (1.0 - alpha)
        for k in range(3):
            p[k] = (colour[k] * alpha + p[k] * p[3] * (1.0 - alpha)) / out_a
        p[3] = out_a

    for shape, colour, opacity in layers:
        for by in range(0, size, BLOCK):
            for bx in range(0, size, BLOCK):
                cx, cy = (bx + BLOCK / 2) / size, (by + BLOCK / 2) / size
                d = shape(cx, cy) * size
                # The distance changes by at most one pixel per pixel, so a block whose centre
                # is far from every edge is all inside or all outside.
                if d > half_diagonal:
                    continue
                full = d < -half_diagonal
                for y in range(by, min(by + BLOCK, size)):
                    for x in range(bx, min(bx + BLOCK, size)):
                        if full:
                            coverage = 1.0
                        else:
                            dp = shape((x + 0.5) / size, (y + 0.5) / size) * size
                            coverage = min(1.0, max(0.0, 0.5 - dp))
                        paint(y * size + x, colour, coverage * opacity)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixels[y * size + x]
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return rows


def write_png(path, rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(png)


# --- the drawings ------------------------------------------------------------------------------

def bezier(p0, p1, p2, steps=24):
    return [((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * p1[0] + t * t * p2[0],
             (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * p1[1] + t * t * p2[1])
            for t in (i / steps for i in range(steps + 1))]


def shield():
    right = bezier((0.80, 0.22), (0.82, 0.66), (0.50, 0.88))
    left = [(1.0 - x, y) for x, y in reversed(right)]
    top = bezier((0.22, 0.22), (0.36, 0.20), (0.50, 0.12))[1:] + bezier((0.50, 0.12), (0.64, 0.20), (0.80, 0.22))[1:]
    return grow(polygon(left + top + right[1:]), 0.03)


def main_icon():
    outline = shield()
    return [
        # A white rim keeps the shape on green and dark panels alike.
        (grow(outline, 0.025), WHITE, 1.0),
        (outline, GREEN, 1.0),
        (lambda x, y: abs(outline(x, y) + 0.055) - 0.012, WHITE, 0.9),
        (polyline([(0.35, 0.50), (0.46, 0.62), (0.66, 0.38)], 0.045), WHITE, 1.0),
    ]


def home_icon():
    roof = polygon([(0.50, 0.12), (0.92, 0.50), (0.08, 0.50)])
    body = box(0.50, 0.66, 0.29, 0.22)
    chimney = box(0.72, 0.26, 0.05, 0.11)
    door = box(0.50, 0.76, 0.08, 0.13, 0.02)
    return [
        (grow(union(roof, body, chimney), 0.015), GREEN, 1.0),
        (door, WHITE, 1.0),
    ]


def search_icon():
    return [
        (circle(0.42, 0.42, 0.25), LIGHT, 0.6),
        (ring(0.42, 0.42, 0.25, 0.08), GREEN, 1.0),
        (capsule(0.61, 0.61, 0.84, 0.84, 0.065), DARK, 1.0),
    ]


def history_icon():
    return [
        (circle(0.5, 0.5, 0.40), WHITE, 1.0),
        (ring(0.5, 0.5, 0.38, 0.09), GREEN, 1.0),
        (capsule(0.5, 0.5, 0.5, 0.25, 0.04), GREEN, 1.0),
        (capsule(0.5, 0.5, 0.68, 0.58, 0.04), GREEN, 1.0),
        (circle(0.5, 0.5, 0.06), DARK, 1.0),
    ]


def update_icon():
    r, w = 0.30, 0.09
    top = math.radians(160), math.radians(20)
    bottom = math.radians(340), math.radians(200)
    return [
        (arc(0.5, 0.5, r, w, top[1], top[0] - 0.25), GREEN, 1.0),
        (arrow_head(0.5, 0.5, r, top[0] - 0.25, 0.11), GREEN, 1.0),
        (arc(0.5, 0.5, r, w, bottom[1], bottom[0] - 0.25), GREEN, 1.0),
        (arrow_head(0.5, 0.5, r, bottom[0] - 0.25, 0.11), GREEN, 1.0),
    ]


def settings_icon():
    teeth = [box(0.5 + 0.33 * math.cos(a), 0.5 + 0.33 * math.sin(a), 0.075, 0.08, 0.02, a)
             for a in (i * math.pi / 4 for i in range(8))]
    gear = subtract(union(circle(0.5, 0.5, 0.30), *teeth), circle(0.5, 0.5, 0.12))
    return [(gear, GREEN, 1.0)]


def exclude_icon():
    return [
        (circle(0.5, 0.5, 0.42), GREEN, 1.0),
        (box(0.5, 0.5, 0.27, 0.07, 0.02), WHITE, 1.0),
    ]


def pc_icon():
    return [
        (box(0.5, 0.40, 0.40, 0.28, 0.04), GREEN, 1.0),
        (box(0.5, 0.40, 0.34, 0.22, 0.01), LIGHT, 1.0),
        (polyline([(0.40, 0.41), (0.47, 0.48), (0.61, 0.33)], 0.03), GREEN, 1.0),
        (box(0.5, 0.74, 0.06, 0.07), DARK, 1.0),
        (box(0.5, 0.83, 0.22, 0.035, 0.03), DARK, 1.0),
    ]


def web_icon():
    disc = circle(0.5, 0.5, 0.40)
    inside = grow(disc, -0.005)
    lines = union(
        capsule(0.10, 0.5, 0.90, 0.5, 0.018),
        capsule(0.5, 0.10, 0.5, 0.90, 0.018),
        capsule(0.10, 0.30, 0.90, 0.30, 0.016),
        capsule(0.10, 0.70, 0.90, 0.70, 0.016),
        ring(0.85, 0.5, 0.52, 0.032),
        ring(0.15, 0.5, 0.52, 0.032),
    )
    return [
        (disc, GREEN, 1.0),
        (intersect(lines, inside), WHITE, 1.0),
    ]


def usb_icon():
    return [
        (box(0.5, 0.26, 0.14, 0.16, 0.015), (150, 170, 155), 1.0),
        (box(0.44, 0.22, 0.03, 0.035), WHITE, 1.0),
        (box(0.56, 0.22, 0.03, 0.035), WHITE, 1.0),
        (box(0.5, 0.56, 0.20, 0.17, 0.05), GREEN, 1.0),
        (box(0.5, 0.56, 0.05, 0.05, 0.05), WHITE, 0.85),
        (capsule(0.5, 0.72, 0.5, 0.92, 0.05), DARK, 1.0),
    ]


IMAGES = [
    ("main", 512, main_icon),
    ("home", 128, home_icon),
    ("search", 512, search_icon),
    ("history", 128, history_icon),
    ("update", 512, update_icon),
    ("settings", 512, settings_icon),
    ("exclude", 384, exclude_icon),
    ("pc", 256, pc_icon),
    ("web", 256, web_icon),
    ("usb", 384, usb_icon),
]

DESKTOP_SIZES = [16, 32, 48, 64, 128, 256]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    for name, size, drawing in IMAGES:
        path = os.path.join(here, name + ".png")
        write_png(path, render(drawing(), size), size)
        print(path)
    for size in DESKTOP_SIZES:
        path = os.path.join(root, "packaging", "icons", f"{size}x{size}", "brevald.png")
        write_png(path, render(main_icon(), size), size)
        print(path)


if __name__ == "__main__":
    main()
