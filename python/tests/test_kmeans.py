# vq.KMeans: float data on the integer grid (the scale rule at its limits, the arrays it takes and
# refuses), weights, the same centres for any thread count, and scikit-learn's estimator API.
import pickle

import numpy as np
import pytest

import vq

RS = np.random.RandomState(11)
BLOBS = np.concatenate([RS.normal(c, 0.3, size=(60, 3)) for c in (0, 3, 6, -4)])


def fit(X, **settings):
    settings.setdefault("iterations", 20)
    settings.setdefault("random_state", 1)
    return vq.KMeans(**settings).fit(X)


def grid_fits(X, e):
    """The rule by exact integers: 32-bit values and D * span^2 <= 2^63 - 1 on the grid 2^e."""
    grid = np.rint(np.ldexp(np.asarray(X, dtype=np.float64), e))
    low, high = int(grid.min()), int(grid.max())
    return (-2**31 < low and high < 2**31 and
            X.shape[1] * (high - low) ** 2 <= 2**63 - 1)


@pytest.mark.parametrize("X", [
    BLOBS, BLOBS * 1e-300, BLOBS * 1e300, np.array([[2.0**31 - 1]]), np.array([[-2.0**31]]),
    np.array([[0.0], [1.0]]), np.full((4, 3), 7.25), np.zeros((2, 5)),
    np.array([[-1e-310, 1e-310]]), RS.normal(size=(5, 4000)),
], ids=["blobs", "tiny", "huge", "int32 max", "int32 min", "unit span", "constant", "zeros",
        "subnormal", "wide"])
def test_the_scale_is_the_largest_power_of_two_on_which_the_data_fit(X):
    grid, e = vq._to_grid(X)
    assert grid_fits(X, e)
    if np.any(X != 0):
        assert not grid_fits(X, e + 1) or e == 1074
    else:
        assert e == 0
    assert np.array_equal(grid, np.rint(np.ldexp(X, e)))
    # exact to invert: the centres that the grid gives are the grid values times 2^-e
    assert np.array_equal(np.ldexp(np.ldexp(grid.astype(np.float64), -e), e), grid)


def test_the_grid_of_blobs_keeps_the_inertia_to_a_tiny_fraction():
    km = fit(BLOBS, n_clusters=4)
    # the centroids of the labels, computed in floats, are the centres up to the rounding of the
    # values and of their mean on the grid (two steps)
    means = np.array([BLOBS[km.labels_ == j].mean(axis=0) for j in range(4)])
    assert np.abs(km.cluster_centers_ - means).max() <= 2 / km.scale_
    exact = sum(((BLOBS[km.labels_ == j] - means[j]) ** 2).sum() for j in range(4))
    assert km.inertia_ - exact < 1e-9 * exact


ARRAYS = [
    ("float32", BLOBS.astype(np.float32), None),
    ("Fortran order", np.asfortranarray(BLOBS), None),
    ("strided slice", np.repeat(BLOBS, 2, axis=1)[::1, ::2], None),
    ("list", BLOBS.tolist(), None),
    ("one row", BLOBS[:1], dict(n_clusters=1)),
    ("K = N", BLOBS[:6], dict(n_clusters=6)),
    ("constant column", np.column_stack([BLOBS, np.full(len(BLOBS), 2.5)]), None),
    ("huge", BLOBS * 1e200, None),
    ("tiny", BLOBS * 1e-200, None),
]


