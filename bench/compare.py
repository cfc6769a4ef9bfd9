#!/usr/bin/env python3
"""Compares tovek and gla with the k-means of scikit-learn and FAISS on the same data.

    compare.py --data DIR [--build DIR] [--out FILE] [--sets NAMES] [options]

For every data set found in DIR it runs, one after the other on this machine:
  - the local search of tovek (random swaps, 2 GLA iterations per trial, seed fixed) for a fixed
    number of iterations, and again for a wall-time budget: by default the wall time of the best
    scikit-learn configuration on that set (--budget when scikit-learn is not installed);
  - once the peers have run, the same seeded search once more, timed to the peers' best errors
    (scikit-learn's best configuration with its centres as returned and rounded, FAISS's best,
    --target-error): every progress line is timed as it arrives, and the search is stopped as
    soon as its best error is below every target, or after --target-budget seconds;
  - gla with each of its seven methods (-M0 .. -M6), all from one initial codebook of training
    vectors drawn at random (gla -N0 with the seed);
  - where installed: scikit-learn KMeans with k-means++ and 1 or 10 restarts, Lloyd and Elkan,
    single-threaded and on all cores, and Lloyd and Elkan single-threaded from gla's initial
    codebook, run to their fixed point (tol 0); FAISS k-means (its defaults) on 1 and all cores.
Every codebook is scored by one routine (build/bench/mse_eval): the mean squared error per
element of the training set to its nearest code vector.  Integer codebooks are scored as written;
the float centres of the peers both as returned and rounded to the integer grid.  Wall times:
tovek's is the whole run of the search program (reading and writing included, <0.1 s); gla's is
the engine alone (initial partition and iterations, build/bench/gla_run, with the gla program's
default settings), the peers' the fit call.  The table is printed and written to --out (markdown).

With --module the search of the -N row (random swaps, -G2, --iterations) runs once more in this
process, through the Python module vq (build/python, or the installed module), timed as the fit
call of the peers, with the seed of tovek -R<seed>: its codebook must equal the one that
tovek -R<seed> writes (search_run of the tovek rows seeds its searches in another way).

With --threads N the tovek rows run with N threads (the search's -JN; 0: every processor the
process may run on) and gla_run times the engine with N threads (gla -JN); the codebooks are the
same for every count.  With --threads 0 the comparison is on all cores on both sides (the
peers' all-core runs then take as many threads as -J0 does, the processors the process may run
on, the machine's count without taskset): the budget is the time of scikit-learn's best
configuration on all cores, the targets are taken from the peers' runs on all cores, with one
more, the best peer configuration on all cores (scikit-learn k-means++ with every restart count,
Lloyd and Elkan, and FAISS) by its centres rounded to the integer grid, and scikit-learn's Lloyd
and Elkan from gla's initial codebook run on all cores too; the summary gives the ratios of the
peers' times to tovek's and gla's.

Two sets run only when --sets names them: astronaut-merged, the astronaut pixels with equal
pixels merged into one entry with their count (vqtool import --merge; the peers get every pixel,
the merged entries repeated by their counts), and camera16, sixteen copies of the camera blocks
(exported as text, repeated and imported again), a larger set for the engines.  --gla-only runs
only gla's methods and scikit-learn from gla's initial codebook (no tovek, k-means++ or FAISS
rows), for such sets.

The peers are imported from the Python that runs the script; run it with Debian's
/usr/bin/python3 to use python3-sklearn and python3-faiss.  Without them their rows read
"not installed".
"""
import argparse
import datetime
import decimal
import os
import platform
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# name, file in the data folder, codebook size, file of true centres (or None)
DATA_SETS = [
    ("coins", "image4x4-coins.txt", 256, None),
    ("camera", "sample.ts", 256, None),
    ("astronaut", "rgb-astronaut.txt", 256, None),
    ("gauss2d", "gauss-n100000-d2-k100.txt", 100, "gauss-n100000-d2-k100.centers.txt"),
    ("gauss32d", "gauss-n20000-d32-k64.txt", 64, "gauss-n20000-d32-k64.centers.txt"),
]

# Sets run only when named with --sets (same fields): the astronaut pixels merged, and sixteen
# copies of the camera blocks.
EXTRA_SETS = [
    ("astronaut-merged", "rgb-astronaut.txt", 256, None),
    ("camera16", "sample.ts", 256, None),
]
# Options of vqtool import for a set, and the sets made of copies of a training-set file.
IMPORT_OPTIONS = {"astronaut-merged": ["--merge"]}
COPIES = {"camera16": 16}

GLA_METHODS = ["Full search", "Local", "Wu", "TIE", "Local TIE", "MPS", "Local MPS"]


