"""Draws the two tray icons (72 x 72 RGBA): a light-grey tile with a folder holding two photos
and white Wi-Fi arcs, blue for the normal state and red for the error state.

Run with Debian's python3 and python3-cairo: /usr/bin/python3 icons/draw_tray_icons.py"""
import math
import os

import cairo

SIZE = 72
HERE = os.path.dirname(os.path.abspath(__file__))


def rounded_rect(cr, x, y, w, h, r):
    cr.new_sub_path()
    cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    cr.close_path()


def photo(cr, cx, cy, angle, sky):
    cr.save()
    cr.translate(cx, cy)
    cr.rotate(angle)
    w, h = 24, 19
    rounded_rect(cr, -w / 2, -h / 2, w, h, 2)
    cr.set_source_rgb(1, 1, 1)
    cr.fill_preserve()
    cr.set_source_rgba(0, 0, 0, 0.25)
    cr.set_line_width(0.8)
    cr.stroke()
    cr.rectangle(-w / 2 + 2, -h / 2 + 2, w - 4, h - 4)
    cr.set_source_rgb(*sky)
    cr.fill()
    # A sun and a hill.
    cr.arc(w / 2 - 6, -h / 2 + 6, 2.2, 0, 2 * math.pi)
    cr.set_source_rgb(1.0, 0.85, 0.3)
    cr.fill()
    cr.move_to(-w / 2 + 2, h / 2 - 2)
    cr.line_to(-3, -1)
    cr.line_to(3, h / 2 - 6)
    cr.line_to(6, h / 2 - 8)
    cr.line_to(w / 2 - 2, h / 2 - 2)
    cr.close_path()
    cr.set_source_rgb(0.30, 0.65, 0.35)
    cr.fill()
    cr.restore()


def draw(path, folder_back, folder_front):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, SIZE, SIZE)
    cr = cairo.Context(surface)
    cr.set_antialias(cairo.ANTIALIAS_BEST)

    # The tile.
    rounded_rect(cr, 2, 2, 68, 68, 14)
    cr.set_source_rgb(0.90, 0.91, 0.93)
    cr.fill_preserve()
    cr.set_source_rgb(0.78, 0.80, 0.83)
    cr.set_line_width(1.5)
    cr.stroke()

    # The folder's back with its tab.
    cr.move_to(11, 22)
    cr.line_to(11, 17)
    cr.curve_to(11, 15, 12, 14, 14, 14)
    cr.line_to(27, 14)
    cr.line_to(31, 18)
    cr.line_to(58, 18)
    cr.curve_to(60, 18, 61, 19, 61, 21)
    cr.line_to(61, 30)
    cr.line_to(11, 30)
    cr.close_path()
    cr.set_source_rgb(*folder_back)
    cr.fill()

    # Two photos standing in the folder.
    photo(cr, 29, 26, -0.22, (0.55, 0.78, 0.95))
    photo(cr, 43, 25, 0.18, (0.62, 0.84, 0.98))

    # The folder's front.
    rounded_rect(cr, 9, 30, 54, 29, 4)
    cr.set_source_rgb(*folder_front)
    cr.fill()

    # White Wi-Fi arcs on the front.
    cx, cy = 36, 53
    cr.set_source_rgb(1, 1, 1)
    cr.set_line_cap(cairo.LINE_CAP_ROUND)
    cr.set_line_width(3)
    for radius in (7, 13, 19):
        if radius == 19:
            cr.arc(cx, cy, radius, math.radians(-135), math.radians(-45))
        else:
            cr.arc(cx, cy, radius, math.radians(-140), math.radians(-40))
        cr.stroke()
    cr.arc(cx, cy, 2.6, 0, 2 * math.pi)
    cr.fill()

    surface.write_to_png(path)


draw(os.path.join(HERE, "tray-normal.png"), (0.16, 0.42, 0.80), (0.23, 0.53, 0.93))
draw(os.path.join(HERE, "tray-error.png"), (0.72, 0.15, 0.15), (0.87, 0.25, 0.24))
