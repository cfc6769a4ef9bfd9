#!/usr/bin/env bash
# The MPI programs against their one-process programs, one table for both: every row names its
# program (gla or tovek) and runs with that program and with mpirun -n P of its MPI program
# (gla-mpi, tovek-mpi) for P = 1, 2, 3 and 4 on this machine, each P with -J1 or -J3 (alternating
# between rows, so every P meets both thread counts on every kind of row); the codebook, the
# partitioning, standard output (elapsed times masked) and the exit status must be those of the
# one-process program with the same -J, byte for byte (and its own outputs must not depend on
# -J).  Then the refusals: a share that cannot be read, an existing output without -O, processes
# started with other options or with another copy of the training set, and -T1 over shares for
# gla-mpi: each ends every process with one message and status 255, leaves no output and keeps
# an old one intact.
#
#   identical.sh <gla|tovek> <one-process program> <MPI program> <vqtool> <data folder> <mpirun>
#
# runs the rows and refusals of the program named first (CTest runs the two as two tests).
set -u
which=$1 single=$2 multi=$3 vqtool=$4 data=$5 mpirun=$6
gla= glampi= tovek= tovekmpi=
case $which in
  gla) gla=$single glampi=$multi ;;
  tovek) tovek=$single tovekmpi=$multi ;;
  *) echo "identical.sh: gla or tovek, not $which"; exit 2 ;;
esac
# shellcheck source=tests/mpi/common.sh
source "$(dirname "$0")/common.sh"

# Program | options | training set | initial codebook (or -)
cases=(
  # gla: the seven methods; noise on the code vectors, the training vectors and both; quiet
  # levels 0 to 5; -N0 and -N1; -I1; -D0 -C0; checkpoints.
  "gla|-P -M0 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M1 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M2 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M3 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M4 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M5 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M6 -S48 -R3 -Q3|$sample|-"
  "gla|-P -M6 -S256 -R11 -Q5 -N7|$sample|-"
  "gla|-P -M0 -S32 -D0 -C0 -R2 -Q4|$sample|-"
  "gla|-P -M5 -S32 -C0 -R2 -Q3|$sample|-"
  "gla|-P -M6 -S32 -R9 -A3,20,0,500 -Q3|$sample|-"
  "gla|-P -M0 -S32 -R9 -A2,10,1,3000 -Q3|$sample|-"
  "gla|-M4 -S16 -R4 -A1,8,0,200|$sample|-"
  "gla|-P -M6 -S16 -R4 -N0 -Q3|$sample|-"
  "gla|-P -M6 -S128 -R1 -Q0|$sample|-"
  "gla|-M6 -S64 -R2 -I1 -Q1|$sample|-"
  "gla|-P -M2 -S24 -R6 -N1 -Q3|$sample|-"
  "gla|-P -M5 -S48 -R3 -K1 -Q3|$sample|-"
  "gla|-P -M6 -S32 -R9 -A3,20,0,500 -K100 -Q3|$sample|-"
  # gla on the small sets: shares smaller than a partition, more processes than vectors, the
  # refill of empty partitions over the shares.
  "gla|-P -M6 -S3 -R5 -Q3|$work/seven.ts|-"
  "gla|-P -M2 -S3 -R5 -A3,4,0,100 -Q5|$work/seven.ts|-"
  "gla|-P -M1 -S2 -R7 -Q3|$work/three.ts|-"
  "gla|-P -M6 -Q3|$work/refill.ts|$work/refill.cb"
  "gla|-P -M0 -Q3 -R8 -A2,3,0,100|$work/refill.ts|$work/refill.cb"
  "gla|-P -M3 -Q5|$work/refill.ts|$work/refill.cb"
  # tovek: the five swap methods, -I1 (with and without GLA iterations), the sampled starts -I2
  # and -I3, quiet levels 0 to 5.
  "tovek|-P -M0 -S16 -N4 -R3 -Q3|$sample|-"
  "tovek|-P -M1 -S16 -N12 -R3 -Q3|$sample|-"
  "tovek|-P -M2 -S16 -N4 -R3 -Q2|$sample|-"
  "tovek|-P -M3 -S16 -N12 -R5 -Q5|$sample|-"
  "tovek|-P -M4 -S16 -N12 -R3 -Q4|$sample|-"
  "tovek|-P -M1 -S16 -N8 -R2 -I1 -G0 -Q3|$sample|-"
  "tovek|-M4 -S24 -N10 -R7 -I1 -Q1|$sample|-"
  "tovek|-P -M1 -S8 -N6 -R9 -Q0|$sample|-"
  "tovek|-P -M4 -S16 -N12 -R3 -I3 -Q5|$sample|-"
  # tovek on the small sets.
  "tovek|-P -M3 -S3 -N20 -R5 -Q4|$work/seven.ts|-"
  "tovek|-P -M4 -S3 -N20 -R5 -Q3|$work/seven.ts|-"
  "tovek|-P -M1 -S2 -N8 -R7 -Q3|$work/three.ts|-"
  "tovek|-P -M1 -S3 -N8 -R5 -I2 -Q3|$work/seven.ts|-"
  "tovek|-P -M1 -N10 -R4 -Q3|$work/refill.ts|$work/refill.cb"
  "tovek|-P -M4 -N10 -R4 -Q5|$work/refill.ts|$work/refill.cb"
)
compare_rows "$which"

