#!/usr/bin/env python3
"""Writes the two photograph training sets (version 2 files) for the runs at scale.

    photo_sets.py OUTPUT_FOLDER [--images DIR] [--pixels P]

From four photographs of Debian's mate-backgrounds package (its "nature" folder: Dune, LadyBird,
Garden and Storm; `apt-get install mate-backgrounds`, or `apt-get download mate-backgrounds` and
`dpkg-deb -x` the file, then give --images), each scaled with PIL's Lanczos filter to about P / 4
pixels (default P 944,004) keeping its shape, it writes
  - rgb.ts: every pixel of the four as one vector of 3 elements (R, G, B), frequency 1 each, not
    merged (equal pixels stay separate entries), image after image in row order;
  - blocks.ts: every 8 x 8 block of the grey image (PIL's "L" conversion) taken with stride 1, as
    one vector of 64 elements (block 8 x 8), frequency 1 each.
The output depends only on the images and PIL's scaling.
"""
import argparse
import math
import os

import numpy as np
from PIL import Image

PHOTOS = ["Dune.jpg", "LadyBird.jpg", "Garden.jpg", "Storm.jpg"]
BLOCK = 8


def write_set(path, vectors, width, height, method):
    n, d = vectors.shape
    assert d == width * height
    record = np.dtype([("name", "u1"), ("v", "u1", (d,)), ("freq", ">u4")])
    with open(path, "wb") as out:
        header = ["VQ TRAINING SET 2.0", width, height, n, n, 1, 0, 255, 0, method, "-" * 37]
        out.write("".join(f"{line}\n" for line in header).encode())
        for start in range(0, n, 1 << 16):
            part = vectors[start:start + (1 << 16)]
            block = np.empty(len(part), dtype=record)
            block["name"] = 0
            block["v"] = part
            block["freq"] = 1
            out.write(block.tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--images", default="/usr/share/backgrounds/mate/nature")
    parser.add_argument("--pixels", type=int, default=944_004)
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    pixels, blocks = [], []
    for name in PHOTOS:
        image = Image.open(os.path.join(args.images, name)).convert("RGB")
        scale = math.sqrt(args.pixels / 4 / (image.width * image.height))
        size = (round(image.width * scale), round(image.height * scale))
        image = image.resize(size, Image.LANCZOS)
        rgb = np.asarray(image, dtype=np.uint8)
        pixels.append(rgb.reshape(-1, 3))
        grey = np.asarray(image.convert("L"), dtype=np.uint8)
        windows = np.lib.stride_tricks.sliding_window_view(grey, (BLOCK, BLOCK))
        blocks.append(windows.reshape(-1, BLOCK * BLOCK))
        print("%s: %d x %d" % (name, size[0], size[1]))
    rgb = np.concatenate(pixels)
    grey = np.concatenate(blocks)
    names = ", ".join(p[:-4] for p in PHOTOS)
    write_set(os.path.join(args.output, "rgb.ts"), rgb, 3, 1,
              "RGB pixels of %s (mate-backgrounds)" % names)
    write_set(os.path.join(args.output, "blocks.ts"), grey, BLOCK, BLOCK,
              "8x8 grey blocks, stride 1, of %s" % names)
    print("rgb.ts: %d x 3, blocks.ts: %d x %d" % (len(rgb), len(grey), BLOCK * BLOCK))


if __name__ == "__main__":
    main()
