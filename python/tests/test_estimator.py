# The Quantizer as a scikit-learn estimator: parameters, repr, clone and Pipeline (where
# scikit-learn is installed), and no leak of counted blocks or array references after many fits.
import sys

import numpy as np
import pytest

import vq


def test_parameters_are_kept_as_given_and_set_by_set_params():
    callback = print
    q = vq.Quantizer(n_codes=12, seed=4, callback=callback)
    params = q.get_params()
    assert params == dict(n_codes=12, iterations=1000, gla_iterations=2, swap="random",
                          init="random", seed=4, threads=0, verbose=False, callback=callback,
                          max_time=None, trace=False)
    assert q.set_params(iterations=7, swap="tabu") is q
    assert q.get_params()["iterations"] == 7 and q.swap == "tabu"
    with pytest.raises(ValueError, match="Invalid parameter 'n_clusters' for estimator") as raised:
        q.set_params(n_clusters=3)
    # the message lists every parameter that get_params gives
    assert str(raised.value).endswith("Valid parameters are: [%s]." %
                                      ", ".join(repr(name) for name in params))


def test_repr_shows_the_parameters_that_differ_from_the_defaults():
    assert repr(vq.Quantizer()) == "Quantizer()"
    assert repr(vq.Quantizer(n_codes=16, swap="tabu", seed=3, threads=2)) == \
        "Quantizer(n_codes=16, swap='tabu', seed=3, threads=2)"


def test_fit_returns_self_and_fit_predict_the_labels(small_set):
    q = vq.Quantizer(n_codes=4, iterations=5, seed=1)
    assert q.fit(small_set) is q
    assert np.array_equal(vq.Quantizer(n_codes=4, iterations=5, seed=1).fit_predict(small_set),
                          q.labels_)


def test_clone_and_pipeline_of_scikit_learn(small_set):
    base = pytest.importorskip("sklearn.base")
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    q = vq.Quantizer(n_codes=5000, iterations=5, seed=2)
    copy = base.clone(q)
    assert copy is not q and copy.get_params() == q.get_params()
    scaled = np.rint(small_set * 10).astype(np.int32)
    pipe = pipeline.Pipeline([
        ("scale", preprocessing.FunctionTransformer(lambda X: np.rint(X * 10).astype(np.int32))),
        ("vq", vq.Quantizer(n_codes=4, iterations=5, seed=2))])
    labels = pipe.fit(small_set).predict(small_set)
    direct = vq.Quantizer(n_codes=4, iterations=5, seed=2).fit(scaled)
    assert np.array_equal(pipe.named_steps["vq"].codebook_, direct.codebook_)
    assert np.array_equal(labels, direct.predict(scaled))
    pipe.set_params(vq__n_codes=3)
    assert pipe.fit(small_set).named_steps["vq"].codebook_.shape == (3, 3)


def test_many_fits_leave_no_block_and_no_reference_behind(no_leak, small_set):
    X = np.ascontiguousarray(small_set, dtype=np.int32)  # the zero-copy path
    weights = np.ones(len(X), dtype=np.int32)
    before = (sys.getrefcount(X), sys.getrefcount(weights))
    q = vq.Quantizer(n_codes=8, iterations=3, seed=1)
    for _ in range(300):
        q.fit(X, sample_weight=weights)
        q.predict(X)
        vq.gla(X, q.codebook_, max_iter=2)
    del q
    assert (sys.getrefcount(X), sys.getrefcount(weights)) == before


def test_a_fitted_quantizer_survives_pickling(small_set):
    import pickle

    q = vq.Quantizer(n_codes=4, iterations=5, swap="tabu", seed=1).fit(small_set)
    copy = pickle.loads(pickle.dumps(q))
    assert copy.get_params() == q.get_params()
    assert np.array_equal(copy.codebook_, q.codebook_) and copy.error_ == q.error_
    assert np.array_equal(copy.predict(small_set), q.predict(small_set))
