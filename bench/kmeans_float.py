#!/usr/bin/env python3
"""vq.KMeans on float data against scikit-learn's KMeans and FAISS's Kmeans, side by side.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 bench/kmeans_float.py \
        [--build build] [--out FILE] [--sets NAMES]

For every set, on all cores on every side (OpenBLAS for the peers; threadpoolctl's report is
printed first):
  1. scikit-learn KMeans(n_init=10) (k-means++, Lloyd, its defaults otherwise): wall time t_sk of
     the fit and its inertia;
  2. FAISS Kmeans (its defaults: 25 iterations, one run): wall time t_faiss; its inertia is that
     of its centres on the data (every point to its nearest centre, in float64);
  3. vq.KMeans(max_time=t) for t = t_sk and t = t_faiss: inertia and the wall time of the whole
     fit.  The budget counts from the start of fit, but the search ends after the iteration in
     which it runs out and the results are built after it, so a fit may end a little after t;
     when it does, the fit is run again (up to twice) with the budget shortened by twice the
     overrun, and the table shows the last fit (all are printed), whose whole wall time is then
     within t.
Ratios below 1 are wins of vq.KMeans.  The cost of the mapping: the time of vq._to_grid on the
set, and the inertia lost to the grid: for the partition that vq.KMeans found, the inertia of its
centroids computed on the grid (the rounded mean of the rounded values, / scale) against that of
its centroids computed in floats, relative to the latter.

Sets: lab (CIELAB pixels of data/rgb-astronaut.txt and of scikit-learn's two sample photographs,
D 3, K 64); blobs32 (a 32-D mixture of 100 overlapping Gaussian blobs, 20,000 points, K 64); table (the
breast-cancer table bundled with scikit-learn, 569 x 30, standardized, K 8); million (10^6 points,
D 8, a mixture of 200 Gaussian blobs, K 64).  The table is written to --out (markdown).
"""
import argparse
import os
import platform
import sys
import time

import numpy as np


def lab_pixels(data_dir):
    """CIELAB (D65) of sRGB pixels: the astronaut and the two sample photographs."""
    rgb = [np.loadtxt(os.path.join(data_dir, "rgb-astronaut.txt"))]
    try:
        from sklearn.datasets import load_sample_images
        rgb += [image.reshape(-1, 3).astype(np.float64) for image in load_sample_images().images]
    except Exception:  # PIL missing: the astronaut alone
        pass
    c = np.concatenate(rgb) / 255.0
    c = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    xyz = c @ np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722],
                        [0.0193, 0.1192, 0.9505]]).T
    xyz /= np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.column_stack([116 * f[:, 1] - 16, 500 * (f[:, 0] - f[:, 1]),
                            200 * (f[:, 1] - f[:, 2])])


def blobs(n, d, centers, seed):
    """A mixture of overlapping Gaussian blobs (more blobs than clusters, so that the best
    codebook is not simply the blobs' centres)."""
    from sklearn.datasets import make_blobs
    return make_blobs(n_samples=n, n_features=d, centers=centers, cluster_std=1.5,
                      center_box=(-5, 5), random_state=seed)[0]


def table():
    from sklearn.datasets import load_breast_cancer
    from sklearn.preprocessing import StandardScaler
    return StandardScaler().fit_transform(load_breast_cancer().data)


def grid_loss(X, labels, k, scale):
    """The inertia lost to the grid for one partition: its centroids computed on the grid (the
    rounded mean of the rounded values) against its centroids in floats, relative to the
    latter."""
    grid = np.rint(X * scale)
    lost = 0.0
    exact = 0.0
    for j in range(k):
        members = labels == j
        if not members.any():
            continue
        mean = X[members].mean(axis=0)
        on_grid = np.rint(grid[members].mean(axis=0)) / scale
        exact += ((X[members] - mean) ** 2).sum()
        lost += ((X[members] - on_grid) ** 2).sum()
    return (lost - exact) / exact


