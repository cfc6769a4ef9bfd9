# The module gives what the programs give: the codebook, frequencies, partition and error that
# tovek (through vqtool search --seed) and gla write and print for the same data and settings,
# down to the bytes of the files that vq.write makes of them.
import os

import numpy as np
import pytest

import vq
from conftest import program, run

SWAP_OPTION = {"none": 0, "random": 1, "tabu": 3, "error-weighted": 4}
INIT_OPTION = {"random": 0, "spread": 1, "sample": 2, "greedy": 3}


def tovek(sample_path, out, seed, n_codes, iterations, swap, gla_iterations, init=None,
          initial="random", threads=1):
    names = [sample_path] + ([init] if init else []) + [out]
    text = run([program("tovek"), f"-R{seed}", f"-S{n_codes}", f"-N{iterations}",
                f"-M{SWAP_OPTION[swap]}", f"-G{gla_iterations}", f"-I{INIT_OPTION[initial]}",
                f"-J{threads}", "-P", "-O", "-Q0"] + names)
    return float(text.split()[0])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize(
    "seed,n_codes,iterations,swap,gla_iterations,initial,threads",
    [(7, 32, 60, "random", 2, "random", 1), (3, 16, 40, "tabu", 2, "random", 1),
     (11, 64, 25, "random", 0, "random", 1), (5, 8, 10, "none", 3, "random", 1),
     (1, 256, 20, "random", 2, "random", 4), (2, 32, 40, "error-weighted", 2, "random", 1),
     (4, 48, 30, "random", 2, "spread", 1), (6, 128, 30, "error-weighted", 2, "spread", 3),
     (8, 24, 20, "random", 2, "sample", 4), (9, 24, 20, "error-weighted", 2, "greedy", 4)])
def test_fit_writes_the_files_of_tovek(tmp_path, sample, sample_path, seed, n_codes, iterations,
                                       swap, gla_iterations, initial, threads):
    printed = tovek(sample_path, str(tmp_path / "prog"), seed, n_codes, iterations, swap,
                    gla_iterations, initial=initial, threads=threads)
    q = vq.Quantizer(n_codes=n_codes, iterations=iterations, gla_iterations=gla_iterations,
                     swap=swap, init=initial, seed=seed, threads=threads).fit(
                         sample.vectors, sample_weight=sample.freq)
    vq.write(str(tmp_path / "py.cb"), q.codebook_, q.counts_, kind="codebook", header=sample,
             method=q.generation_method_)
    vq.write(str(tmp_path / "py.pa"), q.labels_, kind="partitioning", header=sample,
             partition_count=n_codes)
    assert read_bytes(tmp_path / "py.cb") == read_bytes(tmp_path / "prog.cb")
    assert read_bytes(tmp_path / "py.pa") == read_bytes(tmp_path / "prog.pa")
    assert round(q.error_, 4) == printed
    assert q.n_iter_ == iterations
    assert q.codebook_.dtype == np.int32 and q.codebook_.shape == (n_codes, 16)
    assert q.counts_.sum() == sample.freq.sum()
    # labels_ name nearest code vectors of the final partition; predict finds them as well, but
    # breaks ties by the lowest index where the partition keeps a vector's current code vector
    predicted = q.predict(sample.vectors)
    x = sample.vectors.astype(np.int64)
    to_label = ((x - q.codebook_[q.labels_]) ** 2).sum(axis=1)
    to_predicted = ((x - q.codebook_[predicted]) ** 2).sum(axis=1)
    assert np.array_equal(to_label, to_predicted)
    assert np.all(predicted[predicted != q.labels_] < q.labels_[predicted != q.labels_])


def test_fit_from_an_initial_codebook_as_tovek_from_its_file(tmp_path, sample, sample_path):
    init = sample.vectors[::512][:32]
    vq.write(str(tmp_path / "init.cb"), init, kind="codebook", header=sample, method="")
    printed = tovek(sample_path, str(tmp_path / "prog"), 9, 32, 30, "random", 2,
                    init=str(tmp_path / "init.cb"))
    q = vq.Quantizer(n_codes=32, iterations=30, seed=9).fit(
        sample.vectors, sample_weight=sample.freq, init_codebook=init)
    vq.write(str(tmp_path / "py.cb"), q.codebook_, q.counts_, header=sample,
             method=q.generation_method_)
    assert read_bytes(tmp_path / "py.cb") == read_bytes(tmp_path / "prog.cb")
    assert np.array_equal(vq.read(str(tmp_path / "prog.pa")).labels, q.labels_)
    assert round(q.error_, 4) == printed


def test_the_number_of_threads_does_not_change_the_result(sample):
    fits = [vq.Quantizer(n_codes=64, iterations=40, seed=8, threads=t).fit(sample.vectors).codebook_
            for t in (1, 2, 0)]
    assert np.array_equal(fits[0], fits[1]) and np.array_equal(fits[0], fits[2])


def test_the_same_seed_gives_the_same_result_and_another_seed_another(sample):
    fits = [vq.Quantizer(n_codes=16, iterations=20, seed=s).fit(sample.vectors, sample_weight=sample.freq)
            for s in (4, 4, 5)]
    assert np.array_equal(fits[0].codebook_, fits[1].codebook_)
    assert not np.array_equal(fits[0].codebook_, fits[2].codebook_)


GLA_METHODS = ["full search", "local", "wu", "tie", "local tie", "mps", "local mps"]


@pytest.mark.parametrize("number,method", list(enumerate(GLA_METHODS)))
@pytest.mark.parametrize("threads", [1, 3])
def test_gla_gives_what_the_gla_program_writes(tmp_path, sample, sample_path, number, method,
                                               threads):
    init = sample.vectors[::256][:48]
    vq.write(str(tmp_path / "init.cb"), init, kind="codebook", header=sample)
    text = run([program("gla"), f"-M{number}", "-N15", f"-J{threads}", "-P", "-O", "-Q0",
                sample_path, str(tmp_path / "init.cb"), str(tmp_path / "prog")])
    codebook, labels, error = vq.gla(sample.vectors, init, method=method, max_iter=15,
                                     sample_weight=sample.freq, threads=threads)
    written = vq.read(str(tmp_path / "prog.cb"))
    assert np.array_equal(codebook, written.vectors)
    assert np.array_equal(labels, vq.read(str(tmp_path / "prog.pa")).labels)
    assert round(error, 4) == float(text.split()[-1])


def test_gla_method_names_ignore_letter_case_and_unknown_ones_are_refused(small_set):
    init = small_set[:4]
    a = vq.gla(small_set, init, method="Local MPS")
    b = vq.gla(small_set, init, method="local mps")
    assert np.array_equal(a[0], b[0])
    with pytest.raises(ValueError, match="'kmeans' is not one of 'full search', 'local'"):
        vq.gla(small_set, init, method="kmeans")


@pytest.mark.parametrize("initial,flag", [("random", 0), ("spread", 1)])
def test_gla_draws_the_initial_codebook_as_the_gla_program(tmp_path, sample, sample_path, initial,
                                                           flag):
    text = run([program("gla"), "-S24", "-R5", f"-I{flag}", "-N10", "-P", "-O", "-Q0", sample_path,
                str(tmp_path / "prog")])
    codebook, labels, error = vq.gla(sample.vectors, 24, init=initial, seed=5, max_iter=10,
                                     sample_weight=sample.freq)
    assert np.array_equal(codebook, vq.read(str(tmp_path / "prog.cb")).vectors)
    assert np.array_equal(labels, vq.read(str(tmp_path / "prog.pa")).labels)
    assert round(error, 4) == float(text.split()[-1])
