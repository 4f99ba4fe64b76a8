#!/usr/bin/env python3
"""Writes the small image and video fixtures of the core tests (run by hand; the results are
checked in). Needs vips and ffmpeg on PATH."""
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, width, height, colour_type, bit_depth, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def exif_orientation_segment(orientation):
    # Little-endian TIFF header with one IFD entry: Orientation (0x0112), SHORT, count 1.
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def run(*args):
    subprocess.run(args, check=True, cwd=HERE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# 100 x 50 RGBA: left half opaque blue, right half fully transparent but holding pure red.
rows = []
for _ in range(50):
    rows.append(b"".join(b"\x00\x00\xff\xff" if x < 50 else b"\xff\x00\x00\x00"
                         for x in range(100)))
png(os.path.join(HERE, "alpha_100x50.png"), 100, 50, 6, 8, rows)

# 64 x 32 grey ramp, 8-bit, and the same in 16-bit grey.
png(os.path.join(HERE, "grey_64x32.png"), 64, 32, 0, 8, [bytes(x * 4 for x in range(64))] * 32)
png(os.path.join(HERE, "grey16_64x32.png"), 64, 32, 0, 16,
    [b"".join(struct.pack(">H", x * 1024) for x in range(64))] * 32)

# A 400 x 300 colour picture in each decodable format and HEIC.
run("ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1",
    "photo_400x300.png")
run("vips", "copy", "photo_400x300.png", "photo_400x300.jpg[Q=70]")
run("vips", "copy", "photo_400x300.png", "photo_400x300.webp[Q=70]")
run("vips", "copy", "photo_400x300.png", "photo_400x300.tif[compression=jpeg]")
run("vips", "copy", "photo_400x300.png", "photo_400x300.heic[Q=40]")

# 300 x 200 stored pixels tagged with EXIF orientation 6: upright it is 200 x 300.
run("ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=300x200", "-frames:v", "1",
    "-q:v", "6", "landscape_300x200.jpg")
with open(os.path.join(HERE, "landscape_300x200.jpg"), "rb") as source:
    jpeg = source.read()
os.remove(os.path.join(HERE, "landscape_300x200.jpg"))
with open(os.path.join(HERE, "portrait_orientation6.jpg"), "wb") as out:
    out.write(jpeg[:2] + exif_orientation_segment(6) + jpeg[2:])

# One second of 320 x 240 video.
run("ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "1",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "clip_320x240.mp4")
