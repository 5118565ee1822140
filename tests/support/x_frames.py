"""Watches a window's frames from the moment it is mapped: every frame the X server holds, not one
read at a moment that depends on how fast the runner found the window.

    x_frames.py --name TITLE --rect X,Y,W,H --stop FILE (--dark | --light) [--first #RRGGBB]
                [--timeout SECONDS]

Waits (up to the timeout) for a viewable top-level window titled TITLE, then reads the rectangle
of it again and again until FILE exists or the timeout passes. A frame's colour is the colour
found most often on a grid over the rectangle. Prints each change of colour with the time since
the window was first seen; exits 1 when a frame was light (luminance 80 of 255 or more) with
--dark, or dark with --light, or when the first frame read was not --first's colour (the window's
own background, which the X server shows the moment it maps the window), and 2 when no window
appeared or no frame could be read.
"""
import argparse
import collections
import ctypes
import os
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--name", required=True)
parser.add_argument("--rect", required=True)
parser.add_argument("--stop", required=True)
parser.add_argument("--first")
parser.add_argument("--timeout", type=float, default=60)
kind = parser.add_mutually_exclusive_group(required=True)
kind.add_argument("--dark", action="store_true")
kind.add_argument("--light", action="store_true")
args = parser.parse_args()
rx, ry, rw, rh = (int(v) for v in args.rect.split(","))


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


class XWindowAttributes(ctypes.Structure):
    # Only map_state is read; the rest is room for the whole structure.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("rest", ctypes.c_char * 64)]


x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(XWindowAttributes)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
# A window that goes away between two calls gives an X error; it only means "no frame".
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x.XSetErrorHandler(ERROR_HANDLER)

display = x.XOpenDisplay(None)
if not display:
    sys.exit("x_frames: cannot open the display")
root = x.XDefaultRootWindow(display)
wanted = args.name.encode()


def find_window():
    parent, back = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(display, root, ctypes.byref(back), ctypes.byref(parent),
                        ctypes.byref(children), ctypes.byref(count)):
        return None
    found = None
    for i in range(count.value):
        name = ctypes.c_char_p()
        if x.XFetchName(display, children[i], ctypes.byref(name)) and name.value is not None:
            matches = name.value == wanted
            x.XFree(name)
            attributes = XWindowAttributes()
            if matches and x.XGetWindowAttributes(display, children[i], ctypes.byref(attributes)) \
                    and attributes.map_state == 2:  # IsViewable
                found = children[i]
                break
    if children:
        x.XFree(children)
    return found


def frame_colour(window):
    image = x.XGetImage(display, window, rx, ry, rw, rh, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return None
    im = image.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    bpp = im.bits_per_pixel // 8
    masks = im.red_mask, im.green_mask, im.blue_mask
    order = "little" if im.byte_order == 0 else "big"
    samples = []
    for sy in range(2, im.height, max(1, im.height // 12)):
        for sx in range(2, im.width, max(1, im.width // 24)):
            at = sy * im.bytes_per_line + sx * bpp
            samples.append(int.from_bytes(raw[at:at + bpp], order))
    x.XDestroyImage(image)
    value = collections.Counter(samples).most_common(1)[0][0]
    return tuple((value & m) >> ((m & -m).bit_length() - 1) for m in masks)


deadline = time.monotonic() + args.timeout
window = None
while window is None:
    if time.monotonic() > deadline:
        sys.exit("x_frames: no window titled %r appeared" % args.name)
    window = find_window()
seen_at = time.monotonic()
frames, wrong, last, first = 0, None, None, None
while not os.path.exists(args.stop) and time.monotonic() < deadline:
    colour = frame_colour(window)
    if colour is None:
        continue
    frames += 1
    first = first or colour
    luminance = 0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2]
    at = (time.monotonic() - seen_at) * 1000
    if colour != last:
        print("%8.1f ms  #%02x%02x%02x  luminance %.0f" % ((at,) + colour + (luminance,)))
        last = colour
    if wrong is None and (luminance >= 80 if args.dark else luminance < 80):
        wrong = (at, colour, luminance)
print("%d frames read" % frames)
if frames == 0:
    sys.exit(2)
failed = False
if args.first and "#%02x%02x%02x" % first != args.first.lower():
    print("the first frame was #%02x%02x%02x, not %s" % (*first, args.first.lower()))
    failed = True
if wrong is not None:
    print("a %s frame %.1f ms after the window appeared: #%02x%02x%02x (luminance %.0f)"
          % ("light" if args.dark else "dark", wrong[0], *wrong[1], wrong[2]))
    failed = True
sys.exit(1 if failed else 0)
