#!/usr/bin/env python3
"""Memory of the image commands: peak resident size per pixel of vqtool on large PNGs.

    image_memory.py --build DIR [--side N] [--out FILE]

Writes two N x N RGB PNGs (default N = 4000) into a temporary folder, all zeros and a gradient
with many distinct colours, and runs on each `vqtool quantize -O -S16 -N2` and `vqtool blocks -O
--merge` under /usr/bin/time -v; prints the peak resident size (KB, as time reports it), the
bytes per pixel and the distinct pixels.  The estimate of the same command is shown by
`--max-memory 1` (every image passes that limit, so vqtool only prints its estimate).
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np


def write_png(path, pixels):
    """An 8-bit RGB PNG of the array (height x width x 3), one filter byte per row."""
    height, width = pixels.shape[:2]

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    compress = zlib.compressobj(9)
    data = b"".join(compress.compress(b"\x00" + pixels[y].tobytes()) for y in range(height))
    data += compress.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) +
                  chunk(b"IEND", b""))


def peak_kb(args):
    done = subprocess.run(["/usr/bin/time", "-v"] + args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} failed:\n{done.stdout}{done.stderr}")
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    return int(peak.group(1)), done.stdout


def estimate(args):
    done = subprocess.run(args, capture_output=True, text=True)
    found = re.search(r"needs about ([0-9.]+ \w+)", done.stderr)
    return found.group(1) if found else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder (with vq/vqtool)")
    parser.add_argument("--side", type=int, default=4000)
    parser.add_argument("--out", help="also write the table to this file")
    options = parser.parse_args()
    vqtool = os.path.join(options.build, "vq", "vqtool")
    n = options.side
    lines = [f"| image ({n} x {n} RGB) | command | peak KB | bytes per pixel | estimate |",
             "|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as folder:
        y, x = np.mgrid[0:n, 0:n]
        images = {
            "zeros": np.zeros((n, n, 3), np.uint8),
            "gradient": np.stack([x * 255 // n, y * 255 // n, (x + y) * 7 % 256],
                                 axis=2).astype(np.uint8),
        }
        for name, pixels in images.items():
            path = os.path.join(folder, name + ".png")
            write_png(path, pixels)
            del pixels
            for command in (["quantize", "-O", "-S16", "-N2", path, os.path.join(folder, "q.png")],
                            ["blocks", "-O", "--merge", path, os.path.join(folder, "b.ts")]):
                kb, out = peak_kb([vqtool] + command)
                distinct = re.search(r"(\d+) distinct", out)
                guess = estimate([vqtool, command[0], "--max-memory", "1"] + command[1:])
                label = " ".join(c for c in command if not c.startswith(folder))
                lines.append(f"| {name}{', ' + distinct.group(1) + ' distinct' if distinct else ''}"
                             f" | `{label}` | {kb} | {kb * 1024 / (n * n):.1f} | {guess} |")
    table = "\n".join(lines)
    print(table)
    if options.out:
        with open(options.out, "w") as out:
            out.write(table + "\n")


if __name__ == "__main__":
    main()
