# What fit, predict and gla take, and what they refuse: every refusal is a Python exception with
# the text the programs print, and leaves the interpreter and the counted allocator as they were.
import numpy as np
import pytest

import vq


@pytest.mark.parametrize("dtype,order", [
    (np.int32, "C"), (np.int32, "F"), (np.int64, "C"), (np.int16, "F"), (np.uint8, "C"),
    (np.uint32, "C"), (np.uint64, "F")])
def test_every_integer_array_that_fits_32_bits_gives_the_result_of_int32(small_set, dtype, order):
    reference = vq.Quantizer(n_codes=5, iterations=10, seed=2).fit(small_set.astype(np.int32))
    X = np.asarray(small_set.astype(dtype), order=order)
    q = vq.Quantizer(n_codes=5, iterations=10, seed=2).fit(X)
    assert np.array_equal(q.codebook_, reference.codebook_)
    assert np.array_equal(q.labels_, reference.labels_)


def test_lists_and_views_are_taken_too(small_set):
    reference = vq.Quantizer(n_codes=4, iterations=5, seed=2).fit(small_set)
    assert np.array_equal(vq.Quantizer(n_codes=4, iterations=5, seed=2).fit(small_set.tolist()).codebook_,
                          reference.codebook_)
    wide = np.zeros((200, 6), dtype=np.int32)
    wide[:, ::2] = small_set
    view = wide[:, ::2]  # not contiguous
    assert np.array_equal(vq.Quantizer(n_codes=4, iterations=5, seed=2).fit(view).codebook_,
                          reference.codebook_)


BIG = np.array([[0, 2**31], [1, 2]], dtype=np.int64)

BAD_FITS = [
    # (what fit gets, the settings, the exception and the text it must hold)
    (dict(X=np.ones((10, 2))), {}, "X holds floating-point values.*scale and round them first"),
    (dict(X=np.ones((10, 2), dtype=np.float32)), {}, "scale and round"),
    (dict(X=np.ones(10, dtype=int)), {}, "X must be a two-dimensional array .vectors x elements., not 1-dimensional"),
    (dict(X=np.ones((2, 3, 4), dtype=int)), {}, "not 3-dimensional"),
    (dict(X=np.ones((10, 0), dtype=int)), {}, "from 1 to 2.31 - 1 elements per vector"),
    (dict(X=np.array([["a", "b"]])), {}, "X must hold integers"),
    (dict(X=np.ones((4, 2), dtype=bool)), {}, "X must hold integers"),
    (dict(X=BIG), {}, "X has values from 0 to 2147483648, beyond the 32-bit range"),
    (dict(X=np.array([[2**64 - 1]], dtype=np.uint64)), {}, "beyond the 32-bit range"),
    (dict(X=np.arange(6).reshape(3, 2)), dict(n_codes=4),
     r"ERROR: Training set has only 3 distinct vectors, fewer than the codebook size \(4\)\."),
    (dict(X=np.zeros((5, 2), dtype=int)), dict(n_codes=2), r"only 1 distinct vectors"),
    (dict(X=np.array([[-2**31] * 16, [2**31 - 1] * 16])), dict(n_codes=1),
     r"ERROR: Element values range from -2147483648 to 2147483647: in dimension 16 a squared "
     r"distance can reach .*, beyond the 64-bit limit 9223372036854775807\."),
    (dict(X=np.arange(8).reshape(4, 2), sample_weight=[1, 2, 3]), dict(n_codes=2),
     "sample_weight has 3 entries for 4 vectors"),
    (dict(X=np.arange(8).reshape(4, 2), sample_weight=[1, -2, 3, 1]), dict(n_codes=2),
     r"ERROR: Negative frequency \(-2\) of vector 1 in sample_weight\."),
    (dict(X=np.arange(8).reshape(4, 2), sample_weight=[1.0, 2.0, 3.0, 1.0]), dict(n_codes=2),
     r"sample_weight holds floating-point values, and it must hold integers: round them "
     r"first, for example np.rint\(sample_weight\).astype\(np.int32\)"),
    (dict(X=np.arange(8).reshape(4, 2), sample_weight=[2**30, 2**30, 0, 0]), dict(n_codes=2),
     r"ERROR: Total frequency of the vectors in sample_weight exceeds 2147483647 \(at vector 1\)\."),
    (dict(X=np.arange(8).reshape(4, 2), sample_weight=[0, 0, 0, 0]), dict(n_codes=2),
     "ERROR: Training set has no vectors of positive frequency: X"),
    (dict(X=np.arange(8).reshape(4, 2), init_codebook=np.zeros((2, 3), dtype=int)), dict(n_codes=2),
     r"ERROR: Codebook dimension \(3\) differs from training set dimension \(2\)\."),
    (dict(X=np.arange(8).reshape(4, 2), init_codebook=np.zeros((3, 2), dtype=int)), dict(n_codes=2),
     "init_codebook has 3 code vectors, and n_codes is 2"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(n_codes=0),
     r"ERROR: n_codes = 0 is out of range \[1,30000\] \(tovek's -S\)\."),
    (dict(X=np.arange(8).reshape(4, 2)), dict(n_codes=2.5), "n_codes must be an integer, not float"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(iterations=30001), r"out of range \[0,30000\]"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(gla_iterations=-1), r"out of range \[0,30000\]"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(swap="best"),
     "ERROR: swap = 'best' is not one of 'random', 'tabu', 'none', 'error-weighted'"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(seed=-1), r"seed = -1 is out of range \[0,2147483647\]"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(init="k-means++"),
     "ERROR: init = 'k-means\\+\\+' is not one of 'random', 'spread'"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(threads=-1), r"threads = -1 is out of range \[0,1024\] \(tovek's -J\)"),
    (dict(X=np.arange(8).reshape(4, 2)), dict(callback=5), "callback must be callable or None"),
]


