# Watching and stopping a search from Python: the callback, verbose output, Ctrl-C (SIGINT) after
# the current iteration with the best codebook so far kept, and the GIL released meanwhile.
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vq
from conftest import program, run


def test_the_callback_sees_every_iteration_with_the_error_printed(sample):
    seen = []
    q = vq.Quantizer(n_codes=16, iterations=12, seed=3,
                     callback=lambda i, e: seen.append((i, e))).fit(sample.vectors)
    assert [i for i, _ in seen] == list(range(13))
    errors = [e for _, e in seen]
    assert errors == sorted(errors, reverse=True)  # the best error so far never rises
    assert errors[-1] == round(q.error_, 4)


def test_verbose_prints_the_lines_of_tovek(capsys, sample, sample_path, tmp_path):
    vq.Quantizer(n_codes=8, iterations=4, seed=3, verbose=True).fit(sample.vectors,
                                                                   sample_weight=sample.freq)
    printed = capsys.readouterr().out.splitlines()
    program_lines = run([program("vqtool"), "search", "--seed", "3", "-S8", "-N4", "-O", sample_path,
                         str(tmp_path / "out")]).splitlines()
    # the progress lines and the final figure (before the elapsed time) as the program prints them
    assert printed[:5] == program_lines[-6:-1]
    assert printed[5].split()[0] == program_lines[-1].split()[0]
    assert len(printed) == 6


def test_quiet_by_default(capfd, small_set):
    vq.Quantizer(n_codes=4, iterations=3, seed=1).fit(small_set)
    assert capfd.readouterr() == ("", "")


def test_ctrl_c_stops_after_the_iteration_and_keeps_the_best_so_far(sample, no_leak):
    def interrupt(iteration, error):
        if iteration == 3:
            os.kill(os.getpid(), signal.SIGINT)

    q = vq.Quantizer(n_codes=16, iterations=1000, seed=5, callback=interrupt)
    with pytest.raises(KeyboardInterrupt):
        q.fit(sample.vectors, sample_weight=sample.freq)
    assert q.n_iter_ == 3
    three = vq.Quantizer(n_codes=16, iterations=3, seed=5).fit(sample.vectors,
                                                               sample_weight=sample.freq)
    assert np.array_equal(q.codebook_, three.codebook_)
    assert np.array_equal(q.labels_, three.labels_)
    assert q.error_ == three.error_
    # the interpreter has its own handler back: the next Ctrl-C is Python's again
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_an_exception_of_the_callback_stops_the_search_and_is_raised(sample, no_leak):
    def fail(iteration, error):
        if iteration == 2:
            raise RuntimeError("enough")

    q = vq.Quantizer(n_codes=16, iterations=1000, seed=5, callback=fail)
    with pytest.raises(RuntimeError, match="enough"):
        q.fit(sample.vectors)
    assert q.n_iter_ == 2 and q.codebook_.shape == (16, 16)


def test_other_threads_run_while_the_search_does(sample):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        before = len(ticks)
        q = vq.Quantizer(n_codes=64, iterations=300, seed=1, threads=1).fit(sample.vectors)
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert q.n_iter_ == 300
    assert during >= 20  # the search (about 0.3 s) holds no GIL that would stop the ticks


def test_two_threads_fit_at_once_and_each_gets_its_own_result(sample):
    expected = {s: vq.Quantizer(n_codes=16, iterations=20, seed=s).fit(sample.vectors).codebook_
                for s in (1, 2)}
    results = {}

    def fit(seed):
        results[seed] = vq.Quantizer(n_codes=16, iterations=20, seed=seed).fit(sample.vectors).codebook_

    threads = [threading.Thread(target=fit, args=(s,)) for s in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(results[s], expected[s]) for s in (1, 2))


def test_ctrl_c_from_outside_stops_a_long_search_in_another_interpreter(sample_path):
    script = (
        "import sys, vq\n"
        "ts = vq.read(sys.argv[1])\n"
        "q = vq.Quantizer(n_codes=256, iterations=30000, seed=1,\n"
        "                 callback=lambda i, e: i == 1 and print('searching', flush=True))\n"
        "try:\n"
        "    q.fit(ts.vectors, sample_weight=ts.freq)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted after', q.n_iter_, q.codebook_.shape, flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", script, sample_path], stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline() == "searching\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    words = out.split()
    assert child.returncode == 0 and words[:2] == ["interrupted", "after"]
    assert 1 <= int(words[2]) < 30000 and out.endswith("(256, 16)\n")
