#!/usr/bin/env python3
"""How far speculative trials can speed up one local search, against what tovek -J0 gives.

    speedup_bound.py [--build DIR] [--training FILE] [--iterations N] [--seed S]
                     [--threads W] [--probe-iterations M]

The search keeps the result of a one-thread run: a trial that is kept changes the best solution,
so every trial after it must start from its result, and the next kept trial cannot start before
it ends.  With W trials at once and every trial taking the same time, a stretch of L iterations
that ends in a kept trial takes ceil(L / W) trial times at best.  This script

  1. runs `tovek -Q4 -J1` once and reads which iterations were kept (the "(+)" lines);
  2. adds up ceil(L / W) over the stretches: the best speed-up of any in-order speculation with
     W trials at once, when trials run as fast side by side as alone and all take the same time;
     and, with the time of every trial of the one-thread run (build/bench/trial_times), replays
     the run with W trials at once, taken in order (a trial starts as soon as one of the W is free,
     a kept trial gives up every later one): the speed-up when trials vary as they do;
  3. measures how much slower a trial runs when W run side by side on this machine: W copies of
     the same one-thread search (-N M) started together, against one alone;
  4. runs the search with -J1 and -JW and prints the measured speed-up beside the bound
     (2) divided by the slow-down (3).

Every run is the same command with the same seed; the codebooks of -J1 and -JW are compared.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time


def tovek(args, threads, quiet, iterations, output):
    return [os.path.join(args.build, "vq", "tovek"), "-O", f"-S{args.size}", f"-N{iterations}",
            f"-R{args.seed}", f"-Q{quiet}", f"-J{threads}", args.training, output]


def timed(commands):
    start = time.perf_counter()
    running = [subprocess.Popen(c, stdout=subprocess.DEVNULL) for c in commands]
    for process in running:
        if process.wait() != 0:
            sys.exit("tovek failed: " + " ".join(process.args))
    return time.perf_counter() - start


def replay(trials, w, slowdown):
    """The wall time of the trials (seconds alone, kept) with w at once, taken in order."""
    clock, taking, drawn = 0.0, 0, 0
    running = {}  # iteration -> end time
    while taking < len(trials):
        while len(running) < w and drawn < len(trials):
            running[drawn] = clock + trials[drawn][0] * slowdown
            drawn += 1
        clock = max(clock, running.pop(taking))
        if trials[taking][1]:
            running.clear()
            drawn = taking + 1
        taking += 1
    return clock


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--training", default=os.path.join(here, "..", "data", "sample.ts"))
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--iterations", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--probe-iterations", type=int, default=1000)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vq-bound-")
    w = args.threads

    trace = subprocess.run(tovek(args, 1, 4, args.iterations, os.path.join(work, "trace.cb")),
                           check=True, capture_output=True, text=True).stdout
    kept = [int(line.split(":")[0]) for line in trace.splitlines() if "(+)" in line]
    rounds, previous = 0, 0
    for iteration in kept + [args.iterations]:
        rounds += math.ceil((iteration - previous) / w)
        previous = iteration
    chain = args.iterations / rounds

    times = subprocess.run([os.path.join(args.build, "bench", "trial_times")] +
                           tovek(args, 1, 4, args.iterations, os.path.join(work, "timed.cb"))[1:],
                           check=True, capture_output=True, text=True).stdout.split("\n")
    # tovek's banner and final figure are printed on standard output too.
    rows = [line.split() for line in times]
    trials = [(float(row[1]), row[2] == "1") for row in rows
              if len(row) == 3 and row[0].isdigit() and row[2] in ("0", "1")]
    if [i + 1 for i, (_, k) in enumerate(trials) if k] != kept:
        sys.exit("trial_times kept other trials than tovek")

    probe = [tovek(args, 1, 0, args.probe_iterations, os.path.join(work, f"p{k}.cb"))
             for k in range(w)]
    alone = timed(probe[:1])
    together = timed(probe)
    slowdown = together / alone

    one = timed([tovek(args, 1, 0, args.iterations, os.path.join(work, "one.cb"))])
    many = timed([tovek(args, w, 0, args.iterations, os.path.join(work, "many.cb"))])
    with open(os.path.join(work, "one.cb"), "rb") as a, open(os.path.join(work, "many.cb"),
                                                               "rb") as b:
        same = a.read() == b.read()

    print(f"tovek -S{args.size} -N{args.iterations} -R{args.seed} {args.training}")
    print(f"kept trials: {len(kept)} of {args.iterations}; with {w} trials at once "
          f"{rounds} trial times: at most {chain:.2f}x")
    print(f"{w} one-thread searches side by side: {together:.2f} s against {alone:.2f} s alone, "
          f"each {slowdown:.2f}x slower")
    print(f"bound: {chain:.2f} / {slowdown:.2f} = {chain / slowdown:.2f}x")
    alone = sum(t for t, _ in trials)
    print(f"replayed with the times of the {len(trials)} trials ({alone:.2f} s one after another), "
          f"{w} at once: {alone / replay(trials, w, 1.0):.2f}x as fast side by side as alone, "
          f"{alone / replay(trials, w, slowdown):.2f}x at {slowdown:.2f}x slower")
    print(f"measured: -J1 {one:.2f} s, -J{w} {many:.2f} s, {one / many:.2f}x, "
          f"same codebook: {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
