#!/usr/bin/env bash
# The Python package from the source tree: `pip install --no-build-isolation` into a temporary
# target, offline, builds the module through CMake; the installed module has the build's version
# and fits the very codebook of the module in the build folder.
#   pip_install.sh <source folder> <python> <build folder of the module> <version>
set -euo pipefail
source_dir=$1
python=$2
module_dir=$3
version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# A copy of the tree without build folders, so that the source tree is not written to.
mkdir "$work/src"
(cd "$source_dir" && tar --exclude='./build*' --exclude=./.git --exclude='./*.egg-info' -cf - .) |
  tar -xf - -C "$work/src"
"$python" -m pip install --no-build-isolation --no-index --no-deps --quiet --target "$work/target" \
  "$work/src" >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install"; }

fit='
import sys, numpy as np, vq
ts = vq.read(sys.argv[1])
q = vq.Quantizer(n_codes=32, iterations=50, seed=7).fit(ts.vectors, sample_weight=ts.freq)
np.save(sys.argv[2], q.codebook_)
print(vq.__version__, vq.__file__)
'
cd "$work"  # not the folder of a module (-c puts the current folder first on the path)
installed=$(PYTHONPATH=$work/target "$python" -c "$fit" "$source_dir/data/sample.ts" "$work/a.npy")
built=$(PYTHONPATH=$module_dir "$python" -c "$fit" "$source_dir/data/sample.ts" "$work/b.npy")
case $installed in "$version $work/target/"*) ;; *) fail "installed module: $installed";; esac
case $built in "$version $module_dir/"*) ;; *) fail "module of the build: $built";; esac
cmp -s "$work/a.npy" "$work/b.npy" || fail "the installed module fits another codebook"
grep -q "^License: MIT" "$work"/target/vq-"$version".dist-info/METADATA || fail "metadata: no licence"
echo "pip install: vq $version, the same codebook as the module of the build"