class Row:
    def __init__(self, data, tool, settings, threads="1"):
        self.data, self.tool, self.settings, self.threads = data, tool, settings, threads
        self.seconds = None
        self.iterations = None
        self.codebook = None    # file scored by mse_eval
        self.reported = None    # error per element printed by the tool itself, where it prints one
        self.mse = None
        self.mse_rounded = None
        self.note = ""
        self.kind = None        # "budget", "target run" or "target" for the rows of tovek's runs
        self.target = None      # target rows: the error to reach, its source row and the outcome
        self.source = None
        self.run = None         # the target run whose progress lines the row was read from
        self.reached = None     # (seconds, iteration, progress figure) of the first line below
        self.matched = None     # the same of the first line at or below the target's figure
        self.last_figure = None  # target run: the figure of its last progress line


def fail(message):
    sys.exit("compare.py: " + message)


def run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kwargs)
    if result.returncode != 0:
        fail("%s failed with status %i:\n%s%s" % (" ".join(command), result.returncode,
                                                  result.stdout[-2000:], result.stderr[-2000:]))
    return result.stdout


def load_peers(wanted):
    """Returns (sklearn KMeans, threadpool_limits, numpy, faiss), None where not available."""
    peers = {"KMeans": None, "limits": None, "numpy": None, "faiss": None}
    if wanted == "none":
        return peers
    try:
        import numpy
        peers["numpy"] = numpy
    except ImportError:
        return peers
    try:
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_limits
        peers["KMeans"], peers["limits"] = KMeans, threadpool_limits
    except ImportError:
        pass
    try:
        import faiss
        peers["faiss"] = faiss
    except ImportError:
        pass
    return peers


def read_text_vectors(numpy, path, limit):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                rows.append([int(x) for x in line.split()])
                if limit and len(rows) >= limit:
                    break
    return numpy.array(rows, dtype=numpy.float64)


def read_training_set(numpy, path, expand=True):
    """Reads a version 2 training-set or codebook file into an array with one row per entry
    (frequencies are expanded by repeating rows, which keeps the peers' weighting exact; without
    `expand` each entry is one row, as the code vectors of a codebook, whose frequencies are the
    sizes of their partitions)."""
    with open(path, "rb") as f:
        f.readline()
        values = [int(f.readline()) for _ in range(8)]
        bx, by, size, _total, bpe = values[:5]
        line = f.readline()
        while not line.startswith(b"-"):
            line = f.readline()
        data = f.read()
    dim = bx * by
    rows, pos = [], 0
    for _ in range(size):
        pos = data.index(b"\0", pos) + 1
        vec = [int.from_bytes(data[pos + k * bpe:pos + (k + 1) * bpe], "big", signed=(bpe == 4))
               for k in range(dim)]
        pos += dim * bpe
        freq = int.from_bytes(data[pos:pos + 4], "big", signed=True)
        pos += 4
        rows.extend([vec] * (freq if expand else 1))
    return numpy.array(rows, dtype=numpy.float64)


def save_centres(numpy, path, centres):
    numpy.savetxt(path, numpy.asarray(centres, dtype=numpy.float64), fmt="%.17g")


def write_limited_text(source, dest, limit):
    with open(source) as f, open(dest, "w") as out:
        count = 0
        for line in f:
            if line.strip():
                out.write(line)
                count += 1
                if limit and count >= limit:
                    break


def write_copies(args, source, text, copies):
    """Writes the vectors of a training-set file as text, `copies` times one after the other (the
    first --limit lines only, where given)."""
    exported = text + ".once"
    run([args.vqtool, "export", "-O", source, exported])
    with open(exported) as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    os.remove(exported)
    with open(text, "w") as out:
        count = 0
        for _ in range(copies):
            for line in lines:
                if args.limit and count >= args.limit:
                    return
                out.write(line)
                count += 1


def prepare_set(args, name, filename, centres, work):
    """Makes the training set (and the true-centre codebook) in the work folder."""
    source = os.path.join(args.data, filename)
    ts = os.path.join(work, name + ".ts")
    if name in COPIES:
        text = os.path.join(work, name + ".txt")
        write_copies(args, source, text, COPIES[name])
        run([args.vqtool, "import", "-O", "--block", "4x4", text, ts])
    elif filename.endswith(".ts"):
        if args.limit:
            fail("--limit applies to the text sets only; %s is a training-set file" % filename)
        shutil.copyfile(source, ts)
    else:
        text = os.path.join(work, name + ".txt")
        write_limited_text(source, text, args.limit)
        run([args.vqtool, "import", "-O"] + IMPORT_OPTIONS.get(name, []) + [text, ts])
    centres_cb = None
    if centres and os.path.exists(os.path.join(args.data, centres)):
        centres_cb = os.path.join(work, name + "-centres.cb")
        run([args.vqtool, "import", "-O", "--codebook", os.path.join(args.data, centres),
             centres_cb])
    return ts, centres_cb


# A progress line of the search at quiet level 2: "%3i: %9.4f \n", the iteration and the best
# error so far (iteration 0 is the initial codebook).
PROGRESS = re.compile(rb"^\s*(\d+):\s+(-?\d+\.\d{4})\s*$")
# Iterations asked of the target run: more than any budget allows, so that only SIGINT ends it.
TARGET_ITERATIONS = 1000000000
# How long a stopped search may take to finish its iteration and write its codebook.
STOP_GRACE = 120.0