@pytest.mark.parametrize("arguments,settings,message", BAD_FITS)
def test_bad_input_raises_value_error_with_the_message_and_leaks_nothing(no_leak, arguments,
                                                                         settings, message):
    q = vq.Quantizer(**settings)
    with pytest.raises(ValueError, match=message):
        q.fit(**arguments)
    assert not hasattr(q, "codebook_")


def test_the_message_text_of_a_fatal_error_does_not_reach_the_console(capfd):
    with pytest.raises(ValueError):
        vq.Quantizer(n_codes=4).fit(np.arange(6).reshape(3, 2))
    out, err = capfd.readouterr()
    assert out == "" and err == ""


@pytest.mark.parametrize("countdown", [0, 1, 3, 10, 40])
def test_running_out_of_memory_raises_memory_error_and_releases_every_block(no_leak, sample,
                                                                             countdown):
    vq._fail_after_allocations(countdown)
    try:
        with pytest.raises(MemoryError, match="allocate: Out of memory in file `"):
            vq.Quantizer(n_codes=16, iterations=5, seed=1).fit(sample.vectors)
    finally:
        vq._fail_after_allocations(-1)
    # and the library works on as before
    assert vq.Quantizer(n_codes=16, iterations=5, seed=1).fit(sample.vectors).n_iter_ == 5


def test_predict_needs_a_fit_and_vectors_of_the_codebook_dimension(small_set):
    q = vq.Quantizer(n_codes=3, iterations=2, seed=1)
    with pytest.raises(AttributeError, match="not fitted yet"):
        q.predict(small_set)
    q.fit(small_set)
    with pytest.raises(ValueError, match="X has 2 elements per vector, the codebook 3"):
        q.predict(small_set[:, :2])


def test_predict_takes_the_lowest_index_on_equal_distances():
    q = vq.Quantizer(n_codes=2, iterations=0, seed=1).fit(np.array([[0], [4]]))
    assert q.codebook_.tolist() == [[4], [0]]  # sorted in descending order
    assert q.predict(np.array([[2], [1], [3]])).tolist() == [0, 1, 0]


def test_gla_refuses_what_the_gla_program_refuses(no_leak, small_set):
    with pytest.raises(ValueError, match=r"max_iter = -1 is out of range \[0,1000000\]"):
        vq.gla(small_set, small_set[:3], max_iter=-1)
    with pytest.raises(ValueError, match="differs from training set dimension"):
        vq.gla(small_set, small_set[:3, :2])
    with pytest.raises(ValueError, match=r"threads = 2000 is out of range \[0,1024\] \(gla's -J\)"):
        vq.gla(small_set, small_set[:3], threads=2000)
    with pytest.raises(ValueError, match="ERROR: .*current distance"):
        vq.gla(small_set, small_set[:3], method="local", current_distance=False)


def test_every_input_array_is_copied_once_for_the_call(sample):
    tracemalloc = pytest.importorskip("tracemalloc")
    X32 = np.ascontiguousarray(sample.vectors, dtype=np.int32)
    X64 = X32.astype(np.int64)
    size = X32.nbytes  # 1 MiB
    for X in (X32, X64):
        tracemalloc.start()
        vq.Quantizer(n_codes=8, iterations=1, seed=1).fit(X)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        # the int32 copy that the call owns, once (another thread may change X meanwhile)
        assert 0.9 * size < peak < 1.6 * size
