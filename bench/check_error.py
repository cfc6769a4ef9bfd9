#!/usr/bin/env python3
"""Recomputes the mean squared error of a written solution in exact integer arithmetic.

    check_error.py TRAININGSET CODEBOOK PARTITIONING

Reads version 2 training-set and codebook files and a partitioning file and prints the weighted
mean squared error per element, sum(freq * |x - c|^2) / (dimension * total frequency), together
with the largest intermediate values, so that a program's reported figure can be checked on data
whose sums and counts exceed 32 bits.
"""
import sys


def read_lines(f, count):
    return [f.readline().rstrip(b"\n") for _ in range(count)]


def read_book(path):
    with open(path, "rb") as f:
        version = f.readline()
        values = [int(x, 0) for x in read_lines(f, 8)]
        bx, by, size, _total, bpe = values[:5]
        line = f.readline()
        while not line.startswith(b"-"):
            line = f.readline()
        data = f.read()
    dim = bx * by
    vectors, freqs = [], []
    pos = 0
    for _ in range(size):
        end = data.index(b"\0", pos)
        pos = end + 1
        vec = [int.from_bytes(data[pos + k * bpe:pos + (k + 1) * bpe], "big", signed=(bpe == 4))
               for k in range(dim)]
        pos += dim * bpe
        freqs.append(int.from_bytes(data[pos:pos + 4], "big", signed=True))
        pos += 4
        vectors.append(vec)
    return version, dim, vectors, freqs


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    _, dim, training, freqs = read_book(sys.argv[1])
    _, cdim, codebook, _ = read_book(sys.argv[2])
    assert dim == cdim
    with open(sys.argv[3], "rb") as f:
        f.readline()
        count = int(f.readline(), 0)
        size = int(f.readline(), 0)
        assert size == len(training) and count == len(codebook)
        line = f.readline()
        while not line.startswith(b"-"):
            line = f.readline()
        labels = [int(x.split()[0]) - 1 for x in f.read().split(b"\n") if x.strip()]
    assert len(labels) == len(training)
    total = 0
    largest = 0
    for vec, freq, label in zip(training, freqs, labels):
        code = codebook[label]
        d = sum((a - b) * (a - b) for a, b in zip(vec, code))
        largest = max(largest, d)
        total += freq * d
    total_freq = sum(freqs)
    print(f"vectors {len(training)}  total frequency {total_freq}  "
          f"dimension x total frequency {dim * total_freq}")
    print(f"weighted error sum {total}  largest distance {largest}")
    print(f"mean squared error per element {total / (dim * total_freq):.4f}")


if __name__ == "__main__":
    main()
