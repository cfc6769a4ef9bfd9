#!/usr/bin/env bash
# Times gla-mpi (through gla_mpi_comm, which adds the time spent in communication) for several
# numbers of processes and threads, over shared memory and over TCP on the loopback, and prints
# one line per run: the seconds to the line of iteration 0 (read, first partition step), the
# seconds of each later iteration (between the arrivals of their lines), the communication time
# of the fastest and the slowest process, the largest peak resident size of a process, and the
# machine's load average when the run began.
#
#   gla_mpi_scaling.sh <gla_mpi_comm> <training set> <initial codebook> <work folder> [run ...]
#
# A run is PxJ (P processes of J threads, over shared memory and then over TCP) or PxJ/shm or
# PxJ/tcp (over that transport only).  Default runs: 1x1 2x1 4x1 8x1 4x3, each over both
# transports, the shared-memory ones first.  The gla options are those of VQ_GLA_OPTIONS (default
# -M5 -N3: MPS searches every vector at every iteration, so its iterations cost alike).  Runs go
# one after the other, so that a large set is held once at a time.
set -eu
program=$1 set=$2 init=$3 work=$4
shift 4
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(1x1 2x1 4x1 8x1 4x3)
read -r -a options <<<"${VQ_GLA_OPTIONS:--M5 -N3}"
launch=(mpirun --oversubscribe --bind-to none)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
mkdir -p "$work"
planned=()
for transport in shm tcp; do
  for run in "${runs[@]}"; do
    case $run in
      */"$transport") planned+=("${run%/*}/$transport") ;;
      */*) ;;
      *) planned+=("$run/$transport") ;;
    esac
  done
done
for entry in "${planned[@]}"; do
  run=${entry%/*} transport=${entry#*/}
  p=${run%x*} j=${run#*x}
  extra=()
  [ "$transport" = tcp ] && extra=(--mca btl tcp,self)
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  "${launch[@]}" "${extra[@]}" -n "$p" "$program" -J"$j" -O "${options[@]}" -Q2 "$set" "$init" \
    "$work/out-$run.cb" 2>"$work/$run-$transport.err" |
    while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >"$work/$run-$transport.out"
  awk -v start="$start" -v run="$run" -v transport="$transport" -v load="$load" '
    FILENAME ~ /out$/ && $2 == "Iter=" { t[n++] = $1 }
    FILENAME ~ /err$/ && $1 == "rank" {
      c = $10 + 0; if (nc == 0 || c < low) low = c; if (c > high) high = c; nc++
      m = $(NF - 1) + 0; if (m > peak) peak = m
    }
    END {
      printf "%-5s %-3s to iteration 0: %6.1f s; iterations:", run, transport, t[0] - start
      for (i = 1; i < n; i++) printf " %6.2f", t[i] - t[i - 1]
      printf " s; communication %.2f to %.2f s; peak %d MiB per process; load %s\n", low, high,
        peak, load
    }' "$work/$run-$transport.out" "$work/$run-$transport.err"
done
