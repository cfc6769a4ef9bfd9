# vq.KMeans: k-means for float data with the parameters, attributes and methods of
# scikit-learn's KMeans, run by the local search of the Quantizer on an integer grid.
#
# The grid: one scale 2^e for the whole data set, x_int = round(x * 2^e), with the largest e on
# which every value fits 32 bits and every squared distance the 64-bit range of the distance
# check; the centres come back as codebook / 2^e, exactly.  Integer data of a span that needs no
# finer grid keep their values when e = 0 is chosen.  This file runs inside the module (its
# names are the module's): Quantizer, _to_grid, _to_frequencies and _squared_distances are the
# module's own.
import numbers as _numbers
import time as _time

import numpy as _np


def _not_fitted(estimator):
    message = ("This %s instance is not fitted yet. Call 'fit' with appropriate arguments before "
               "using this estimator." % type(estimator).__name__)
    try:
        from sklearn.exceptions import NotFittedError
    except ImportError:
        return AttributeError(message)
    return NotFittedError(message)


def _float_rows(X, name="X", keep_integers=False):
    """X as a 2-D array of float64 (a view when it is one already), checked; with keep_integers
    an integer array stays as it is."""
    if hasattr(X, "toarray") or hasattr(X, "tocsr"):
        raise TypeError("A sparse matrix was passed, but dense data is required: use X.toarray()")
    array = _np.asarray(X)
    if array.dtype.kind == "c":
        raise ValueError("Complex data not supported: %s holds complex numbers" % name)
    if array.dtype.kind not in "biuf":
        try:
            array = array.astype(_np.float64)
        except ValueError:
            raise ValueError("%s must hold numbers (its dtype is %s)" % (name, array.dtype))
        # (an object that is no number gives numpy's TypeError)
    if array.ndim != 2:
        raise ValueError("Expected 2D array, got %dD array instead: %s must be vectors x "
                         "elements. Reshape your data either using array.reshape(-1, 1) if your "
                         "data has a single feature or array.reshape(1, -1) if it contains a "
                         "single sample." % (array.ndim, name))
    if array.shape[0] < 1:
        raise ValueError("Found array with 0 sample(s) (shape=%r) while a minimum of 1 is "
                         "required." % (array.shape,))
    if array.shape[1] < 1:
        raise ValueError("Found array with 0 feature(s) (shape=%r) while a minimum of 1 is "
                         "required." % (array.shape,))
    if keep_integers and array.dtype.kind in "iu":
        return array
    array = _np.asarray(array, dtype=_np.float64)
    if not _np.isfinite(array).all():
        raise ValueError("%s holds NaN or infinity: every value must be a finite number" % name)
    return array


def _seed_of(random_state):
    """The search's seed: None draws one from the clock (0), an int r gives r + 1 (the search
    takes 1 .. 2^31 - 1), a RandomState draws one."""
    if random_state is None:
        return 0
    if isinstance(random_state, _numbers.Integral) and not isinstance(random_state, bool):
        if not 0 <= random_state <= 2**31 - 2:
            raise ValueError("random_state must be None or an int from 0 to 2**31 - 2, not %r"
                             % (random_state,))
        return int(random_state) + 1
    if isinstance(random_state, (_np.random.RandomState, _np.random.Generator)):
        draw = getattr(random_state, "integers", None) or random_state.randint
        return int(draw(1, 2**31 - 1))
    raise ValueError("random_state must be None, an int or a numpy RandomState, not %r"
                     % (random_state,))


# From this many entries of the search on (rows after the merging of equal rows), and more than
# 256 per cluster, init="k-means++" takes the fast start (the Quantizer's init="sample").
_SAMPLED_START_ENTRIES = 2**19


def _initial_codebook(init, entries, k):
    """The Quantizer's init for KMeans's init: "k-means++" is the spread initial codebook, made
    on a sample of 256 x k entries with GLA on the sample and then on the whole set ("sample")
    when the search has at least _SAMPLED_START_ENTRIES entries and more than 256 x k, and on
    the whole set ("spread") otherwise; "random" (or an array, which the search does not draw)
    is "random"."""
    if isinstance(init, str) and init == "k-means++":
        return "sample" if entries >= max(_SAMPLED_START_ENTRIES, 256 * k + 1) else "spread"
    return "random"


