# Shared fixtures of the module's tests: the programs and the sample data that CTest names in the
# environment, the sample training set, and a check that a test leaves no counted block behind.
import os
import subprocess

import numpy as np
import pytest

import vq


def program(name):
    path = os.environ.get("VQ_" + name.upper())
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} is not built (run the tests through CTest)")
    return path


@pytest.fixture(scope="session")
def data_dir():
    path = os.environ.get("VQ_DATA_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "data"))
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def sample(data_dir):
    return vq.read(os.path.join(data_dir, "sample.ts"))


@pytest.fixture(scope="session")
def sample_path(data_dir):
    return os.path.join(data_dir, "sample.ts")


def run(args, **kwargs):
    """Runs a program; returns its standard output (the run must succeed)."""
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def no_leak():
    """Fails the test when the counted allocator holds more blocks or bytes after it than before."""
    before = vq._memory_counters()
    yield
    assert vq._memory_counters() == before


@pytest.fixture
def small_set():
    """200 vectors of 3 elements from 0 to 9, with repeats."""
    return np.random.RandomState(3).randint(0, 10, size=(200, 3))
