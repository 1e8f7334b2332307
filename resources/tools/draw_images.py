#!/usr/bin/python3
"""Draws Varnock's application icon and the two toolbar glyphs as 16-colour
XPM images (resources/images/*.xpm). Run it again after changing a drawing;
the output files are committed so that a build needs nothing but Qt.

Colour letters follow the classic 16-colour palette.
"""
import os
import sys

PALETTE = {
    ' ': 'None',      # transparent
    'k': '#000000',   # black
    'r': '#800000',   # dark red
    'g': '#008000',   # dark green
    'o': '#808000',   # olive (transparent key of the glyphs)
    'n': '#000080',   # dark blue (navy)
    'p': '#800080',   # purple
    't': '#008080',   # teal
    's': '#C0C0C0',   # silver
    'd': '#808080',   # grey
    'R': '#FF0000',   # red
    'G': '#00FF00',   # lime
    'Y': '#FFFF00',   # yellow
    'B': '#0000FF',   # blue
    'M': '#FF00FF',   # fuchsia
    'C': '#00FFFF',   # cyan
    'w': '#FFFFFF',   # white
}


class Canvas:
    def __init__(self, w, h, fill=' '):
        self.w, self.h = w, h
        self.px = [[fill] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def get(self, x, y):
        return self.px[y][x]

    def rect(self, x0, y0, x1, y1, c):  # inclusive, filled
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def hline(self, x0, x1, y, c):
        self.rect(x0, y, x1, y, c)

    def vline(self, x, y0, y1, c):
        self.rect(x, y0, x, y1, c)

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.set(x0, y0, c)
            if x0 == x1 and y0 == y1:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def ellipse(self, cx, cy, rx, ry, fill=None, outline=None):
        for y in range(self.h):
            for x in range(self.w):
                v = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2
                if v <= 1.0:
                    inner = ((x - cx) / max(rx - 1, 0.5)) ** 2 + ((y - cy) / max(ry - 1, 0.5)) ** 2
                    if outline and inner > 1.0:
                        self.set(x, y, outline)
                    elif fill:
                        self.set(x, y, fill)

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                self.set(ox + x, oy + y, other.get(x, y))

    def map(self, fn):
        for y in range(self.h):
            for x in range(self.w):
                self.px[y][x] = fn(x, y, self.px[y][x])

    def xpm(self, name):
        used = sorted({c for row in self.px for c in row})
        out = ['/* XPM */', 'static const char *%s[] = {' % name,
               '"%d %d %d 1",' % (self.w, self.h, len(used))]
        for c in used:
            out.append('"%s c %s",' % (c, PALETTE[c]))
        for i, row in enumerate(self.px):
            out.append('"%s"%s' % (''.join(row), ',' if i + 1 < self.h else ''))
        out.append('};')
        return '\n'.join(out) + '\n'


# Letters for the icon, 5 x 7 pixels each.
FONT = {
    'D': ["1111.", "1...1", "1...1", "1...1", "1...1", "1...1", "1111."],
    'B': ["1111.", "1...1", "1...1", "1111.", "1...1", "1...1", "1111."],
}


CYLINDER = [
    "...kkkkkkk...",
    ".kkCCCCCCCkk.",
    "kCCwwwwwwwCCk",
    "kkCCCCCCCCCkk",
    "kCkkkkkkkkkCk",
    "kCCCCCCCCCttk",
    "kCCCCCCCCCttk",
    "kCCCCCCCCCttk",
    "kkCCCCCCCCCkk",
    "kCkkkkkkkkkCk",
    "kCCCCCCCCCttk",
    "kCCCCCCCCCttk",
    "kCCCCCCCCCttk",
    "kCCCCCCCCCttk",
    "kkCCCCCCCCCkk",
    ".kkCCCCCCCkk.",
    "...kkkkkkk...",
]

FOLDER = [
    "....................",
    "....................",
    "....................",
    "....................",
    "..kkkkk.............",
    ".kYwYwYk............",
    ".kwYYYYYkkkkkkk.....",
    ".kYYYYYYYYYYYYk.....",
    ".kYYYYYYYYYYYYk.....",
    ".kYYYYkkkkkkkkkkkkk.",
    ".kYYYkYYYYYYYYYYYYk.",
    ".kYYkYYYYYYYYYYYYk..",
    ".kYYkYYYYYYYYYYYYk..",
    ".kYkYYYYYYYYYYYYk...",
    ".kYkYYYYYYYYYYYYk...",
    ".kkYYYYYYYYYYYYk....",
    ".kkkkkkkkkkkkkkk....",
    "....................",
    "....................",
    "....................",
]


def sprite(rows, transparent):
    c = Canvas(len(rows[0]), len(rows), transparent)
    for y, row in enumerate(rows):
        for x, ch in enumerate(row):
            if ch != '.':
                c.set(x, y, ch)
    return c


def draw_icon():
    c = Canvas(32, 32)
    # The page: white, black outline, top right corner folded.
    left, top, right, bottom, fold = 4, 1, 27, 30, 7
    c.rect(left, top, right, bottom, 'w')
    for i in range(fold):  # cut the corner away
        c.hline(right - fold + 1 + i, right, top + i, ' ')
    c.hline(left, right - fold, top, 'k')
    c.hline(left, right, bottom, 'k')
    c.vline(left, top, bottom, 'k')
    c.vline(right, top + fold, bottom, 'k')
    for i in range(fold + 1):  # the folded flap
        c.hline(right - fold, right - fold + i, top + i, 's')
    c.vline(right - fold, top, top + fold, 'k')
    c.hline(right - fold, right, top + fold, 'k')
    c.line(right - fold, top, right, top + fold, 'k')
    # The database cylinder.
    cyl = sprite(CYLINDER, ' ')
    for y in range(cyl.h):
        for x in range(cyl.w):
            if cyl.get(x, y) != ' ':
                c.set(6 + x, 4 + y, cyl.get(x, y))
    # The magnifying glass: the lens on the page to the right, its black
    # handle crossing the cylinder.
    c.ellipse(21, 11, 3.6, 3.6, fill='w', outline='k')
    c.set(20, 9, 'C')
    c.set(19, 10, 'C')
    for d in (0, 1):
        c.line(18 + d, 14, 11 + d, 21, 'k')
    c.line(18, 15, 12, 21, 'k')
    # DB in dark blue below.
    x = 10
    for letter in 'DB':
        for dy, row in enumerate(FONT[letter]):
            for dx, ch in enumerate(row):
                if ch == '1':
                    c.set(x + dx, 23 + dy, 'n')
                    c.set(x + dx + 1, 23 + dy, 'n')  # bold
        x += 7
    return c


def glyph_open():
    normal = sprite(FOLDER, 'o')
    # The disabled image: the folder's outline alone, grey, with a white
    # shadow one pixel down and right, the etched look of disabled buttons.
    disabled = Canvas(20, 20, 'o')
    for y in range(20):
        for x in range(20):
            if FOLDER[y][x] == 'k':
                disabled.set(x + 1, y + 1, 'w')
    for y in range(20):
        for x in range(20):
            if FOLDER[y][x] == 'k':
                disabled.set(x, y, 'd')
    g = Canvas(40, 20, 'o')
    g.blit(normal, 0, 0)
    g.blit(disabled, 20, 0)
    return g


def doorway(frame, leaf_a, leaf_b, light, outline):
    g = Canvas(20, 20, 'o')
    # frame
    g.rect(4, 4, 15, 18, frame)
    g.rect(6, 6, 13, 18, 'k' if frame != 'o' else 'o')
    # the opening: black
    # the door leaf, opened towards the viewer: chequered parallelogram
    for y in range(6, 19):
        for x in range(6, 11):
            yy = y - (x - 6) // 2
            if 6 <= yy <= 18:
                g.set(x, y, leaf_a if (x + y) % 2 else leaf_b)
    g.vline(11, 8, 19, outline)
    g.line(6, 6, 11, 8, outline)
    # green light above the door
    g.rect(9, 1, 10, 2, light)
    g.hline(2, 17, 19, outline)
    return g


def glyph_exit():
    normal = doorway('n', 'w', 'B', 'G', 'k')
    disabled = Canvas(20, 20, 'o')
    d = doorway('d', 's', 'd', 'd', 'd')
    disabled.blit(d, 0, 0)
    g = Canvas(40, 20, 'o')
    g.blit(normal, 0, 0)
    g.blit(disabled, 20, 0)
    return g


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'images')
    os.makedirs(out, exist_ok=True)
    for name, canvas in (('varnock', draw_icon()), ('openbtn', glyph_open()), ('exitbtn', glyph_exit())):
        with open(os.path.join(out, name + '.xpm'), 'w') as f:
            f.write(canvas.xpm(name + '_xpm'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
