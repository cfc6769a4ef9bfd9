#!/usr/bin/env python3
"""The local search at scale against scikit-learn and FAISS, side by side in one run.

    scale.py --build DIR [--sizes 100000,1000000] [--sets LIST] [--work DIR] [--out FILE] [options]

For every size it makes a Gaussian-mixture training set (bench/mixture_set.py: 256 centres in
16-D, seed fixed); --sets adds training-set files of any shape (the photograph sets of
bench/photo_sets.py, say) and replaces the sizes when --sizes is not given.  For every set it then
runs on this machine, one after the other:
  - the peers on all cores, each in a process of its own: scikit-learn KMeans(n_init=1) and
    KMeans(n_init=10) (k-means++, Lloyd, OpenBLAS threads as threadpoolctl reports them), FAISS
    Kmeans(niter=25, max_points_per_centroid=10**9) and FAISS with its defaults (sampling), with
    OPENBLAS_NUM_THREADS=1 under FAISS's own OpenMP threads.  OPENBLAS_CORETYPE and
    OPENBLAS_L2_SIZE are removed from the peers' environment.  Their centres are scored rounded to
    the integer grid by build/bench/mse_eval;
  - tovek -J0 -R<seed> with each --tovek option set (default: -I3 -M4, the options for large
    sets, and the defaults), every progress line timed as it arrives, until its error is below
    every peer's rounded error and the slowest peer's time has passed, or until the budget
    (--budget-factor x the slowest peer's time) is spent: the time at which it reaches each
    peer's error and its error at each peer's time;
  - the same search for --fixed iterations with -J0 and with -J1 (--fixed 0: left out): both
    times, the peak memory (ru_maxrss of the child) and whether the files are the same bytes;
  - build/bench/trial_cost on the codebook of the first search (--trials 0: left out): the time of
    one trial from that solution and the share of the unchanged partitions (and of their vectors)
    that a trial leaves out.
With --start only the start is timed instead: tovek -N1 with every --tovek option set, -J1 and
-J0, the times of its iteration-0 line (the first progress line: the set read, the initial
codebook made and partitioned) and of its iteration-1 line, and whether -J1 and -J0 wrote the
same bytes.
The machine may be shared: the load average before every set is printed with the figures.
Results are printed and written to --out as markdown.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PEER_CODE = r"""
import json, sys, time
import numpy as np
kind, path, k, seed, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
with open(path, "rb") as f:
    lines = [f.readline() for _ in range(9)]
    d = int(lines[1]) * int(lines[2]); n = int(lines[3])
    while not f.readline().startswith(b"---"):
        pass
    rec = np.dtype([("name", "u1"), ("v", "u1", (d,)), ("freq", ">u4")])
    x = np.fromfile(f, dtype=rec, count=n)["v"].astype(np.float32)
report = {}
if kind.startswith("sklearn"):
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_info
    report["threadpoolctl"] = [
        {key: i.get(key) for key in ("internal_api", "num_threads", "threading_layer", "version")}
        for i in threadpool_info()]
    model = KMeans(n_clusters=k, init="k-means++", n_init=int(kind[7:]), random_state=seed)
    start = time.perf_counter(); model.fit(x); seconds = time.perf_counter() - start
    centres, iterations = model.cluster_centers_, int(model.n_iter_)
else:
    import faiss
    kwargs = {"niter": 25, "max_points_per_centroid": 10**9} if kind == "faiss-all" else {}
    km = faiss.Kmeans(d, k, seed=seed, verbose=False, **kwargs)
    report["faiss_threads"] = faiss.omp_get_max_threads()
    start = time.perf_counter(); km.train(x); seconds = time.perf_counter() - start
    centres, iterations = km.centroids, 25 if kind == "faiss-all" else km.cp.niter
