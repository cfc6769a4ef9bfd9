#!/usr/bin/env bash
# gla-mpi against gla: every case of the table runs once with gla and with mpirun -n P gla-mpi for
# P = 1, 2, 3 and 4 on this machine; the codebook, the partitioning, standard output and the exit
# status must be the same, byte for byte.  Then a failing share: the process that owns it ends
# the run with gla's message and status, and no output is left behind.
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

# Small sets: seven vectors with frequencies (shares of unequal size for every P), three vectors
# (P = 4 leaves a share empty), and a set with a far initial code vector whose partition is empty
# after the first partition step, so that the refill picks among all shares.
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
  "-M0 -S64 -R3 -Q3|$sample|-"
  "-M1 -S64 -R3 -Q3|$sample|-"
  "-M2 -S64 -R3 -Q3|$sample|-"
  "-M3 -S64 -R3 -Q3|$sample|-"
  "-M4 -S64 -R3 -Q3|$sample|-"
  "-M5 -S64 -R3 -Q3|$sample|-"
  "-M6 -S64 -R3 -Q3|$sample|-"
  "-M6 -S256 -R11 -Q5 -N7|$sample|-"
  "-M0 -S32 -D0 -C0 -R2|$sample|-"
  "-M5 -S32 -C0 -R2 -Q3|$sample|-"
  "-M6 -S32 -R9 -A3,20,0,500 -Q3|$sample|-"
  "-M0 -S32 -R9 -A2,10,1,3000 -Q3|$sample|-"
  "-M4 -S16 -R4 -A1,8,0,200|$sample|-"
  "-M6 -S16 -R4 -N0 -Q3|$sample|-"
  "-M6 -S128 -R1 -Q0|$sample|-"
  "-M6 -S64 -R2 -I1 -Q3|$sample|-"
  "-M6 -S3 -R5 -Q3|$work/seven.ts|-"
  "-M2 -S3 -R5 -A3,4,0,100 -Q3|$work/seven.ts|-"
  "-M1 -S2 -R7 -Q3|$work/three.ts|-"
  "-M6 -Q3|$work/refill.ts|$work/refill.cb"
  "-M0 -Q3 -R8 -A2,3,0,100|$work/refill.ts|$work/refill.cb"
  "-M3 -Q3|$work/refill.ts|$work/refill.cb"
)

# Runs a program in the folder $1 (outputs out.cb and out.pa there, so that the printed names
# agree); its standard output, standard error and status go to $1.stdout, .stderr, .status.
run_case() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && "$@" >"$dir.stdout" 2>"$dir.stderr")
  echo $? >"$dir.status"
}

for entry in "${cases[@]}"; do
  IFS='|' read -r options set codebook <<<"$entry"
  names=("$set")
  [ "$codebook" != - ] && names+=("$codebook")
  # shellcheck disable=SC2086
  run_case "$work/one" "$gla" -P $options "${names[@]}" out.cb
  for p in 1 2 3 4; do
    # shellcheck disable=SC2086
    run_case "$work/many" "${launch[@]}" -n "$p" "$glampi" -P $options "${names[@]}" out.cb
    what="$options on $(basename "$set") with $p processes"
    cmp -s "$work/one.status" "$work/many.status" ||
      fail "$what: status $(cat "$work/many.status"), gla $(cat "$work/one.status"): $(head -3 "$work/many.stderr")"
    cmp -s "$work/one.stdout" "$work/many.stdout" || {
      fail "$what: standard output differs"
      diff "$work/one.stdout" "$work/many.stdout" | head -6
    }
    cmp -s "$work/one/out.cb" "$work/many/out.cb" || fail "$what: codebook differs"
    cmp -s "$work/one/out.pa" "$work/many/out.pa" || fail "$what: partitioning differs"
  done
  echo "ok: $options on $(basename "$set")"
done

# A share that cannot be read: the last record of seven.ts gets a negative frequency, so only the
# process that holds the last share meets it.
cp "$work/seven.ts" "$work/bad.ts"
size=$(stat -c %s "$work/bad.ts")
printf '\377\377\377\377' | dd of="$work/bad.ts" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
run_case "$work/one" "$gla" -P -S2 "$work/bad.ts" out.cb
message=$(grep '^ERROR' "$work/one.stderr")
[ -n "$message" ] || fail "gla accepted the bad training set"
for p in 1 3; do
  run_case "$work/many" "${launch[@]}" -n "$p" "$glampi" -P -S2 "$work/bad.ts" out.cb
  cmp -s "$work/one.status" "$work/many.status" ||
    fail "bad share with $p processes: status $(cat "$work/many.status"), gla $(cat "$work/one.status")"
  grep -qF "$message" "$work/many.stderr" || fail "bad share with $p processes: no \"$message\""
  [ "$(grep -c '^ERROR' "$work/many.stderr")" = 1 ] || fail "bad share with $p processes: not one message"
  if [ -n "$(ls -A "$work/many")" ]; then
    fail "bad share with $p processes: output left behind"
  fi
done
echo "ok: a bad share ends every process"

# Snap to training vectors needs the whole set in one process.
run_case "$work/many" "${launch[@]}" -n 2 "$glampi" -T1 -S8 "$sample" out.cb
[ "$(cat "$work/many.status")" = 255 ] && grep -q 'Snap to training vectors (-T1)' "$work/many.stderr" ||
  fail "-T1 with 2 processes is not refused"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all identical"
