# cmake --install puts the programs into bin and the module into the interpreter's platform library
# folder under the prefix, from where it imports without the build folder.
import glob
import os
import subprocess
import sys
import sysconfig

import pytest


def test_install_into_a_prefix_and_import_from_there(tmp_path):
    build = os.environ.get("VQ_BUILD_DIR")
    if not build:
        pytest.skip("the build folder is not known (run the tests through CTest)")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for name in ("tovek", "gla", "vqtool"):
        assert os.access(prefix / "bin" / name, os.X_OK)
    site = os.path.basename(sysconfig.get_path("platlib"))
    folder = prefix / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / site
    assert glob.glob(str(folder / "vq*.so"))
    environment = dict(os.environ, PYTHONPATH=str(folder))
    done = subprocess.run(
        [sys.executable, "-c", "import vq; print(vq.__file__); "
         "print(vq.Quantizer(n_codes=2, iterations=1, seed=1).fit([[0], [1], [5]]).codebook_.tolist())"],
        capture_output=True, text=True, env=environment, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(str(folder))
    assert lines[1] == "[[5], [0]]"
