"""Builds the module vq through CMake, with the version of CMakeLists.txt.

pyproject.toml holds the package's metadata; this file only adds the build step: the CMake
project is configured for the running interpreter (without the tests) in the build folder of
setuptools, its target vqpython is built, and the module goes where setuptools expects it.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The VERSION of project(vq ...) in the top-level CMakeLists.txt."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"project\(vq\s+VERSION\s+([0-9][0-9.]*)", lists.read())
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(vq VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the extension by CMake's target vqpython."""

    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build, exist_ok=True)
        configure = [
            "cmake", "-S", HERE, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVQ_TESTS=OFF", "-DVQ_MPI=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", build, "--target", "vqpython", "-j", jobs], check=True)
        built = [name for name in os.listdir(os.path.join(build, "python"))
                 if name.startswith("vq.") and name.endswith(".so")]
        if len(built) != 1:
            raise RuntimeError("the CMake build made no single module vq*.so: %s" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(build, "python", built[0]), target)


setup(
    version=project_version(),
    ext_modules=[Extension("vq", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside, not inside, the build folder of the README's CMake commands.
    options={"build": {"build_base": "build-pip"}},
)