def units(figure):
    """A figure with 4 decimals as an exact count of 0.0001."""
    return int(decimal.Decimal(figure).scaleb(4))


def target_units(value):
    """A target as its 4-decimal figure, the precision of the progress lines: a progress figure
    strictly below it means a best error below the target itself (the figure is at most 0.00005
    above the error, and the target at most 0.00005 below its figure)."""
    return units("%.4f" % value)


def on_cores(args, rows):
    """The rows among which a best configuration is chosen: with --threads 0 those on all cores."""
    return [r for r in rows if args.threads != 0 or r.threads == args.all_cores]


def peer_targets(args, others):
    """The errors the target run must reach: scikit-learn's best configuration (as best_key picks
    it) with its centres as returned and rounded to the integer grid, FAISS's best where it ran,
    and --target-error; with --threads 0 the best among the runs on all cores, and also the best
    peer configuration on all cores by its rounded centres.  Each is (label, error, source row or
    None)."""
    targets = []
    where = " on all cores" if args.threads == 0 else ""
    sk = on_cores(args, [r for r in others if r.tool == "scikit-learn" and r.mse is not None and
                         "k-means++" in r.settings])
    if sk:
        best = min(sk, key=best_key)
        targets.append(("scikit-learn's best" + where, best.mse, best))
        targets.append(("scikit-learn's best%s, rounded" % where, best.mse_rounded, best))
    faiss = on_cores(args, [r for r in others if r.tool == "FAISS" and r.mse is not None])
    if faiss:
        best = min(faiss, key=best_key)
        targets.append(("FAISS's best" + where, best.mse, best))
    if args.threads == 0 and (sk or faiss):
        best = min(sk + faiss, key=rounded_key)
        targets.append((BEST_ALL_CORES, best.mse_rounded, best))
    if args.target_error is not None:
        targets.append(("the given error", args.target_error, None))
    return targets


def target_budget(args, targets):
    """--target-budget, or ten times the time of the peer configuration with the lowest target,
    at least 60 s and at most --max-target-budget."""
    if args.target_budget is not None:
        return args.target_budget
    peers = [t for t in targets if t[2] is not None]
    base = min(peers, key=lambda t: t[1])[2].seconds if peers else 0.0
    return min(max(60.0, 10.0 * base), args.max_target_budget)


def follow_search(command, budget=None, goal=None):
    """Runs the search program and reads its progress lines from the pipe as they arrive, each
    timed from the start of the program.  It gets SIGINT when the budget (seconds) is spent or as
    soon as a line's figure is below goal (in units of 0.0001); it then finishes the iteration in
    progress and writes its codebook.  The budget's SIGINT waits for the first progress line: the
    search watches for the signal only from then on, and an earlier one would end the program.
    Returns (seconds, progress, final): the whole run's time, (seconds, iteration, figure) per
    progress line and the match of the result line."""
    progress, lines, stop = [], [], None
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err)
        fd = process.stdout.fileno()
        pending = b""
        while True:
            now = time.perf_counter()
            if stop is None and budget is not None and progress and now >= start + budget:
                process.send_signal(signal.SIGINT)
                stop = "budget"
            in_budget = stop is None and (budget is None or now < start + budget)
            if not in_budget:
                wait = STOP_GRACE
            elif budget is None:
                wait = None
            else:
                wait = start + budget - now
            ready, _, _ = select.select([fd], [], [], wait)
            if not ready:
                if in_budget:
                    continue
                process.kill()
                process.wait()
                fail("%s did not %s within %.0f s" % (
                    " ".join(command), "end" if stop else "start", STOP_GRACE))
            chunk = os.read(fd, 65536)
            now = time.perf_counter()
            if not chunk:
                break
            complete = (pending + chunk).split(b"\n")
            pending = complete.pop()
            for line in complete:
                lines.append(line)
                match = PROGRESS.match(line)
                if not match:
                    continue
                progress.append((now - start, int(match.group(1)), match.group(2).decode()))
                if stop is None and goal is not None and units(progress[-1][2]) < goal:
                    process.send_signal(signal.SIGINT)
                    stop = "goal"
        lines.append(pending)
        process.stdout.close()
        process.wait()
        seconds = time.perf_counter() - start
        err.seek(0)
        errors = err.read().decode(errors="replace")
    if process.returncode != 0:
        fail("%s failed with status %i:\n%s" % (" ".join(command), process.returncode, errors))
    text = b"\n".join(lines).decode(errors="replace")
    final = re.search(r"result=(-?\d+) seconds=([\d.]+) error=([\d.]+)", text)
    if not final or not progress:
        fail("no progress or result line from " + " ".join(command))
    return seconds, progress, final


def search_command(args, ts, out, size, iterations):
    """The command of a seeded search (random swaps, -G2) with --threads."""
    command = [args.search_run, ts, out, str(size), str(iterations), str(args.seed)]
    if args.threads != 1:
        command += ["1", "2", str(args.threads)]
    return command