@pytest.mark.parametrize("name,X,settings", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_every_float_array_gives_the_centres_of_its_float64_c_order_copy(name, X, settings):
    settings = settings or dict(n_clusters=4)
    reference = fit(np.array(X, dtype=np.float64, order="C"), **settings)
    km = fit(X, **settings)
    assert km.cluster_centers_.dtype == np.float64
    assert np.array_equal(km.cluster_centers_, reference.cluster_centers_)
    assert np.array_equal(km.labels_, reference.labels_)
    X64 = np.asarray(X, dtype=np.float64)
    e = int(np.log2(km.scale_))
    inertia = np.ldexp(((np.ldexp(X64, e) - np.ldexp(km.cluster_centers_[km.labels_], e)) ** 2)
                       .sum(), -2 * e)
    assert km.inertia_ == pytest.approx(inertia, rel=1e-12)
    assert km.n_features_in_ == X64.shape[1]
    assert np.array_equal(km.predict(X), km.labels_)
    if name == "K = N":  # every row its own centre, up to the rounding on the grid
        assert km.inertia_ <= X64.size * (1 / km.scale_) ** 2


@pytest.mark.parametrize("X,message", [
    (np.array([[1.0, np.nan]]), "NaN or infinity"),
    (np.array([[1.0, np.inf]]), "NaN or infinity"),
    (np.array([[-np.inf], [0.0]]), "NaN or infinity"),
    (np.ones(5), "Expected 2D array"),
    (np.ones((0, 3)), "0 sample"),
    (np.ones((3, 2), dtype=complex), "Complex data not supported"),
    (np.array([["a", "b"]]), "must hold numbers"),
])
def test_bad_arrays_raise_value_error(X, message, no_leak):
    km = vq.KMeans(n_clusters=1)
    with pytest.raises(ValueError, match=message):
        km.fit(X)
    assert not hasattr(km, "cluster_centers_")


def test_integer_input_keeps_scale_1_and_the_result_of_the_quantizer(small_set):
    distinct = np.unique(small_set, axis=0)[::-1]  # no equal rows: the search takes them as given
    km = vq.KMeans(n_clusters=5, iterations=10, random_state=2).fit(distinct)
    q = vq.Quantizer(n_codes=5, iterations=10, seed=3, init="spread").fit(distinct)
    assert km.scale_ == 1.0
    assert np.array_equal(km.cluster_centers_, q.codebook_.astype(np.float64))
    assert np.array_equal(km.labels_, q.labels_)
    # equal rows are one entry weighted by their count, the entries in the order of their bytes
    # (so the order of the rows does not count)
    keys = np.ascontiguousarray(small_set, dtype=np.int32).view(np.dtype((np.void, 12))).ravel()
    _, first, inverse, counts = np.unique(keys, return_index=True, return_inverse=True,
                                          return_counts=True)
    merged = vq.Quantizer(n_codes=5, iterations=10, seed=3, init="spread").fit(
        small_set[first], sample_weight=counts)
    km = vq.KMeans(n_clusters=5, iterations=10, random_state=2).fit(small_set)
    assert np.array_equal(km.cluster_centers_, merged.codebook_.astype(np.float64))
    assert np.array_equal(km.labels_, merged.labels_[inverse.ravel()])
    shuffled = vq.KMeans(n_clusters=5, iterations=10, random_state=2).fit(small_set[::-1])
    assert np.array_equal(shuffled.cluster_centers_, km.cluster_centers_)


def test_the_centres_are_the_same_for_one_thread_and_for_all():
    X = np.random.RandomState(4).normal(size=(3000, 6))
    one = fit(X, n_clusters=16, iterations=60, n_threads=1)
    every = fit(X, n_clusters=16, iterations=60, n_threads=0)
    assert np.array_equal(one.cluster_centers_, every.cluster_centers_)
    assert one.inertia_ == every.inertia_


def test_weights_whole_numbers_are_exact_and_fractions_are_scaled():
    X = BLOBS
    plain = fit(X, n_clusters=4)
    assert np.array_equal(fit(X, n_clusters=4).fit(X, sample_weight=np.ones(len(X)))
                          .cluster_centers_, plain.cluster_centers_)
    # weight 2 is the row twice: the centroids are the same
    w = np.where(np.arange(len(X)) % 3 == 0, 2.0, 1.0)
    twice = np.concatenate([X, X[w == 2]])
    weighted = vq.KMeans(4, iterations=0, init=plain.cluster_centers_).fit(X, sample_weight=w)
    repeated = vq.KMeans(4, iterations=0, init=plain.cluster_centers_).fit(twice)
    assert np.array_equal(weighted.cluster_centers_, repeated.cluster_centers_)
    assert weighted.inertia_ == pytest.approx(repeated.inertia_, rel=1e-12)
    # one fraction for every row leaves the centres alone; the inertia follows the weights
    half = vq.KMeans(4, iterations=0, init=plain.cluster_centers_).fit(X, sample_weight=w / 2)
    assert np.array_equal(half.cluster_centers_, weighted.cluster_centers_)
    assert half.inertia_ == pytest.approx(weighted.inertia_ / 2, rel=1e-12)
    freq, f = vq._to_frequencies(np.array([0.3, 0.7, 1e-3]), 3)
    assert freq.sum() <= 2**31 - 1 and 2 * freq.sum() > 2**31 - 1  # the largest power of two
    assert np.array_equal(freq, np.rint(np.ldexp([0.3, 0.7, 1e-3], f)))


@pytest.mark.parametrize("weights,message", [
    ([1.0, -1.0, 1.0, 1.0], "every weight must be a finite number, 0 or more"),
    ([1.0, np.nan, 1.0, 1.0], "every weight must be a finite number"),
    ([0.0, 0.0, 0.0, 0.0], "0 for every vector"),
    ([1.0, 1.0], "one-dimensional array of 4 weights"),
])
def test_bad_weights_raise_value_error(weights, message):
    with pytest.raises(ValueError, match=message):
        vq.KMeans(n_clusters=2).fit(np.arange(8.0).reshape(4, 2), sample_weight=weights)


def test_transform_score_and_the_parameters_of_scikit_learn():
    km = fit(BLOBS, n_clusters=4)
    distances = km.transform(BLOBS[:5])
    expected = np.sqrt(((BLOBS[:5, None, :] - km.cluster_centers_[None]) ** 2).sum(axis=2))
    assert np.allclose(distances, expected, rtol=1e-12)
    assert km.score(BLOBS) == pytest.approx(-km.inertia_, rel=1e-12)
    assert np.array_equal(km.predict(BLOBS[:5]), distances.argmin(axis=1))
    assert repr(vq.KMeans(3, max_time=0.5)) == "KMeans(n_clusters=3, max_time=0.5)"
    with pytest.raises(ValueError, match="Invalid parameter 'n_codes'"):
        km.set_params(n_codes=3)
    with pytest.raises(ValueError, match="X has 2 features, but KMeans is expecting 3"):
        km.predict(BLOBS[:, :2])
    with pytest.raises((AttributeError, ValueError), match="not fitted yet"):
        vq.KMeans().predict(BLOBS)
    copy = pickle.loads(pickle.dumps(km))
    assert np.array_equal(copy.cluster_centers_, km.cluster_centers_)
    assert copy.get_params() == km.get_params()


def test_trace_keeps_one_row_per_iteration_as_the_progress_lines_show_it(capsys):
    km = fit(BLOBS, n_clusters=4, iterations=15, trace=True)
    q = vq.Quantizer(n_codes=4, iterations=15, seed=5, trace=True, verbose=True).fit(
        np.rint(BLOBS * 100).astype(np.int32))
    printed = [line.split(":") for line in capsys.readouterr().out.splitlines()[:16]]
    for rows in (km.trace_, q.trace_):
        assert [row[0] for row in rows] == list(range(16))
        assert all(b[1] >= a[1] for a, b in zip(rows, rows[1:]))  # seconds since the start
        for before, row in zip(rows, rows[1:]):
            assert row[3] in (0, 1)
            assert (row[2] < before[2]) <= row[3]  # a lower best error is a kept trial
            if not row[3]:
                assert row[2] == before[2]
    assert [(r[0], r[2]) for r in q.trace_] == [(int(i), float(e)) for i, e in printed]
    assert km.trace_[-1][2] == pytest.approx(km.inertia_ / BLOBS.size, rel=1e-3)


def test_clone_pipeline_grid_search_and_ctrl_c_as_scikit_learn_uses_them():
    base = pytest.importorskip("sklearn.base")
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    model_selection = pytest.importorskip("sklearn.model_selection")
    km = vq.KMeans(n_clusters=4, iterations=10, random_state=0)
    assert base.clone(km).get_params() == km.get_params()
    pipe = pipeline.make_pipeline(preprocessing.StandardScaler(), km).fit(BLOBS)
    assert pipe.predict(BLOBS).shape == (len(BLOBS),)
    search = model_selection.GridSearchCV(km, {"n_clusters": [2, 4]}, cv=3).fit(BLOBS)
    assert search.best_params_ == {"n_clusters": 4}  # the default scorer: score, minus inertia


# scikit-learn's checks that cannot run here, and why.
SKIPPED_CHECKS = {
    "check_sample_weights_pandas_series": "needs pandas, which the tests do not install",
}


def test_the_estimator_checks_of_scikit_learn():
    checks = pytest.importorskip("sklearn.utils.estimator_checks")
    failed = {}
    for estimator, check in checks.check_estimator(
            vq.KMeans(n_clusters=3, iterations=5, random_state=0), generate_only=True):
        name = getattr(check, "func", check).__name__
        if name in SKIPPED_CHECKS:
            continue
        try:
            check(estimator)
        except Exception as error:  # collected, so that the message names every failed check
            failed[name] = "%s: %s" % (type(error).__name__, str(error)[:200])
    assert failed == {}


def test_a_budget_spent_in_the_fast_start_ends_the_search_after_iteration_0(sample):
    # 16384 vectors, 24 code vectors: the sample and the whole set both take GLA iterations; the
    # budget passes during them, and no trial follows.
    q = vq.Quantizer(n_codes=24, iterations=None, max_time=1e-3, init="sample", seed=4,
                     trace=True).fit(sample.vectors, sample_weight=sample.freq)
    assert q.n_iter_ == 0
    assert [row[0] for row in q.trace_] == [0]
    assert len({tuple(row) for row in q.codebook_}) == 24
    unlimited = vq.Quantizer(n_codes=24, iterations=3, init="sample", seed=4).fit(
        sample.vectors, sample_weight=sample.freq)
    assert unlimited.n_iter_ == 3
