#!/usr/bin/env bash
# gla-mpi against gla: every row of the table runs with gla and with mpirun -n P gla-mpi for P = 1,
# 2, 3 and 4 on this machine, each P with -J1 or -J3 (alternating between rows, so every P meets
# both thread counts on every kind of row); the codebook, the partitioning, standard output and
# the exit status must be those of gla with the same -J, byte for byte (and gla's own outputs
# must not depend on -J).  Then the refusals: a share that cannot be read, -T1 over shares, an
# existing output without -O, and processes
# started with other options or another copy of the training set: each ends every process with
# one message and status 255, leaves no output and keeps an old one intact.
#
#   identical.sh <gla> <gla-mpi> <vqtool> <data folder> <mpirun>
set -u
gla=$1 glampi=$2 vqtool=$3 data=$4 mpirun=$5
single=$gla multi=$glampi name=gla
# shellcheck source=tests/mpi/common.sh
source "$(dirname "$0")/common.sh"

# Options | training set | initial codebook (or -)
cases=(
  "-P -M0 -S48 -R3 -Q3|$sample|-"
  "-P -M1 -S48 -R3 -Q3|$sample|-"
  "-P -M2 -S48 -R3 -Q3|$sample|-"
  "-P -M3 -S48 -R3 -Q3|$sample|-"
  "-P -M4 -S48 -R3 -Q3|$sample|-"
  "-P -M5 -S48 -R3 -Q3|$sample|-"
  "-P -M6 -S48 -R3 -Q3|$sample|-"
  "-P -M6 -S256 -R11 -Q5 -N7|$sample|-"
  "-P -M0 -S32 -D0 -C0 -R2 -Q4|$sample|-"
  "-P -M5 -S32 -C0 -R2 -Q3|$sample|-"
  "-P -M6 -S32 -R9 -A3,20,0,500 -Q3|$sample|-"
  "-P -M0 -S32 -R9 -A2,10,1,3000 -Q3|$sample|-"
  "-M4 -S16 -R4 -A1,8,0,200|$sample|-"
  "-P -M6 -S16 -R4 -N0 -Q3|$sample|-"
  "-P -M6 -S128 -R1 -Q0|$sample|-"
  "-M6 -S64 -R2 -I1 -Q1|$sample|-"
  "-P -M2 -S24 -R6 -N1 -Q3|$sample|-"
  "-P -M6 -S3 -R5 -Q3|$work/seven.ts|-"
  "-P -M2 -S3 -R5 -A3,4,0,100 -Q5|$work/seven.ts|-"
  "-P -M1 -S2 -R7 -Q3|$work/three.ts|-"
  "-P -M6 -Q3|$work/refill.ts|$work/refill.cb"
  "-P -M0 -Q3 -R8 -A2,3,0,100|$work/refill.ts|$work/refill.cb"
  "-P -M3 -Q5|$work/refill.ts|$work/refill.cb"
  "-P -M5 -S48 -R3 -K1 -Q3|$sample|-"
  "-P -M6 -S32 -R9 -A3,20,0,500 -K100 -Q3|$sample|-"
)
compare_rows

# A share that cannot be read: the last record of seven.ts gets a negative frequency, so only the
# process that holds the last share meets it; gla gives the same message.
cp "$work/seven.ts" "$work/bad.ts"
size=$(stat -c %s "$work/bad.ts")
printf '\377\377\377\377' | dd of="$work/bad.ts" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
run_case "$work/one" "$gla" -P -S2 "$work/bad.ts" out.cb
message=$(grep '^ERROR' "$work/one.stderr")
[ -n "$message" ] || fail "gla accepted the bad training set"
for p in 1 3; do
  fresh
  expect_refusal "a bad share with $p processes" "$message" \
    "${launch[@]}" -n "$p" "$glampi" -P -S2 "$work/bad.ts" out.cb
done

# Snap to training vectors needs the whole set in one process; with one it is gla's run.
fresh
expect_refusal "-T1 with 2 processes" "Snap to training vectors (-T1)" \
  "${launch[@]}" -n 2 "$glampi" -T1 -S8 "$sample" out.cb
run_case "$work/one" "$gla" -T1 -S8 -R2 -P "$sample" out.cb
run_case "$work/many" "${launch[@]}" -n 1 "$glampi" -T1 -S8 -R2 -P "$sample" out.cb
cmp -s "$work/one/out.cb" "$work/many/out.cb" && cmp -s "$work/one.stdout" "$work/many.stdout" ||
  fail "-T1 with 1 process differs from gla"

# An existing output without -O stays as it was.
fresh
echo old >"$work/many/out.cb"
expect_refusal "an existing output" "File already exists" \
  "${launch[@]}" -n 3 "$glampi" -S8 "$sample" out.cb

# Processes started with another command line, or with another copy of the training set of the
# same size: one message instead of a hang or a silent use.
fresh
expect_refusal "other options on rank 1" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$glampi" -S8 -R1 "$sample" out.cb : -n 2 "$glampi" -S9 -R1 "$sample" out.cb
fresh
expect_refusal "other -P on rank 2" "Process 2 was started with other options" \
  "${launch[@]}" -n 2 "$glampi" -S8 "$sample" out.cb : -n 1 "$glampi" -S8 -P "$sample" out.cb
fresh
expect_refusal "a help request on rank 1 only" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$glampi" -S8 "$sample" out.cb : -n 1 "$glampi" -h -S8 "$sample" out.cb
fresh
expect_refusal "a bad option on rank 1 only" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$glampi" -S8 "$sample" out.cb : -n 1 "$glampi" -Z8 "$sample" out.cb
# Another copy of the set at the same path (each process in its own folder): one frequency
# changed, the same size.
fresh
cp "$work/seven.ts" "$work/many/set.ts"
mkdir -p "$work/copy"
cp "$work/seven.ts" "$work/copy/set.ts"
printf '\003' | dd of="$work/copy/set.ts" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
expect_refusal "another copy of the set" "differs from that of process 0" \
  "${launch[@]}" -n 2 -wdir "$work/many" "$glampi" -S2 set.ts out.cb : \
  -n 1 -wdir "$work/copy" "$glampi" -S2 set.ts out.cb
echo "ok: the refusals"

finish
