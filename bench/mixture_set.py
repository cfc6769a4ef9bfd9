#!/usr/bin/env python3
"""Writes a Gaussian-mixture training set (version 2 file) for the runs at scale.

    mixture_set.py OUTPUT [--vectors N] [--dim D] [--clusters K] [--spread S] [--seed R]

K centres are drawn uniformly in 32 .. 223 per element; each vector is a centre chosen with equal
chance plus Gaussian noise of standard deviation S per element (different for every centre,
between S/2 and 3S/2), rounded and clipped to one byte.  Every entry has frequency 1.  The
output is fully determined by the arguments (NumPy's PCG64 generator with the seed), and is
written in blocks, so that 10^7 vectors need little memory.
"""
import argparse

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--vectors", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--clusters", type=int, default=256)
    parser.add_argument("--spread", type=float, default=12.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.vectors > 2**31 - 1:
        parser.error("at most 2^31 - 1 vectors")

    rng = np.random.Generator(np.random.PCG64(args.seed))
    d = args.dim
    centres = rng.uniform(32, 224, size=(args.clusters, d))
    scales = args.spread * rng.uniform(0.5, 1.5, size=args.clusters)
    record = np.dtype([("name", "u1"), ("v", "u1", (d,)), ("freq", ">u4")])
    with open(args.output, "wb") as out:
        header = ["VQ TRAINING SET 2.0", d, 1, args.vectors, args.vectors, 1, 0, 255, 0,
                  f"Gaussian mixture K={args.clusters} sd={args.spread} seed={args.seed}",
                  "-" * 37]
        out.write("".join(f"{line}\n" for line in header).encode())
        left = args.vectors
        while left > 0:
            n = min(left, 1 << 18)
            which = rng.integers(0, args.clusters, size=n)
            noise = rng.standard_normal((n, d)) * scales[which, None]
            block = np.empty(n, dtype=record)
            block["name"] = 0
            block["v"] = np.clip(np.rint(centres[which] + noise), 0, 255).astype(np.uint8)
            block["freq"] = 1
            out.write(block.tobytes())
            left -= n


if __name__ == "__main__":
    main()