def _merge_equal_rows(grid, frequencies):
    """Equal rows of the grid as one entry each, with the sum of their frequencies (None: 1 each),
    rows of frequency 0 left out: the objective is the same, and the search has fewer vectors to
    go through.  The entries are in the order of their bytes, so that the rows' order does not
    matter.  Returns (rows, frequencies, inverse), inverse the entry of every row (-1: left out),
    or the arguments and None when all rows differ and weigh something."""
    rows = _np.ascontiguousarray(grid, dtype=_np.int32)
    n, d = rows.shape
    weights = _np.ones(n, dtype=_np.int64) if frequencies is None else \
        _np.asarray(frequencies, dtype=_np.int64)
    if (weights > 0).all():
        # Rows of different hashes differ: when no two hashes are equal, nothing merges (the
        # common case of float data), found without sorting the rows themselves.
        hashes = _np.zeros(n, dtype=_np.uint64)
        for k in range(d):
            hashes ^= rows[:, k].astype(_np.uint32).astype(_np.uint64)
            hashes *= _np.uint64(0x9E3779B97F4A7C15)
            hashes ^= hashes >> _np.uint64(29)
        hashes.sort()
        if not (hashes[1:] == hashes[:-1]).any():
            return grid, frequencies, None
    keys = rows.view(_np.dtype((_np.void, 4 * d))).ravel()
    kept = weights > 0
    _, first, inverse = _np.unique(keys[kept], return_index=True, return_inverse=True)
    if len(first) == n:
        return grid, frequencies, None
    counts = _np.zeros(len(first), dtype=_np.int64)
    _np.add.at(counts, inverse.ravel(), weights[kept])
    entry = _np.full(n, -1, dtype=_np.intp)
    entry[kept] = inverse.ravel()
    return rows[kept][first], counts, entry


