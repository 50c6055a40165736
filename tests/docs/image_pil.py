#!/usr/bin/python3
"""What python3-pil decodes from image files, as straight RGBA, for the image
decoder's tests; and a set of PIL-made image files to decode.

  image_pil.py expect OUTDIR FILE...   for each FILE: OUTDIR/<name>.rgba
                                       (the pixels, top row first) and a line
                                       "<name> ok W H" or "<name> fail" in
                                       OUTDIR/manifest
  image_pil.py fixtures OUTDIR         writes the PIL-made files to OUTDIR,
                                       then does "expect" on them
  image_pil.py pixel FILE X Y          prints "R G B A" of one pixel

PIL leaves the PNG format's rules in three places, where this script follows
the format instead: 16-bit grey opens as 32-bit integers (convert() clips
them, the format keeps the high byte), a grey key of a depth below 8 is not
scaled with the samples, and a 16-bit RGB key is compared with the samples
cut to 8 bits (never matching). The keys are applied here on the samples as
stored in the file.
"""
import os
import random
import struct
import sys
import zlib

from PIL import Image


def png_header(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", head[16:29])
    return {"width": width, "height": height, "depth": depth, "colour": colour,
            "interlace": interlace}


def png_samples16(path, header):
    """The 16-bit RGB samples of a non-interlaced colour-type-2 file."""
    data = open(path, "rb").read()
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    width, bpp = header["width"], 6
    stride = width * bpp
    rows, prior = [], bytearray(stride)
    for y in range(header["height"]):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + ((a + b) >> 1)) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + pred) & 255
        rows.append(bytes(row))
        prior = row
    return rows


def rgba_of(path):
    im = Image.open(path)
    im.load()
    header = png_header(path)
    key = im.info.get("transparency")
    if im.mode in ("I", "I;16", "I;16B"):
        out = bytearray()
        for v in im.getdata():
            g = (v >> 8) & 255
            out += bytes((g, g, g, 0 if key is not None and v == key else 255))
        return im.size, bytes(out)
    if header and header["colour"] == 0 and header["depth"] < 8 and key is not None:
        scale = 255 // ((1 << header["depth"]) - 1)
        grey = im.convert("L").tobytes()
        out = bytearray()
        for g in grey:
            out += bytes((g, g, g, 0 if g == key * scale else 255))
        return im.size, bytes(out)
    if header and header["colour"] == 2 and header["depth"] == 16 and key is not None:
        rgb = im.convert("RGB").tobytes()
        rows = png_samples16(path, header)
        out = bytearray()
        for y, row in enumerate(rows):
            for x in range(header["width"]):
                sample = struct.unpack(">HHH", row[6 * x:6 * x + 6])
                i = 3 * (y * header["width"] + x)
                out += rgb[i:i + 3] + bytes((0 if sample == tuple(key) else 255,))
        return im.size, bytes(out)
    return im.size, im.convert("RGBA").tobytes()


def expect(outdir, files):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for path in files:
        name = os.path.basename(path)
        try:
            (width, height), pixels = rgba_of(path)
        except Exception:  # PIL refused the file
            lines.append("%s fail\n" % name)
            continue
        with open(os.path.join(outdir, name + ".rgba"), "wb") as f:
            f.write(pixels)
        lines.append("%s ok %d %d\n" % (name, width, height))
    with open(os.path.join(outdir, "manifest"), "w") as f:
        f.writelines(lines)


