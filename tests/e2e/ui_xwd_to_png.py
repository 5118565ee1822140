# Converts an xwd dump of a 24/32-bit TrueColor screen (as Xvfb gives) into a PNG.
#   ui_xwd_to_png.py IN.xwd OUT.png
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bits_per_pixel, bytes_per_line, ncolors = h[7], h[11], h[12], h[19]
red_mask, green_mask, blue_mask = h[14], h[15], h[16]
offset = header_size + ncolors * 12
if bits_per_pixel not in (24, 32):
    sys.exit(f"unsupported xwd depth {bits_per_pixel}")
bpp = bits_per_pixel // 8
order = "<" if byte_order == 0 else ">"
shift = lambda m: (m & -m).bit_length() - 1
rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
rows = []
for y in range(height):
    line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * bpp]
    row = bytearray(b"\0")
    for x in range(width):
        px = line[x * bpp: x * bpp + bpp]
        v = int.from_bytes(px, "little" if order == "<" else "big")
        row += bytes(((v & red_mask) >> rs, (v & green_mask) >> gs, (v & blue_mask) >> bs))
    rows.append(bytes(row))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
