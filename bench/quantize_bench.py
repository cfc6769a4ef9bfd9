#!/usr/bin/env python3
"""Palettes of photographs: vqtool quantize against pngquant, side by side in one run.

    quantize_bench.py --build DIR --data DIR [--out FILE] [--colours K] [--repeats R]

For each photograph (the astronaut of DIR/rgb-astronaut.txt, and scikit-learn's china.jpg and
flower.jpg when found, converted with PIL) it runs, one after the other on this machine:
  - pngquant --nofs K, at --speed 1 and at its default speed, timed (the median wall time of
    R runs, reading and writing included);
  - vqtool quantize -J0 -SK --seed 1 with the time budgets 1x, 3x and 10x each pngquant time.
    The whole run of vqtool counts: --time is the budget less the median time of a run with -N0
    in the same run (reading, merging, the spread initial codebook with its GLA to the fixed
    point, mapping and writing; the search's clock already runs during that GLA, so this is on
    the safe side), at least 0.001 s, and the table gives the wall time the run really took.
    MSE, PSNR and size are those of the last of the R runs (a time budget makes them depend on
    the machine's speed).
Every output image is scored by one routine (build/bench/image_mse): the mean squared error per
sample against the original, and the PSNR.  Sizes are the bytes of the PNG files.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PHOTO_FOLDERS = ["/usr/lib/python3/dist-packages/sklearn/datasets/images"]


def run_timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr))
    return elapsed, done.stdout


def median_time(command, repeats):
    return statistics.median(run_timed(command)[0] for _ in range(repeats))


def score(build, original, output):
    _, text = run_timed([os.path.join(build, "bench", "image_mse"), original, output])
    mse, psnr = text.split()
    return float(mse), float(psnr)


def photographs(data, work):
    """(name, PNG path) of every photograph found."""
    found = []
    astronaut = os.path.join(data, "rgb-astronaut.txt")
    if os.path.exists(astronaut):
        ppm = os.path.join(work, "astronaut.ppm")
        with open(ppm, "w") as out, open(astronaut) as pixels:
            out.write("P3 512 512 255\n")
            shutil.copyfileobj(pixels, out)
        found.append(("astronaut", ppm))
    try:
        from PIL import Image
    except ImportError:
        Image = None
    for folder in PHOTO_FOLDERS:
        for name in ("china", "flower"):
            path = os.path.join(folder, name + ".jpg")
            if Image is not None and os.path.exists(path):
                ppm = os.path.join(work, name + ".ppm")
                Image.open(path).convert("RGB").save(ppm)
                found.append((name, ppm))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out")
    parser.add_argument("--colours", type=int, default=256)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    vqtool = os.path.join(args.build, "vq", "vqtool")
    pngquant = shutil.which("pngquant")
    if pngquant is None:
        sys.exit("pngquant is not installed (Debian package pngquant)")
    version = subprocess.run([pngquant, "--version"], stdout=subprocess.PIPE, text=True).stdout
    lines = []
    lines.append("Machine: %s, %d processors; pngquant %s; %d colours, median of %d runs." %
                 (platform.machine(), os.cpu_count(), version.strip(), args.colours,
                  args.repeats))
    lines.append("")
    lines.append("| photo | pixels | tool | budget | wall s | MSE | PSNR dB | PNG bytes |")
    lines.append("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for name, ppm in photographs(args.data, work):
            png = os.path.join(work, name + ".png")
            subprocess.run([os.path.join(args.build, "bench", "image_mse"), "--copy", ppm, png],
                           check=True)
            with open(ppm, "rb") as f:
                header = f.read(40).split()
            pixels = "%s x %s" % (header[1].decode(), header[2].decode())
            # vqtool's work outside the search.
            fixed = [vqtool, "quantize", "-O", "-J0", "-S%d" % args.colours, "--seed", "1"]
            out0 = os.path.join(work, name + "-n0.png")
            overhead = median_time(fixed + ["-N0", png, out0], args.repeats)
            for speed, label in (("1", "--speed 1"), (None, "default speed")):
                out = os.path.join(work, "%s-pq%s.png" % (name, speed or "d"))
                command = [pngquant, "--nofs", "-f", "-o", out]
                if speed:
                    command += ["--speed", speed]
                command += [str(args.colours), png]
                seconds = median_time(command, args.repeats)
                mse, psnr = score(args.build, png, out)
                lines.append("| %s | %s | pngquant %s | | %.3f | %.4f | %.4f | %d |" %
                             (name, pixels, label, seconds, mse, psnr, os.path.getsize(out)))
                for factor in (1, 3, 10):
                    budget = factor * seconds
                    search = max(budget - overhead, 0.001)
                    out = os.path.join(work, "%s-vq%s-%d.png" % (name, speed or "d", factor))
                    command = fixed + ["--time", "%.4f" % search, png, out]
                    wall = median_time(command, args.repeats)
                    mse, psnr = score(args.build, png, out)
                    lines.append("| %s | %s | vqtool quantize -J0 | %dx %s: --time %.3f | %.3f | "
                                 "%.4f | %.4f | %d |" %
                                 (name, pixels, factor, label, search, wall, mse, psnr,
                                  os.path.getsize(out)))
                print("\n".join(lines[-4:]), flush=True)
            lines.append("| %s | %s | vqtool quantize -J0 -N0 (no swaps: the fixed work) | | "
                         "%.3f | | | |" % (name, pixels, overhead))
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
