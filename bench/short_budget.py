#!/usr/bin/env python3
"""Short budgets: tovek's default options and -I1 -M4 at 0.1x, 1x and 3x the single-core time
of scikit-learn's best configuration, against that configuration's centres rounded to integers.

For each set, scikit-learn runs k-means++ with 1 and 10 restarts, Lloyd and Elkan, on one thread;
the configuration with the lowest error (centres rounded) sets the target and the time T.  Then
`vqtool search --time` runs the local search on one thread (-J1) with the default options and
with -I1 -M4 for 0.1 T, T and 3 T.  Every codebook is scored by build/bench/mse_eval.  Writes a
Markdown section to --out.

With --threads 0 both sides run on all cores (the processors the process may run on): the
scikit-learn configurations and FAISS k-means (its defaults) on all cores, the one with the lowest
error (centres rounded) setting the target and T, and the search with -J0.  Another --threads N
runs the peers and the search with N threads.  --limit N takes the first N vectors of the text
sets (before --merge) and --restarts the k-means++ restart counts, for short trial runs.

  python3 bench/short_budget.py --data /path/to/data --out short-budget.md
  python3 bench/short_budget.py --data /path/to/data --threads 0 --out short-budget-all-cores.md
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the set list, the file readers and the peers)

SETS = [
    # name, file, codebook size, import options
    ("camera", "sample.ts", 256, None),
    ("coins", "image4x4-coins.txt", 256, []),
    ("astronaut (merged)", "rgb-astronaut.txt", 256, ["--merge"]),
    ("gauss2d", "gauss-n100000-d2-k100.txt", 100, []),
    ("gauss32d", "gauss-n20000-d32-k64.txt", 64, []),
]
OPTIONS = [("defaults (-I0 -M1)", []), ("-I1 -M4", ["-I1", "-M4"])]
FACTORS = [0.1, 1.0, 3.0]


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def score(mse_eval, ts, files):
    out = {}
    for line in run([mse_eval, ts] + files).splitlines():
        path, _count, given, rounded = line.rsplit(" ", 3)
        out[path] = (float(given), float(rounded))
    return out


def prepare(vqtool, source, merge, limit, work):
    """The training set of a set in the work folder: the file itself, or the text (its first
    `limit` vectors, where given) imported with the set's options."""
    ts = os.path.join(work, "set.ts")
    if merge is None:
        run(["cp", source, ts])
    else:
        if limit:
            text = os.path.join(work, "set.txt")
            compare.write_limited_text(source, text, limit)
            source = text
        run([vqtool, "import", "-O"] + merge + [source, ts])
    return ts


def peer_label(threads):
    """The header of the peer column: the threads the peers ran on."""
    if threads == 0:
        return "all cores"
    return "1 core" if threads == 1 else "%i threads" % threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build"))
    parser.add_argument("--out", default="short-budget.md")
    parser.add_argument("--sets", default=",".join(s[0] for s in SETS))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1,
                        help="threads of the peers and of the search (-J); 0: all cores, the peers"
                        " then FAISS too (default 1)")
    parser.add_argument("--limit", type=int, default=0,
                        help="use only the first N vectors of the text sets")
    parser.add_argument("--restarts", default="1,10", help="k-means++ restart counts")
    args = parser.parse_args()
    if args.threads < 0:
        sys.exit("short_budget.py: --threads must be 0 (all cores) or more")
    restarts = [int(x) for x in args.restarts.split(",") if x]
    # The peers' thread count: with 0 the processors this process may run on, as -J0 counts them.
    threads = args.threads or len(os.sched_getaffinity(0))
    vqtool = os.path.join(args.build, "vq", "vqtool")
    mse_eval = os.path.join(args.build, "bench", "mse_eval")
    peers = compare.load_peers("auto")
    numpy, KMeans, limits, faiss = peers["numpy"], peers["KMeans"], peers["limits"], peers["faiss"]
    if KMeans is None:
        sys.exit("scikit-learn is needed")
    wanted = args.sets.split(",")
    lines = ["| set | peer (%s) | peer time s | peer error (rounded) | options |" %
             peer_label(args.threads) + "".join(" %gx: error (wall s) |" % f for f in FACTORS),
             "|---|---|---|---|---|" + "---|" * len(FACTORS)]
    with tempfile.TemporaryDirectory() as work:
        for name, filename, size, merge in SETS:
            if name not in wanted:
                continue
            source = os.path.join(args.data, filename)
            ts = prepare(vqtool, source, merge, args.limit, work)
            x = compare.read_training_set(numpy, ts)
            best = None
            for n_init in restarts:
                for algorithm in ("lloyd", "elkan"):
                    model = KMeans(n_clusters=size, init="k-means++", n_init=n_init,
                                   algorithm=algorithm, random_state=args.seed)
                    with limits(limits=threads):
                        start = time.perf_counter()
                        model.fit(x)
                        seconds = time.perf_counter() - start
                    path = os.path.join(work, "sk-%i-%s.txt" % (n_init, algorithm))
                    compare.save_centres(numpy, path, model.cluster_centers_)
                    rounded = score(mse_eval, ts, [path])[path][1]
                    print("%s: k-means++ x%i %s %.2f s %.4f" % (name, n_init, algorithm, seconds,
                                                                rounded), flush=True)
                    if best is None or (rounded, seconds) < (best[2], best[1]):
                        best = ("k-means++ x%i, %s" % (n_init, algorithm.capitalize()), seconds,
                                rounded)
            if args.threads == 0 and faiss is not None:
                faiss.omp_set_num_threads(threads)
                x32 = numpy.ascontiguousarray(x, dtype=numpy.float32)
                kmeans = faiss.Kmeans(x32.shape[1], size, seed=args.seed, verbose=False)
                start = time.perf_counter()
                kmeans.train(x32)
                seconds = time.perf_counter() - start
                path = os.path.join(work, "faiss.txt")
                compare.save_centres(numpy, path, kmeans.centroids)
                rounded = score(mse_eval, ts, [path])[path][1]
                print("%s: FAISS k-means %.2f s %.4f" % (name, seconds, rounded), flush=True)
                if (rounded, seconds) < (best[2], best[1]):
                    best = ("FAISS k-means (defaults)", seconds, rounded)
            for label, options in OPTIONS:
                cells = []
                for factor in FACTORS:
                    out = os.path.join(work, "tovek")
                    start = time.perf_counter()
                    run([vqtool, "search", "--seed", str(args.seed), "--time",
                         "%.3f" % (factor * best[1]), "--iterations", "1000000000",
                         "-J%i" % args.threads, "-Q0", "-O", "-S%i" % size] + options + [ts, out])
                    wall = time.perf_counter() - start
                    error = score(mse_eval, ts, [out + ".cb"])[out + ".cb"][0]
                    mark = " **<**" if factor == 1.0 and error < best[2] else ""
                    cells.append(" %.4f (%.2f)%s |" % (error, wall, mark))
                    print("%s %s %gx: %.4f in %.2f s" % (name, label, factor, error, wall),
                          flush=True)
                lines.append("| %s | %s | %.2f | %.4f | %s |%s" % (
                    name, best[0], best[1], best[2], label, "".join(cells)))
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
