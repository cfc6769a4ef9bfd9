#!/usr/bin/env python3
"""Wall time of tovek's local search against its thread count, with the same seed and output.

    threads.py [--build DIR] [--data DIR] [--threads 1,2,4,8,15] [--iterations N]
               [--repeat R] [--sets NAMES] [--work DIR] [--out FILE]

For every set (camera: data/sample.ts; coins: the 4x4 blocks of image4x4-coins.txt; astronaut:
the merged pixels of rgb-astronaut.txt; gauss2: gauss-n100000-d2-k100.txt, the latter three made
by vqtool import from DIR) it runs `tovek -S256 -N<N> -R<seed> -Q0 -J<t>` for every thread count,
R times each, and prints the median and the spread (min..max) of the wall times, the speed-up of
the median over one thread, and whether every codebook equals the one-thread codebook byte for
byte.  Other work on the machine shows in the spread.  The table is printed and, with --out,
written as markdown.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

SETS = {
    "camera": None,
    "coins": ("image4x4-coins.txt", ["--block", "4x4"]),
    "astronaut": ("rgb-astronaut.txt", ["--merge"]),
    "gauss2": ("gauss-n100000-d2-k100.txt", []),
}


def make_set(name, args, work):
    here = os.path.dirname(os.path.abspath(__file__))
    if SETS[name] is None:
        return os.path.join(here, "..", "data", "sample.ts")
    text, options = SETS[name]
    output = os.path.join(work, name + ".ts")
    if not os.path.exists(output):
        subprocess.run([os.path.join(args.build, "vq", "vqtool"), "import", "-O", *options,
                        os.path.join(args.data, text), output], check=True,
                       stdout=subprocess.DEVNULL)
    return output


def run(args, training, threads, output):
    command = [os.path.join(args.build, "vq", "tovek"), "-O", "-S256", f"-N{args.iterations}",
               f"-R{args.seed}", "-Q0", f"-J{threads}", training, output]
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    with open(output, "rb") as f:
        return elapsed, f.read()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default="/work/shared/data")
    parser.add_argument("--threads", default="1,2,4,8,15")
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--work", default=None)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="vq-threads-")
    os.makedirs(work, exist_ok=True)

    rows = []
    header = (f"| set | threads | median s | min..max s | speed-up | same codebook |\n"
              f"|---|---|---|---|---|---|")
    print(f"tovek -S256 -N{args.iterations} -R{args.seed}, {args.repeat} runs each")
    print(header)
    for name in args.sets.split(","):
        training = make_set(name, args, work)
        reference = None
        base = None
        for t in threads:
            times = []
            same = True
            for _ in range(args.repeat):
                elapsed, codebook = run(args, training, t, os.path.join(work, f"{name}-{t}.cb"))
                times.append(elapsed)
                if reference is None:
                    reference = codebook
                same = same and codebook == reference
            median = statistics.median(times)
            if base is None:
                base = median
            row = (f"| {name} | {t} | {median:.2f} | {min(times):.2f}..{max(times):.2f} | "
                   f"{base / median:.2f}x | {'yes' if same else 'NO'} |")
            print(row, flush=True)
            rows.append(row)
    if args.out:
        with open(args.out, "w") as f:
            f.write(f"tovek -S256 -N{args.iterations} -R{args.seed}, {args.repeat} runs each\n\n")
            f.write(header + "\n" + "\n".join(rows) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
