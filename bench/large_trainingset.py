#!/usr/bin/env python3
"""Writes a large training set (version 2 file) for the large-data runs.

    large_trainingset.py OUTPUT [--vectors N] [--dim D] [--freq F] [--clusters K] [--seed S]

The vectors lie around K random centres (each element the centre's element plus 0 to 15), with
one-byte elements and the frequency F on every entry, so that N x F and D x N x F can be chosen
beyond the 32-bit range of the products that count them.  The output is fully determined by the
arguments.
"""
import argparse
import random
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--vectors", type=int, default=2_000_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--freq", type=int, default=1)
    parser.add_argument("--clusters", type=int, default=256)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.vectors * args.freq > 2**31 - 1:
        sys.exit("the total frequency must fit 31 bits")

    rng = random.Random(args.seed)
    d = args.dim
    # Centre elements stay below 240 so that adding noise of 0..15 never carries from one byte
    # into the next: a vector is then the sum of two big-endian integers.
    centres = [int.from_bytes(bytes(rng.randrange(240) for _ in range(d)), "big")
               for _ in range(args.clusters)]
    low_nibble = bytes(i & 15 for i in range(256))
    freq = args.freq.to_bytes(4, "big")
    with open(args.output, "wb") as out:
        header = ["VQ TRAINING SET 2.0", d, 1, args.vectors, args.vectors * args.freq, 1, 0, 255,
                  0, "large-data test set", "-" * 37]
        out.write("".join(f"{line}\n" for line in header).encode())
        chunk = []
        for i in range(args.vectors):
            noise = int.from_bytes(rng.randbytes(d).translate(low_nibble), "big")
            vector = centres[rng.randrange(args.clusters)] + noise
            chunk.append(b"\0" + vector.to_bytes(d, "big") + freq)
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


if __name__ == "__main__":
    main()
