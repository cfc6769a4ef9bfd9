# The module under faults of its caller: the input array changed by another thread during the
# call, a call into the module from its own callback, and Ctrl-C during vq.gla.  None of them may
# crash, hang or hand back a half result without saying so.
import os
import signal
import threading

import numpy as np
import pytest

import vq


def test_changing_the_input_from_another_thread_does_not_reach_the_search(sample):
    X = np.array(sample.vectors, dtype=np.int32)  # its own, for the other thread to scribble on
    reference = vq.Quantizer(n_codes=32, iterations=40, seed=3, threads=1).fit(X.copy())
    started = threading.Event()
    stop = threading.Event()

    def scribble():
        started.wait()
        values = np.random.RandomState(1)
        while not stop.is_set():
            X[:] = values.randint(-2**31, 2**31 - 1, size=X.shape, dtype=np.int64)

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        q = vq.Quantizer(n_codes=32, iterations=40, seed=3, threads=1,
                         callback=lambda i, e: started.set())
        q.fit(X)
    finally:
        started.set()
        stop.set()
        thread.join()
    assert np.array_equal(q.codebook_, reference.codebook_)
    assert np.array_equal(q.labels_, reference.labels_)


@pytest.mark.parametrize("call", [
    lambda q, X: q.predict(X),
    lambda q, X: vq.Quantizer(n_codes=2, iterations=1, seed=1).fit(X),
    lambda q, X: vq.gla(X, 2, max_iter=1, seed=1),
])
def test_a_call_from_the_callback_raises_runtime_error_and_the_search_stops(small_set, no_leak,
                                                                            call):
    fitted = vq.Quantizer(n_codes=3, iterations=2, seed=1).fit(small_set)

    def callback(iteration, error):
        if iteration == 2:
            call(fitted, small_set)

    q = vq.Quantizer(n_codes=4, iterations=50, seed=1, callback=callback)
    with pytest.raises(RuntimeError, match="called from inside one of its own calls"):
        q.fit(small_set)
    assert q.n_iter_ == 2  # the best solution so far is kept, as for any exception of it
    # and the module works on
    assert np.array_equal(fitted.predict(small_set), fitted.labels_)


def test_ctrl_c_during_gla_raises_keyboard_interrupt_with_the_result_so_far(no_leak):
    X = np.random.RandomState(5).randint(0, 1000, size=(60000, 8))
    # Late enough that the engine runs (its set-up takes about 0.15 s here, longer on a loaded
    # machine), early enough that it has long to go (about 40 s to its fixed point on one thread).
    timer = threading.Timer(2.0, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            vq.gla(X, 400, method="full search", max_iter=100000, threads=1, seed=2)
    finally:
        timer.cancel()
    codebook, labels, error = raised.value.result
    assert codebook.shape == (400, 8) and labels.shape == (60000,)
    # the codebook and the partition belong together: the error is theirs
    mine = ((X - codebook[labels]) ** 2).sum() / X.size
    assert error == pytest.approx(mine, rel=1e-12)
    # the interrupted run had not converged: one more iteration still lowers the error
    further = vq.gla(X, codebook, method="full search", max_iter=1, threads=0)[2]
    assert further < error
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
