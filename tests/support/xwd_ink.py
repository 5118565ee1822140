"""Pixel checks on an xwd dump of a window (24/32-bit TrueColor, as Xvfb gives).

    xwd_ink.py XWD '{"rect": {"x":..,"y":..,"w":..,"h":..}, ...}'
        passes when the rectangle holds ink: at least 4 pixels that differ clearly from the
        colour found most often in it (a drawn letter on its line's background).
    xwd_ink.py --dark XWD '{"rect": {...}}'
        passes when the rectangle's most frequent colour is dark (luminance below 80 of 255).
"""
import collections
import json
import struct
import sys

args = sys.argv[1:]
dark = args[0] == "--dark"
if dark:
    args = args[1:]
data = open(args[0], "rb").read()
rect = json.loads(args[1])["rect"]
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bits_per_pixel, bytes_per_line, ncolors = h[7], h[11], h[12], h[19]
masks = h[14], h[15], h[16]
offset = header_size + ncolors * 12
bpp = bits_per_pixel // 8
shift = lambda m: (m & -m).bit_length() - 1


def pixel(x, y):
    at = offset + y * bytes_per_line + x * bpp
    v = int.from_bytes(data[at:at + bpp], "little" if byte_order == 0 else "big")
    return tuple((v & m) >> shift(m) for m in masks)


xs = range(max(0, rect["x"]), min(width, rect["x"] + rect["w"]))
ys = range(max(0, rect["y"]), min(height, rect["y"] + rect["h"]))
pixels = [pixel(x, y) for y in ys for x in xs]
if not pixels:
    sys.exit("the rectangle %r is outside the %dx%d window" % (rect, width, height))
ground = collections.Counter(pixels).most_common(1)[0][0]
if dark:
    luminance = 0.2126 * ground[0] + 0.7152 * ground[1] + 0.0722 * ground[2]
    if luminance >= 80:
        sys.exit("the rectangle's main colour %r is not dark (luminance %.0f)" % (ground, luminance))
    sys.exit(0)
ink = sum(1 for p in pixels if sum(abs(a - b) for a, b in zip(p, ground)) > 120)
if ink < 4:
    sys.exit("only %d ink pixels in %r (background %r)" % (ink, rect, ground))
