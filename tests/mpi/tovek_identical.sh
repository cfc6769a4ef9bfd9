#!/usr/bin/env bash
# tovek-mpi against tovek: every row of the table runs with tovek and with mpirun -n P tovek-mpi
# for P = 1, 2, 3 and 4 on this machine, each P with -J1 or -J3 (alternating between rows, so every
# P meets both thread counts on every kind of row); the codebook, the partitioning, standard output
# and the exit status must be those of tovek with the same -J, byte for byte (and tovek's own
# outputs must not depend on -J).  Standard output is compared with the elapsed times ("h:mm:ss"
# at quiet level 3 and above) masked, as two runs of tovek itself may differ there by a second.
# Then the refusals: -K, a share that cannot be read, an existing output without -O, and processes
# started with other options: each ends every process with one message and status 255, leaves no
# output and keeps an old one intact.  And SIGUSR1 to mpirun, the stop request: every process
# stops after the same iteration and the leader writes the best solution so far.
#
#   tovek_identical.sh <tovek> <tovek-mpi> <vqtool> <data folder> <mpirun>
set -u
tovek=$1 tovekmpi=$2 vqtool=$3 data=$4 mpirun=$5
single=$tovek multi=$tovekmpi name=tovek
mask_times=1 rows_must_succeed=1
# shellcheck source=tests/mpi/common.sh
source "$(dirname "$0")/common.sh"

# Options | training set | initial codebook (or -)
cases=(
  "-P -M0 -S16 -N4 -R3 -Q3|$sample|-"
  "-P -M1 -S16 -N12 -R3 -Q3|$sample|-"
  "-P -M2 -S16 -N4 -R3 -Q2|$sample|-"
  "-P -M3 -S16 -N12 -R5 -Q5|$sample|-"
  "-P -M4 -S16 -N12 -R3 -Q4|$sample|-"
  "-P -M1 -S16 -N8 -R2 -I1 -G0 -Q3|$sample|-"
  "-M4 -S24 -N10 -R7 -I1 -Q1|$sample|-"
  "-P -M1 -S8 -N6 -R9 -Q0|$sample|-"
  "-P -M3 -S3 -N20 -R5 -Q4|$work/seven.ts|-"
  "-P -M4 -S3 -N20 -R5 -Q3|$work/seven.ts|-"
  "-P -M1 -S2 -N8 -R7 -Q3|$work/three.ts|-"
  "-P -M1 -N10 -R4 -Q3|$work/refill.ts|$work/refill.cb"
  "-P -M4 -N10 -R4 -Q5|$work/refill.ts|$work/refill.cb"
)
compare_rows

# A share that cannot be read: the last record of seven.ts gets a negative frequency, so only the
# process that holds the last share meets it; tovek gives the same message.
cp "$work/seven.ts" "$work/bad.ts"
size=$(stat -c %s "$work/bad.ts")
printf '\377\377\377\377' | dd of="$work/bad.ts" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
run_case "$work/one" "$tovek" -P -S2 "$work/bad.ts" out.cb
message=$(grep '^ERROR' "$work/one.stderr")
[ -n "$message" ] || fail "tovek accepted the bad training set"
for p in 1 3; do
  fresh
  expect_refusal "a bad share with $p processes" "$message" \
    "${launch[@]}" -n "$p" "$tovekmpi" -P -S2 "$work/bad.ts" out.cb
done

# An existing output without -O stays as it was.
fresh
echo old >"$work/many/out.cb"
expect_refusal "an existing output" "File already exists" \
  "${launch[@]}" -n 3 "$tovekmpi" -S8 "$sample" out.cb

# Processes started with another command line: one message instead of a hang or a silent use.
fresh
expect_refusal "other options on rank 1" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$tovekmpi" -S8 -R1 "$sample" out.cb : -n 2 "$tovekmpi" -S9 -R1 "$sample" out.cb
echo "ok: the refusals"

# The stop request: SIGUSR1 to mpirun while a long search runs on 3 processes.  Every process must
# stop after the same iteration (else the gathered partitioning would not be that of the written
# codebook), with status 0; the partitioning then names, for every vector, its nearest code vector
# of the codebook written, which vqtool checks as for any run.
fresh
long=(-J1 -P -M1 -S32 -N30000 -R3 -Q2 "$sample" out.cb)
(cd "$work/many" && exec "${launch[@]}" -n 3 "$tovekmpi" "${long[@]}" >../many.stdout 2>../many.stderr) &
mpi=$!
for ((tick = 0; tick < 300; tick++)); do
  [ "$(grep -cE '^ *[0-9]+: ' "$work/many.stdout" 2>/dev/null)" -ge 5 ] && break
  sleep 0.05
done
kill -USR1 "$mpi"
for ((tick = 0; tick < 300; tick++)); do
  kill -0 "$mpi" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$mpi" 2>/dev/null && kill -KILL "$mpi"
wait "$mpi"
status=$?
last=$(grep -cE '^ *[0-9]+: ' "$work/many.stdout")
if [ "$status" != 0 ] || [ ! -s "$work/many/out.cb" ] || [ ! -s "$work/many/out.pa" ]; then
  fail "the stop request: status $status, outputs $(ls -A "$work/many"): $(head -3 "$work/many.stderr")"
elif [ "$last" -ge 30000 ]; then
  fail "the stop request did not stop the search"
else
  # The same search run to the iteration it stopped after gives the same codebook.
  iterations=$((last - 1))
  run_case "$work/one" "$tovek" "${long[@]/-N30000/-N$iterations}"
  cmp -s "$work/one/out.cb" "$work/many/out.cb" && cmp -s "$work/one/out.pa" "$work/many/out.pa" ||
    fail "the stop request after iteration $iterations: not the result of tovek -N$iterations"
  echo "ok: the stop request after iteration $iterations"
fi

finish