# A share that cannot be read: the last record of seven.ts gets a negative frequency, so only the
# process that holds the last share meets it; the one-process program gives the same message.
cp "$work/seven.ts" "$work/bad.ts"
size=$(stat -c %s "$work/bad.ts")
printf '\377\377\377\377' | dd of="$work/bad.ts" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
run_case "$work/one" "$single" -P -S2 "$work/bad.ts" out.cb
message=$(grep '^ERROR' "$work/one.stderr")
[ -n "$message" ] || fail "$which accepted the bad training set"
for p in 1 3; do
  fresh
  expect_refusal "a bad share with $p processes" "$message" \
    "${launch[@]}" -n "$p" "$multi" -P -S2 "$work/bad.ts" out.cb
done

# An existing output without -O stays as it was.
fresh
echo old >"$work/many/out.cb"
expect_refusal "an existing output" "File already exists" \
  "${launch[@]}" -n 3 "$multi" -S8 "$sample" out.cb

# Processes started with another command line, or with another copy of the training set of the
# same size: one message instead of a hang or a silent use.
fresh
expect_refusal "other options on rank 1" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$multi" -S8 -R1 "$sample" out.cb : -n 2 "$multi" -S9 -R1 "$sample" out.cb
fresh
expect_refusal "other -P on rank 2" "Process 2 was started with other options" \
  "${launch[@]}" -n 2 "$multi" -S8 "$sample" out.cb : -n 1 "$multi" -S8 -P "$sample" out.cb
fresh
expect_refusal "a help request on rank 1 only" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$multi" -S8 "$sample" out.cb : -n 1 "$multi" -h -S8 "$sample" out.cb
fresh
expect_refusal "a bad option on rank 1 only" "Process 1 was started with other options" \
  "${launch[@]}" -n 1 "$multi" -S8 "$sample" out.cb : -n 1 "$multi" -Z8 "$sample" out.cb
# Another copy of the set at the same path (each process in its own folder): one frequency
# changed, the same size.
fresh
cp "$work/seven.ts" "$work/many/set.ts"
mkdir -p "$work/copy"
cp "$work/seven.ts" "$work/copy/set.ts"
printf '\003' | dd of="$work/copy/set.ts" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
expect_refusal "another copy of the set" "differs from that of process 0" \
  "${launch[@]}" -n 2 -wdir "$work/many" "$multi" -S2 set.ts out.cb : \
  -n 1 -wdir "$work/copy" "$multi" -S2 set.ts out.cb

if [ "$which" = gla ]; then
  # Snap to training vectors needs the whole set in one process; with one it is gla's run.
  fresh
  expect_refusal "-T1 with 2 processes" "Snap to training vectors (-T1)" \
    "${launch[@]}" -n 2 "$glampi" -T1 -S8 "$sample" out.cb
  run_case "$work/one" "$gla" -T1 -S8 -R2 -P "$sample" out.cb
  run_case "$work/many" "${launch[@]}" -n 1 "$glampi" -T1 -S8 -R2 -P "$sample" out.cb
  cmp -s "$work/one/out.cb" "$work/many/out.cb" && cmp -s "$work/one.stdout" "$work/many.stdout" ||
    fail "-T1 with 1 process differs from gla"
fi
echo "ok: the refusals"

finish
