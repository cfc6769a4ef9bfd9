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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launch=("$mpirun" --oversubscribe)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Small sets: seven vectors with frequencies (shares of unequal size for every P, and with P = 4
# shares of two vectors or one, smaller than a partition), three vectors (P = 4 leaves a share
# empty), and a set with a far initial code vector whose partition is empty after the first
# partition step, so that the refill picks among all shares.
printf '0 0 3\n1 0 1\n9 9 2\n10 8 1\n5 5 4\n0 9 1\n9 0 2\n' >"$work/seven.txt"
printf '1 1\n2 2\n30 30\n' >"$work/three.txt"
printf '0 0\n0 1\n1 0\n10 10\n10 11\n11 10\n20 0\n21 0\n20 1\n0 20\n1 21\n' >"$work/refill.txt"
printf '0 0\n10 10\n200 200\n250 250\n' >"$work/refill-cb.txt"
"$vqtool" import --freq "$work/seven.txt" "$work/seven.ts" >/dev/null
"$vqtool" import "$work/three.txt" "$work/three.ts" >/dev/null
"$vqtool" import "$work/refill.txt" "$work/refill.ts" >/dev/null
"$vqtool" import --codebook "$work/refill-cb.txt" "$work/refill.cb" >/dev/null
sample=$data/sample.ts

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

# Runs a program in the folder $1 (outputs out.cb and out.pa there, so that the printed names
# agree); its standard output, standard error and status go to $1.stdout, .stderr, .status.
# Nothing may take a minute: a hang is a failure, not a stuck test.
run_case() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && timeout 60 "$@" >"$dir.stdout" 2>"$dir.stderr")
  echo $? >"$dir.status"
}

row=0
for entry in "${cases[@]}"; do
  IFS='|' read -r options set codebook <<<"$entry"
  names=("$set")
  [ "$codebook" != - ] && names+=("$codebook")
  for j in 1 3; do
    # shellcheck disable=SC2086
    run_case "$work/one-j$j" "$gla" -J$j $options "${names[@]}" out.cb
  done
  for f in out.cb out.pa; do
    if [ -e "$work/one-j1/$f" ] || [ -e "$work/one-j3/$f" ]; then
      cmp -s "$work/one-j1/$f" "$work/one-j3/$f" || fail "$options: gla's $f depends on -J"
    fi
  done
  for p in 1 2 3 4; do
    j=$(((p + row) % 2 == 0 ? 1 : 3))
    one=$work/one-j$j
    # shellcheck disable=SC2086
    run_case "$work/many" "${launch[@]}" -n "$p" "$glampi" -J$j $options "${names[@]}" out.cb
    what="$options on $(basename "$set") with $p processes x $j threads"
    cmp -s "$one.status" "$work/many.status" ||
      fail "$what: status $(cat "$work/many.status"), gla $(cat "$one.status"): $(head -3 "$work/many.stderr")"
    cmp -s "$one.stdout" "$work/many.stdout" || {
      fail "$what: standard output differs"
      diff "$one.stdout" "$work/many.stdout" | head -6
    }
    for f in out.cb out.pa; do
      if [ -e "$one/$f" ] || [ -e "$work/many/$f" ]; then
        cmp -s "$one/$f" "$work/many/$f" || fail "$what: $f differs"
      fi
    done
  done
  echo "ok: $options on $(basename "$set")"
  row=$((row + 1))
done

# A refusal: gla-mpi on $p processes ends with status 255, one "ERROR" line naming $message, and
# leaves the folder $work/many as it was ($keep: the files that must stay, byte for byte).
expect_refusal() {
  local what=$1 message=$2
  shift 2
  local before
  before=$(cd "$work/many" && ls -A | sort | xargs -r md5sum)
  (cd "$work/many" && timeout 60 "$@" >"$work/many.stdout" 2>"$work/many.stderr")
  local status=$?
  [ "$status" = 255 ] || fail "$what: status $status: $(head -3 "$work/many.stderr")"
  grep -qF -- "$message" "$work/many.stderr" || fail "$what: no \"$message\": $(head -3 "$work/many.stderr")"
  [ "$(grep -c '^ERROR' "$work/many.stderr")" = 1 ] || fail "$what: not one message"
  [ "$(cd "$work/many" && ls -A | sort | xargs -r md5sum)" = "$before" ] ||
    fail "$what: the folder changed: $(ls -A "$work/many")"
}

fresh() {
  rm -rf "$work/many"
  mkdir -p "$work/many"
}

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

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all identical"