class KMeans:
    """K-means clustering with the parameters, attributes and methods of scikit-learn's KMeans.

    KMeans(n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300, tol=1e-4, verbose=0,
           random_state=None, copy_x=True, algorithm="lloyd", max_time=None, iterations=None,
           swap="random", n_threads=0, trace=False)

    The clustering is the local search of the Quantizer on an integer grid: the data are mapped
    by one power-of-two scale (scale_), x_int = round(x * scale_), the search runs on the
    integers, and the centres come back as the code vectors / scale_.  The result is the same
    for any number of threads.

    init: "k-means++" starts from the spread initial codebook (on 2^19 entries or more, and more
    than 256 x n_clusters, the fast start: the spread draw on a sample of 256 x n_clusters
    entries, GLA on the sample, then GLA on the whole set on every thread), "random" from
    distinct vectors drawn at random, an array (n_clusters x features) from those centres.  random_state: None
    (a seed from the clock), an int, or a numpy RandomState.  max_iter: the GLA iterations of the
    last refinement are not limited by it; it limits the search iterations when neither
    iterations nor max_time is given (iterations = max_iter).  n_init, tol, copy_x and algorithm
    are accepted for compatibility and have no effect (the search keeps one best solution and
    never changes X).  max_time (seconds, counted from the start of fit: the mapping to the grid
    and the merging of equal rows spend it too) stops the search after the iteration in which
    that much time has passed, and the GLA iterations of the fast start after the one in which
    it passes; iterations (at most 30000) sets the number of search iterations; swap is
    the Quantizer's swap method; n_threads 0 uses every core.  trace=True keeps trace_, one
    tuple (iteration, seconds, error, accepted) per iteration.

    Attributes after fit: cluster_centers_ (float64, input units), labels_, inertia_ (the sum of
    the weighted squared distances of the samples to their centres in cluster_centers_),
    n_iter_, n_features_in_, scale_ (the grid's scale, a power of two), trace_ with trace=True.
    """

    _parameters = ("n_clusters", "init", "n_init", "max_iter", "tol", "verbose", "random_state",
                   "copy_x", "algorithm", "max_time", "iterations", "swap", "n_threads", "trace")

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300, tol=1e-4,
                 verbose=0, random_state=None, copy_x=True, algorithm="lloyd", max_time=None,
                 iterations=None, swap="random", n_threads=0, trace=False):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.copy_x = copy_x
        self.algorithm = algorithm
        self.max_time = max_time
        self.iterations = iterations
        self.swap = swap
        self.n_threads = n_threads
        self.trace = trace

    # ---- parameters, as scikit-learn's estimators have them

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._parameters}

    def set_params(self, **params):
        for name, value in params.items():
            if name not in self._parameters:
                raise ValueError("Invalid parameter %r for estimator %r. Valid parameters are: "
                                 "%r." % (name, self, sorted(self._parameters)))
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = KMeans().get_params()
        shown = []
        for name in self._parameters:
            value = getattr(self, name)
            default = defaults[name]
            same = (value is default or (type(value) is type(default) and
                                        not isinstance(value, _np.ndarray) and value == default))
            if not same:
                shown.append("%s=%r" % (name, value))
        return "KMeans(%s)" % ", ".join(shown)

    def __sklearn_is_fitted__(self):
        return hasattr(self, "cluster_centers_")

    def _more_tags(self):
        return {"non_deterministic": self.random_state is None}

    def _check_fitted(self):
        if not hasattr(self, "cluster_centers_"):
            raise _not_fitted(self)

    def _check_features(self, X):
        X = _float_rows(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError("X has %d features, but KMeans is expecting %d features as input."
                             % (X.shape[1], self.n_features_in_))
        return X

    # ---- fitting

    def _search_settings(self, n):
        k = self.n_clusters
        if not isinstance(k, _numbers.Integral) or isinstance(k, bool) or k < 1:
            raise ValueError("n_clusters must be an int of 1 or more, not %r" % (k,))
        if n < k:
            raise ValueError("n_samples=%d should be >= n_clusters=%d." % (n, k))
        if self.max_iter is None or not isinstance(self.max_iter, _numbers.Integral) or \
                self.max_iter < 1:
            raise ValueError("max_iter must be an int of 1 or more, not %r" % (self.max_iter,))
        if isinstance(self.init, str):
            if self.init not in ("k-means++", "random"):
                raise ValueError("init should be either 'k-means++', 'random' or an array of "
                                 "centres, not %r" % (self.init,))
        elif callable(self.init):
            raise ValueError("init as a callable is not supported: give 'k-means++', 'random' "
                             "or an array of centres")
        iterations = self.iterations
        if iterations is None and self.max_time is None:
            iterations = min(self.max_iter, 30000)
        return k, iterations

    def fit(self, X, y=None, sample_weight=None):
        """Clusters the rows of X (weighted by sample_weight); returns self."""
        started = _time.perf_counter()
        X = _float_rows(X, keep_integers=True)
        integers = X.dtype.kind in "iu"
        n, d = X.shape
        k, iterations = self._search_settings(n)
        initial = None
        if not isinstance(self.init, str):
            initial = _float_rows(self.init, "init")
            if initial.shape != (k, d):
                raise ValueError("The shape of the initial centers %r does not match the number "
                                 "of clusters %d and features %d" % (initial.shape, k, d))
        if sample_weight is None:
            frequencies = None
            weights = None
        else:
            weights = _np.asarray(sample_weight, dtype=_np.float64)
            if weights.ndim == 0:
                weights = _np.full(n, float(weights))
            frequencies, _ = _to_frequencies(weights, n)
        # Integers keep their values (scale 1): the result is the Quantizer's for them.
        grid, exponent = (X, 0) if integers else _to_grid(X)
        if integers:
            X = X.astype(_np.float64)
        init_codebook = None
        if initial is not None:
            # The given centres on the same grid, within the data's range (a centre outside it
            # moves inside at the first centroid step anyway).
            low, high = int(grid.min()), int(grid.max())
            init_codebook = _np.clip(_np.rint(_np.ldexp(initial, exponent)), low, high).astype(
                _np.int32)
        grid, frequencies, inverse = _merge_equal_rows(grid, frequencies)
        # max_time counts from the start of fit: the copies, the grid and the merging spend it.
        # (A value out of range goes on as given, for the Quantizer's error.)
        max_time = self.max_time
        if isinstance(max_time, _numbers.Real) and not isinstance(max_time, bool) and \
                0 < max_time <= 1e6:
            max_time = max(float(max_time) - (_time.perf_counter() - started), 1e-3)
        quantizer = Quantizer(n_codes=k, iterations=iterations, gla_iterations=2, swap=self.swap,
                              init=_initial_codebook(self.init, len(grid), k),
                              seed=_seed_of(self.random_state), threads=self.n_threads,
                              verbose=bool(self.verbose), max_time=max_time,
                              trace=bool(self.trace))
        try:
            quantizer.fit(grid, sample_weight=frequencies, init_codebook=init_codebook)
        finally:
            # After Ctrl-C (KeyboardInterrupt) the best solution so far is kept, as on the
            # Quantizer.
            if hasattr(quantizer, "codebook_"):
                self._take(quantizer, X, weights, exponent, inverse)
        return self

    def _take(self, quantizer, X, weights, exponent, inverse):
        centres = _np.ldexp(quantizer.codebook_.astype(_np.float64), -exponent)
        labels = quantizer.labels_.astype(_np.int32)
        if inverse is not None:
            labels = labels[inverse]
            # rows of weight 0 (not searched): their nearest centre
            out = inverse < 0
            if out.any():
                labels[out] = _squared_distances(_np.ldexp(X[out], exponent),
                                                 quantizer.codebook_)[0]
        # In grid units (exact powers of two), so that neither huge nor tiny values leave the
        # range of the squares.
        differences = _np.ldexp(X, exponent) - quantizer.codebook_[labels]
        distances = _np.einsum("ij,ij->i", differences, differences)
        self.cluster_centers_ = centres
        self.labels_ = labels
        total = distances.sum() if weights is None else distances @ weights
        self.inertia_ = float(_np.ldexp(total, -2 * exponent))
        self.n_iter_ = quantizer.n_iter_
        self.n_features_in_ = X.shape[1]
        self.scale_ = float(_np.ldexp(1.0, exponent))
        if self.trace:
            # The errors in input units: the grid's error per element / scale_^2.
            self.trace_ = [(i, seconds, float(_np.ldexp(error, -2 * exponent)), accepted)
                           for i, seconds, error, accepted in quantizer.trace_]

    def fit_predict(self, X, y=None, sample_weight=None):
        """fit(X), then labels_."""
        return self.fit(X, sample_weight=sample_weight).labels_

    def fit_transform(self, X, y=None, sample_weight=None):
        """fit(X), then transform(X)."""
        return self.fit(X, sample_weight=sample_weight).transform(X)

    # ---- using the centres

    def predict(self, X, sample_weight=None):
        """The index of the nearest centre of every row of X (the lowest index on ties)."""
        self._check_fitted()
        labels, _ = self._distances(X)
        return labels

    def transform(self, X):
        """The Euclidean distances of every row of X to every centre (rows x n_clusters)."""
        self._check_fitted()
        return _np.ldexp(_np.sqrt(self._distances(X, True)), -self._exponent())

    def score(self, X, y=None, sample_weight=None):
        """Minus the inertia of X: the weighted sum of the squared distances of its rows to their
        nearest centres."""
        self._check_fitted()
        _, distances = self._distances(X)
        total = distances.sum() if sample_weight is None else \
            distances @ _np.asarray(sample_weight, dtype=_np.float64)
        return -float(_np.ldexp(total, -2 * self._exponent()))

    def _exponent(self):
        return int(_np.frexp(self.scale_)[1]) - 1

    def _distances(self, X, all=False):
        """_squared_distances of X to the centres in grid units (times scale_^2)."""
        X = self._check_features(X)
        e = self._exponent()
        return _squared_distances(_np.ldexp(X, e), _np.ldexp(self.cluster_centers_, e), all)


KMeans.__module__ = __name__
