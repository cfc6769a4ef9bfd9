#!/usr/bin/env python3
"""Wall time of gla against its thread count and the size of the training set.

    gla_threads.py [--gla PATH] [--vqtool PATH] [--data data/sample.ts] [--repeat 3]
                   [--iterations 10] [--work DIR]

Makes 4x and 16x the camera blocks by exporting the training set as text, repeating the text and
importing it again, then prints two Markdown tables:

  1. per GLA method, -J1 against -J0 on the camera blocks (runs to the fixed point) and on 16x
     them (-N iterations): median wall time over the repeats with the range, and the speed-up;
     every pair of runs is checked to write the same codebook;
  2. time per partition step (wall time / (iterations + 1)) against the thread count (1, 2, 4, 8,
     15) and the set size (1x, 4x, 16x) for the full search (-M0) and Local MPS (-M6).

The machine may be shared: the range shows how much the repeats spread.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

METHODS = ["Full search", "Local", "Wu", "TIE", "Local TIE", "MPS", "Local MPS"]


def run_gla(gla, args, work):
    start = time.perf_counter()
    done = subprocess.run([gla] + args, cwd=work, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("gla failed: %s\n%s" % (" ".join(args), done.stderr))
    steps = sum(1 for line in done.stdout.splitlines() if line.startswith("Iter="))
    return elapsed, steps


def timed(gla, args, work, repeat):
    times = []
    steps = 0
    for _ in range(repeat):
        elapsed, steps = run_gla(gla, args, work)
        times.append(elapsed)
    return statistics.median(times), min(times), max(times), steps


def make_copies(vqtool, data, work, factor):
    name = os.path.join(work, "camera%dx.ts" % factor)
    if os.path.exists(name):
        return name
    text = os.path.join(work, "camera.txt")
    if not os.path.exists(text):
        subprocess.run([vqtool, "export", "-O", data, text], check=True, capture_output=True)
    with open(text) as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    repeated = os.path.join(work, "camera%dx.txt" % factor)
    with open(repeated, "w") as f:
        for _ in range(factor):
            f.writelines(lines)
    subprocess.run([vqtool, "import", "-O", "--block", "4x4", repeated, name], check=True,
                   capture_output=True)
    return name


def same_output(work, a, b):
    with open(os.path.join(work, a), "rb") as x, open(os.path.join(work, b), "rb") as y:
        return x.read() == y.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gla", default="build/vq/gla")
    parser.add_argument("--vqtool", default="build/vq/vqtool")
    parser.add_argument("--data", default="data/sample.ts")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--work", default="/tmp/gla_threads_bench")
    o = parser.parse_args()
    gla = os.path.abspath(o.gla)
    vqtool = os.path.abspath(o.vqtool)
    os.makedirs(o.work, exist_ok=True)
    sets = {1: os.path.abspath(o.data)}
    for factor in (4, 16):
        sets[factor] = make_copies(vqtool, sets[1], o.work, factor)
    common = ["-Q2", "-R1", "-S256", "-O"]
    print("processors: %d" % len(os.sched_getaffinity(0)))
    print()
    print("| method | set | iterations | -J1 s (range) | -J0 s (range) | speed-up | same |")
    print("|---|---|---|---|---|---|---|")
    for method, name in enumerate(METHODS):
        for factor, limit in ((1, []), (16, ["-N%d" % o.iterations])):
            row = []
            for threads in ("-J1", "-J0"):
                out = "m%d_%d%s.cb" % (method, factor, threads)
                args = common + ["-M%d" % method, threads] + limit + [sets[factor], out]
                row.append(timed(gla, args, o.work, o.repeat))
            same = same_output(o.work, "m%d_%d-J1.cb" % (method, factor),
                               "m%d_%d-J0.cb" % (method, factor))
            (m1, lo1, hi1, steps), (m0, lo0, hi0, _) = row
            print("| %s | %dx | %d | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) | %.2f | %s |" %
                  (name, factor, steps - 1, m1, lo1, hi1, m0, lo0, hi0, m1 / m0,
                   "yes" if same else "NO"))
    print()
    print("Time per partition step in ms (median, -N%d), against threads and set size:" %
          o.iterations)
    print()
    counts = (1, 2, 4, 8, 15)
    print("| method | set | " + " | ".join("-J%d" % t for t in counts) + " | 15 vs 1 |")
    print("|---|---|" + "---|" * (len(counts) + 1))
    for method in (0, 6):
        for factor in (1, 4, 16):
            cells = []
            for threads in counts:
                args = common + ["-M%d" % method, "-J%d" % threads, "-N%d" % o.iterations,
                                 sets[factor], "t.cb"]
                median, lo, hi, steps = timed(gla, args, o.work, o.repeat)
                cells.append((1000 * median / steps, 1000 * lo / steps, 1000 * hi / steps))
            print("| %s | %dx | " % (METHODS[method], factor) +
                  " | ".join("%.2f (%.2f-%.2f)" % c for c in cells) +
                  " | %.2f |" % (cells[0][0] / cells[-1][0]))


if __name__ == "__main__":
    main()