np.savetxt(out, centres, fmt="%.6f")
report.update(seconds=seconds, iterations=iterations)
print(json.dumps(report))
"""

PEERS = [
    ("sklearn1", "scikit-learn KMeans(n_init=1)"),
    ("sklearn10", "scikit-learn KMeans(n_init=10)"),
    ("faiss-all", "FAISS Kmeans(niter=25, max_points_per_centroid=10**9)"),
    ("faiss-default", "FAISS Kmeans (defaults: sampling)"),
]


def run(command, env=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout


def peer_env(kind):
    env = dict(os.environ)
    for key in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(key, None)
    if kind.startswith("faiss"):
        env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def rounded_errors(args, ts, files):
    errors = {}
    for line in run([os.path.join(args.build, "bench", "mse_eval"), ts] + files).splitlines():
        path, _count, _given, rounded = line.rsplit(" ", 3)
        errors[path] = float(rounded)
    return errors


def timed_search(tovek, ts, out, options, seed, targets, until, budget):
    """Runs tovek -J0 and times its progress lines; stops once below every target and past
    `until` seconds (the slowest peer's time, so that its error at every peer's time is seen),
    or past the budget."""
    command = [tovek, "-O", "-Q2", "-J0", "-R%d" % seed, "-N30000"] + options + [ts, out]
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line_re = re.compile(r"^\s*(\d+):\s+([0-9.]+)\s*$")
    stamps = []
    first = None
    for line in child.stdout:
        m = line_re.match(line)
        if not m:
            continue
        now = time.monotonic() - start
        error = float(m.group(2))
        if first is None:
            first = now
        stamps.append((now, error))
        if (all(error < t for t in targets) and now >= until) or now > budget:
            break
    # The first Ctrl-C stops the search after its iteration, and the best codebook is written.
    child.send_signal(signal.SIGINT)
    child.stdout.read()
    child.wait()
    return stamps, first


def timed_start(tovek, ts, out, options, seed, threads):
    """Runs tovek -N1 and returns the times of its iteration-0 line (the first progress line:
    reading, the initial codebook and its partition done) and of its iteration-1 line, the
    error at iteration 0 and the bytes of the codebook written."""
    command = [tovek, "-O", "-Q2", "-J%s" % threads, "-R%d" % seed, "-N1"] + options + [ts, out]
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line_re = re.compile(r"^\s*(\d+):\s+([0-9.]+)\s*$")
    seen = {}
    for line in child.stdout:
        m = line_re.match(line)
        if m and int(m.group(1)) not in seen:
            seen[int(m.group(1))] = (time.monotonic() - start, float(m.group(2)))
    child.wait()
    with open(out + ".cb", "rb") as f:
        written = f.read()
    return seen[0][0], seen[1][0], seen[0][1], written


def start_report(args, tovek, sizes, option_sets):
    """The start at scale: for every size and option set, tovek -N1 with -J1 and with -J0."""
    report = ["# The start of tovek at scale: %d-centre Gaussian mixture, 16-D, K %d" %
              (256, args.size), "",
              "| set | options | -J | iteration 0 at | iteration 1 at | error at 0 | same bytes |",
              "|---|---|---|---|---|---|---|"]
    for n in sizes:
        ts = os.path.join(args.work, "gm-%d.ts" % n)
        if not os.path.exists(ts):
            run([sys.executable, os.path.join(HERE, "mixture_set.py"), ts, "--vectors", str(n),
                 "--seed", str(args.seed)])
        print("%d x 16: load average %.1f" % (n, os.getloadavg()[0]), flush=True)
        for options in option_sets:
            written = {}
            for threads in ("1", "0"):
                out = os.path.join(args.work, "gm-%d-start-J%s" % (n, threads))
                first, second, error, written[threads] = timed_start(
                    tovek, ts, out, ["-S%d" % args.size] + options.split(), args.seed, threads)
                report.append("| %d x 16 | `%s` | %s | %.2f s | %.2f s | %.4f | %s |" % (
                    n, options or "defaults", threads, first, second, error,
                    "" if threads == "1" else
                    ("yes" if written["0"] == written["1"] else "NO")))
                print(report[-1], flush=True)
    return report


def training_sets(args):
    """(label, path) of every set: the mixtures of --sizes, made when missing, then --sets."""
    sets = []
    sizes = args.sizes if args.sizes is not None else ("" if args.sets else "100000,1000000")
    for n in [int(s) for s in sizes.split(",") if s]:
        ts = os.path.join(args.work, "gm-%d.ts" % n)
        if not os.path.exists(ts):
            run([sys.executable, os.path.join(HERE, "mixture_set.py"), ts, "--vectors", str(n),
                 "--seed", str(args.seed)])
        sets.append(("mixture %d x 16" % n, ts))
    for path in [p for p in (args.sets or "").split(",") if p]:
        sets.append((os.path.basename(path), path))
    return sets


def reach_time(stamps, target):
    for seconds, error in stamps:
        if error < target:
            return seconds
    return None


def error_at(stamps, seconds):
    best = None
    for at, error in stamps:
        if at <= seconds:
            best = error
    return best


def peak_run(command):
    """Wall time and peak resident memory (MB) of a child that runs command."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execv(command[0], command)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return time.monotonic() - start, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--sizes", default=None, help="mixture sizes (default 100000,1000000)")
    parser.add_argument("--sets", default=None, help="training-set files, comma-separated")
    parser.add_argument("--work", default="/tmp/vq-scale")
    parser.add_argument("--out", default=None)
    parser.add_argument("--size", type=int, default=256, help="code vectors (K)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tovek", action="append", default=None,
                        help="an option set of tovek, e.g. '-I1 -M4' (repeatable; '' the defaults)")
    parser.add_argument("--budget-factor", type=float, default=1.5)
    parser.add_argument("--fixed", default="300,60",
                        help="iterations of the -J0/-J1 runs, per size (the last repeats)")
    parser.add_argument("--trials", type=int, default=40, help="trials timed by trial_cost")
    parser.add_argument("--peers", default="sklearn1,sklearn10,faiss-all,faiss-default")
    parser.add_argument("--start", action="store_true",
                        help="time only the start (iterations 0 and 1) with -J1 and -J0")
    args = parser.parse_args()
    option_sets = args.tovek if args.tovek is not None else ["-I3 -M4", ""]
    tovek = os.path.join(args.build, "vq", "tovek")
    os.makedirs(args.work, exist_ok=True)
    if args.start:
        sizes = [int(s) for s in (args.sizes or "100000,1000000").split(",")]
        text = "\n".join(start_report(args, tovek, sizes, option_sets)) + "\n"
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text)
        return
    fixed = [int(s) for s in args.fixed.split(",")]
    wanted = [p for p in PEERS if p[0] in args.peers.split(",")]
    report = ["# tovek at scale, K %d" % args.size, ""]
    report.append("Machine: %d processors; shared with other work while measured." % os.cpu_count())
    for index, (name, ts) in enumerate(training_sets(args)):
        tag = os.path.splitext(os.path.basename(ts))[0]
        load = os.getloadavg()
        report += ["", "## %s (load average %.1f %.1f %.1f before)" % ((name,) + load), ""]
        peers = []
        for kind, label in wanted:
            centres = os.path.join(args.work, "%s-%s.txt" % (tag, kind))
            result = json.loads(run([sys.executable, "-c", PEER_CODE, kind, ts, str(args.size),
                                     str(args.seed), centres], env=peer_env(kind)))
            peers.append((kind, label, result, centres))
            print(name, label, result, flush=True)
        errors = rounded_errors(args, ts, [p[3] for p in peers])
        if peers and "threadpoolctl" in peers[0][2]:
            report.append("threadpoolctl (scikit-learn): `%s`" % json.dumps(peers[0][2]["threadpoolctl"]))
            report.append("")
        report.append("| peer | seconds | iterations | error (rounded) |")
        report.append("|---|---|---|---|")
        for kind, label, result, centres in peers:
            report.append("| %s | %.2f | %s | %.4f |" % (label, result["seconds"],
                                                       result["iterations"], errors[centres]))
        targets = [errors[p[3]] for p in peers]
        budget = args.budget_factor * max([p[2]["seconds"] for p in peers] + [1.0])
        report += ["", "| tovek -J0 | first line | " +
                   " | ".join("reaches %s (%.4f) in" % (p[1], errors[p[3]]) for p in peers) +
                   " | " + " | ".join("error at %.2f s" % p[2]["seconds"] for p in peers) + " |",
                   "|---" * (2 + 2 * len(peers)) + "|"]
        codebooks = []
        for options in option_sets:
            out = os.path.join(args.work, "%s-tovek%s" % (tag, options.replace(" ", "")))
            until = max([p[2]["seconds"] for p in peers] + [0.0])
            stamps, first = timed_search(tovek, ts, out, options.split(), args.seed, targets,
                                         until, budget)
            codebooks.append(out)
            cells = []
            for p, target in zip(peers, targets):
                t = reach_time(stamps, target)
                cells.append("%.2f s" % t if t is not None else
                             "not in %.1f s" % (stamps[-1][0] if stamps else 0))
            for p in peers:
                e = error_at(stamps, p[2]["seconds"])
                cells.append("%.4f" % e if e is not None else "-")
            report.append("| `%s` | %.2f s | %s |" % (options or "defaults",
                                                     first or 0, " | ".join(cells)))
            print(report[-1], flush=True)
        iterations = fixed[min(index, len(fixed) - 1)]
        if iterations > 0:
            report += ["", "| %d iterations | -J1 | -J0 | speed-up | peak MB -J1 | peak MB -J0 | "
                       "same bytes |" % iterations, "|---|---|---|---|---|---|---|"]
            for options in option_sets:
                outs, times, peaks = [], [], []
                for threads in ("1", "0"):
                    out = os.path.join(args.work, "%s-fixed-J%s" % (tag, threads))
                    seconds, peak = peak_run([tovek, "-O", "-Q0", "-J" + threads,
                                              "-R%d" % args.seed, "-N%d" % iterations] +
                                             options.split() + [ts, out])
                    outs.append(out + ".cb")
                    times.append(seconds)
                    peaks.append(peak)
                same = open(outs[0], "rb").read() == open(outs[1], "rb").read()
                report.append("| `%s` | %.2f s | %.2f s | %.1fx | %.0f | %.0f | %s |" % (
                    options or "defaults", times[0], times[1], times[0] / times[1], peaks[0],
                    peaks[1], "yes" if same else "NO"))
                print(report[-1], flush=True)
        if args.trials > 0:
            line = run([os.path.join(args.build, "bench", "trial_cost"), ts,
                        codebooks[0] + ".cb", str(args.trials)]).strip()
            report += ["", "trial_cost (trials from the first search's codebook): `%s`" % line]
            print(line, flush=True)
    text = "\n".join(report) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