def run_search(args, name, ts, size, work, iterations, budget):
    """One seeded local search; with a budget it is stopped by SIGINT after that many seconds."""
    label = "N%i" % iterations if budget is None else "budget"
    out = os.path.join(work, "%s-tovek-%s.cb" % (name, label))
    command = search_command(args, ts, out, size, iterations)
    seconds, progress, final = follow_search(command, budget)
    settings = ("-N%i" % iterations) if budget is None else ("%.2f s budget" % budget)
    row = Row(name, "tovek", settings + " (random swap, -G2)", args.thread_label)
    row.kind = None if budget is None else "budget"
    row.seconds = seconds
    row.iterations = progress[-1][1]
    row.reported = float(final.group(3))
    row.codebook = out
    return row


def run_to_target(args, name, ts, size, work, targets, budget):
    """One seeded search (the seed of the other tovek rows), stopped as soon as its best error is
    below every target, or when the budget is spent.  Returns the row of the run and one row per
    target with the time and iteration of the first progress line below it."""
    out = os.path.join(work, "%s-tovek-target.cb" % name)
    command = search_command(args, ts, out, size, TARGET_ITERATIONS)
    goal = min(target_units(value) for _, value, _ in targets)
    seconds, progress, final = follow_search(command, budget, goal)
    shown = ("%.2f" % budget).rstrip("0").rstrip(".")
    run = Row(name, "tovek", "until below every target, at most %s s (random swap, -G2)" % shown,
              args.thread_label)
    run.kind = "target run"
    run.seconds = seconds
    run.iterations = progress[-1][1]
    run.reported = float(final.group(3))
    run.last_figure = progress[-1][2]
    run.codebook = out
    rows = [run]
    for label, value, source in targets:
        row = Row(name, "tovek", "time to reach %s (%.4f)" % (label, value), args.thread_label)
        row.kind, row.target, row.source, row.run = "target", value, source, run
        row.reached = next((p for p in progress if units(p[2]) < target_units(value)), None)
        row.matched = next((p for p in progress if units(p[2]) <= target_units(value)), None)
        if row.reached:
            row.seconds, row.iterations = row.reached[0], row.reached[1]
            row.note = "%s (progress line)" % row.reached[2]
        rows.append(row)
    return rows


def describe_targets(rows):
    """Target rows not reached read "not reached in N s" with the best error of the run."""
    for row in rows:
        if row.kind == "target" and not row.reached:
            row.note = "not reached in %.1f s, best %s" % (row.run.seconds,
                                                          fmt(row.run.mse, "%.4f"))


def check_targets(rows):
    """The target rows must agree with their run: the line that reached a target shows a figure
    below it, within the run's time and iterations; the last progress figure is the error the
    search reports; a target reached lies above the error of the codebook written (the best error
    only falls), and one not reached is not above it by more than the rounding of the figures
    (0.0001)."""
    bad = []
    for r in rows:
        if r.kind == "target run" and r.last_figure != "%.4f" % r.reported:
            bad.append("%s %s: the last progress line reads %s, the result line %.6f" %
                       (r.data, r.settings, r.last_figure, r.reported))
        if r.kind == "target" and r.reached and not (
                float(r.reached[2]) < r.target and r.reached[0] <= r.run.seconds and
                r.reached[1] <= r.run.iterations):
            bad.append("%s %s: reached at iteration %i with the figure %s, %.3f s" %
                       (r.data, r.settings, r.reached[1], r.reached[2], r.reached[0]))
        if r.kind == "target" and r.run.mse is not None:
            if r.reached and not r.run.mse < r.target:
                bad.append("%s %s: reached at iteration %i, but the codebook's error is %.6f" %
                           (r.data, r.settings, r.iterations, r.run.mse))
            if not r.reached and r.run.mse < r.target - 1e-4:
                bad.append("%s %s: not reached, but the codebook's error is %.6f" %
                           (r.data, r.settings, r.run.mse))
    for message in bad:
        print("compare.py: " + message, file=sys.stderr)
    return not bad


def load_module(args):
    """The Python module vq, from the build folder or else as installed."""
    sys.path.insert(0, os.path.join(args.build, "python"))
    try:
        import vq
    except ImportError as error:
        fail("--module: the Python module vq cannot be imported (%s); build it with pybind11-dev "
             "and python3-numpy, and run this script with the Python it was built for" % error)
    return vq


def run_module(args, vq, name, ts, size, work, iterations):
    """The seeded search of the tovek -N row through the module, in this process."""
    out = os.path.join(work, "%s-vq-N%i.cb" % (name, iterations))
    program_out = os.path.join(work, "%s-tovek-R%i.cb" % (name, args.seed))
    run([args.tovek, "-R%i" % args.seed, "-S%i" % size, "-N%i" % iterations, "-J1", "-O", "-Q0",
         ts, program_out])
    data = vq.read(ts)
    start = time.perf_counter()
    q = vq.Quantizer(n_codes=size, iterations=iterations, seed=args.seed, threads=1).fit(
        data.vectors, sample_weight=data.freq)
    seconds = time.perf_counter() - start
    vq.write(out, q.codebook_, q.counts_, header=data, method=q.generation_method_,
             overwrite=True)
    with open(out, "rb") as a, open(program_out, "rb") as b:
        if a.read() != b.read():
            fail("the module's codebook differs from the one of tovek -R%i on %s" % (args.seed, name))
    row = Row(name, "vq module", "Quantizer(iterations=%i, seed=%i) in this process: the codebook of "
              "tovek -R%i" % (iterations, args.seed, args.seed))
    row.seconds = seconds
    row.iterations = q.n_iter_
    row.reported = round(q.error_, 4)
    row.codebook = out
    return row