def inertia_of(X, centres):
    """The inertia of float centres: every point to its nearest centre, exactly in float64."""
    import vq
    _, distances = vq._squared_distances(X, centres)
    return float(distances.sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(__file__), "..", "data"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--sets", default="lab,blobs32,table,million")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vq
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_info
    try:
        import faiss
    except ImportError:
        faiss = None
    cores = os.cpu_count()
    print("processors:", cores, "  load average:", os.getloadavg())
    for pool in threadpool_info():
        print("threadpoolctl:", {k: pool.get(k) for k in ("internal_api", "num_threads",
                                                            "version", "filepath")})
    if faiss is not None:
        print("faiss", faiss.__version__, "threads:", faiss.omp_get_max_threads())

    makers = {
        "lab": ("CIELAB pixels of 3 photographs", lambda: lab_pixels(args.data), 64),
        "blobs32": ("32-D blobs, 20,000 points", lambda: blobs(20000, 32, 100, 1), 64),
        "table": ("breast-cancer table, standardized", table, 8),
        "million": ("10^6 points of 8-D blobs", lambda: blobs(10**6, 8, 200, 2), 64),
    }
    rows = []
    for name in args.sets.split(","):
        title, make, k = makers[name]
        X = np.ascontiguousarray(make(), dtype=np.float64)
        n, d = X.shape
        print("\n== %s: %d x %d, K = %d" % (title, n, d, k), flush=True)
        start = time.perf_counter()
        grid, e = vq._to_grid(X)
        map_seconds = time.perf_counter() - start

        start = time.perf_counter()
        sk = KMeans(n_clusters=k, n_init=10, random_state=0).fit(X)
        t_sk = time.perf_counter() - start
        print("scikit-learn n_init=10: %.3f s, inertia %.6g" % (t_sk, sk.inertia_), flush=True)

        t_faiss = float("nan")
        faiss_inertia = float("nan")
        if faiss is not None:
            X32 = X.astype(np.float32)
            start = time.perf_counter()
            km = faiss.Kmeans(d, k, seed=1)
            km.train(X32)
            t_faiss = time.perf_counter() - start
            faiss_inertia = inertia_of(X, km.centroids.astype(np.float64))
            print("faiss: %.3f s, inertia %.6g" % (t_faiss, faiss_inertia), flush=True)

        results = {}
        for label, budget in (("sk", t_sk), ("faiss", t_faiss)):
            if not budget == budget:
                continue
            given = budget
            for attempt in range(3):
                start = time.perf_counter()
                ours = vq.KMeans(n_clusters=k, max_time=given, random_state=0,
                                 n_threads=0).fit(X)
                wall = time.perf_counter() - start
                results[label] = (ours.inertia_, wall, ours.n_iter_,
                                  grid_loss(X, ours.labels_, k, ours.scale_))
                print("vq.KMeans(max_time=%.3f): %.3f s in all, %d iterations, inertia %.6g, "
                      "lost to the grid %.2e" % ((given,) + (wall, ours.n_iter_, ours.inertia_,
                                                             results[label][3])), flush=True)
                if wall <= budget:
                    break
                # Over the peer's time: again with the budget shortened by twice the overrun.
                given = max(given - 2 * (wall - budget), 0.05 * budget)
        rows.append((title, n, d, k, e, map_seconds, t_sk, sk.inertia_, t_faiss, faiss_inertia,
                     results))

    lines = [
        "| set | N x D, K | scale | mapping | scikit-learn (n_init=10) | vq at its time | ratio "
        "| FAISS | vq at its time | ratio | lost to the grid |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for title, n, d, k, e, map_seconds, t_sk, i_sk, t_f, i_f, results in rows:
        vs, vf = results.get("sk"), results.get("faiss")
        lines.append(
            "| %s | %d x %d, %d | 2^%d | %.3f s | %.6g in %.2f s | %.6g (%.2f s) | %.4f | %s | %s "
            "| %s | %s |" % (
                title, n, d, k, e, map_seconds, i_sk, t_sk, vs[0], vs[1], vs[0] / i_sk,
                "%.6g in %.2f s" % (i_f, t_f) if vf else "-",
                "%.6g (%.2f s)" % (vf[0], vf[1]) if vf else "-",
                "%.4f" % (vf[0] / i_f) if vf else "-",
                "%.1e" % max(vs[3], vf[3] if vf else 0)))
    text = "\n".join(lines)
    print("\n" + text)
    print("\n%s, %d processors, Python %s" % (platform.node(), cores, platform.python_version()))
    if args.out:
        with open(args.out, "w") as out:
            out.write(text + "\n")


if __name__ == "__main__":
    main()