def pattern(mode, size, seed, alpha=True):
    """A gradient with noise, so every filter type has work."""
    rnd = random.Random(seed)
    width, height = size
    im = Image.new("RGBA", size)
    px = []
    for y in range(height):
        for x in range(width):
            r = (x * 255 // max(1, width - 1)) ^ (rnd.randrange(4))
            g = (y * 255 // max(1, height - 1))
            b = rnd.randrange(256) if (x // 4 + y // 4) % 3 == 0 else (x + y) & 255
            a = (x * 7 + y * 13) & 255 if alpha else 255
            px.append((r, g, b, a))
    im.putdata(px)
    return im if mode == "RGBA" else im.convert(mode)


def bmp_rows(im):
    """BGRA rows, top first, of an RGBA image."""
    data = im.convert("RGBA").tobytes()
    width = im.size[0]
    rows = []
    for y in range(im.size[1]):
        row = bytearray()
        for x in range(width):
            r, g, b, a = data[4 * (y * width + x):4 * (y * width + x) + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    return rows


def write_bmp32(path, im, header_size, top_down, masks, compression=3):
    """A 32-bit bitmap with the given header size and masks (R, G, B, A);
    pixels stored so that each mask picks its channel."""
    width, height = im.size
    rgba = im.convert("RGBA").tobytes()
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b, a = rgba[4 * (y * width + x):4 * (y * width + x) + 4]
            value = 0
            for channel, mask in zip((r, g, b, a), masks):
                if mask:
                    shift = (mask & -mask).bit_length() - 1
                    value |= (channel << shift) & mask
            row += struct.pack("<I", value)
        rows.append(bytes(row))
    if not top_down:
        rows.reverse()
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", header_size, width, -height if top_down else height,
                       1, 32, compression, len(pixels), 2835, 2835, 0, 0)
    extra = b""
    if compression == 3:
        if header_size == 40:
            extra = struct.pack("<III", *masks[:3])
        else:
            info += struct.pack("<IIII", *masks)
    info += b"\0" * (header_size - len(info)) if header_size > len(info) else b""
    offset = 14 + len(info) + len(extra)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset))
        f.write(info + extra + pixels)


def write_bmp24_top_down(path, im):
    im.convert("RGB").save(path)
    data = bytearray(open(path, "rb").read())
    offset = struct.unpack("<I", data[10:14])[0]
    width, height = struct.unpack("<ii", data[18:26])
    stride = (width * 3 + 3) & ~3
    rows = [data[offset + y * stride:offset + (y + 1) * stride] for y in range(height)]
    rows.reverse()
    data[22:26] = struct.pack("<i", -height)
    data[offset:] = b"".join(rows)
    open(path, "wb").write(bytes(data))


def fixtures(outdir):
    os.makedirs(outdir, exist_ok=True)
    made = []

    def save(name, im, **options):
        path = os.path.join(outdir, name)
        im.save(path, **options)
        made.append(path)

    save("rgba-300x200.png", pattern("RGBA", (300, 200), 1))
    save("rgba-1x1.png", pattern("RGBA", (1, 1), 2))
    save("rgba-1x257.png", pattern("RGBA", (1, 257), 3))
    save("rgba-257x1.png", pattern("RGBA", (257, 1), 4))
    save("rgba-level0.png", pattern("RGBA", (61, 17), 5), compress_level=0)
    save("rgba-level9.png", pattern("RGBA", (64, 48), 6), compress_level=9)
    save("rgba-optimized.png", pattern("RGBA", (45, 45), 7), optimize=True)
    save("rgba-clear.png", Image.new("RGBA", (16, 8), (10, 20, 30, 0)))
    save("rgb-33x17.png", pattern("RGB", (33, 17), 8))
    save("rgb-key.png", pattern("RGB", (20, 20), 9), transparency=(0, 255, 0))
    save("grey-31x9.png", pattern("L", (31, 9), 10))
    save("grey-key.png", pattern("L", (24, 24), 11), transparency=128)
    save("greyalpha-19x23.png", pattern("LA", (19, 23), 12))
    save("bilevel-35x3.png", pattern("1", (35, 3), 13))
    save("grey16-20x20.png", pattern("L", (20, 20), 14).convert("I;16"))
    pal = pattern("RGB", (40, 30), 15).quantize(64)
    save("palette-40x30.png", pal)
    save("palette-key.png", pal, transparency=3)
    save("palette-4bit.png", pattern("RGB", (13, 11), 16).quantize(16), bits=4)
    save("palette-2bit.png", pattern("RGB", (17, 5), 17).quantize(4), bits=2)
    save("palette-1bit.png", pattern("RGB", (9, 9), 18).quantize(2), bits=1)
    save("rgba-1024x768.png", pattern("RGBA", (1024, 768), 19))
    save("rgb-33x17.bmp", pattern("RGB", (33, 17), 20))
    save("rgb-1x1.bmp", pattern("RGB", (1, 1), 21))
    save("rgb-100x3.bmp", pattern("RGB", (100, 3), 22))
    save("rgba-plain.bmp", pattern("RGBA", (21, 6), 23))
    path = os.path.join(outdir, "rgb-topdown.bmp")
    write_bmp24_top_down(path, pattern("RGB", (35, 9), 24))
    made.append(path)
    crafted = [
        ("xrgb-masks-after-header.bmp", 40, False, (0xff0000, 0xff00, 0xff, 0)),
        ("bgra-v4.bmp", 108, False, (0xff0000, 0xff00, 0xff, 0xff000000)),
        ("rgba-v5-topdown.bmp", 124, True, (0xff, 0xff00, 0xff0000, 0xff000000)),
        ("bgrx-v4-topdown.bmp", 108, True, (0xff000000, 0xff0000, 0xff00, 0)),
    ]
    for seed, (name, header_size, top_down, masks) in enumerate(crafted):
        path = os.path.join(outdir, name)
        write_bmp32(path, pattern("RGBA", (23, 7), 30 + seed), header_size, top_down, masks)
        made.append(path)
    path = os.path.join(outdir, "bgrx-plain-topdown.bmp")
    write_bmp32(path, pattern("RGBA", (11, 5), 40), 40, True, (0xff0000, 0xff00, 0xff, 0), 0)
    made.append(path)
    # Formats the decoder does not read: PIL decodes them, we refuse.
    save("grey-palette.bmp", pattern("L", (8, 8), 50))
    save("rgb.gif", pattern("RGB", (8, 8), 51))
    save("rgb.jpg", pattern("RGB", (8, 8), 52))
    save("rgb.tiff", pattern("RGB", (8, 8), 53))
    expect(outdir, made)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "expect":
        expect(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "pixel":
        im = Image.open(sys.argv[2]).convert("RGBA")
        print("%d %d %d %d" % im.getpixel((int(sys.argv[3]), int(sys.argv[4]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