def run_gla(args, name, ts, init, method, work):
    """The gla program writes the codebook that is scored; the time is that of the engine alone
    (gla_run: the initial partition and the iterations, without file input and output), measured
    like the fit call of the peers."""
    out = os.path.join(work, "%s-gla-M%i.cb" % (name, method))
    threads = [] if args.threads == 1 else ["-J%i" % args.threads]
    text = run([args.gla, "-Q2", "-O", "-M%i" % method] + threads + [ts, init, out])
    iterations = re.findall(r"^Iter=\s*(\d+)", text, re.M)
    final = re.findall(r"^\s*([\d.]+)\s*$", text, re.M)
    threads = [] if args.threads == 1 else ["1000", str(args.threads)]
    timed = re.search(r"seconds=([\d.]+) iterations=(\d+) error=([\d.]+)",
                      run([args.gla_run, ts, init, str(method)] + threads))
    if not timed:
        fail("no result line from gla_run")
    row = Row(name, "gla", "-M%i %s" % (method, GLA_METHODS[method]), args.thread_label)
    row.seconds = float(timed.group(1))
    row.iterations = int(iterations[-1]) if iterations else 0
    row.reported = float(final[-1]) if final else None
    if int(timed.group(2)) != row.iterations or (
            row.reported is not None and abs(float(timed.group(3)) - row.reported) > 1e-3):
        fail("gla_run and gla disagree on %s -M%i" % (name, method))
    row.codebook = out
    return row


def peer_rows(args, peers, name, ts, size, init, work):
    """The scikit-learn and FAISS runs; rows without timings when a peer is not installed."""
    rows = []
    missing = "not installed" if args.peers == "auto" else "not run (--peers none)"
    numpy, KMeans, limits, faiss = peers["numpy"], peers["KMeans"], peers["limits"], peers["faiss"]
    all_threads = args.all_cores
    configs = [(n_init, algorithm, threads) for n_init in args.restarts
               for algorithm in ("lloyd", "elkan") for threads in ("1", all_threads)]
    if args.gla_only:
        configs = []
    x = read_training_set(numpy, ts) if numpy is not None and (KMeans or faiss) else None
    for n_init, algorithm, threads in configs:
        row = Row(name, "scikit-learn", "k-means++ x%i, %s" % (n_init, algorithm.capitalize()),
                  threads)
        rows.append(row)
        if KMeans is None:
            row.note = missing
            continue
        model = KMeans(n_clusters=size, init="k-means++", n_init=n_init, algorithm=algorithm,
                       random_state=args.seed)
        with limits(limits=int(threads)):
            start = time.perf_counter()
            model.fit(x)
            row.seconds = time.perf_counter() - start
        row.iterations = int(model.n_iter_)
        row.codebook = os.path.join(work, "%s-sk-%i-%s-%s.txt" % (name, n_init, algorithm, threads))
        save_centres(numpy, row.codebook, model.cluster_centers_)
    init_rows = read_training_set(numpy, init, expand=False) if KMeans is not None else None
    # From gla's initial codebook: single-threaded, and with --threads 0 on all cores too.
    init_configs = [(algorithm, "1") for algorithm in ("lloyd", "elkan")]
    if args.threads == 0:
        init_configs += [(algorithm, all_threads) for algorithm in ("lloyd", "elkan")]
    for algorithm, threads in init_configs:
        row = Row(name, "scikit-learn", "gla's initial codebook, %s, tol 0" %
                  algorithm.capitalize(), threads)
        rows.append(row)
        if KMeans is None:
            row.note = missing
            continue
        model = KMeans(n_clusters=size, init=init_rows, n_init=1, algorithm=algorithm, tol=0.0,
                       max_iter=args.max_iter)
        with limits(limits=int(threads)):
            start = time.perf_counter()
            model.fit(x)
            row.seconds = time.perf_counter() - start
        row.iterations = int(model.n_iter_)
        suffix = "" if threads == "1" else "-" + threads
        row.codebook = os.path.join(work, "%s-sk-init-%s%s.txt" % (name, algorithm, suffix))
        save_centres(numpy, row.codebook, model.cluster_centers_)
    for threads in ([] if args.gla_only else ["1", all_threads]):
        row = Row(name, "FAISS", "k-means (defaults: 25 iterations, sampling)", threads)
        rows.append(row)
        if faiss is None:
            row.note = missing
            continue
        faiss.omp_set_num_threads(int(threads))
        x32 = numpy.ascontiguousarray(x, dtype=numpy.float32)
        kmeans = faiss.Kmeans(x32.shape[1], size, seed=args.seed, verbose=False)
        start = time.perf_counter()
        kmeans.train(x32)
        row.seconds = time.perf_counter() - start
        row.iterations = kmeans.cp.niter
        row.codebook = os.path.join(work, "%s-faiss-%s.txt" % (name, threads))
        save_centres(numpy, row.codebook, kmeans.centroids)
    return rows


