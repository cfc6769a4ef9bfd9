#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each of them for the given number of seconds
# (default 15), starting from its seed corpus in fuzz/corpus/<target>/.  Every seed and kept
# regression input is executed first, so a short run also replays them.  Inputs that the run finds
# interesting go to build-fuzz/corpus/<target>/ (not committed); a crash, leak, timeout or
# sanitizer report stops the script with a non-zero status and leaves the input in
# build-fuzz/artifacts/.
#
#   fuzz/run.sh            # about 15 s per target
#   fuzz/run.sh 600        # a longer run
#   fuzz/run.sh 60 codebook partitioning   # only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true

CXX=${FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -DVQ_FUZZ=ON -DVQ_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in build-fuzz/fuzz/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
mkdir -p build-fuzz/artifacts
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  echo "-- fuzz_$target for ${seconds} s"
  # -close_fd_mask=3 silences the programs' own messages; libFuzzer's report still appears.
  log="build-fuzz/artifacts/$target.log"
  status=0
  "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz_$target failed (status $status); the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
done
