#!/usr/bin/env python3
"""Draws the pictures of the event e-mails into common/business/resources/skin/email_attachments.

The pictures are plain geometric drawings: the product logo of the mail header and one
picture each for camera, storage and server events. Run it again after changing a drawing;
the PNG files it writes are kept in the tree.
"""
import math
import os
import struct
import zlib

SUPERSAMPLE = 4
OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common', 'business',
                       'resources', 'skin', 'email_attachments')


class Canvas:
    """An RGBA picture drawn at SUPERSAMPLE times its size and averaged down."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.w, self.h = width * SUPERSAMPLE, height * SUPERSAMPLE
        self.px = [[(0, 0, 0, 0)] * self.w for _ in range(self.h)]

    def fill(self, inside, colour):
        """Paints every sample whose centre (in picture units) satisfies inside(x, y)."""
        for j in range(self.h):
            y = (j + 0.5) / SUPERSAMPLE
            row = self.px[j]
            for i in range(self.w):
                if inside((i + 0.5) / SUPERSAMPLE, y):
                    row[i] = colour

    def rect(self, x0, y0, x1, y1, colour, radius=0.0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 + 1e-9
        self.fill(inside, colour)

    def circle(self, cx, cy, r, colour):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour)

    def ring(self, cx, cy, r_out, r_in, colour):
        self.fill(lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out, colour)

    def polygon(self, points, colour):
        def inside(x, y):
            result = False
            n = len(points)
            for k in range(n):
                (ax, ay), (bx, by) = points[k], points[(k + 1) % n]
                if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                    result = not result
            return result
        self.fill(inside, colour)

    def png(self):
        raw = bytearray()
        n = SUPERSAMPLE * SUPERSAMPLE
        for y in range(self.height):
            raw.append(0)
            for x in range(self.width):
                r = g = b = a = 0
                for j in range(SUPERSAMPLE):
                    for i in range(SUPERSAMPLE):
                        pr, pg, pb, pa = self.px[y * SUPERSAMPLE + j][x * SUPERSAMPLE + i]
                        r += pr * pa
                        g += pg * pa
                        b += pb * pa
                        a += pa
                if a:
                    raw += bytes((round(r / a), round(g / a), round(b / a), round(a / n)))
                else:
                    raw += bytes(4)

        def chunk(kind, data):
            body = kind + data
            return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)

        header = struct.pack('>IIBBBBB', self.width, self.height, 8, 6, 0, 0, 0)
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
                + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


WHITE = (255, 255, 255, 255)
DARK = (52, 61, 70, 255)
GREY = (120, 130, 140, 255)
LIGHT = (205, 212, 218, 255)
ACCENT = (38, 140, 200, 255)
GREEN = (76, 186, 96, 255)
AMBER = (240, 170, 40, 255)


def product_logo():
    c = Canvas(150, 40)
    # An eye-like mark: a ring around a pupil, with a wedge cut for a lens flare.
    c.ring(20, 20, 16, 11, WHITE)
    c.circle(20, 20, 6.5, ACCENT)
    c.circle(22.5, 17.5, 2, WHITE)
    # Three bars of falling height stand for the word mark.
    for k, (length, colour) in enumerate(((104, WHITE), (84, LIGHT), (60, LIGHT))):
        top = 9 + k * 9
        c.rect(42, top, 42 + length, top + 5, colour, radius=2.5)
    return c


def camera():
    c = Canvas(64, 64)
    c.rect(6, 20, 46, 46, DARK, radius=5)
    c.polygon([(46, 27), (58, 20), (58, 46), (46, 39)], DARK)
    c.circle(22, 33, 9, GREY)
    c.circle(22, 33, 5.5, ACCENT)
    c.circle(24, 31, 1.6, WHITE)
    c.circle(39, 25, 2.2, (220, 60, 60, 255))
    c.rect(14, 46, 30, 52, GREY)
    c.rect(8, 52, 36, 56, DARK, radius=2)
    return c


def storage():
    c = Canvas(64, 64)
    for k in range(3):
        top = 8 + k * 17
        c.rect(8, top, 56, top + 14, DARK, radius=4)
        c.rect(13, top + 5, 40, top + 9, GREY, radius=2)
        c.circle(49, top + 7, 2.5, GREEN if k < 2 else AMBER)
    return c


def server():
    c = Canvas(64, 64)
    c.rect(14, 4, 50, 60, DARK, radius=4)
    for k in range(4):
        top = 10 + k * 10
        c.rect(19, top, 45, top + 6, GREY, radius=1.5)
        c.circle(41, top + 3, 1.6, GREEN)
    c.circle(32, 53, 3, ACCENT)
    return c


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    for name, draw in (('productLogo.png', product_logo), ('camera.png', camera),
                       ('storage.png', storage), ('server.png', server)):
        with open(os.path.join(OUT_DIR, name), 'wb') as f:
            f.write(draw().png())


if __name__ == '__main__':
    main()