def score(args, ts, rows):
    files = [row.codebook for row in rows if row.codebook and row.mse is None]
    if not files:
        return
    results = {}
    for line in run([args.mse_eval, ts] + files).splitlines():
        path, _count, given, rounded = line.rsplit(" ", 3)
        results[path] = (float(given), float(rounded))
    for row in rows:
        if row.codebook in results:
            row.mse, row.mse_rounded = results[row.codebook]


def fmt(value, pattern):
    return "" if value is None else pattern % value


def table(rows):
    head = ["data", "tool", "settings", "threads", "time s", "iters", "MSE", "MSE rounded"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        rounded = "" if r.mse_rounded is None or r.tool in ("tovek", "gla", "true centres") \
            else fmt(r.mse_rounded, "%.4f")
        cells = [r.data, r.tool, r.settings, r.threads, fmt(r.seconds, "%.3f"),
                 fmt(r.iterations, "%i"), fmt(r.mse, "%.4f") or r.note, rounded]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def best_key(row):
    """scikit-learn's best configuration: the lowest error (as printed), the fastest among equals."""
    return (round(row.mse, 4), row.seconds)


def rounded_key(row):
    """The best peer configuration by its rounded centres: the lowest error of the centres rounded
    to the integer grid (as printed), the fastest among equals."""
    return (round(row.mse_rounded, 4), row.seconds)


# The target of the all-cores comparison (--threads 0).
BEST_ALL_CORES = "the best peer on all cores, rounded"


def summary(args, rows, names):
    """One line per set on the targets: tovek at the budget against scikit-learn's best, tovek's
    time to reach scikit-learn's best error against that configuration's time, and gla's fastest
    method against scikit-learn's Elkan from the same initial codebook.  With --threads 0 the
    peers are taken on all cores: the time to reach the best peer configuration on all cores (its
    centres rounded) and Elkan from gla's codebook on all cores, each with the ratio of the peer's
    time to tovek's or gla's."""
    out = []
    where = " on all cores" if args.threads == 0 else ""
    for name in names:
        mine = [r for r in rows if r.data == name]
        sk = on_cores(args, [r for r in mine if r.tool == "scikit-learn" and r.mse is not None
                             and "k-means++" in r.settings])
        budget = [r for r in mine if r.kind == "budget"]
        if sk and budget:
            best = min(sk, key=best_key)
            verdict = "lower" if budget[0].mse < best.mse else "NOT lower"
            out.append("- %s: tovek in %.2f s: %.4f, %s than scikit-learn's best%s (%s, %s threads,"
                       " %.2f s): %.4f" % (name, budget[0].seconds, budget[0].mse, verdict, where,
                                           best.settings, best.threads, best.seconds, best.mse))
        reach = [r for r in mine if r.kind == "target" and
                 r.settings.startswith("time to reach scikit-learn's best (")]
        if reach:
            r, best = reach[0], reach[0].source
            if r.reached:
                outcome = "reached in %.2f s (iteration %i, %.1f times the time), %s than" % (
                    r.seconds, r.iterations, r.seconds / best.seconds,
                    "faster" if r.seconds < best.seconds else "slower")
            else:
                outcome = "not reached in %.1f s (best %s), against" % (r.run.seconds,
                                                                      fmt(r.run.mse, "%.4f"))
            out.append("- %s: tovek's time to reach scikit-learn's best, %.4f: %s %s, %s threads,"
                       " %.2f s" % (name, best.mse, outcome, best.settings, best.threads,
                                    best.seconds))
        reach = [r for r in mine if r.kind == "target" and
                 r.settings.startswith("time to reach %s (" % BEST_ALL_CORES)]
        if reach:
            r, best = reach[0], reach[0].source
            if r.reached:
                outcome = "reached in %.2f s (iteration %i): %s than %s %s, %s threads, %.2f s;" \
                    " peer time / tovek time %.2f" % (
                        r.seconds, r.iterations,
                        "faster" if r.seconds < best.seconds else "slower", best.tool,
                        best.settings, best.threads, best.seconds, best.seconds / r.seconds)
            else:
                outcome = "not reached in %.1f s (best %s), against %s %s, %s threads, %.2f s;" \
                    " peer time / tovek time below %.2f" % (
                        r.run.seconds, fmt(r.run.mse, "%.4f"), best.tool, best.settings,
                        best.threads, best.seconds, best.seconds / r.run.seconds)
                if r.matched:
                    # Not below, but equal in the 4 decimals of the progress lines: how long
                    # tovek takes to do as well as the peer to that precision.
                    outcome += "; equal to it in 4 decimals after %.2f s (iteration %i): peer" \
                        " time / that time %.2f" % (r.matched[0], r.matched[1],
                                                    best.seconds / r.matched[0])
            out.append("- %s: tovek's time on %s threads to reach %s, %.4f: %s" % (
                name, r.threads, BEST_ALL_CORES, best.mse_rounded, outcome))
        glas = [r for r in mine if r.tool == "gla"]
        elkan = [r for r in mine if r.tool == "scikit-learn" and "initial" in r.settings and
                 "Elkan" in r.settings and r.seconds is not None]
        if glas and elkan and args.threads != 0:
            fastest = min(glas, key=lambda r: r.seconds)
            verdict = "faster" if fastest.seconds < elkan[0].seconds else "NOT faster"
            shown = "" if args.threads == 1 else ", %s threads" % fastest.threads
            out.append("- %s: gla's fastest, %s%s, to its fixed point in %.3f s (%i iterations,"
                       " %.4f): %s than scikit-learn Elkan from the same codebook, 1 thread, %.3f s"
                       " (%i iterations, %.4f)" % (name, fastest.settings, shown, fastest.seconds,
                                                   fastest.iterations, fastest.mse, verdict,
                                                   elkan[0].seconds, elkan[0].iterations,
                                                   elkan[0].mse))
        elkan = [r for r in elkan if r.threads == args.all_cores]
        if glas and elkan and args.threads == 0:
            fastest = min(glas, key=lambda r: r.seconds)
            verdict = "faster" if fastest.seconds < elkan[0].seconds else "NOT faster"
            out.append("- %s: gla's fastest, %s, %s threads, to its fixed point in %.3f s (%i"
                       " iterations, %.4f): %s than scikit-learn Elkan from the same codebook, all"
                       " cores, %.3f s (%s threads, %i iterations, %.4f); Elkan's time / gla's"
                       " time %.2f" % (name, fastest.settings, fastest.threads, fastest.seconds,
                                       fastest.iterations, fastest.mse, verdict, elkan[0].seconds,
                                       elkan[0].threads, elkan[0].iterations, elkan[0].mse,
                                       elkan[0].seconds / fastest.seconds))
    return "\n".join(out)


def machine(peers):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = []
    for key, label in (("numpy", "numpy"), ("faiss", "faiss")):
        if peers[key] is not None:
            versions.append("%s %s" % (label, getattr(peers[key], "__version__", "?")))
    if peers["KMeans"] is not None:
        import sklearn
        versions.append("scikit-learn %s" % sklearn.__version__)
    return "%s, %s cores, %s, Python %s%s" % (
        cpu, os.cpu_count(), platform.platform(), platform.python_version(),
        (", " + ", ".join(versions)) if versions else ", peers not installed")


def check_agreement(rows):
    """The tools print their own error per element; the shared routine must agree with it."""
    bad = [r for r in rows if r.reported is not None and r.mse is not None
           and abs(r.reported - r.mse) > 1e-3 * max(1.0, abs(r.mse))]
    for r in bad:
        print("compare.py: %s %s %s: the tool reports %.6f, the shared routine %.6f" %
              (r.data, r.tool, r.settings, r.reported, r.mse), file=sys.stderr)
    return not bad


def run_searches(args, module, name, ts, size, work, others):
    """The tovek rows of a set (and the module's): the fixed iterations, the budget of
    scikit-learn's best configuration (on all cores with --threads 0) and the run to the peers'
    targets."""
    rows = [run_search(args, name, ts, size, work, args.iterations, None)]
    if module is not None:
        rows.append(run_module(args, module, name, ts, size, work, args.iterations))
    sk = on_cores(args, [r for r in others if r.tool == "scikit-learn" and r.seconds is not None
                         and "k-means++" in r.settings])
    budget = args.budget
    if sk and not args.fixed_budget:
        budget = min(sk, key=best_key).seconds
    rows.append(run_search(args, name, ts, size, work, 30000, budget))
    targets = peer_targets(args, others)
    if targets:
        rows.extend(run_to_target(args, name, ts, size, work, targets,
                                  target_budget(args, targets)))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="folder with the data sets")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"),
                        help="build folder with vq/ and bench/ programs (default: ../build)")
    parser.add_argument("--out", default="benchmark-results.md", help="table file to write")
    parser.add_argument("--sets", default=",".join(s[0] for s in DATA_SETS),
                        help="comma-separated names among " +
                        ", ".join(s[0] for s in DATA_SETS + EXTRA_SETS) + " (default: all but " +
                        " and ".join(s[0] for s in EXTRA_SETS) + ")")
    parser.add_argument("--size", type=int, default=0, help="codebook size for every set (default:"
                        " 256 image sets, 100 and 64 the Gaussian sets)")
    parser.add_argument("--limit", type=int, default=0, help="use only the first N text vectors")
    parser.add_argument("--iterations", type=int, default=1000, help="tovek's fixed iterations")
    parser.add_argument("--budget", type=float, default=10.0, help="tovek's time budget in"
                        " seconds when scikit-learn is not installed")
    parser.add_argument("--fixed-budget", action="store_true",
                        help="always use --budget, not scikit-learn's best time")
    parser.add_argument("--target-budget", type=float, default=None,
                        help="longest run of the search that times its way to the peers' best"
                        " errors (default: 10 times the best peer's time, at least 60 s, at most"
                        " --max-target-budget)")
    parser.add_argument("--max-target-budget", type=float, default=300.0,
                        help="cap of the default --target-budget (default: 300)")
    parser.add_argument("--target-error", type=float, default=None,
                        help="one more error for the target run to reach (with --peers none the"
                        " only one)")
    parser.add_argument("--restarts", default="1,10", help="k-means++ restart counts")
    parser.add_argument("--max-iter", type=int, default=1000,
                        help="scikit-learn's iteration limit from gla's initial codebook")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--peers", choices=("auto", "none"), default="auto")
    parser.add_argument("--threads", type=int, default=1,
                        help="threads of tovek's search and of gla's engine (-J; 0: every"
                        " processor; default 1); 0 also compares with the peers on all cores")
    parser.add_argument("--gla-only", action="store_true",
                        help="run only gla's methods and scikit-learn from gla's initial codebook")
    parser.add_argument("--module", action="store_true",
                        help="also run the -N search through the Python module vq in this process")
    parser.add_argument("--work", default=None, help="folder for the intermediate files (default:"
                        " a temporary folder, removed at the end)")
    args = parser.parse_args()
    args.restarts = [int(x) for x in args.restarts.split(",") if x]
    if args.threads < 0:
        fail("--threads must be 0 (every processor) or more")
    # The count in the threads column: -J0 takes the processors the process may run on.
    args.thread_label = str(args.threads or len(os.sched_getaffinity(0)))
    # The thread count of the peers' runs on all cores: the processors of the machine, or with
    # --threads 0 those that -J0 takes, so that both sides count the same cores.
    args.all_cores = args.thread_label if args.threads == 0 else str(os.cpu_count() or 1)
    if args.gla_only and args.module:
        fail("--module runs a search, which --gla-only leaves out")
    args.vqtool = os.path.join(args.build, "vq", "vqtool")
    args.gla = os.path.join(args.build, "vq", "gla")
    args.tovek = os.path.join(args.build, "vq", "tovek")
    args.search_run = os.path.join(args.build, "bench", "search_run")
    args.mse_eval = os.path.join(args.build, "bench", "mse_eval")
    args.gla_run = os.path.join(args.build, "bench", "gla_run")
    for program in (args.vqtool, args.gla, args.search_run, args.mse_eval, args.gla_run):
        if not os.access(program, os.X_OK):
            fail("%s is missing: build the project first (--build names the build folder)" %
                 program)
    known = {s[0]: s for s in DATA_SETS + EXTRA_SETS}
    names = [n for n in args.sets.split(",") if n]
    for n in names:
        if n not in known:
            fail("unknown data set %s" % n)
    peers = load_peers(args.peers)
    module = load_module(args) if args.module else None
    work = args.work or tempfile.mkdtemp(prefix="vq-compare-")
    os.makedirs(work, exist_ok=True)

    rows, used = [], []
    for name in names:
        _, filename, default_size, centres = known[name]
        if not os.path.exists(os.path.join(args.data, filename)):
            print("compare.py: %s not found in %s, skipped" % (filename, args.data),
                  file=sys.stderr)
            continue
        used.append(name)
        size = args.size or default_size
        print("== %s (%s, %i code vectors)" % (name, filename, size), flush=True)
        ts, centres_cb = prepare_set(args, name, filename, centres, work)
        set_rows = []
        if centres_cb:
            row = Row(name, "true centres", "the mixture's centres", "")
            row.codebook = centres_cb
            set_rows.append(row)
        init = os.path.join(work, name + "-init.cb")
        run([args.gla, "-Q0", "-O", "-S%i" % size, "-R%i" % args.seed, "-N0", ts, init])
        for method in range(7):
            set_rows.append(run_gla(args, name, ts, init, method, work))
        others = peer_rows(args, peers, name, ts, size, init, work)
        score(args, ts, others)
        if not args.gla_only:
            set_rows.extend(run_searches(args, module, name, ts, size, work, others))
        set_rows.extend(others)
        score(args, ts, set_rows)
        describe_targets(set_rows)
        rows.extend(set_rows)
        print(table(set_rows), flush=True)

    agree = check_agreement(rows)
    consistent = check_targets(rows)
    text = ("Run %s on %s\n\nCommand: %s\n\n%s\n\n%s\n" %
            (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine(peers),
             " ".join([os.path.basename(sys.argv[0])] + sys.argv[1:]), table(rows),
             summary(args, rows, used)))
    print()
    print(text)
    with open(args.out, "w") as f:
        f.write(text)
    if not args.work:
        shutil.rmtree(work)
    if not used:
        fail("no data set found in " + args.data)
    if not agree:
        fail("the shared error routine disagrees with a tool's own figure")
    if not consistent:
        fail("a time-to-target row disagrees with its run")


if __name__ == "__main__":
    main()
