#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small valid files of every kind the readers accept (and a few near misses), built
here byte by byte so that they do not depend on a build.  Run it from anywhere; it replaces the
seeds it writes and leaves other files (regression inputs) alone.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def be(value, n):
    return (value & ((1 << (8 * n)) - 1)).to_bytes(n, "big")


def le(value, n):
    return (value & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


SEP = b"-" * 37 + b"\n"


def v2(kind, bx, by, entries, bpe=1, minv=0, maxv=255, extra=0, method=b"", total=None):
    """A version 2 file; entries are (name, elements, freq)."""
    if total is None:
        total = sum(e[2] for e in entries)
    head = kind + b" 2.0\n"
    for v in (bx, by, len(entries), total, bpe, minv, maxv, extra):
        head += b"%d\n" % v
    if method:
        head += method + b"\n"
    body = b""
    for name, elements, freq in entries:
        body += name + b"\0" + b"".join(be(x, bpe) for x in elements) + be(freq, 4)
    return head + SEP + body


def old(kind, version, bx, by, entries, maxv=255, method=b"old method"):
    head = kind + b" %d.0\n" % version
    for v in (bx, by, len(entries), 0, 1, 2, 3, maxv):
        head += b"%d\n" % v
    if kind.startswith(b"VQ CODEBOOK"):
        head += method + b"\n"
    body = b"".join(b"".join(le(x, 1) for x in el) + le(f, 2) for el, f in entries)
    return head + SEP + body


def codebook_seeds():
    t = "codebook"
    # The two-entry example of the file format.
    put(t, "example", v2(b"VQ CODEBOOK", 2, 1, [(b"a", [3, 200], 5), (b"", [0, 1], 258)]))
    put(t, "ts_method", v2(b"VQ TRAINING SET", 2, 2,
                           [(b"", [1, 2, 3, 4], 1), (b"blk", [9, 8, 7, 6], 3)],
                           method=b"Random"))
    put(t, "bpe2", v2(b"VQ CODEBOOK", 1, 3, [(b"", [300, 0, 65535], 2)], bpe=2, maxv=65535))
    put(t, "bpe3", v2(b"VQ CODEBOOK", 2, 1, [(b"x", [70000, 1], 1)], bpe=3, maxv=70000))
    put(t, "bpe4", v2(b"VQ CODEBOOK", 2, 1, [(b"", [-5, 2**31 - 1], 7)], bpe=4, minv=-5,
                      maxv=2**31 - 1))
    put(t, "freq_warning", v2(b"VQ CODEBOOK", 1, 1, [(b"", [1], 4), (b"", [2], 8)], total=10))
    put(t, "hex_octal", b"VQ CODEBOOK 2.0\n0x2\n01\n2\n0\n1\n0\n0xff\n0\n-\n" +
        b"\0\x01\x02\0\0\0\x01\0\x03\x04\0\0\0\x02")
    put(t, "v1_codebook", old(b"VQ CODEBOOK", 1, 2, 1, [([1, 2], 3), ([250, 4], 300)]))
    put(t, "v0_trainingset", old(b"VQ TRAINING SET", 0, 1, 2, [([7, 8], 1)]))
    put(t, "empty_book", v2(b"VQ CODEBOOK", 4, 4, []))
    put(t, "long_name", v2(b"VQ CODEBOOK", 1, 1, [(b"n" * 79, [1], 1)]))
    put(t, "truncated", v2(b"VQ CODEBOOK", 2, 1, [(b"a", [3, 200], 5)])[:-2])


def partitioning_seeds():
    # First byte: size of the training set the file is read against (1 + byte % 16).
    t = "partitioning"
    put(t, "three", b"\x02" + b"VQ PARTITIONING 1.0\n2\n3\n-\n1\n2\n2\n")
    put(t, "method", b"\x03" + b"VQ PARTITIONING 1.0\n3\n4\nmethod text\n" + SEP +
        b"1 name\n3\n\n2\n1\n")
    put(t, "one", b"\x00" + b"VQ PARTITIONING 1.0\n1\n1\n" + SEP + b"1\n")


def args(*words):
    return b"\0".join(w.encode() for w in words)


def tovek_seeds():
    t = "tovek_args"
    put(t, "two_names", args("bridge", "tmp"))
    put(t, "three_names", args("-S300,200", "a", "b", "c"))
    put(t, "options", args("-q3", "-N5", "-M3", "-G0", "-P", "-O", "x.ts", "y"))
    put(t, "clash", args("-P", "data.pa", "data"))
    put(t, "lone_dash", args("-", "a", "b"))
    put(t, "big_number", args("-S99999999999", "a", "b"))


def gla_seeds():
    t = "gla_args"
    put(t, "two_names", args("bridge", "tmp"))
    put(t, "three_names", args("-q3", "a", "b", "c"))
    put(t, "options", args("-N5", "-P", "-O", "x.ts", "y"))
    put(t, "noise", args("-A3,100,0,50", "-M2", "-D0", "-C0", "-T1", "-R7", "a", "b"))
    put(t, "methods", args("-M6", "-S30000", "-N1000000", "a", "b", "c"))


def text_seeds():
    # First byte: bit 0 frequency column, bit 1 merge, bit 2 codebook, bit 3 block 2x1.
    t = "text_import"
    put(t, "plain", b"\x00" + b"1 2 3\n4 5 6\n1 2 3\n")
    put(t, "csv_header_freq", b"\x03" + b"x,y,count\n10,20,3\n-1,5,0\n10,20,2\n")
    put(t, "comments", b"\x04" + b"# a comment\n\n7;8 # tail\n9;10\n")
    put(t, "wide", b"\x00" + b"2147483647\t-2147483648\n0 0\n")
    put(t, "block", b"\x0a" + b"1 2\n3 4\n1 2\n")
    # Bits 4 to 6: the kind of file (1 .npy, 2 .fvecs, 3 .bvecs, 4 .ivecs); bit 7: --scale auto.
    put(t, "float_text", b"\x80" + b"x,y\n0.5,-1e-3\n2.25,7\n")
    header = b"{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }"
    header += b" " * ((64 - (10 + len(header) + 1) % 64) % 64) + b"\n"
    npy = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header
    put(t, "npy_float32", b"\x90" + npy + struct.pack("<4f", 1.5, -2.0, 0.25, 8.0))
    put(t, "fvecs", b"\xa0" + struct.pack("<i2f", 2, 0.5, 1.5) + struct.pack("<i2f", 2, -3.0, 4.0))
    put(t, "bvecs", b"\x30" + struct.pack("<i3B", 3, 1, 2, 255) + struct.pack("<i3B", 3, 0, 9, 9))
    put(t, "ivecs", b"\x40" + struct.pack("<i2i", 2, -7, 8) + struct.pack("<i2i", 2, 1, 2))


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png(width, height, colour, depth, rows):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def image_seeds():
    t = "image"
    put(t, "p5", b"P5\n3 2\n255\n" + bytes([0, 10, 20, 30, 40, 255]))
    put(t, "p5_16bit", b"P5 2 2 65535\n" + b"".join(be(x, 2) for x in (0, 1, 300, 65535)))
    put(t, "p2_comment", b"P2\n# comment\n2 2\n15\n0 1\n2 15\n")
    put(t, "p6", b"P6 2 1 255\n" + bytes([1, 2, 3, 4, 5, 6]))
    put(t, "p3", b"P3\n1 2\n7\n1 2 3\n4 5 6\n")
    put(t, "png_gray", png(3, 2, 0, 8, [bytes([0, 1, 2]), bytes([3, 4, 5])]))
    put(t, "png_rgb", png(1, 1, 2, 8, [bytes([9, 8, 7])]))
    put(t, "png_gray16", png(2, 1, 0, 16, [be(1, 2) + be(65535, 2)]))


if __name__ == "__main__":
    codebook_seeds()
    partitioning_seeds()
    tovek_seeds()
    gla_seeds()
    text_seeds()
    image_seeds()
