#!/usr/bin/env python3
"""The cost of the two ways to keep a caller's array unchanged while the module works on it,
for a 10^7 x 16 int32 array (640 MB):

    /usr/bin/python3 bench/input_copy.py [--build build] [--rows 10000000]

  copy:    what the module does, np.array(X, dtype=int32, order="C", copy=True): its time and
           the growth of the peak resident memory of the process;
  protect: X.flags.writeable = False for the call and back after it: its time (no memory); and
           whether it protects: a view of X made before the call can still be written.
Then one Quantizer.fit(X, iterations 0) on the array, its wall time and the peak memory of the
process, to set the copy against the whole call.
"""
import argparse
import os
import resource
import sys
import time

import numpy as np


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--rows", type=int, default=10**7)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vq

    X = np.random.RandomState(1).randint(0, 256, size=(args.rows, 16), dtype=np.int32)
    print("X: %d x 16 int32, %.0f MB; peak so far %.0f MB" % (args.rows, X.nbytes / 2**20,
                                                             peak_mb()))
    before = peak_mb()
    start = time.perf_counter()
    copy = np.array(X, dtype=np.int32, order="C", copy=True)
    seconds = time.perf_counter() - start
    print("copy:    %.3f s, peak memory +%.0f MB" % (seconds, peak_mb() - before))
    del copy

    view = X[:, :]
    start = time.perf_counter()
    X.flags.writeable = False
    X.flags.writeable = True
    seconds = time.perf_counter() - start
    X.flags.writeable = False
    try:
        view[0, 0] = 7  # another thread's view, made before the call
        leaked = view[0, 0] == 7 and X[0, 0] == 7
    except ValueError:
        leaked = False
    X.flags.writeable = True
    print("protect: %.6f s, peak memory +0 MB; a view made before still writes: %s"
          % (seconds, leaked))

    start = time.perf_counter()
    vq.Quantizer(n_codes=16, iterations=0, seed=1).fit(X)
    print("fit (n_codes 16, iterations 0): %.3f s; peak memory of the process %.0f MB, of which "
          "X is %.0f MB and its copy %.0f MB" % (time.perf_counter() - start, peak_mb(),
                                                X.nbytes / 2**20, X.nbytes / 2**20))


if __name__ == "__main__":
    main()
