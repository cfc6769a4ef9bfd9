#!/usr/bin/env bash
# Times tovek-mpi (through tovek_mpi_comm, which adds the time spent in communication) for several
# numbers of processes and threads and prints one line per run: the seconds to the line of
# iteration 0 (read, initial codebook and partition), the seconds of all trials after it and
# their mean (between the arrivals of the lines of iteration 0 and of the last one), the
# communication time of the fastest and the slowest process, and the largest peak resident size
# of a process.  Every run makes the very same trials (the outputs are those of tovek for any
# number of processes), so the means compare like with like; the script also checks that every
# run wrote the same codebook.
#
#   tovek_mpi_scaling.sh <tovek_mpi_comm> <training set> <work folder> <tovek options> [PxJ ...]
#
# Example: tovek_mpi_scaling.sh build/bench/tovek_mpi_comm /tmp/e7.ts /tmp/ts "-S256 -N30 -R1" 1x3 2x3 4x3
# Add TRANSPORT=tcp to the environment for TCP over the loopback (--mca btl tcp,self), and
# LIMIT_KB=n to start every process under `ulimit -v n` (a hard limit of n KiB of address space
# each, so that a run at the edge of the machine's memory ends alone instead of pushing other work
# into the kernel's out-of-memory killer).
set -eu
program=$1 set=$2 work=$3 options=$4
shift 4
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(1x3 2x3 4x3)
launch=(mpirun --oversubscribe --bind-to none)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
transport=${TRANSPORT:-shm}
[ "$transport" = tcp ] && launch+=(--mca btl tcp,self)
mkdir -p "$work"
first=""
for run in "${runs[@]}"; do
  p=${run%x*} j=${run#*x}
  start=$(date +%s.%N)
  command=("$program")
  [ -n "${LIMIT_KB:-}" ] && command=(bash -c "ulimit -v $LIMIT_KB && exec \"\$0\" \"\$@\"" "$program")
  # shellcheck disable=SC2086
  "${launch[@]}" -n "$p" "${command[@]}" -J"$j" -O -Q2 $options "$set" "$work/out-$run.cb" \
    2>"$work/$run-$transport.err" |
    while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >"$work/$run-$transport.out"
  same=same
  if [ -z "$first" ]; then first=$work/out-$run.cb; elif ! cmp -s "$first" "$work/out-$run.cb"; then same=DIFFERENT; fi
  awk -v start="$start" -v run="$run" -v transport="$transport" -v same="$same" '
    FILENAME ~ /out$/ && $2 ~ /^[0-9]+:$/ { t[n++] = $1 }
    FILENAME ~ /err$/ && $1 == "rank" {
      c = $10 + 0; if (nc == 0 || c < low) low = c; if (c > high) high = c; nc++
      m = $(NF - 1) + 0; if (m > peak) peak = m
    }
    END {
      printf "%-5s %-3s to iteration 0: %6.1f s; %d trials %7.2f s, %6.3f s per trial;", run,
             transport, t[0] - start, n - 1, t[n - 1] - t[0], (t[n - 1] - t[0]) / (n - 1)
      printf " communication %.2f to %.2f s; peak %d MiB per process; codebook %s\n", low, high,
             peak, same
    }' "$work/$run-$transport.out" "$work/$run-$transport.err"
done
