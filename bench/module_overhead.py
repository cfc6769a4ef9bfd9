#!/usr/bin/env python3
"""The cost of the Python module over the tovek program for the same search.

    module_overhead.py [--build DIR] [--data FILE] [--size K] [--iterations N] [--seed S]
                       [--threads J] [--repeats R] [--limit PERCENT]

Runs, R times each and alternately, the program

    tovek -R<S> -S<K> -N<N> -J<J> -O -Q0 <data> <out>

(its whole run: start, reading, search, writing) and, in this process, the same work through the
module: vq.read of the training set, Quantizer(...).fit and vq.write of the codebook.  Every module
codebook must equal the program's byte for byte.  Prints the fastest and the median run of each
and the module's overhead in per cent of the program's time, by the fastest runs (the figure
least disturbed by other load on the machine) and by the medians, and exits with 1 when the
overhead by the fastest runs is above --limit (5 %).

Run it with the Python that the module was built for (Debian's /usr/bin/python3).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"))
    parser.add_argument("--data", default=os.path.join(os.path.dirname(here), "data", "sample.ts"))
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--limit", type=float, default=5.0, help="largest overhead in per cent")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.build, "python"))
    import vq

    tovek = os.path.join(args.build, "vq", "tovek")
    work = tempfile.mkdtemp(prefix="vq-overhead-")
    program_cb = os.path.join(work, "program.cb")
    module_cb = os.path.join(work, "module.cb")
    command = [tovek, "-R%d" % args.seed, "-S%d" % args.size, "-N%d" % args.iterations,
               "-J%d" % args.threads, "-O", "-Q0", args.data, program_cb]
    program_times, module_times = [], []
    for _ in range(args.repeats):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        program_times.append(time.perf_counter() - start)

        start = time.perf_counter()
        ts = vq.read(args.data)
        q = vq.Quantizer(n_codes=args.size, iterations=args.iterations, seed=args.seed,
                         threads=args.threads).fit(ts.vectors, sample_weight=ts.freq)
        vq.write(module_cb, q.codebook_, q.counts_, header=ts, method=q.generation_method_,
                 overwrite=True)
        module_times.append(time.perf_counter() - start)
        with open(program_cb, "rb") as a, open(module_cb, "rb") as b:
            if a.read() != b.read():
                sys.exit("module_overhead.py: the module's codebook differs from tovek's")
    overhead = (min(module_times) - min(program_times)) / min(program_times) * 100.0
    median_overhead = ((statistics.median(module_times) - statistics.median(program_times)) /
                       statistics.median(program_times) * 100.0)
    print("command: %s" % " ".join(command))
    for label, times in (("tovek program", program_times), ("vq module    ", module_times)):
        print("%s: fastest %.3f s, median %.3f s, of %s" %
              (label, min(times), statistics.median(times), " ".join("%.3f" % t for t in times)))
    print("overhead of the module: %+.1f %% of the program's time by the fastest runs, %+.1f %% by "
          "the medians (limit %.1f %%); codebooks equal" % (overhead, median_overhead, args.limit))
    for name in (program_cb, module_cb):
        os.remove(name)
    os.rmdir(work)
    return 0 if overhead <= args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
