# Writes the PNG icons of static/ from the shapes of tavlo.svg (rounded square with the letter),
# so the icons need no image tool at build time. Run once when the logo changes.
import struct, sys, zlib

def png(size, path):
    s = size / 64.0
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            px, py = (x + 0.5) / s, (y + 0.5) / s
            r = 14
            cx = min(max(px, r), 64 - r); cy = min(max(py, r), 64 - r)
            inside = (px - cx) ** 2 + (py - cy) ** 2 <= r * r
            letter = (18 <= px <= 46 and 20 <= py <= 26) or (29 <= px <= 35 and 26 <= py <= 48)
            if not inside:
                row += bytes([0, 0, 0, 0])
            elif letter:
                row += bytes([0xf4, 0xef, 0xe6, 255])
            else:
                row += bytes([0x2f, 0x5d, 0x50, 255])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) \
        + chunk(b"IDAT", raw) + chunk(b"IEND", b"")
    open(path, "wb").write(data)

out = sys.argv[1] if len(sys.argv) > 1 else "static"
for name, size in [("favicon-32.png", 32), ("favicon.png", 128), ("apple-touch-icon.png", 180),
                   ("icon-192.png", 192), ("icon-512.png", 512)]:
    png(size, f"{out}/{name}")
