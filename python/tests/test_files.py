# vq.read and vq.write for the three file kinds: the files of the programs read and written again
# byte for byte, round trips with names and frequencies, and the programs' refusals.
import os

import numpy as np
import pytest

import vq
from conftest import program, run


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def program_files(tmp_path_factory, sample_path):
    folder = tmp_path_factory.mktemp("prog")
    run([program("vqtool"), "search", "--seed", "2", "-S24", "-N5", "-P", "-Q0", sample_path,
         str(folder / "out")])
    return {"ts": sample_path, "cb": str(folder / "out.cb"), "pa": str(folder / "out.pa")}


@pytest.mark.parametrize("kind", ["ts", "cb", "pa"])
def test_a_file_of_the_programs_is_written_again_byte_for_byte(tmp_path, program_files, kind,
                                                                no_leak):
    f = vq.read(program_files[kind])
    path = str(tmp_path / ("copy." + kind))
    if kind == "pa":
        assert f.kind == "partitioning" and f.partition_count == 24
        vq.write(path, f.labels, kind="partitioning", partition_count=f.partition_count,
                 method=f.method)
    else:
        assert f.kind == {"ts": "training set", "cb": "codebook"}[kind]
        vq.write(path, f.vectors, f.freq, kind=f.kind, header=f)
    assert read_bytes(path) == read_bytes(program_files[kind])


def test_named_vectors_and_frequencies_round_trip(tmp_path):
    vectors = np.array([[1, -5, 70000], [0, 0, 0], [3, 2, 1]])
    names = ["first", None, "third one"]
    vq.write(str(tmp_path / "set.ts"), vectors, [3, 1, 9], kind="training set", names=names,
             method="made in Python")
    f = vq.read(str(tmp_path / "set.ts"))
    assert f.kind == "training set" and f.method == "made in Python"
    assert f.vectors.tolist() == vectors.tolist() and f.freq.tolist() == [3, 1, 9]
    assert f.names == ["first", "", "third one"]
    # the value range takes four bytes per element (a negative value), as vqtool import sets it
    assert (f.bytes_per_element, f.min_value, f.max_value) == (4, -5, 70000)
    assert f.block_size == (3, 1) and f.total_freq == 13

    vq.write(str(tmp_path / "set.pa"), [2, 0, 0], kind="partitioning", names=names)
    p = vq.read(str(tmp_path / "set.pa"))
    assert p.labels.tolist() == [2, 0, 0] and p.partition_count == 3
    with open(tmp_path / "set.pa") as f:
        assert f.read().splitlines()[-3:] == ["3 first", "1", "1 third one"]


def test_a_codebook_file_serves_as_the_programs_input(tmp_path, sample, sample_path):
    q = vq.Quantizer(n_codes=16, iterations=5, seed=1).fit(sample.vectors)
    vq.write(str(tmp_path / "q.cb"), q.codebook_, q.counts_, header=sample)
    # labelling with tovek -N0 finds the partition that predict finds
    run([program("tovek"), "-N0", "-P", "-Q0", sample_path, str(tmp_path / "q.cb"),
         str(tmp_path / "labelled")])
    labels = vq.read(str(tmp_path / "labelled.pa")).labels
    x = sample.vectors.astype(np.int64)
    d_program = ((x - q.codebook_[labels]) ** 2).sum(axis=1)
    d_predict = ((x - q.codebook_[q.predict(sample.vectors)]) ** 2).sum(axis=1)
    assert np.array_equal(d_program, d_predict)


@pytest.mark.parametrize("call,message", [
    (lambda d: vq.read(d + "/missing.ts"), "ERROR: Cannot find the file: .*missing.ts"),
    (lambda d: vq.read(d), "ERROR: The name is a folder, not a file"),
    (lambda d: vq.write(d + "/x.cb", [[300]], header=type("H", (), dict(bytes_per_element=1))()),
     r"ERROR: Vector element value is too big \(300\)"),
    (lambda d: vq.write(d + "/x.cb", [[1, 2]], names=["a\nb"]),
     "ERROR: Name of vector 0 contains a control character"),
    (lambda d: vq.write(d + "/x.cb", [[1, 2]], [-1]), r"Negative frequency \(-1\)"),
    (lambda d: vq.write(d + "/x.cb", [[1, 2]], kind="image"), "kind = 'image' is not one of"),
    (lambda d: vq.write(d + "/x.pa", [-1, 0], kind="partitioning"), "label -1 of vector 0"),
    (lambda d: vq.write(d + "/x.pa", [0, 5], kind="partitioning", partition_count=2),
     r"label 5 of vector 1 is outside 0 .. 1"),
    (lambda d: vq.write(d + "/x.cb", [[1, 2, 3, 4]], header=type("H", (), dict(block_size=(3, 1)))()),
     "block_size 3 x 1 does not make vectors of 4 elements"),
])
def test_bad_files_and_outputs_are_refused_with_the_programs_messages(tmp_path, no_leak, call,
                                                                       message):
    with pytest.raises(ValueError, match=message):
        call(str(tmp_path))
    assert os.listdir(tmp_path) == []  # no file and no unfinished temporary file


def test_an_existing_file_is_replaced_only_with_overwrite(tmp_path, no_leak):
    path = str(tmp_path / "a.cb")
    vq.write(path, [[1, 2]])
    with pytest.raises(ValueError, match="ERROR: File already exists: .*a.cb"):
        vq.write(path, [[3, 4]])
    assert vq.read(path).vectors.tolist() == [[1, 2]]
    vq.write(path, [[3, 4]], overwrite=True)
    assert vq.read(path).vectors.tolist() == [[3, 4]]
    assert os.listdir(tmp_path) == ["a.cb"]


def test_a_truncated_file_is_refused_and_leaks_nothing(tmp_path, sample_path, no_leak):
    data = read_bytes(sample_path)
    path = tmp_path / "cut.ts"
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="ERROR: BookSize .* is larger than the file can hold"):
        vq.read(str(path))


def test_a_set_imported_from_floats_gives_its_scale_and_kmeans_its_values(tmp_path, sample):
    X = np.random.RandomState(2).normal(size=(50, 3))
    np.save(tmp_path / "x.npy", X)
    run([program("vqtool"), "import", "--scale", "auto", str(tmp_path / "x.npy"),
         str(tmp_path / "x")])
    f = vq.read(str(tmp_path / "x.ts"))
    grid, e = vq._to_grid(X)  # import and KMeans take one scale rule
    assert f.scale == 2.0 ** e and f.extra_value == 1000000 + e
    assert np.array_equal(f.vectors, grid)
    assert sample.scale == 1.0  # a set of integers
