# Means round half up for every sign: the two sets of negative data through the module's
# search and engine give the true centroids.
import numpy as np

import vq

PAIRS = np.array([[-3, -3], [-5, -5], [10, 10], [12, 12]])
PAIR_FREQ = np.array([2, 2, 1, 1])


def test_the_search_finds_the_true_centroids_of_negative_data(no_leak):
    q = vq.Quantizer(n_codes=2, iterations=10, seed=1).fit(PAIRS, sample_weight=PAIR_FREQ)
    assert q.codebook_.tolist() == [[11, 11], [-4, -4]]
    assert q.error_ == 1.0  # toward zero, (-3, -3) gave 1.6667


def test_the_engine_finds_the_true_centroids_of_negative_data(no_leak):
    codebook, labels, error = vq.gla(PAIRS, np.array([[-3, -3], [10, 10]]), sample_weight=PAIR_FREQ)
    assert codebook.tolist() == [[11, 11], [-4, -4]]
    assert error == 1.0
    # The mean of {-2, -2, -2, -2, -4} is -2.4: -2 (toward zero it gave -1).
    codebook, labels, error = vq.gla(np.array([[-2], [-2], [-2], [-2], [-4]]), 1, seed=1)
    assert codebook.tolist() == [[-2]]
    assert abs(error - 0.8) < 1e-12
